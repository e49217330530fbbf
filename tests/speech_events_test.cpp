#include <cmath>
#include <limits>

#include "listener/speech_level.h"
#include "support.h"

namespace {
using namespace test;
using Lines = std::vector<std::string>;

// The host's speech and transcript lines after start-up: "<started>", "<ended>",
// "text", "text!" for finals.
Lines spoken(const std::vector<json>& messages) {
  Lines lines;
  for (const auto& m : messages) {
    if (m.contains("speech")) lines.push_back("<" + m["speech"].get<std::string>() + ">");
    if (m.contains("text")) {
      lines.push_back(m["text"].get<std::string>() + (m["final"].get<bool>() ? "!" : ""));
    }
  }
  return lines;
}

// The microphone hears `signal` from `from` to `to`, silence otherwise.
void hears(sim::Machine& m, sim::Duration from, sim::Duration to,
           sim::Signal signal = sim::Signal::sound) {
  m.audio.signals[40] = [=](sim::Duration t) {
    return t >= from && t < to ? signal : sim::Signal::silence;
  };
}

struct Source {
  const char* what;
  bool recognizerTells;  // else the tap's level
  bool option;
};
void PrintTo(const Source& c, std::ostream* os) { *os << c.what; }

class SpeechEvents : public ListenerTest, public ::testing::WithParamInterface<Source> {};

// The user speaks from 1 s to 2.5 s; the text changes at 1.4 and 1.8 s and the
// 1.2 s rule ends the utterance at 3.25 s.
TEST_P(SpeechEvents, StartedBeforeTheFirstTextEndedBeforeTheFinal) {
  const Source& c = GetParam();
  m.speech.tellsSpeech = c.recognizerTells;
  hears(m, 1s, 2500ms);
  std::vector<std::string> args{"en-US", ""};
  if (c.option) args.push_back("--speech-events");
  startListening(args);
  if (c.recognizerTells) {
    at(1030ms, [&] { rec().speech(true); });
    at(2800ms, [&] { rec().speech(false); });
  }
  at(1400ms, [&] { task()->partial("hello"); });
  at(1800ms, [&] { task()->partial("hello there"); });
  m.loop.runUntil(1100ms);
  const bool startedEarly = !spoken(out.messages()).empty();
  m.loop.runUntil(5s);
  // Captured audio is asked for promptly only with the option: it costs wake-ups.
  EXPECT_EQ(static_cast<sim::SimEngine&>(*listener().engine).promptDelivery, c.option);
  const Lines text{"hello", "hello there", "hello there!"};
  if (!c.option) {
    EXPECT_EQ(spoken(out.messages()), text);
    return;
  }
  EXPECT_TRUE(startedEarly) << "told within 0.1 s of the voice's onset";
  EXPECT_EQ(spoken(out.messages()),
            (Lines{"<started>", "hello", "hello there", "<ended>", "hello there!"}));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SpeechEvents,
    ::testing::Values(Source{"the tap's level", false, true}, Source{"the recogniser", true, true},
                      Source{"the level, without the option", false, false},
                      Source{"the recogniser, without the option", true, false}),
    ByWhat());

class SpeechOrder : public ListenerTest {};

// The recogniser ends an utterance while the voice goes on, and the 1.2 s rule the
// next: each final is told after its ended, and the next text after a new started,
// whatever the level says.
TEST_F(SpeechOrder, AFinalWhileTheVoiceGoesOnEndsItAndTheNextTextStartsIt) {
  hears(m, 1s, 6s);
  startListening({"en-US", "", "--speech-events"});
  at(1400ms, [&] { task()->partial("one"); });
  at(2s, [&] { task()->final("one"); });
  at(3s, [&] { task()->partial("two"); });
  m.loop.runUntil(8s);
  EXPECT_EQ(spoken(out.messages()),
            (Lines{"<started>", "one", "<ended>", "one!", "<started>", "two", "<ended>", "two!"}));
}

// Where the recogniser says nothing of speech, the text alone still comes between
// a started and an ended.
TEST_F(SpeechOrder, ARecogniserThatNeverTellsStillHasItsTextInside) {
  m.speech.tellsSpeech = true;
  startListening({"en-US", "", "--speech-events"});
  at(1s, [&] { task()->partial("hola"); });
  at(1500ms, [&] { task()->final("hola"); });
  m.loop.runUntil(3s);
  EXPECT_EQ(spoken(out.messages()), (Lines{"<started>", "hola", "<ended>", "hola!"}));
}

TEST_F(SpeechOrder, WithFinalOnStopEndedComesBeforeTheLastFinal) {
  hears(m, 1s, 10s);
  startListening({"en-US", "", "--speech-events", "--final-on-stop"});
  at(1400ms, [&] { task()->partial("he was not"); });
  at(2s, [&] { m.loop.post([] { host::stop(); }); });
  at(2200ms, [&] { task()->final("he was not an"); });
  m.loop.runUntil(3s);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(spoken(out.messages()),
            (Lines{"<started>", "he was not", "<ended>", "he was not an!"}));
}

struct EchoCase {
  const char* what;
  std::vector<std::string> args;
  Lines expected;
};
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.what; }

class AgentAlone : public ListenerTest, public ::testing::WithParamInterface<EchoCase> {};

// Only the agent's voice, played by the machine, reaches the microphone.
TEST_P(AgentAlone, StartsSpeechOnlyWhereItIsNotCancelled) {
  hears(m, 1s, 3s, sim::Signal::echo);
  startListening(GetParam().args);
  m.loop.runUntil(5s);
  EXPECT_EQ(spoken(out.messages()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Echo, AgentAlone,
    ::testing::Values(
        EchoCase{"with echo-cancel", {"en-US", "", "--speech-events", "--echo-cancel"}, {}},
        EchoCase{"without", {"en-US", "", "--speech-events"}, {"<started>", "<ended>"}}),
    ByWhat());

// The level itself, fed square waves in 1024-frame buffers.
struct Stretch {
  double ms;
  float amplitude;  // NaN for a frame that is not a number
};
struct LevelCase {
  const char* what;
  double rate;
  std::vector<Stretch> stretches;
  bool everStarted;
  bool speakingAtEnd;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.what; }

class Level : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Level, TellsSpeechFromTheRoom) {
  const LevelCase& c = GetParam();
  std::vector<float> samples;
  for (const auto& s : c.stretches) {
    const auto n = static_cast<std::size_t>(s.ms * c.rate / 1000);
    for (std::size_t i = 0; i < n; ++i) {
      samples.push_back(std::isnan(s.amplitude) ? s.amplitude
                                                : ((i / 8) % 2 == 0 ? s.amplitude : -s.amplitude));
    }
  }
  SpeechLevel level;
  bool ever = false;
  for (std::size_t at = 0; at < samples.size(); at += 1024) {
    const float* channels[] = {samples.data() + at};
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples.size() - at));
    level.push({channels, 1, frames, c.rate});
    ever = ever || level.speaking();
  }
  EXPECT_EQ(ever, c.everStarted);
  EXPECT_EQ(level.speaking(), c.speakingAtEnd);
}

const float nan = std::numeric_limits<float>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(
    Cases, Level,
    ::testing::Values(
        LevelCase{"a click of 20 ms", 16000, {{500, 0}, {20, 0.1f}, {500, 0}}, false, false},
        LevelCase{"30 ms of voice", 16000, {{500, 0}, {30, 0.1f}}, true, true},
        LevelCase{"words 0.3 s apart",
                  16000,
                  {{500, 0}, {200, 0.1f}, {300, 0}, {200, 0.1f}, {300, 0}},
                  true,
                  true},
        LevelCase{"0.4 s of quiet ends it", 16000, {{500, 0}, {200, 0.1f}, {400, 0}}, true, false},
        LevelCase{"at 48 kHz", 48000, {{500, 0}, {200, 0.1f}}, true, true},
        LevelCase{"a hum is the room", 16000, {{3000, 0.01f}}, false, false},
        LevelCase{"a voice over a hum", 16000, {{1000, 0.01f}, {200, 0.1f}}, true, true},
        LevelCase{
            "below -55 dBFS is never a voice", 16000, {{500, 0}, {500, 0.001f}}, false, false},
        LevelCase{
            "a frame that is not a number", 16000, {{10, nan}, {500, 0}, {200, 0.1f}}, true, true}),
    ByWhat());

}  // namespace
