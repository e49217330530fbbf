// The words that are not language tags: help and version, from the real executable.
#include <gtest/gtest.h>

#include <sstream>

#include "child_process.h"

namespace {
using test::ChildProcess;

#ifndef __APPLE__
// Were a word taken as a language, this executable would try to listen and end
// with "audio-capture", exit 4: there is no sound server to talk to.
const bool noSoundServer = setenv("PULSE_SERVER", "unix:/nonexistent/vn-speech-test", 1) == 0;
#endif

TEST(CommandLine, HelpPrintsUsageOnStandardOutputAndExitsZero) {
#ifndef __APPLE__
  ASSERT_TRUE(noSoundServer);
#endif
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "x"}}) {
    args.insert(args.begin(), VN_SPEECH);
    ChildProcess child(args);  // standard input held open: nothing waits for it
    std::string out = child.readRest();
    EXPECT_EQ(child.wait(), 0) << args[1];
    EXPECT_EQ(out.rfind("Usage: vn-speech [LANG [MIC-UID [OPTION...]]]\n", 0), 0u) << out;
    for (const char* shown :
         {"--list", "{\"ready\":true}", "\"final\":true", "stop", "language-not-supported",
          "not-allowed", "audio-capture", "--on-device", "--echo-cancel"}) {
      EXPECT_NE(out.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(child.errors(), "");
  }
}

TEST(CommandLine, VersionPrintsNameAndVersionAndExitsZero) {
  ChildProcess child({VN_SPEECH, "--version"});
  EXPECT_EQ(child.readRest(), "vn-speech " VN_VERSION "\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}

TEST(CommandLine, EveryOtherWordIsStillALanguage) {
  for (const char* word : {"--HELP", "-help", "--version2", "--h", "help", "-"}) {
    ChildProcess child({VN_SPEECH, word});
#ifndef __APPLE__
    EXPECT_EQ(child.readRest(), "{\"error\":\"audio-capture\"}\n") << word;
    EXPECT_EQ(child.wait(), 4) << word;
#else
    // A Mac's listening run ends as its permissions, recognisers and microphones
    // allow: told "stop", with one of a listening run's codes, in JSON lines only.
    child.write("stop\n");
    std::istringstream out(child.readRest());
    for (std::string line; std::getline(out, line);) {
      EXPECT_EQ(line.rfind('{', 0), 0u) << word << ": " << line;
    }
    const int code = child.wait();
    EXPECT_TRUE(code == 0 || code == 2 || code == 3 || code == 4) << word << ": " << code;
#endif
    EXPECT_EQ(child.errors(), "") << word;
  }
}

}  // namespace
