// The models side by side on recordings with references, offline: each pass as
// the listener's decoder makes a final (the engine as the listener sets it up,
// one thread). One model folder per run, so that the peak resident memory is
// that model's: `models_offline FOLDER [SET...]`, sets "en" (the LibriVox
// readings and the tests' sentence, read by people), "en-synth", "es", "fr",
// "de" (sentences spoken by espeak-ng), "demo-es" (the demo's Spanish sentences
// in its three voices). Prints a markdown row per set.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/resampler.h"
#include "words.h"

#include <sherpa-onnx/c-api/c-api.h>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One test case: mono 16 kHz samples scaled to [-1, 1), and the words a perfect decoder would
// return for them.
struct Item {
  std::vector<float> audio;
  std::string reference;
};

const std::string data = "/usr/share/pocketsphinx/test/data";

// Reads 16-bit samples in the machine's byte order after `skip` bytes, so 16384 becomes 0.5 and
// -32768 becomes -1. The loop ends at the first incomplete pair; a file that can't be opened gives
// an empty vector.
std::vector<float> raw16k(const std::string& path, std::size_t skip) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(skip));
  std::vector<float> audio;
  for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) audio.push_back(v / 32768.0f);
  return audio;
}

// espeak-ng's 22,050 Hz speech, at 16 kHz as the listener resamples it.
std::vector<float> spoken(const std::string& voice, const std::string& text) {
  // The process id keeps parallel runs apart. Within one run each sentence reuses the name, so the
  // file is read and removed before the next call.
  const std::string wav = "/tmp/vn-models-offline-" + std::to_string(getpid()) + ".wav";
  const pid_t pid = fork();
  if (pid == 0) {
    // No shell is involved: the sentence travels as a single argument, so spaces and the
    // apostrophe in "s'il" need no quoting.
    execlp("espeak-ng", "espeak-ng", "-v", voice.c_str(), "-w", wav.c_str(), text.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when the exec fails. Unlike exit(), _exit() leaves alone the stdio buffers
    // copied from the parent, so table rows still waiting there are not printed twice.
    _exit(127);
  }
  int status = 0;
  // The WAV is complete only once the child has ended, so the wait must come before the open.
  waitpid(pid, &status, 0);
  std::ifstream in(wav, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> samples;
  for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) samples.push_back(v);
  fs::remove(wav);
  linuxbackend::Resampler resampler;
  std::vector<float> audio(8000, 0.0f);  // half a second of silence each side
  resampler.process(samples.data(), samples.size(), 22050, audio);
  audio.resize(audio.size() + 8000, 0.0f);
  return audio;
}

// A set's name must be a key both here and in `voices`, and its first two letters must be the
// language, because main() cuts that out for splitting words.
const std::map<std::string, std::vector<std::string>> sentences = {
    {"en-synth",
     {"please send the report to my manager before friday",
      "the train leaves the station at eight in the morning",
      "could you turn off the lights in the kitchen",
      "we are going to visit my grandparents this weekend"}},
    {"es",
     {"hola quisiera reservar una mesa para dos personas esta noche",
      "el tren sale de la estación a las ocho de la mañana",
      "por favor envíame el informe antes del viernes",
      "mañana vamos a visitar a mis abuelos en el campo"}},
    {"fr",
     {"bonjour je voudrais un café s'il vous plaît",
      "nous partons en vacances la semaine prochaine"}},
    {"de", {"guten morgen wie geht es dir heute", "ich möchte gerne ein glas wasser trinken"}},
};
const std::map<std::string, std::string> voices = {
    {"en-synth", "en-us"}, {"es", "es-419"}, {"fr", "fr"}, {"de", "de"}};

std::vector<Item> set(const std::string& name) {
  std::vector<Item> items;
  if (name == "en") {
    std::ifstream in(data + "/librivox/transcription");
    for (std::string line; std::getline(in, line);) {
      const auto open = line.rfind('('), close = line.rfind(')');
      // Lines look like "<s> go on </s> (a1)". Here "</s>" is at 10, so five characters from 4
      // give "go on", without the space before the tag; the last parentheses give the recording's
      // name, "a1".
      std::string text = line.substr(4, line.find("</s>") - 5);
      items.push_back(
          {raw16k(data + "/librivox/" + line.substr(open + 1, close - open - 1) + ".wav", 44),
           text});
    }
    items.push_back({raw16k(data + "/goforward.raw", 0), "go forward ten meters"});
    return items;
  }
  if (name == "demo-es") {  // the demo's sentences in the demo's voices
    std::ifstream in(std::string(VN_SOURCE_DIR) + "/scripts/demo-es.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    for (const char* voice : {"es-419", "es", "es-419+f3"}) {
      for (const auto& line : lines) items.push_back({spoken(voice, line), line});
    }
    return items;
  }
  // at() throws for a set name that is in neither map.
  for (const auto& s : sentences.at(name)) items.push_back({spoken(voices.at(name), s), s});
  return items;
}

// The kernel's high-water mark for this process alone, so espeak-ng's children don't count. stol()
// skips the padding and stops at the unit: "VmHWM:   204800 kB" gives 204800.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: models_offline FOLDER [SET...]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::vector<std::string> sets(argv + 2, argv + argc);
  // "demo-es" runs only when named.
  if (sets.empty()) sets = {"en", "en-synth", "es", "fr", "de"};
  const auto model = linuxbackend::readManifest(dir);
  // Started after the manifest is read, so the load time covers creating the engine alone.
  const auto loadStart = Clock::now();
  const auto* engine = model ? linuxbackend::createEngine(*model) : nullptr;
  if (engine == nullptr) {
    std::fprintf(stderr, "no model in %s\n", dir.c_str());
    return 1;
  }
  const double load = std::chrono::duration<double>(Clock::now() - loadStart).count();
  std::printf(
      "| model | set | word errors | WER | audio | slowest pass (× real time) | all "
      "passes (× real time) |\n|---|---|---|---|---|---|---|\n");
  // Being set is enough, even to an empty value.
  const bool verbose = std::getenv("VN_SHOW_TEXT") != nullptr;
  for (const auto& name : sets) {
    std::size_t wrong = 0, words = 0;
    double seconds = 0, took = 0, slowest = 0;
    for (const auto& item : set(name)) {
      linuxbackend::decodeOnce(engine, item.audio);  // warm
      const auto start = Clock::now();
      const auto text = linuxbackend::decodeOnce(engine, item.audio);
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      // Includes the second of silence that spoken() adds, which lowers the time ratios of
      // synthesized sets.
      const double s = static_cast<double>(item.audio.size()) / 16000;
      // "en-synth" is English, "demo-es" Spanish.
      const std::string language = name == "demo-es" ? "es" : name.substr(0, 2);
      const auto want = test::wordsOf(item.reference, language);
      // Errors and words are pooled over the set, so long sentences weigh more: 1 wrong of 4 and 1
      // of 16 make 2 of 20, 10%, not the 15.6% mean of the two rates.
      wrong += test::wordErrors(test::wordsOf(text, language), want);
      words += want.size();
      seconds += s;
      took += t;
      // Time per second of audio: 0.5 s spent on 10 s is 0.05, and below 1 is faster than real
      // time.
      slowest = std::max(slowest, t / s);
      if (verbose) std::printf("  %s\n  want %s\n", text.c_str(), item.reference.c_str());
    }
    std::printf("| %s | %s | %zu of %zu | %.1f%% | %.1f s | %.3f× | %.3f× |\n",
                dir.filename().c_str(), name.c_str(), wrong, words,
                100.0 * static_cast<double>(wrong) / static_cast<double>(words), seconds, slowest,
                took / seconds);
  }
  // Read after the last set, so the peak covers decoding as well as loading.
  std::printf("\nload %.1f s, peak resident %ld MiB\n", load, peakResidentKiB() / 1024);
  SherpaOnnxDestroyOfflineRecognizer(engine);
}
