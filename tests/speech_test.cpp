// The Linux recogniser on its own: the model check, the load on the decoder's
// thread, utterances that end by themselves, and audio that outlives its request.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "models.h"
#include "platform/linux/speech/bounded_text.h"
#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/pass_pacing.h"
#include "platform/linux/speech/ring_request.h"
#include "platform/linux/speech/sherpa_recognizer.h"
#include "platform/linux/speech/sherpa_speech.h"
#include "platform/linux/speech/words_after.h"
#include "words.h"

namespace {
namespace fs = std::filesystem;
using linuxbackend::RingRequest;
using linuxbackend::SherpaRecognizer;

const fs::path installed = VN_MODEL_DIR;
// The multilingual model, where it is installed; its tests skip where it is not.
const fs::path multilingual = VN_MULTILINGUAL_DIR;
const fs::path librivox = "/usr/share/pocketsphinx/test/data/librivox";

linuxbackend::ModelManifest intact(const fs::path& dir = installed) {
  auto manifest = linuxbackend::readManifest(dir);
  if (!manifest) throw std::runtime_error("no model in " + dir.string());
  return *manifest;
}

// A copy of the installed model in a scratch folder under `tag`: links to its
// files, but for the one that a case breaks.
class ScratchModel {
 public:
  explicit ScratchModel(const std::string& tag = test::lightEnglish,
                        const fs::path& source = installed)
      : source_(source) {
    char templ[] = "/tmp/vn-model-XXXXXX";
    root_ = mkdtemp(templ);
    dir = root_ / tag;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(source_)) {
      if (e.is_regular_file()) fs::create_symlink(e.path(), dir / e.path().filename());
    }
  }
  ~ScratchModel() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void remove(const std::string& file) { fs::remove(dir / file); }
  std::string read(const std::string& file) {
    std::ifstream in(source_ / file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  void write(const std::string& file, const std::string& bytes) {
    remove(file);
    std::ofstream(dir / file, std::ios::binary) << bytes;
  }
  const fs::path& root() const { return root_; }
  fs::path dir;

 private:
  fs::path source_;
  fs::path root_;
};

// What a broken copy gives: no recogniser at all (the language is not
// supported), or one whose requests end with an error once the load fails.
enum class Outcome { refused, failsToLoad };
struct Broken {
  const char* name;
  Outcome outcome;
  void (*breakIt)(ScratchModel&);
};
void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

// Every broken copy is one of the two; none reaches the engine's parser unless
// the manifest vouches for it, so none ends the process.
void refusedOrFailsToLoad(const Broken& b, const fs::path& source) {
  ScratchModel model(test::lightEnglish, source);
  b.breakIt(model);
  linuxbackend::SherpaSpeech speech({model.root()});
  auto rec = speech.recognizerFor(test::lightEnglish);
  if (b.outcome == Outcome::refused) {
    EXPECT_EQ(rec, nullptr);
    return;
  }
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(dynamic_cast<SherpaRecognizer&>(*rec).waitLoaded());
}

class BrokenModel : public ::testing::TestWithParam<Broken> {};
TEST_P(BrokenModel, IsRefusedOrFailsToLoad) { refusedOrFailsToLoad(GetParam(), installed); }

class BrokenMultilingual : public ::testing::TestWithParam<Broken> {
 protected:
  void SetUp() override {
    if (!fs::exists(multilingual / "manifest")) {
      GTEST_SKIP() << "no multilingual model in " << multilingual;
    }
  }
};
TEST_P(BrokenMultilingual, IsRefusedOrFailsToLoad) {
  refusedOrFailsToLoad(GetParam(), multilingual);
}

// The same size as the real file, other bytes.
std::string scrambled(std::string bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = '#';
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BrokenModel,
    ::testing::Values(
        Broken{"ManifestMissing", Outcome::refused, [](ScratchModel& m) { m.remove("manifest"); }},
        Broken{"EncoderMissing", Outcome::refused,
               [](ScratchModel& m) { m.remove("encoder.onnx"); }},
        Broken{"DecoderCut", Outcome::refused,
               [](ScratchModel& m) {
                 m.write("decoder.int8.onnx", m.read("decoder.int8.onnx").substr(0, 1 << 20));
               }},
        Broken{"TokensEmpty", Outcome::refused, [](ScratchModel& m) { m.write("tokens.txt", ""); }},
        Broken{"EncoderUnreadable", Outcome::refused,
               [](ScratchModel& m) {
                 m.remove("encoder.onnx");
                 fs::create_directory(m.dir / "encoder.onnx");
               }},
        Broken{"KindUnknown", Outcome::refused,
               [](ScratchModel& m) {
                 auto text = m.read("manifest");
                 m.write("manifest", "kind whisper" + text.substr(text.find('\n')));
               }},
        Broken{"FileOutsideTheFolder", Outcome::refused,
               [](ScratchModel& m) {
                 auto text = m.read("manifest");
                 auto at = text.find("tokens.txt");
                 m.write("manifest", text.replace(at, 10, "../t.txt"));
               }},
        Broken{"VoiceModelMissing", Outcome::refused,
               [](ScratchModel& m) { m.remove("silero_vad.onnx"); }},
        Broken{"VoiceModelScrambled", Outcome::failsToLoad,
               [](ScratchModel& m) {
                 m.write("silero_vad.onnx", scrambled(m.read("silero_vad.onnx")));
               }},
        // The engine ends the process on a tokens file that is not base64, and
        // decodes to nothing with one cut short: neither reaches it.
        Broken{"TokensNotBase64", Outcome::failsToLoad,
               [](ScratchModel& m) { m.write("tokens.txt", scrambled(m.read("tokens.txt"))); }},
        Broken{
            "EncoderScrambled", Outcome::failsToLoad,
            [](ScratchModel& m) { m.write("encoder.onnx", scrambled(m.read("encoder.onnx"))); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same for the transducer's files (the 0.6 GB encoder is not copied: its
// check is the same as the others').
INSTANTIATE_TEST_SUITE_P(
    Copies, BrokenMultilingual,
    ::testing::Values(
        Broken{"ManifestMissing", Outcome::refused, [](ScratchModel& m) { m.remove("manifest"); }},
        Broken{"JoinerMissing", Outcome::refused, [](ScratchModel& m) { m.remove("joiner.onnx"); }},
        Broken{"DecoderCut", Outcome::refused,
               [](ScratchModel& m) {
                 m.write("decoder.onnx", m.read("decoder.onnx").substr(0, 1 << 20));
               }},
        Broken{"TokensEmpty", Outcome::refused, [](ScratchModel& m) { m.write("tokens.txt", ""); }},
        Broken{"KindUnknown", Outcome::refused,
               [](ScratchModel& m) {
                 auto text = m.read("manifest");
                 m.write("manifest", "kind whisper" + text.substr(text.find('\n')));
               }},
        Broken{"VoiceModelMissing", Outcome::refused,
               [](ScratchModel& m) { m.remove("silero_vad.onnx"); }},
        Broken{"JoinerScrambled", Outcome::failsToLoad,
               [](ScratchModel& m) { m.write("joiner.onnx", scrambled(m.read("joiner.onnx"))); }},
        Broken{"TokensScrambled", Outcome::failsToLoad,
               [](ScratchModel& m) { m.write("tokens.txt", scrambled(m.read("tokens.txt"))); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The model under another tag is found by that tag, or by its language alone
// when the folder is named for the language, and tells its folder's tag.
TEST(Lookup, AModelServesTheTagOfItsFolder) {
  struct Case {
    const char* folder;
    std::vector<const char*> found, notFound;
  } cases[] = {
      {"pt-BR", {"pt-BR", "pt-br", "PT_BR"}, {"pt", "pt-PT", "en-US", ""}},
      {"pt", {"pt", "pt-PT", "pt-BR"}, {"en-US", "es"}},
  };
  for (const auto& c : cases) {
    ScratchModel model(c.folder);
    linuxbackend::SherpaSpeech speech({"/nonexistent", model.root()});
    for (const char* tag : c.found) {
      auto rec = speech.recognizerFor(tag);
      ASSERT_NE(rec, nullptr) << c.folder << " for " << tag;
      EXPECT_EQ(rec->language(), c.folder);
    }
    for (const char* tag : c.notFound) {
      EXPECT_EQ(speech.recognizerFor(tag), nullptr) << c.folder << " for " << tag;
    }
  }
}

// The build's models, as installed: English is the multilingual model's, the
// lighter English model answers to its own tag only.
TEST(Lookup, EnglishGoesToTheMultilingualModel) {
  if (!fs::exists(multilingual / "manifest")) {
    GTEST_SKIP() << "no multilingual model in " << multilingual;
  }
  linuxbackend::SherpaSpeech speech({multilingual.parent_path()});
  const fs::path light = multilingual.parent_path() / test::lightEnglish;
  struct Case {
    const char* tag;
    fs::path dir;
  } cases[] = {{"en-US", multilingual},
               {"en-GB", multilingual},
               {"en", multilingual},
               {test::lightEnglish, light}};
  for (const auto& c : cases) {
    const auto found = speech.modelFor(c.tag);
    ASSERT_TRUE(found) << c.tag;
    EXPECT_EQ(found->dir, c.dir) << c.tag;
    EXPECT_EQ(found->language, c.tag);
  }
}

// The ring keeps each buffer's rate, echo mark and frames, mixed down to 16-bit
// mono, across its wrap; what is not finite becomes silence, loud sound saturates.
TEST(Ring, MixesDownEveryBufferInOrderAcrossTheWrap) {
  for (std::uint32_t channelCount : {1u, 2u, 3u}) {
    RingRequest ring;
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
      platform::AudioBuffer chunk{pointers.data(), channelCount, 1021, 44100};
      chunk.echoOnly = buffer % 3 == 1;  // the mark goes with its own chunk only
      ring.append(chunk);
      bool echoOnly = !chunk.echoOnly;
      ASSERT_TRUE(ring.pop(got, rate, &echoOnly));
      ASSERT_EQ(got.size(), 1021u);
      EXPECT_EQ(rate, 44100);
      EXPECT_EQ(echoOnly, chunk.echoOnly);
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
  explicit Host(SherpaRecognizer& rec) : rec_(rec) {
    std::lock_guard guard(mutex_);
    open();
  }
  void append(const platform::AudioBuffer& buffer) {
    std::shared_ptr<RingRequest> request;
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
      for (auto& w : test::wordsOf(f)) all.push_back(w);
    }
    return all;
  }
  std::string finals() {
    std::lock_guard guard(mutex_);
    std::string all;
    for (const auto& f : finals_) all += "[" + f + "] ";
    return all;
  }
  int partials() {
    std::lock_guard guard(mutex_);
    return partials_;
  }
  int errors() {
    std::lock_guard guard(mutex_);
    return errors_;
  }
  // What the recogniser told, in order: "<started>", "<ended>", "partial", "final".
  void note(const std::string& what) {
    std::lock_guard guard(mutex_);
    told_.push_back(what);
  }
  std::vector<std::string> told() {
    std::lock_guard guard(mutex_);
    return told_;
  }

 private:
  void open() {
    auto request = std::make_shared<RingRequest>();
    request->setShouldReportPartialResults(true);
    request_ = request;
    lastText_.clear();
    task_ = rec_.startTask(request, [this, request](auto result, auto error) {
      std::lock_guard guard(mutex_);
      if (request != request_) return;
      if (result) told_.push_back(result->isFinal ? "final" : "partial");
      if (result && result->isFinal) {
        finish(result->text);
      } else if (result) {
        lastText_ = result->text;
        ++partials_;
      } else if (error) {
        ++errors_;
        finish(lastText_);
      }
    });
  }
  void finish(const std::string& text) {
    if (!text.empty()) finals_.push_back(text);
    task_->endedWith(text);
    task_->cancel();
    open();
  }
  SherpaRecognizer& rec_;
  std::mutex mutex_;
  std::shared_ptr<RingRequest> request_;
  std::shared_ptr<platform::RecognitionTask> task_;
  std::string lastText_;
  std::vector<std::string> finals_;
  int errors_ = 0;
  int partials_ = 0;
  std::vector<std::string> told_;
};

const Recording speech({"sense_and_sensibility_01_austen_64kb-0880",
                        "sense_and_sensibility_01_austen_64kb-0870"});

// The words of the recording decoded without interruption.
std::vector<std::string> uninterrupted(const fs::path& model = installed) {
  SherpaRecognizer rec(intact(model), "en-US");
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
void cutBeforeDecodingLosesNoWord(const fs::path& model) {
  const auto reference = uninterrupted(model);
  ASSERT_GE(reference.size(), 15u) << joined(reference);
  SherpaRecognizer rec(intact(model), "en-US");
  rec.allowDecoding(0);
  Host host(rec);
  const std::size_t half = speech.buffers() / 2;
  speech.play(0, half, [&](const auto& b) { host.append(b); });
  host.cut();
  speech.play(half, speech.buffers(), [&](const auto& b) { host.append(b); });
  host.cut();
  rec.allowDecoding(SherpaRecognizer::unlimited);
  rec.waitIdle();
  host.cut();
  EXPECT_EQ(joined(host.words()), joined(reference));
}
TEST(CarriedAudio, RequestCutBeforeDecodingLosesNoWord) { cutBeforeDecodingLosesNoWord(installed); }

// The recording with one cut from the host once the decoder has taken `decoded`
// buffers of it, and one at the end: the finals, each in brackets.
struct CutResult {
  std::vector<std::string> words;
  std::string finals;
};
CutResult cutMidSentence(std::size_t decoded, std::chrono::milliseconds hostWait) {
  SherpaRecognizer rec(intact(), "en-US");
  rec.setHostWait(hostWait);
  rec.allowDecoding(0);
  Host host(rec);
  speech.play(0, speech.buffers(), [&](const auto& b) { host.append(b); });
  rec.allowDecoding(decoded);
  rec.waitIdle();
  host.cut();
  rec.allowDecoding(SherpaRecognizer::unlimited);
  rec.waitIdle();
  host.cut();
  return {host.words(), host.finals()};
}

// A request cut while part of its audio is decoded: its text so far is its
// final, and the rest of the sentence arrives in the next request (a word that
// the cut request's text had not settled may come twice, never not at all).
TEST(CarriedAudio, RequestCutMidSentenceLosesNoWord) {
  const auto reference = uninterrupted();
  for (std::size_t decoded : {40u, 75u, 130u}) {
    const auto got = cutMidSentence(decoded, std::chrono::milliseconds(1200));
    EXPECT_TRUE(containsInOrder(got.words, reference))
        << "cut after " << decoded << " buffers: " << got.finals << "\nwant " << joined(reference);
  }
}

// With passes slower than the host's wait, a request cut mid-sentence ends on
// whole words, and the next one goes on from there: no word doubled or garbled
// at the cut (nor words the model made up after a word cut short).
TEST(CarriedAudio, SlowPassesEndARequestOnWholeWords) {
  const auto reference = uninterrupted();
  for (std::size_t decoded : {40u, 75u, 100u, 130u}) {
    const auto got = cutMidSentence(decoded, std::chrono::milliseconds(0));
    EXPECT_EQ(joined(got.words), joined(reference))
        << "cut after " << decoded << " buffers: " << got.finals;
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
      // the last reported words heard again as others: what follows them
      {"go forward ten", "go forward to meters", "meters"},
      {"and then how do you marry", "and then had he married a more amiable woman",
       "a more amiable woman"},
      {"good morning", "go forward", ""},
      // the last reported word cut short: it comes again whole
      {"go for", "go forward ten", "forward ten"},
      // a word that recurs is matched where it first can be
      {"the cat", "the cat sat on the cat", "sat on the cat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxbackend::wordsAfter(test::wordsOf(c.hyp), test::wordsOf(c.delivered)), c.told)
        << "reported \"" << c.delivered << "\", hypothesis \"" << c.hyp << "\"";
  }
}

// Speech followed by silence ends by itself, as the host would see it: partials
// that grow, then a final with every word, with no cut from the host.
void endsAtTheEndOfSpeech(const fs::path& model) {
  SherpaRecognizer rec(intact(model), "en-US");
  ASSERT_TRUE(rec.waitLoaded());
  Host host(rec);
  for (std::size_t b = 0; b < speech.buffers(); b += 8) {  // half a second at a time
    speech.play(b, b + 8, [&](const auto& buffer) { host.append(buffer); });
    rec.waitIdle();
  }
  const std::vector<float> quiet(1024, 0.0f);
  for (int i = 0; i < 16; ++i) {  // a second of silence
    const float* channels[] = {quiet.data()};
    host.append(platform::AudioBuffer{channels, 1, 1024, 16000});
  }
  rec.waitIdle();
  const auto words = host.words();
  const auto said = test::wordsOf(
      "he was not an ill disposed young man and mister john dashwood had then leisure to "
      "consider how much there might be prudently in his power to do for them");
  EXPECT_GE(test::wordsInOrder(words, said), said.size() - 3) << joined(words);
  EXPECT_GE(host.partials(), 3);
}
TEST(Utterance, EndsAtTheEndOfSpeech) { endsAtTheEndOfSpeech(installed); }

// Speech with a pause in it, as the decoder takes it on a quick machine: a
// quarter of a second at a time, each heard before the next comes, then a second
// of silence.
void playThenSilence(SherpaRecognizer& rec, Host& host, const Recording& recording = speech) {
  for (std::size_t b = 0; b < recording.buffers(); b += 4) {
    recording.play(b, b + 4, [&](const auto& buffer) { host.append(buffer); });
    rec.waitIdle();
  }
  const std::vector<float> quiet(1024, 0.0f);
  for (int i = 0; i < 16; ++i) {
    const float* channels[] = {quiet.data()};
    host.append(platform::AudioBuffer{channels, 1, 1024, 16000});
  }
  rec.waitIdle();
}

// Three readings make one utterance of 13 s with short pauses 7 s and 10 s in.
// The first pause comes before the part is long enough to end; the second ends
// it: the passes after it decode only the 3 s that follow, so a pass stays short
// however long the utterance goes on, and no word is lost or doubled there.
void aPauseEndsAPart(const fs::path& model) {
  const Recording readings({"sense_and_sensibility_01_austen_64kb-0870",
                            "sense_and_sensibility_01_austen_64kb-0880",
                            "sense_and_sensibility_01_austen_64kb-0930"});
  SherpaRecognizer rec(intact(model), "en-US");
  ASSERT_TRUE(rec.waitLoaded());
  Host host(rec);
  playThenSilence(rec, host, readings);
  const auto said = test::wordsOf(
      "and mister john dashwood had then leisure to consider how much there might be prudently "
      "in his power to do for them he was not an ill disposed young man he might even have been "
      "made amiable himself");
  EXPECT_EQ(joined(host.words()), joined(said)) << host.finals();
  EXPECT_LT(rec.longestPass(), 12.0) << host.finals();
}
TEST(Utterance, APauseEndsAPartOfALongOne) { aPauseEndsAPart(installed); }

// What holds with the English model holds with the multilingual one.
class Multilingual : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(multilingual / "manifest")) {
      GTEST_SKIP() << "no multilingual model in " << multilingual;
    }
  }
};
TEST_F(Multilingual, RequestCutBeforeDecodingLosesNoWord) {
  cutBeforeDecodingLosesNoWord(multilingual);
}
TEST_F(Multilingual, EndsAtTheEndOfSpeech) { endsAtTheEndOfSpeech(multilingual); }
TEST_F(Multilingual, APauseEndsAPartOfALongOne) { aPauseEndsAPart(multilingual); }

// Speech is told as each utterance opens and closes, on the thread of the
// results: started before its first partial, ended before its final.
TEST(Utterance, SpeechStartsBeforeItsTextAndEndsBeforeItsFinal) {
  SherpaRecognizer rec(intact(), "en-US");
  ASSERT_TRUE(rec.waitLoaded());
  Host host(rec);
  ASSERT_TRUE(
      rec.observeSpeech([&host](bool speaking) { host.note(speaking ? "<started>" : "<ended>"); }));
  playThenSilence(rec, host);
  const auto told = host.told();
  bool speaking = false, ended = false;
  int finals = 0;
  for (const auto& t : told) {
    if (t == "<started>" || t == "<ended>") {
      EXPECT_EQ(t, speaking ? "<ended>" : "<started>") << joined(told);
      speaking = t == "<started>";
      ended = ended || !speaking;
    } else if (t == "partial") {
      EXPECT_TRUE(speaking) << joined(told);
    } else {
      EXPECT_TRUE(!speaking && ended) << joined(told);
      ended = false;
      ++finals;
    }
  }
  EXPECT_GE(finals, 1) << joined(told);
  EXPECT_FALSE(speaking) << joined(told);
}

// A fan comes on as the speaker stops: its steady noise is louder than the pauses
// of the sentence, but not a voice, so the utterance still ends soon after it.
TEST(Utterance, EndsWhenTheVoiceStopsThoughTheRoomIsLoud) {
  SherpaRecognizer rec(intact(), "en-US");
  ASSERT_TRUE(rec.waitLoaded());
  Host host(rec);
  speech.play(0, speech.buffers(), [&](const auto& buffer) { host.append(buffer); });
  std::vector<float> fan(1024);
  std::uint32_t seed = 1;
  for (int i = 0; i < 32; ++i) {  // two seconds of noise 40 dB under full scale
    for (auto& v : fan) {
      seed = seed * 1664525u + 1013904223u;
      v = (static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f) * 0.035f;
    }
    const float* channels[] = {fan.data()};
    host.append(platform::AudioBuffer{channels, 1, 1024, 16000});
  }
  rec.waitIdle();
  const auto said = test::wordsOf("he was not an ill disposed young man");
  EXPECT_GE(test::wordsInOrder(host.words(), said), said.size() - 1) << joined(host.words());
}

// A click or a bump between sentences is too short to be a word: the model
// would make one of it ("The."), so it is never decoded.
TEST(Utterance, ABumpIsNotAWord) {
  SherpaRecognizer rec(intact(), "en-US");
  ASSERT_TRUE(rec.waitLoaded());
  Host host(rec);
  std::vector<float> audio(16000, 0.0f);
  std::uint32_t seed = 1;
  for (std::size_t i = 8000; i < 8000 + 1600; ++i) {  // 100 ms of loud noise
    seed = seed * 1664525u + 1013904223u;
    audio[i] = static_cast<float>(seed >> 8) / float(1 << 24) * 0.6f - 0.3f;
  }
  audio.resize(48000, 0.0f);
  for (std::size_t b = 0; b < audio.size(); b += 1024) {
    const float* channels[] = {audio.data() + b};
    host.append(platform::AudioBuffer{
        channels, 1, static_cast<std::uint32_t>(std::min<std::size_t>(1024, audio.size() - b)),
        16000});
  }
  rec.waitIdle();
  EXPECT_EQ(host.partials(), 0);
  EXPECT_TRUE(host.words().empty()) << joined(host.words());
}

// Passes wait as long as the last took, but not so long that the text changes
// too late for the host's wait of 1.2 s; past that, a text may be a request's last.
TEST(PassPacing, KeepsTheTextChangingInTimeForTheHost) {
  using ms = std::chrono::milliseconds;
  struct Case {
    int took, gap;
    bool mayBeLast;
  } cases[] = {
      {20, 100, false},   // a short pass: the shortest gap
      {300, 300, false},  // half a core
      {450, 450, true},   // the next change would come just in time
      {600, 300, true},   // the gap shortened to keep the changes 0.9 s apart
      {850, 100, true},   // the shortest gap, and still late
      {2000, 100, true},
  };
  for (const auto& c : cases) {
    const auto got = linuxbackend::pacePasses(ms(c.took), ms(1200), ms(100));
    EXPECT_EQ(std::chrono::duration_cast<ms>(got.gap).count(), c.gap) << "a pass of " << c.took;
    EXPECT_EQ(got.mayBeLast, c.mayBeLast) << "a pass of " << c.took;
  }
}

// Looping text from a word cut mid-way, and more words than the audio can hold.
// Where the audio ends while the voice goes on, a run of three words or more said
// twice is a loop too; in a whole sentence it may be what was said.
TEST(BoundedText, LoopsAndRunawayTextAreCut) {
  struct Case {
    const char* text;
    double seconds;
    bool midSpeech;
    const char* want;
  } cases[] = {
      {"Mr. John Dash, Mr. John Dash, Mr. John Dash, Mr", 2, false, "Mr. John Dash,"},
      {"go go go go", 2, false, "go"},
      {"the cat sat on the mat", 2, false, "the cat sat on the mat"},
      {"yes yes", 1, false, "yes yes"},
      {"one two three four five six seven eight nine ten eleven", 1, false,
       "one two three four five six seven eight"},
      {"", 1, false, ""},
      // copies told apart only by case and punctuation
      {"Unless to be rather co, unless to be rather co,", 3, true, "Unless to be rather co,"},
      {"Unless to be rather co, unless to be rather co,", 3, false,
       "Unless to be rather co, unless to be rather co,"},
      // the last copy cut short
      {"Unless to be rather cold-hearted and rather selfish is to be rather cold-hearted and "
       "rather selfish is to be.",
       5, true, "Unless to be rather cold-hearted and rather selfish is"},
      // twice, but shorter than three words: said so
      {"thank you, thank you", 2, true, "thank you, thank you"},
      {"no no", 1, true, "no no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxbackend::boundedText(c.text, c.seconds, c.midSpeech), c.want)
        << c.text << (c.midSpeech ? " (mid-speech)" : "");
  }
}

// A model that passes the check but does not load: each request that gets
// audio ends with an error.
TEST(FailedLoad, EachRequestEndsWithAnError) {
  ScratchModel model;
  model.write("encoder.onnx", scrambled(model.read("encoder.onnx")));
  auto manifest = linuxbackend::readManifest(model.dir);
  ASSERT_TRUE(manifest);
  SherpaRecognizer rec(*manifest, "en-US");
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
