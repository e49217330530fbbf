// The Linux recogniser on its own: the model check, the load on the decoder's
// thread, and audio that outlives its request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "platform/linux/sphinx_speech.h"
#include "platform/linux/words_after.h"
#include "words.h"

namespace {
namespace fs = std::filesystem;
using linuxbackend::SphinxRecognizer;
using linuxbackend::SphinxRequest;

const fs::path installed = "/usr/share/pocketsphinx/model/en-us";
const fs::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

// A copy of the installed model in a scratch folder: links to its files, but for
// the one that a case breaks.
class ScratchModel {
 public:
  ScratchModel() {
    char templ[] = "/tmp/vn-model-XXXXXX";
    root_ = mkdtemp(templ);
    dir = root_ / "en-us";
    fs::create_directories(dir / "en-us");
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
      if (e.is_regular_file()) {
        fs::create_symlink(e.path(), dir / fs::relative(e.path(), installed));
      }
    }
  }
  ~ScratchModel() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void remove(const std::string& file) { fs::remove(dir / file); }
  // The first `length` bytes; a negative length counts from the end.
  void truncate(const std::string& file, long length) {
    std::ifstream in(installed / file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (length < 0) length += static_cast<long>(bytes.size());
    remove(file);
    std::ofstream(dir / file, std::ios::binary).write(bytes.data(), length);
  }
  // Root reads any file whatever its mode; a folder in its place cannot be read.
  void makeUnreadable(const std::string& file) {
    remove(file);
    fs::create_directory(dir / file);
  }
  void write(const std::string& file, const std::string& text) {
    remove(file);
    std::ofstream(dir / file) << text;
  }
  const fs::path& root() const { return root_; }
  fs::path dir;

 private:
  fs::path root_;
};

enum class Fault { missing, truncated, unreadable };
struct Broken {
  const char* name;
  const char* file;
  Fault fault;
  long length = 0;  // kept, for a truncated file
};

class BrokenModel : public ::testing::TestWithParam<Broken> {};

// Among them every file the decoder would end the process on or crash with.
TEST_P(BrokenModel, IsNotAvailable) {
  const Broken& b = GetParam();
  ScratchModel model;
  switch (b.fault) {
    case Fault::missing:
      model.remove(b.file);
      break;
    case Fault::truncated:
      model.truncate(b.file, b.length);
      break;
    case Fault::unreadable:
      model.makeUnreadable(b.file);
      break;
  }
  SphinxRecognizer rec(model.dir);
  EXPECT_FALSE(rec.isAvailable());
  linuxbackend::SphinxSpeech speech(model.root());
  auto fromSpeech = speech.recognizerFor("en-US");
  EXPECT_TRUE(fromSpeech == nullptr || !fromSpeech->isAvailable());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenModel,
    ::testing::Values(Broken{"DefinitionMissing", "en-us/mdef", Fault::missing},
                      Broken{"DefinitionEmpty", "en-us/mdef", Fault::truncated, 0},
                      Broken{"DefinitionCut", "en-us/mdef", Fault::truncated, 4096},
                      Broken{"DefinitionUnreadable", "en-us/mdef", Fault::unreadable},
                      Broken{"MeansCut", "en-us/means", Fault::truncated, -4},
                      Broken{"VariancesCutShort", "en-us/variances", Fault::truncated, 1},
                      Broken{"MatricesCut", "en-us/transition_matrices", Fault::truncated, 1040},
                      Broken{"MatricesUnreadable", "en-us/transition_matrices", Fault::unreadable},
                      Broken{"SenonesMissing", "en-us/sendump", Fault::missing},
                      Broken{"SenonesCut", "en-us/sendump", Fault::truncated, 4096},
                      Broken{"SenonesCutLate", "en-us/sendump", Fault::truncated, -1},
                      Broken{"FeaturesMissing", "en-us/feat.params", Fault::missing},
                      Broken{"FeaturesCut", "en-us/feat.params", Fault::truncated, 57},
                      Broken{"LanguageModelMissing", "en-us.lm.bin", Fault::missing},
                      Broken{"LanguageModelCut", "en-us.lm.bin", Fault::truncated, 13557192},
                      Broken{"LanguageModelCutLate", "en-us.lm.bin", Fault::truncated, -3},
                      Broken{"LanguageModelUnreadable", "en-us.lm.bin", Fault::unreadable},
                      Broken{"DictionaryMissing", "cmudict-en-us.dict", Fault::missing},
                      Broken{"DictionaryUnreadable", "cmudict-en-us.dict", Fault::unreadable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelCheck, IntactCopyIsAvailableAndLoads) {
  ScratchModel model;
  SphinxRecognizer rec(model.dir);
  EXPECT_TRUE(rec.isAvailable());
  EXPECT_TRUE(rec.waitLoaded());
}

// A symbolic link that points at itself, in the model folder and beside it.
TEST(ModelCheck, LoopingLinksAreSkipped) {
  ScratchModel model;
  fs::create_symlink(model.dir / "loop", model.dir / "loop");
  fs::create_symlink(model.root() / "fr", model.root() / "fr");
  linuxbackend::SphinxSpeech speech(model.root());
  auto rec = speech.recognizerFor("en-US");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->isAvailable());
  EXPECT_EQ(speech.recognizerFor("fr-FR"), nullptr);
}

// The ring keeps each buffer's rate and frames, mixed down to 16-bit mono, across
// its wrap; what is not finite becomes silence, loud sound saturates.
TEST(Ring, MixesDownEveryBufferInOrderAcrossTheWrap) {
  for (std::uint32_t channelCount : {1u, 2u, 3u}) {
    SphinxRequest ring;
    std::vector<std::vector<float>> channel(channelCount, std::vector<float>(1021));
    std::vector<std::int16_t> got;
    double rate = 0;
    long n = 0;
    for (int buffer = 0; buffer < 600; ++buffer) {  // 600 buffers wrap the ring twice
      for (std::size_t f = 0; f < 1021; ++f, ++n) {
        for (std::uint32_t c = 0; c < channelCount; ++c) {
          channel[c][f] = static_cast<float>((n + 7 * c) % 2000 - 1000) / 4096.0f;
        }
      }
      channel[0][5] = std::numeric_limits<float>::quiet_NaN();
      channel[0][6] = std::numeric_limits<float>::infinity();
      for (auto& c : channel) c[7] = 4.0f;
      std::vector<const float*> pointers;
      for (auto& c : channel) pointers.push_back(c.data());
      ring.append(platform::AudioBuffer{pointers.data(), channelCount, 1021, 44100});
      ASSERT_TRUE(ring.pop(got, rate));
      ASSERT_EQ(got.size(), 1021u);
      EXPECT_EQ(rate, 44100);
      for (std::size_t f = 0; f < got.size(); ++f) {
        float sum = 0;
        for (auto& c : channel) sum += c[f];
        auto want =
            static_cast<std::int16_t>(std::lrint(sum / static_cast<float>(channelCount) * 32768));
        if (f == 5 || f == 6) want = 0;
        if (f == 7) want = 32767;
        ASSERT_EQ(got[f], want) << channelCount << " channels, buffer " << buffer << ", frame "
                                << f;
      }
    }
    EXPECT_FALSE(ring.pop(got, rate));
    EXPECT_EQ(ring.overruns(), 0);
  }
}

// Audio as the tap hands it over: 1,024 frames at a time.
class Recording {
 public:
  explicit Recording(const std::vector<std::string>& wavs) {
    for (const auto& name : wavs) {
      std::ifstream in(librivox / (name + ".wav"), std::ios::binary);
      in.seekg(44);
      std::int16_t s;
      while (in.read(reinterpret_cast<char*>(&s), 2)) samples_.push_back(s / 32768.0f);
    }
  }
  std::size_t buffers() const { return (samples_.size() + 1023) / 1024; }
  template <typename Sink>
  void play(std::size_t from, std::size_t to, Sink&& sink) const {
    for (std::size_t b = from; b < to && b < buffers(); ++b) {
      const float* channels[] = {samples_.data() + b * 1024};
      auto frames =
          static_cast<std::uint32_t>(std::min<std::size_t>(1024, samples_.size() - b * 1024));
      sink(platform::AudioBuffer{channels, 1, frames, 16000});
    }
  }

 private:
  std::vector<float> samples_;
};

// Drives the recogniser as the listener does: one open request; a final, an
// error or a cut ends it, and its text so far is the utterance's final.
class Host {
 public:
  explicit Host(SphinxRecognizer& rec) : rec_(rec) {
    std::lock_guard guard(mutex_);
    open();
  }
  void append(const platform::AudioBuffer& buffer) {
    std::shared_ptr<SphinxRequest> request;
    {
      std::lock_guard guard(mutex_);
      request = request_;
    }
    request->append(buffer);
  }
  // The text stopped changing: the request ends with the text it has.
  void cut() {
    std::lock_guard guard(mutex_);
    finish(lastText_);
  }
  std::vector<std::string> words() {
    std::lock_guard guard(mutex_);
    std::vector<std::string> all;
    for (const auto& f : finals_) {
      std::istringstream in(f);
      for (std::string w; in >> w;) all.push_back(w);
    }
    return all;
  }
  int errors() {
    std::lock_guard guard(mutex_);
    return errors_;
  }

 private:
  void open() {
    auto request = std::make_shared<SphinxRequest>();
    request->setShouldReportPartialResults(true);
    request_ = request;
    lastText_.clear();
    task_ = rec_.startTask(request, [this, request](auto result, auto error) {
      std::lock_guard guard(mutex_);
      if (request != request_) return;
      if (result && result->isFinal) {
        finish(result->text);
      } else if (result) {
        lastText_ = result->text;
      } else if (error) {
        ++errors_;
        finish(lastText_);
      }
    });
  }
  void finish(const std::string& text) {
    if (!text.empty()) finals_.push_back(text);
    task_->cancel();
    open();
  }
  SphinxRecognizer& rec_;
  std::mutex mutex_;
  std::shared_ptr<SphinxRequest> request_;
  std::shared_ptr<platform::RecognitionTask> task_;
  std::string lastText_;
  std::vector<std::string> finals_;
  int errors_ = 0;
};

const Recording speech({"sense_and_sensibility_01_austen_64kb-0880",
                        "sense_and_sensibility_01_austen_64kb-0870"});

// The words of the recording decoded without interruption.
std::vector<std::string> uninterrupted() {
  SphinxRecognizer rec(installed);
  Host host(rec);
  speech.play(0, speech.buffers(), [&](const auto& b) { host.append(b); });
  rec.waitIdle();
  host.cut();
  return host.words();
}

// Whether every word of `want` is in `got`, in order; `got` may repeat a word that
// a request's last text had not yet settled.
bool containsInOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t at = 0;
  for (const auto& w : got) at += at < want.size() && w == want[at];
  return at == want.size();
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

// The decoder falls behind; requests are cut before their audio is decoded,
// and audio appended while the model loads waits for it.
TEST(CarriedAudio, RequestCutBeforeDecodingLosesNoWord) {
  const auto reference = uninterrupted();
  ASSERT_GE(reference.size(), 15u) << joined(reference);
  SphinxRecognizer rec(installed);
  rec.allowDecoding(0);
  Host host(rec);
  const std::size_t half = speech.buffers() / 2;
  speech.play(0, half, [&](const auto& b) { host.append(b); });
  host.cut();
  speech.play(half, speech.buffers(), [&](const auto& b) { host.append(b); });
  host.cut();
  rec.allowDecoding(SphinxRecognizer::unlimited);
  rec.waitIdle();
  host.cut();
  EXPECT_EQ(joined(host.words()), joined(reference));
}

// A request cut while part of its audio is decoded: its text so far is its
// final, and the rest of the sentence arrives in the next request (a word that
// the cut request's text had not settled may come twice, never not at all).
TEST(CarriedAudio, RequestCutMidSentenceLosesNoWord) {
  const auto reference = uninterrupted();
  for (std::size_t decoded : {40u, 75u, 130u}) {
    SphinxRecognizer rec(installed);
    rec.allowDecoding(0);
    Host host(rec);
    speech.play(0, speech.buffers(), [&](const auto& b) { host.append(b); });
    rec.allowDecoding(decoded);
    rec.waitIdle();
    host.cut();
    rec.allowDecoding(SphinxRecognizer::unlimited);
    rec.waitIdle();
    host.cut();
    EXPECT_TRUE(containsInOrder(host.words(), reference))
        << "cut after " << decoded << " buffers: " << joined(host.words()) << "\nwant "
        << joined(reference);
  }
}

// What a newer request is told of an utterance that earlier requests reported in
// part, while the decoder revises words it already reported.
TEST(CarriedWords, RevisedWordsAreNotReportedAgain) {
  struct Case {
    const char* delivered;
    const char* hyp;
    const char* told;
  } cases[] = {
      {"", "go forward", "go forward"},
      {"go forward", "go forward ten meters", "ten meters"},
      {"go forward ten meters", "go forward", ""},
      // a word revised before the last one still reported
      {"he was not an illness closed young man", "he was not an ill disposed young man and mister",
       "and mister"},
      // words revised in and before the middle of a long run: the run is not told again
      {"heh mr john dashwood and then at leisure",
       "those young man mr john s. would end and leisure to", "to"},
      // the last reported word revised: it comes again rather than not at all
      {"go forward ten", "go forward to meters", "to meters"},
      // nothing in common: all of it
      {"good morning", "go forward", "go forward"},
      // a word that recurs is matched where it first can be
      {"the cat", "the cat sat on the cat", "sat on the cat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxbackend::wordsAfter(test::wordsOf(c.hyp), test::wordsOf(c.delivered)), c.told)
        << "reported \"" << c.delivered << "\", hypothesis \"" << c.hyp << "\"";
  }
}

// A model that passes the check but does not load: each request that gets
// audio ends with an error.
TEST(FailedLoad, EachRequestEndsWithAnError) {
  ScratchModel model;
  model.write("en-us/feat.params", "-model unknown\n");
  SphinxRecognizer rec(model.dir);
  ASSERT_TRUE(rec.isAvailable());
  EXPECT_FALSE(rec.waitLoaded());
  Host host(rec);
  for (int i = 0; i < 3; ++i) {
    speech.play(0, 1, [&](const auto& b) { host.append(b); });
    for (int wait = 0; wait < 500 && host.errors() <= i; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(host.errors(), 3);
}

}  // namespace
