#include "support.h"

namespace {
using namespace test;
using platform::Error;
using platform::RecognitionResult;
using Lines = std::vector<std::string>;

class Recognition : public ListenerTest {};

TEST_F(Recognition, WorkedExampleTimeline) {
  startListening();
  EXPECT_EQ(listener().started, time(0s));
  at(800ms, [&] { task()->partial("A"); });
  at(1350ms, [&] { task()->partial("A B"); });
  at(1600ms, [&] { task()->partial("A B"); });
  auto first = task();
  m.loop.runUntil(2500ms);
  EXPECT_EQ(transcripts(), (Lines{"A", "A B"}));
  EXPECT_EQ(listener().lastChange, time(1350ms));
  m.loop.runUntil(2750ms);
  EXPECT_EQ(transcripts(), (Lines{"A", "A B", "A B!"}));
  EXPECT_TRUE(first->cancelled);
  EXPECT_NE(task(), first);
  EXPECT_EQ(listener().started, time(2750ms));
  EXPECT_EQ(listener().lastChange, time(2750ms));
  EXPECT_EQ(listener().lastText, "");
  m.loop.runUntil(3000ms);
  auto req = std::dynamic_pointer_cast<sim::SimRequest>(listener().request.load());
  EXPECT_TRUE(req->partialResults);
  EXPECT_TRUE(req->punctuation);
  EXPECT_GT(req->buffers, 0);  // the tap feeds the new request
}

struct Ending {
  const char* what;
  std::optional<std::string> before;        // partial text at 0.5 s
  std::optional<RecognitionResult> result;  // then this report at 0.6 s
  bool withError;
  Lines expected;
  bool renewed;
};
void PrintTo(const Ending& c, std::ostream* os) { *os << c.what; }

class Endings : public Recognition, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, EndTheUtteranceAsTheResultSays) {
  const Ending& e = GetParam();
  startListening();
  if (e.before) at(500ms, [&] { task()->partial(*e.before); });
  std::optional<Error> error;
  if (e.withError) error = Error{"sim", 7, "no speech"};
  at(600ms, [&] { task()->report(e.result, error); });
  m.loop.runUntil(700ms);  // before any tick could end it
  EXPECT_EQ(transcripts(), e.expected) << e.what;
  EXPECT_EQ(requestCount(), e.renewed ? 2u : 1u) << e.what;
  for (auto& msg : out.messages()) EXPECT_FALSE(msg.contains("error"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Endings,
    ::testing::Values(
        Ending{"final, same text",
               "hola",
               RecognitionResult{"hola", true},
               false,
               {"hola", "hola!"},
               true},
        Ending{"final, other text",
               "hola",
               RecognitionResult{"hola, ¿qué tal?", true},
               false,
               {"hola", "hola, ¿qué tal?!"},
               true},
        Ending{"final, empty text", "hola", RecognitionResult{"", true}, false, {"hola"}, true},
        Ending{"error after text", "hola", std::nullopt, true, {"hola", "hola!"}, true},
        Ending{"error, no text", std::nullopt, std::nullopt, true, {}, true},
        Ending{"partial with error",
               "hola",
               RecognitionResult{"hola mundo", false},
               true,
               {"hola", "hola mundo"},
               false},
        Ending{
            "final with error", std::nullopt, RecognitionResult{"sí", true}, true, {"sí!"}, true},
        Ending{"partial back to empty",
               "hola",
               RecognitionResult{"", false},
               false,
               {"hola", ""},
               false},
        Ending{"neither", "hola", std::nullopt, false, {"hola"}, false}),
    ByWhat());

TEST_F(Recognition, LimitsAreMoreThanNotAtLeast) {
  startListening();
  at(550ms, [&] { task()->partial("uno"); });
  m.loop.runUntil(1750ms);  // exactly 1.2 s after the change
  EXPECT_EQ(transcripts(), (Lines{"uno"}));
  m.loop.runUntil(2000ms);
  EXPECT_EQ(transcripts(), (Lines{"uno", "uno!"}));
  EXPECT_EQ(listener().started, time(2000ms));

  // A request with no text: exactly 50 s does not end it, the next tick does.
  m.loop.runUntil(52000ms);
  EXPECT_EQ(requestCount(), 2u);
  m.loop.runUntil(52250ms);
  EXPECT_EQ(requestCount(), 3u);
  EXPECT_EQ(transcripts(), (Lines{"uno", "uno!"}));
}

TEST_F(Recognition, BothLimitsInOneTickFinishOnce) {
  startListening();
  for (int s = 1; s <= 49; ++s) {
    at(std::chrono::seconds(s), [&, s] { task()->partial("palabra " + std::to_string(s)); });
  }
  m.loop.runUntil(50000ms);  // text 1.0 s old, request exactly 50 s old
  EXPECT_EQ(requestCount(), 1u);
  m.loop.runUntil(50250ms);  // both exceeded
  EXPECT_EQ(requestCount(), 2u);
  auto t = transcripts();
  ASSERT_EQ(t.size(), 50u);
  EXPECT_EQ(t.back(), "palabra 49!");
  m.loop.runUntil(50500ms);
  EXPECT_EQ(requestCount(), 2u);
}

TEST_F(Recognition, LateReportsOfCancelledTasksChangeNothing) {
  startListening();
  auto old = task();
  at(500ms, [&] { old->partial("primero"); });
  at(600ms, [&] { old->final("primero"); });
  m.loop.runUntil(700ms);
  ASSERT_TRUE(old->cancelled);
  auto current = listener().request.load();
  at(800ms, [&] { old->partial("tarde"); });
  at(900ms, [&] { old->final("tarde"); });
  at(1000ms, [&] { old->fail(); });
  m.loop.runUntil(1100ms);
  EXPECT_EQ(transcripts(), (Lines{"primero", "primero!"}));
  EXPECT_EQ(listener().request.load(), current);
  EXPECT_EQ(requestCount(), 2u);

  // finish with a request that is not the open one does nothing either.
  listener().finish(old->request);
  listener().finish(nullptr);
  EXPECT_EQ(listener().request.load(), current);
  EXPECT_EQ(transcripts().size(), 2u);
}

TEST_F(Recognition, ResultsAfterTheListenerIsGoneAreDropped) {
  startListening();
  auto t = task();
  host::listener.reset();
  t->final("nadie escucha");
  m.loop.runFor(1s);
  EXPECT_EQ(out.lines().size(), 2u);
}

TEST_F(Recognition, NoPunctuationWhereTheSystemCannotAddIt) {
  m.speech.punctuation = false;
  startListening();
  auto req = std::dynamic_pointer_cast<sim::SimRequest>(listener().request.load());
  EXPECT_FALSE(req->punctuation);
  EXPECT_TRUE(req->partialResults);
}

TEST_F(Recognition, WholeConversation) {
  startListening({"es-AR"});
  // First utterance: two partials, then a pause.
  at(1s, [&] { task()->partial("hola"); });
  at(1500ms, [&] { task()->partial("hola che"); });
  // Second: the recogniser marks it final.
  at(5s, [&] { task()->partial("¿cómo"); });
  at(5500ms, [&] { task()->final("¿Cómo andás?"); });
  // Third: an error mid-utterance keeps its text.
  at(8s, [&] { task()->partial("todo \"bien\""); });
  at(8200ms, [&] { task()->fail(); });
  // Fourth: speech that never pauses, from 10 s on, cut at the first tick after 50 s.
  for (int i = 0; i < 60; ++i) {
    at(10s + std::chrono::milliseconds(900 * i),
       [&, i] { task()->partial("sin pausa " + std::to_string(i)); });
  }
  m.loop.runUntil(59s);
  // The request of the fourth opened at 8.2 s, so it is cut at the 58.25 s tick,
  // after the partial of 57.7 s; the one of 58.6 s opens the next utterance.
  Lines expected{"hola",          "hola che",      "hola che!",     "¿cómo",
                 "¿Cómo andás?!", "todo \"bien\"", "todo \"bien\"!"};
  for (int i = 0; i <= 53; ++i) expected.push_back("sin pausa " + std::to_string(i));
  expected.push_back("sin pausa 53!");
  expected.push_back("sin pausa 54");
  EXPECT_EQ(transcripts(), expected);
  // "stop" mid-utterance: exit 0, no final line for it.
  m.loop.post([&] { m.process.exit(0); });
  m.loop.runFor(5s);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(transcripts(), expected);
  auto lines = out.lines();
  EXPECT_EQ(lines.size(), 2 + expected.size());  // no audio-state change while sound flows
}

// Speech that never pauses is cut at the first tick after 50 s. Where the
// recogniser drops what a cancelled request had not recognised (a Mac's), the
// cut request is told its audio has ended instead, and its last result is the
// final line, written before anything the next request hears; one that never
// answers leaves the text it last told, once the wait for a final is over. Where
// it carries that audio over (the sound server's), the cut is a cancel, as ever.
struct Cut {
  const char* what;
  bool carriesOver;
  std::optional<std::string> lastResult;  // the cut request's final, at 50.5 s
  Lines by50900ms, by52s;
};
void PrintTo(const Cut& c, std::ostream* os) { *os << c.what; }

class Cuts : public Recognition, public ::testing::WithParamInterface<Cut> {};

TEST_P(Cuts, LoseNoWords) {
  const Cut& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startListening());
  rec().carriesOver = c.carriesOver;
  at(49500ms, [&] { task()->partial("uno dos"); });
  m.loop.runUntil(50250ms);
  ASSERT_EQ(requestCount(), 2u);
  auto cut = rec().tasks.front();
  auto cutRequest = std::dynamic_pointer_cast<sim::SimRequest>(cut->request);
  EXPECT_EQ(cut->cancelled, c.carriesOver);
  EXPECT_EQ(cutRequest->ended, !c.carriesOver);
  // Carried over, the next request goes on after the words the host took.
  if (c.carriesOver) {
    EXPECT_EQ(cut->endedText(), "uno dos");
  }
  at(50400ms, [&] { task()->partial("cinco"); });
  if (c.lastResult) at(50500ms, [&] { cut->final(*c.lastResult); });
  m.loop.runUntil(50900ms);
  EXPECT_EQ(transcripts(), c.by50900ms);
  m.loop.runUntil(52s);
  EXPECT_EQ(transcripts(), c.by52s);
}

INSTANTIATE_TEST_SUITE_P(Recognition, Cuts,
                         ::testing::Values(Cut{"ended, and it answers",
                                               false,
                                               "uno dos tres cuatro",
                                               {"uno dos", "uno dos tres cuatro!", "cinco"},
                                               {"uno dos", "uno dos tres cuatro!", "cinco",
                                                "cinco!"}},
                                           Cut{"ended, and it never answers",
                                               false,
                                               std::nullopt,
                                               {"uno dos"},
                                               {"uno dos", "uno dos!", "cinco", "cinco!"}},
                                           Cut{"carried over",
                                               true,
                                               "uno dos tres cuatro",
                                               {"uno dos", "uno dos!", "cinco"},
                                               {"uno dos", "uno dos!", "cinco", "cinco!"}}),
                         ByWhat());

// A recogniser that fails every request at once (its connection lost each time,
// or 203 for any failure that is not the quota) must not turn into a loop of
// requests: back to back errors wait longer each time, a few seconds at most,
// while the microphone's health is still told.
}  // namespace
namespace platform {
void PrintTo(const Error& e, std::ostream* os) { *os << e.domain << ' ' << e.code; }
}  // namespace platform
namespace {

class AlwaysFailing : public Recognition, public ::testing::WithParamInterface<Error> {};

TEST_P(AlwaysFailing, IsAskedLessAndLessOftenAFewSecondsApart) {
  m.audio.signals[40] = [](sim::Duration t) {
    return t < 2s ? sim::Signal::sound : sim::Signal::silence;
  };
  ASSERT_NO_FATAL_FAILURE(startListening());
  rec().failure = GetParam();
  task()->report({}, rec().failure);
  m.loop.runUntil(60s);
  // With no delay the first minute would open a request at every turn of the loop.
  EXPECT_GE(requestCount(), 8u);
  EXPECT_LE(requestCount(), 25u);
  // Still trying at the end, a cap of a few seconds apart.
  const std::size_t before = requestCount();
  m.loop.runUntil(66s);
  EXPECT_GT(requestCount(), before);
  EXPECT_EQ(audioStates(), (Lines{"ok", "silent"}));
  EXPECT_FALSE(exitCode());
}

INSTANTIATE_TEST_SUITE_P(Mac, AlwaysFailing,
                         ::testing::Values(Error{"kAFAssistantErrorDomain", 1101,
                                                 "Connection invalidated"},
                                           Error{"kAFAssistantErrorDomain", 203,
                                                 "Failure occurred during speech recognition"}),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

// 203 that says so is the server's quota, 1,000 requests an hour per device:
// while it repeats the requests come minutes apart, not 4 s (some 900 an hour), and they
// never stop; a result starts the count again.
TEST_F(Recognition, ASpentQuotaIsAskedMinutesApart) {
  ASSERT_NO_FATAL_FAILURE(startListening());
  rec().failure = Error{"kAFAssistantErrorDomain", 203, "Quota limit reached"};
  task()->report({}, rec().failure);
  m.loop.runUntil(1h);
  EXPECT_LE(requestCount(), 25u);
  const std::size_t before = requestCount();
  m.loop.runUntil(1h + 5min + 1s);
  EXPECT_GT(requestCount(), before);
  rec().failure.reset();
  m.loop.runUntil(1h + 10min + 2s);
  at(1h + 10min + 3s, [&] { task()->partial("hola"); });
  at(1h + 10min + 4s, [&] { task()->report({}, Error{"kAFAssistantErrorDomain", 203, "q"}); });
  m.loop.runUntil(1h + 10min + 4s);
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!"}));
  EXPECT_FALSE(exitCode());
}

// A recogniser that becomes unavailable mid-session (its server out of reach)
// opens no request until it is available again, rather than backing off blind;
// the microphone's health is still told, and the first request opens at the
// tick that finds it back.
TEST_F(Recognition, AnUnavailableRecogniserOpensNoRequestUntilItIsBack) {
  ASSERT_NO_FATAL_FAILURE(startListening());
  at(2s, [&] { task()->partial("hola"); });
  at(3s, [&] {
    rec().available = false;
    rec().failure = Error{"kAFAssistantErrorDomain", 1101, "Connection invalidated"};
    task()->report({}, rec().failure);
  });
  m.loop.runUntil(60s);
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!"}));
  EXPECT_EQ(audioStates(), (Lines{"ok"}));
  at(60s, [&] {
    rec().available = true;
    rec().failure.reset();
  });
  m.loop.runUntil(60250ms);
  EXPECT_EQ(requestCount(), 2u);
  EXPECT_FALSE(exitCode());
}

// One error, then a working recogniser: the next request opens at once, and a
// result in between starts the count again.
TEST_F(Recognition, AnErrorThenResultsReopensAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startListening());
  at(1s, [&] { task()->fail(); });
  m.loop.runUntil(1s);
  EXPECT_EQ(requestCount(), 2u);
  at(2s, [&] { task()->partial("hola"); });
  at(2500ms, [&] { task()->fail(); });
  m.loop.runUntil(2500ms);
  EXPECT_EQ(requestCount(), 3u);
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!"}));
  at(4s, [&] { task()->final("chau"); });
  m.loop.runUntil(5s);
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!", "chau!"}));
  EXPECT_EQ(requestCount(), 4u);
}

// Errors Apple documents as meaning no recogniser can work here end the process as
// "no usable recogniser", but for those that may pass once it has worked; a
// request not authorised is the user's refusal; the others are one request's
// trouble.
struct Unusable {
  const char* what;
  const char* domain;
  long code;
  const char* error;  // none: the process goes on
  int exit;
};
void PrintTo(const Unusable& c, std::ostream* os) { *os << c.what; }

class UnusableRecogniser : public Recognition, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableRecogniser, EndsTheProcessOnlyWhereNoRequestCanWork) {
  const Unusable& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startListening());
  at(3s, [&] { task()->partial("hola"); });
  at(4s, [&] { task()->report({}, Error{c.domain, c.code, "failed"}); });
  m.loop.runUntil(10s);
  if (c.error != nullptr) {
    EXPECT_EQ(exitCode(), c.exit);
    EXPECT_EQ(transcripts(), (Lines{"hola"}));
    EXPECT_EQ(out.lines().back(), json({{"error", c.error}}).dump());
    EXPECT_EQ(linesAtExit(), static_cast<long>(out.lines().size()));
  } else {
    EXPECT_FALSE(exitCode());
    EXPECT_EQ(transcripts(), (Lines{"hola", "hola!"}));
    EXPECT_EQ(requestCount(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mac, UnusableRecogniser,
    ::testing::Values(
        Unusable{"assets not installed, after a result", "kLSRErrorDomain", 102, nullptr, 0},
        Unusable{"Siri and Dictation switched off", "kLSRErrorDomain", 201, "not-allowed", 3},
        Unusable{"recogniser failed to initialise, after a result", "kLSRErrorDomain", 300, nullptr,
                 0},
        Unusable{"not authorised", "kAFAssistantErrorDomain", 1700, "not-allowed", 3},
        Unusable{"cancelled", "kLSRErrorDomain", 301, nullptr, 0},
        Unusable{"throttled", "kAFAssistantErrorDomain", 203, nullptr, 0},
        Unusable{"no speech", "kAFAssistantErrorDomain", 1110, nullptr, 0},
        Unusable{"same code, another domain", "sim.speech", 201, nullptr, 0}),
    ByWhat());

// Assets still downloading (102) and a recogniser that failed to initialise
// (300) may pass: they end the process only before the session's first result,
// or when they come again with no result in between; otherwise the next request
// opens as after any error.
struct Passing {
  const char* what;
  long code;
  std::vector<std::pair<sim::Duration, bool>> reports;  // when; an error, else a partial
  bool ends;
};
void PrintTo(const Passing& c, std::ostream* os) { *os << c.what; }

class PassingErrors : public Recognition, public ::testing::WithParamInterface<Passing> {};

TEST_P(PassingErrors, EndTheProcessOnlyBeforeAResultOrWhenTheyRecur) {
  const Passing& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startListening());
  int words = 0;
  for (const auto& [when, isError] : c.reports) {
    at(when, [&, isError = isError] {
      if (isError) {
        task()->report({}, Error{"kLSRErrorDomain", c.code, "failed"});
      } else {
        task()->partial("palabra " + std::to_string(++words));
      }
    });
  }
  m.loop.runUntil(10s);
  if (c.ends) {
    EXPECT_EQ(exitCode(), 2);
    EXPECT_EQ(out.lines().back(), R"({"error":"language-not-supported"})");
  } else {
    EXPECT_FALSE(exitCode());
    EXPECT_GE(requestCount(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mac, PassingErrors,
    ::testing::Values(Passing{"102 before any result", 102, {{1s, true}}, true},
                      Passing{"102 again with no result between",
                              102,
                              {{1s, false}, {2s, true}, {3s, true}},
                              true},
                      Passing{"102 again after a result",
                              102,
                              {{1s, false}, {2s, true}, {3s, false}, {4s, true}},
                              false},
                      Passing{"300 before any result", 300, {{1s, true}}, true},
                      Passing{"300 again after a result",
                              300,
                              {{1s, false}, {2s, true}, {3s, false}, {4s, true}},
                              false}),
    ByWhat());

}  // namespace
