#include "support.h"

#include <cctype>
#include <sstream>

namespace test {

std::string caseName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return name;
}

Output::Output() {
  file_ = open_memstream(&buffer_, &size_);
  host::setOutput(file_);
}

Output::~Output() {
  host::setOutput(stdout);
  std::fclose(file_);
  std::free(buffer_);
}

std::string Output::text() {
  std::fflush(file_);
  return std::string(buffer_, size_);
}

std::vector<std::string> Output::lines() {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<json> Output::messages() {
  std::vector<json> result;
  for (auto& line : lines()) result.push_back(json::parse(line));
  return result;
}

SimTest::SimTest() {
  host::lang.clear();
  host::wantedMic.clear();
  host::listener.reset();
  host::setControlInput(nullptr);  // a test posts the exit itself
}

SimTest::~SimTest() {
  EXPECT_FALSE(m.audio.hung) << "a binding hung installTap, as it hangs a Mac";
  host::listener.reset();
  host::setControlInput(stdin);
}

void SimTest::runMain(std::vector<std::string> args) {
  args.insert(args.begin(), "vn-speech");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  try {
    host::run(static_cast<int>(argv.size()), argv.data());
  } catch (const sim::Exited&) {
  }
}

std::vector<std::string> SimTest::audioStates() {
  std::vector<std::string> states;
  for (auto& msg : out.messages()) {
    if (msg.contains("audio")) states.push_back(msg["audio"]);
  }
  return states;
}

std::vector<std::string> SimTest::transcripts() {
  std::vector<std::string> texts;
  for (auto& msg : out.messages()) {
    if (msg.contains("text")) {
      texts.push_back(msg["text"].get<std::string>() + (msg["final"].get<bool>() ? "!" : ""));
    }
  }
  return texts;
}

ListenerTest::ListenerTest() {
  addBuiltInMic(m);
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
}

void ListenerTest::startListening(std::vector<std::string> args) {
  runMain(std::move(args));
  m.loop.runUntilIdle();
  ASSERT_TRUE(host::listener);
  ASSERT_EQ(out.lines().size(), 2u);
}

std::vector<std::string> ListenerTest::linesAfterStart() {
  auto all = out.lines();
  return {all.begin() + std::min<std::size_t>(2, all.size()), all.end()};
}

void addBuiltInMic(sim::Machine& m, sim::ObjectID id) {
  m.addDevice(id, "builtin-uid", "Built-in Microphone", platform::transport::builtIn);
  m.hardware.defaultInput = id;
  m.audio.pumpEvery(m.loop, 64ms);
}

}  // namespace test
