/*
 * Checks both directions of the host protocol: the JSON lines written out, and the control input
 * whose stop line or end asks the process to finish. The emit tests capture output in a
 * test::Output made before the first write. The control input tests go from judging single lines
 * to feeding whole streams to the reader and measuring where it stopped. The remaining tests run
 * the listener on simulated time: events are queued with at, runUntil moves the clock past them,
 * and then the lines and exit code are compared.
 */
#include <cstring>

#include "host/control_input.h"
#include "support.h"

namespace {
using test::json;
using namespace std::chrono_literals;

// The expected lines have "final" before "text" although emit is given them the other way round,
// because nlohmann::json sorts object keys. Line breaks inside the text must come out as escapes,
// or one message would reach the host as two lines.
TEST(Emit, WritesOneCompactLineThatRoundTrips) {
  struct Case {
    std::string text;
    std::string expectedLine;
  };
  const Case cases[] = {
      {"say \"hi\"", R"({"final":false,"text":"say \"hi\""})"},
      {"back\\slash", R"({"final":false,"text":"back\\slash"})"},
      {"two\nlines\r", R"({"final":false,"text":"two\nlines\r"})"},
      {"canción añadida", R"({"final":false,"text":"canción añadida"})"},
      {"", R"({"final":false,"text":""})"},
  };
  for (const auto& c : cases) {
    test::Output out;
    host::emit({{"text", c.text}, {"final", false}});
    auto lines = out.lines();
    ASSERT_EQ(out.text().back(), '\n');
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0], c.expectedLine);
    EXPECT_EQ(json::parse(lines[0])["text"], c.text);
    EXPECT_EQ(out.text().find('\r'), std::string::npos);
  }
}

TEST(Emit, BooleansAreLiteralsAndMicListNests) {
  test::Output out;
  host::emit({{"ready", true}});
  host::emit({{"mics", json::array({{{"uid", "a"}, {"name", "A"}, {"default", false}}})}});
  host::emit({{"mics", json::array()}});
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"ready":true})");
  EXPECT_EQ(json::parse(lines[1])["mics"][0]["default"], false);
  EXPECT_EQ(lines[2], R"({"mics":[]})");
}

TEST(Emit, TextThatIsNotUtf8WritesNothingAndCarriesOn) {
  test::Output out;
  long before = host::linesWritten();
  // 0xC3 opens a two-byte character but 0x28 is no continuation byte, and 0xFF occurs nowhere in
  // UTF-8. Such a message is dropped whole: no partial line, no change in linesWritten.
  host::emit({{"text", std::string("bad \xC3\x28 bytes")}, {"final", true}});
  host::emit({{"text", std::string("\xFF")}, {"final", false}});
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(host::linesWritten(), before);
  host::emit({{"audio", "ok"}});
  EXPECT_EQ(out.text(), "{\"audio\":\"ok\"}\n");
}

TEST(ControlInput, TrimsTabAndUnicodeSpacesOnly) {
  struct Case {
    // A view with its own length, so that the last case can hold a NUL; built from the bare
    // literal it would end before the NUL and equal "stop".
    std::string_view line;
    bool stops;
  };
  // Trimmed are the tab and Unicode's space separators (category Zs). U+0085 is a control
  // character, U+2028 a line separator and U+200B a format character, so they stay and spoil the
  // match. Overlong forms must not be decoded leniently: C0 A0 and E0 80 A0 would both come out as
  // 0x20.
  const Case cases[] = {
      {"stop", true},
      {"  stop  ", true},
      {"\tstop\t", true},
      {"\xC2\xA0stop\xC2\xA0", true},          // U+00A0
      {"\xE3\x80\x80stop\xE3\x80\x80", true},  // U+3000
      {"\xE1\x9A\x80\xE2\x80\x8A stop \xE2\x80\xAF\xE2\x81\x9F",
       true},  // U+1680 U+200A U+202F U+205F
      {"Stop", false},
      {"STOP", false},
      {"stop now", false},
      {"", false},
      {"   ", false},
      {"stop\r", false},            // a lone CR is not trimmed
      {"\x0Bstop", false},          // vertical tab
      {"stop\xC2\x85", false},      // U+0085
      {"\xE2\x80\xA8stop", false},  // U+2028
      {"\xE2\x80\x8Bstop", false},  // U+200B is not Zs
      {"\xC0\xA0stop", false},      // overlong encoding is not a space
      {"st\xC2\xA0op", false},
      {"stop\xE2\x80", false},  // the start of a space is not a space
      {"\xE2stop", false},
      {"\xE2\x80\x8Fstop", false},  // U+200F, one past the spaces
      {"stop\xE0\x80\xA0", false},  // overlong U+0020
      {std::string_view("stop\0", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::isStopLine(c.line), c.stops) << c.line;
}

// Feeds `input` to the reader; returns how many lines it consumed before stopping
// (the rest of the input stays unread), or -1 if it never asked to stop.
long bytesReadBeforeStop(const std::string& input) {
  // fmemopen takes a writable buffer and reads it in place, so the copy has to outlive the stream.
  std::string copy = input;
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  if (input.empty()) {
    std::fclose(in);
    in = std::fopen("/dev/null", "r");
  }
  bool stopped = false;
  host::readControlInput(in, [&] { stopped = true; });
  // A byte offset that leaves out what the stream has buffered but not handed on, so it is exactly
  // what the reader took. It has to be asked before fclose.
  long pos = std::ftell(in);
  std::fclose(in);
  return stopped ? pos : -1;
}

TEST(ControlInput, StopsOnStopLineOrEndOfInput) {
  // Stop lines end reading there; anything after them is never read.
  EXPECT_EQ(bytesReadBeforeStop("hello\nstop\nmore\n"), 11);
  // Here 6 bytes of line and 2 of CRLF make 8. Just one CR belongs to the line ending, so
  // "stop\r\r\n" below keeps a CR and is no stop line.
  EXPECT_EQ(bytesReadBeforeStop(" stop \r\nmore\n"), 8);
  EXPECT_EQ(bytesReadBeforeStop("\n\nStop\nstop"), 11);  // no final line feed
  // Only end of input stops these.
  for (const char* input : {"", "\n", "Stop\nSTOP\nstop now\n", "stop\r\r\n", "sto"}) {
    // The full length shows that no earlier line stopped the reader; -1 would mean the end of
    // input went unreported.
    EXPECT_EQ(bytesReadBeforeStop(input), static_cast<long>(std::strlen(input))) << input;
  }
}

TEST(ControlInput, FiftyMegabytesOfSpacesThenStopIsAStop) {
  std::string input(50 << 20, ' ');
  input += "stop\nmore\n";
  EXPECT_EQ(bytesReadBeforeStop(input), static_cast<long>(input.size() - 5));
  std::string unicode;
  while (unicode.size() < (1 << 20)) unicode += "\xE3\x80\x80\t\xC2\xA0";
  // Each round adds 3 + 1 + 2 = 6 bytes, so unicode ends at 1,048,578, the first multiple of 6
  // past 1 MiB. The 6 added here are "stop" and CRLF.
  EXPECT_EQ(bytesReadBeforeStop(unicode + "stop" + unicode + "\r\n"),
            static_cast<long>(2 * unicode.size() + 6));
}

TEST(ControlInput, ReadErrorCountsAsEndOfInput) {
  std::FILE* in = std::fopen("/", "r");  // a directory: reads fail
  ASSERT_NE(in, nullptr);
  bool stopped = false;
  // A failed read sets the stream's error flag, not its end-of-file flag, so a reader that waited
  // for feof alone would never finish.
  host::readControlInput(in, [&] { stopped = true; });
  std::fclose(in);
  EXPECT_TRUE(stopped);
}

struct StopCase {
  const char* what;
  std::vector<std::string> args;
  std::function<void(sim::SimTask&)> answer;  // at 2.2 s, if any
  std::vector<std::string> transcripts;
  sim::Duration exitAt;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

class FinalOnStop : public test::ListenerTest, public ::testing::WithParamInterface<StopCase> {};

// "he was not an" is heard at 1 s, the host stops at 2 s: with the option the
// recogniser is told the audio ended and its final comes before the exit.
TEST_P(FinalOnStop, TheUtteranceInProgressEndsBeforeTheExit) {
  const StopCase& c = GetParam();
  startListening(c.args);
  auto task = this->task();
  // Held as a shared pointer so that the request can still be examined after the exit.
  auto request = m.speech.requests.back().lock();
  at(1s, [&] { task->partial("he was not an"); });
  at(2s, [&] { m.loop.post([] { host::stop(); }); });
  if (c.answer) at(2200ms, [&] { c.answer(*task); });
  // Stopping 1 ms short pins the exit to exactly exitAt, neither earlier nor later.
  m.loop.runUntil(c.exitAt - 1ms);
  EXPECT_FALSE(exitCode());
  m.loop.runUntil(c.exitAt);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(transcripts(), c.transcripts);
  EXPECT_EQ(linesAfterStart().size(), c.transcripts.size());  // nothing else, no "silent"
  // The option is the third argument, so more than two arguments means it was given.
  EXPECT_EQ(request->ended.load(), c.args.size() > 2);
}

const std::vector<std::string> finalOnStop{"en-US", "", "--final-on-stop"};
// With the option, an answer at 2.2 s ends the wait, and without one it lasts finalWait from the
// stop at 2 s. In the last case the loop halts at 2 s, so its answer never runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinalOnStop,
    ::testing::Values(StopCase{"the final comes",
                               finalOnStop,
                               [](sim::SimTask& t) { t.final("he was not an illness"); },
                               {"he was not an", "he was not an illness!"},
                               2200ms},
                      StopCase{"an error: the text so far",
                               finalOnStop,
                               [](sim::SimTask& t) { t.fail(); },
                               {"he was not an", "he was not an!"},
                               2200ms},
                      StopCase{"no answer: the text so far at the bound",
                               finalOnStop,
                               {},
                               {"he was not an", "he was not an!"},
                               2s + Listener::finalWait},
                      StopCase{"without the option: at once, no final",
                               {"en-US"},
                               [](sim::SimTask& t) { t.final("he was not an illness"); },
                               {"he was not an"},
                               2s}),
    test::ByWhat());

class ReportChoices : public test::ListenerTest {};

TEST_F(ReportChoices, TheLanguageBeforeReadyAndEachMicrophoneTaken) {
  m.speech.defaultLanguage = "es-AR";
  runMain({"xx-YY", "", "--report-choices"});  // no recogniser: the system's language
  m.loop.runUntilIdle();
  const std::string builtIn = R"({"mic":{"name":"Built-in Microphone","uid":"builtin-uid"}})";
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{builtIn, R"({"audio":"ok"})", R"({"language":"es-AR"})",
                                      R"({"ready":true})"}));
  at(1s, [&] {
    m.addDevice(41, "usb-mic", "USB Mic", platform::transport::usb);
    m.audio.signals[41] = [](sim::Duration) { return sim::Signal::sound; };
    m.hardware.defaultInput = 41;
  });
  m.loop.runUntil(2s);
  // linesAfterStart drops just the first two lines, here the microphone and its audio state, so
  // the language and ready lines show again.
  EXPECT_EQ(linesAfterStart(),
            (std::vector<std::string>{
                R"({"language":"es-AR"})", R"({"ready":true})", R"({"audio":"lost"})",
                R"({"mic":{"name":"USB Mic","uid":"usb-mic"}})", R"({"audio":"ok"})"}));
}

TEST_F(ReportChoices, AMicrophoneNotYetThereIsTakenWhenItAppearsTheDefaultUntilThen) {
  runMain({"en-US", "usb-mic", "--report-choices"});
  m.loop.runUntilIdle();
  EXPECT_EQ(out.lines().front(), R"({"mic":{"name":"Built-in Microphone","uid":"builtin-uid"}})");
  // The default input stays as it was, unlike in the test above, so only the uid asked for can
  // cause the switch.
  at(1s, [&] {
    m.addDevice(41, "usb-mic", "USB Mic", platform::transport::usb);
    m.audio.signals[41] = [](sim::Duration) { return sim::Signal::sound; };
  });
  m.loop.runUntil(2s);
  EXPECT_EQ(linesAfterStart(),
            (std::vector<std::string>{
                R"({"language":"en-US"})", R"({"ready":true})", R"({"audio":"lost"})",
                R"({"mic":{"name":"USB Mic","uid":"usb-mic"}})", R"({"audio":"ok"})"}));
}

}  // namespace
