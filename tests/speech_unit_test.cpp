// The Linux recogniser's logic without a model: which model folder serves a
// language, utterances on a stand-in decoder whose words are tone bursts, and
// the bounds of utterances and the handing of words across requests alone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/pass_schedule.h"
#include "platform/linux/speech/ring_request.h"
#include "platform/linux/speech/sherpa_recognizer.h"
#include "platform/linux/speech/sherpa_speech.h"
#include "platform/linux/speech/utterance_bounds.h"
#include "platform/linux/speech/word_delivery.h"

namespace {
namespace fs = std::filesystem;

// A scratch folder of model roots, removed with it.
class Roots {
 public:
  Roots() {
    char templ[] = "/tmp/vn-roots-XXXXXX";
    base_ = mkdtemp(templ);
  }
  ~Roots() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // A model folder whose manifest names `kind`, a small file for each role, and
  // `languages` when there are any. The contents are not what a model needs:
  // finding a folder reads only the manifest and the files' sizes.
  void add(const std::string& root, const std::string& name, const std::string& kind,
           const std::vector<std::string>& roles, const std::string& languages = "") {
    const fs::path dir = base_ / root / name;
    fs::create_directories(dir);
    std::ofstream manifest(dir / "manifest");
    manifest << "kind " << kind << "\n";
    for (const auto& role : roles) {
      const std::string bytes = role + " of " + name;
      std::ofstream(dir / (role + ".bin")) << bytes;
      manifest << "file " << role << " " << bytes.size() << " " << std::string(64, '0') << " "
               << role << ".bin\n";
    }
    if (!languages.empty()) manifest << "languages " << languages << "\n";
  }
  fs::path operator/(const std::string& root) const { return base_ / root; }

 private:
  fs::path base_;
};

const std::vector<std::string> moonshine{"encoder", "merged_decoder", "tokens", "vad"};
const std::vector<std::string> transducer{"encoder", "decoder", "joiner", "tokens", "vad"};
const std::string parakeetLanguages =
    "bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk";

// A folder named for the tag, then for its language, in any root, comes first;
// then a usable model that lists the language. The tag told is the folder's, or
// the one asked for, cased as tags are written. English goes to the model that
// lists it; the one under a private-use tag only by that tag.
TEST(Lookup, ATagFindsItsFolderThenAModelThatListsItsLanguage) {
  Roots roots;
  roots.add("a", "en-x-moonshine", "moonshine", moonshine);
  roots.add("a", "parakeet-tdt-0.6b-v3", "nemo_transducer", transducer, parakeetLanguages);
  // Listed first, but not usable: a role missing, a kind not run.
  roots.add("a", "aaa-no-joiner", "nemo_transducer", {"encoder", "decoder", "tokens"}, "es ja");
  roots.add("a", "aab-unknown-kind", "whisper", {"encoder", "tokens"}, "es ko");
  roots.add("b", "fr", "moonshine", moonshine);
  roots.add("b", "zz-other", "moonshine", moonshine, "sv nl zh sr");
  roots.add("b", "x-ab", "moonshine", moonshine);
  linuxbackend::SherpaSpeech speech({roots / "a", roots / "b"});
  struct Case {
    const char* tag;
    const char* folder;  // none: no model speaks it
    const char* language;
  } cases[] = {
      {"es-AR", "parakeet-tdt-0.6b-v3", "es-AR"},
      {"es-mx", "parakeet-tdt-0.6b-v3", "es-MX"},
      {"ES_419", "parakeet-tdt-0.6b-v3", "es-419"},
      {"de", "parakeet-tdt-0.6b-v3", "de"},
      {"en-US", "parakeet-tdt-0.6b-v3", "en-US"},
      {"en_us", "parakeet-tdt-0.6b-v3", "en-US"},
      {"en", "parakeet-tdt-0.6b-v3", "en"},
      {"en-GB", "parakeet-tdt-0.6b-v3", "en-GB"},
      {"en-x-moonshine", "en-x-moonshine", "en-x-moonshine"},
      {"EN-X-Moonshine", "en-x-moonshine", "en-x-moonshine"},
      {"en-x-other", "parakeet-tdt-0.6b-v3", "en-x-other"},
      {"ZH-hant-tw", "zz-other", "zh-Hant-TW"},
      {"de-ch-1996-x-ab", "parakeet-tdt-0.6b-v3", "de-CH-1996-x-ab"},
      {"sr-latn-u-nu-latn", "zz-other", "sr-Latn-u-nu-latn"},
      {"X-AB", "x-ab", "x-ab"},
      {"fr-FR", "fr", "fr"},                       // named for the language, in a later root
      {"sv-SE", "parakeet-tdt-0.6b-v3", "sv-SE"},  // the first root that lists it
      {"zh-CN", "zz-other", "zh-CN"},
      {"ja-JP", nullptr, ""},
      {"ko", nullptr, ""},
      {"xx-YY", nullptr, ""},
      {"", nullptr, ""},
      {"-AR", nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto found = speech.modelFor(c.tag);
    if (c.folder == nullptr) {
      EXPECT_FALSE(found) << c.tag << " found " << found->dir;
      continue;
    }
    ASSERT_TRUE(found) << c.tag;
    EXPECT_EQ(found->dir.filename(), c.folder) << c.tag;
    EXPECT_EQ(found->language, c.language) << c.tag;
  }
  // A folder the user names en-US takes that tag back, and only it.
  roots.add("c", "en-US", "moonshine", moonshine);
  linuxbackend::SherpaSpeech named({roots / "a", roots / "c"});
  EXPECT_EQ(named.modelFor("en-US")->dir, roots / "c" / "en-US");
  EXPECT_EQ(named.modelFor("en-GB")->dir.filename(), "parakeet-tdt-0.6b-v3");
  // The recogniser tells the tag it was found for.
  auto rec = speech.recognizerFor("es-AR");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->language(), "es-AR");
}

// What each kind needs: a file for each of its roles.
TEST(Manifest, EachKindNeedsItsRoles) {
  Roots roots;
  struct Case {
    const char* kind;
    std::vector<std::string> roles;
    bool usable;
  } cases[] = {
      {"moonshine", moonshine, true},
      {"moonshine", {"encoder", "tokens"}, false},
      {"nemo_transducer", transducer, true},
      {"nemo_transducer", {"encoder", "decoder", "joiner", "tokens"}, true},
      {"nemo_transducer", {"encoder", "decoder", "tokens", "vad"}, false},
      {"nemo_transducer", moonshine, false},
      {"", transducer, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(n++);
    roots.add("r", name, c.kind, c.roles, "Es fr");
    const auto manifest = linuxbackend::readManifest(roots / "r" / name);
    EXPECT_EQ(manifest.has_value(), c.usable) << c.kind << " with " << c.roles.size() << " roles";
    if (manifest) {
      EXPECT_EQ(manifest->languages, (std::vector<std::string>{"es", "fr"}));
    }
  }
}

// A decoder that hears each tone burst as a word, named by its loudness (0.1
// "alpha", 0.2 "bravo", ...), and a burst cut off by the audio's end as a guess
// that changes with its length ("mumble12"), as a model guesses at a word cut
// short. `hiccup` says which of its passes, counted from 0, decode to nothing.
class Bursts : public linuxbackend::Decoder {
 public:
  explicit Bursts(std::function<bool(int)> hiccup = [](int) { return false; })
      : hiccup_(std::move(hiccup)) {}
  bool load() override { return true; }
  linuxbackend::VoiceActivity* voice() override { return nullptr; }
  std::string decode(std::span<const float> audio, bool) override {
    if (hiccup_(passes_++)) return "";
    static const char* names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    std::string text;
    float peak = 0;
    std::size_t quiet = 0, loud = 0;
    auto word = [&] {
      const auto n = static_cast<std::size_t>(std::lround(peak * 10));
      if (n >= 1 && n <= std::size(names))
        text += (text.empty() ? "" : " ") + std::string(names[n - 1]);
      peak = 0;
    };
    for (std::size_t at = 0; at + 160 <= audio.size(); at += 160) {
      float framePeak = 0;
      for (std::size_t i = at; i < at + 160; ++i)
        framePeak = std::max(framePeak, std::abs(audio[i]));
      if (framePeak > 0.03f) {
        peak = std::max(peak, framePeak);
        quiet = 0;
        ++loud;
      } else if (++quiet == 5 && peak > 0) {
        word();
        loud = 0;
      }
    }
    if (peak > 0 && quiet == 0) {
      text += (text.empty() ? "" : " ") + ("mumble" + std::to_string(loud));
    } else if (peak > 0) {
      word();
    }
    return text;
  }

 private:
  std::function<bool(int)> hiccup_;
  int passes_ = 0;
};

// Speech as tone bursts of 0.3 s, 0.15 s apart, after 0.3 s of silence and before
// 1 s of it: `words` bursts, the first at 0.1, the next at 0.2, ...
std::vector<float> burstSpeech(int words) {
  std::vector<float> audio(4800, 0.0f);
  for (int w = 1; w <= words; ++w) {
    for (int i = 0; i < 4800; ++i) {
      audio.push_back(0.1f * static_cast<float>(w) *
                      static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0)));
    }
    audio.resize(audio.size() + 2400, 0.0f);
  }
  audio.resize(audio.size() + 16000, 0.0f);
  return audio;
}

// The listener's side of the requests: one open at a time; a final, an error or
// a cut ends it. Every text each request is told, in order.
class Requests {
 public:
  explicit Requests(linuxbackend::SherpaRecognizer& rec) : rec_(rec) {
    std::lock_guard guard(mutex_);
    open();
  }
  void append(std::span<const float> audio, bool echoOnly = false) {
    std::shared_ptr<linuxbackend::RingRequest> request;
    {
      std::lock_guard guard(mutex_);
      request = request_;
    }
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
      const float* channels[] = {audio.data() + at};
      const auto frames =
          static_cast<std::uint32_t>(std::min<std::size_t>(1024, audio.size() - at));
      platform::AudioBuffer buffer{channels, 1, frames, 16000};
      buffer.echoOnly = echoOnly;
      request->append(buffer);
    }
  }
  void cut() {
    std::lock_guard guard(mutex_);
    finish(told_.back().empty() ? "" : told_.back().back());
  }
  // Each request's texts, a final in brackets.
  std::vector<std::vector<std::string>> told() {
    std::lock_guard guard(mutex_);
    return told_;
  }
  std::string finals() {
    std::lock_guard guard(mutex_);
    return finals_;
  }

 private:
  void open() {
    auto request = std::make_shared<linuxbackend::RingRequest>();
    request->setShouldReportPartialResults(true);
    request_ = request;
    told_.emplace_back();
    task_ = rec_.startTask(request, [this, request](auto result, auto) {
      std::lock_guard guard(mutex_);
      if (request != request_ || !result) return;
      told_.back().push_back(result->isFinal ? "[" + result->text + "]" : result->text);
      if (result->isFinal) finish(result->text);
    });
  }
  void finish(std::string text) {
    if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
    if (!text.empty()) finals_ += (finals_.empty() ? "" : " ") + text;
    task_->endedWith(text);
    task_->cancel();
    open();
  }
  linuxbackend::SherpaRecognizer& rec_;
  std::mutex mutex_;
  std::shared_ptr<linuxbackend::RingRequest> request_;
  std::shared_ptr<platform::RecognitionTask> task_;
  std::vector<std::vector<std::string>> told_;
  std::string finals_;
};

std::string shown(const std::vector<std::vector<std::string>>& told) {
  std::string s;
  for (const auto& request : told) {
    s += "{";
    for (const auto& t : request) s += "\"" + t + "\" ";
    s += "} ";
  }
  return s;
}

// A pass that decodes to nothing while the voice goes on is the decoder's
// hiccup: the text never goes back to empty once it had words, and an utterance
// with words ends in a final with words.
TEST(Utterances, TextNeverVanishes) {
  struct Case {
    const char* what;
    std::function<bool(int)> hiccup;
    const char* final;
  } cases[] = {
      {"no hiccup", [](int) { return false; }, "alpha bravo charlie"},
      {"every other pass", [](int n) { return n % 2 == 1; }, "alpha bravo charlie"},
      // the final's own decoding too: the words the passes had
      {"every pass after the third", [](int n) { return n > 3; }, nullptr},
  };
  for (const auto& c : cases) {
    linuxbackend::SherpaRecognizer rec(std::make_unique<Bursts>(c.hiccup), "xx");
    rec.setShortestPassGap(std::chrono::milliseconds(0));
    Requests host(rec);
    const auto audio = burstSpeech(3);
    for (std::size_t at = 0; at < audio.size(); at += 1600) {  // 0.1 s at a time
      host.append(std::span<const float>(audio).subspan(
          at, std::min<std::size_t>(1600, audio.size() - at)));
      rec.waitIdle();
    }
    const auto told = host.told();
    ASSERT_GE(told.size(), 2u) << c.what << ": no final: " << shown(told);
    bool hadWords = false;
    for (const auto& t : told[0]) {
      if (t.empty() || t == "[]") {
        EXPECT_FALSE(hadWords) << c.what << ": " << shown(told);
      }
      hadWords = hadWords || !t.empty();
    }
    EXPECT_TRUE(told[0].back().starts_with('[')) << c.what << ": " << shown(told);
    if (c.final != nullptr) {
      EXPECT_EQ(host.finals(), c.final) << c.what << ": " << shown(told);
    } else {
      EXPECT_FALSE(host.finals().empty()) << c.what << ": " << shown(told);
    }
  }
}

// The host wakes late after every pass (a machine that takes its processor
// away): each request ends with the text it was told, however far into a word
// the audio went. No word is lost, doubled, or ended on a guess at a word cut
// short.
TEST(Utterances, RequestsCutAfterEveryPassEndOnWholeWords) {
  linuxbackend::SherpaRecognizer rec(std::make_unique<Bursts>(), "xx");
  rec.setShortestPassGap(std::chrono::milliseconds(0));
  Requests host(rec);
  const auto audio = burstSpeech(4);
  for (std::size_t at = 0; at < audio.size(); at += 800) {  // 50 ms at a time
    host.append(
        std::span<const float>(audio).subspan(at, std::min<std::size_t>(800, audio.size() - at)));
    rec.waitIdle();
    host.cut();
  }
  EXPECT_EQ(host.finals(), "alpha bravo charlie delta") << shown(host.told());
}

// Audio marked as the far end's echo alone is decoded as any other, but its
// start is told by its level 25 dB down: a soft remnant (-37 dBFS) starts no
// speech, and its utterance tells no words unless speech starts in it; a voice
// taken for echo still starts speech, and none of its words is lost.
TEST(Utterances, EchoAloneStartsNoSpeechAndTellsNoWords) {
  struct Case {
    const char* what;
    bool bursts;            // after the remnant, without a pause: "alpha bravo"
    std::size_t echoUntil;  // samples marked echo from the start
    const char* events;     // speech events, each at the 0.1 s chunk that told it:
                            // the remnant is in chunks 3-7, the bursts in 11-13, 15-18
    const char* finals;
  } cases[] = {
      {"none marked", true, 0, "started@3 ended@22", "alpha bravo"},
      {"the remnant marked", true, 12800, "started@11 ended@22", "alpha bravo"},
      {"a voice taken for echo", true, std::size_t(-1), "started@11 ended@22", "alpha bravo"},
      {"the remnant alone, marked", false, std::size_t(-1), "", ""},
      {"the remnant alone", false, 0, "started@3 ended@11", ""},
  };
  for (const auto& c : cases) {
    linuxbackend::SherpaRecognizer rec(std::make_unique<Bursts>(), "xx");
    rec.setShortestPassGap(std::chrono::milliseconds(0));
    std::mutex mutex;
    std::string events;
    std::size_t chunk = 0;
    rec.observeSpeech([&](bool speaking) {
      std::lock_guard guard(mutex);
      events += std::string(events.empty() ? "" : " ") + (speaking ? "started@" : "ended@") +
                std::to_string(chunk);
    });
    Requests host(rec);
    std::vector<float> audio(4800, 0.0f);
    for (int i = 0; i < 8000; ++i) {
      audio.push_back(0.02f * static_cast<float>(std::sin(2 * M_PI * 300 * i / 16000.0)));
    }
    if (c.bursts) {
      const auto speech = burstSpeech(2);
      audio.insert(audio.end(), speech.begin(), speech.end());
    } else {
      audio.resize(audio.size() + 16000, 0.0f);
    }
    for (std::size_t at = 0; at < audio.size(); at += 1600) {  // 0.1 s at a time
      {
        std::lock_guard guard(mutex);
        chunk = at / 1600;
      }
      host.append(
          std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)),
          at < c.echoUntil);
      rec.waitIdle();
    }
    EXPECT_EQ(host.finals(), c.finals) << c.what << ": " << shown(host.told());
    std::lock_guard guard(mutex);
    EXPECT_EQ(events, c.events) << c.what;
  }
}

// A request as the words see it: each text it is told, a final in brackets.
struct Sink : linuxbackend::WordSink {
  bool cut = false;
  bool partials = true;
  bool ended = false;
  std::optional<std::string> took;  // what the host took when it cut it
  std::vector<std::string> told;
  bool wasCut() const override { return cut; }
  std::optional<std::string> taken() const override { return took; }
  bool wantsPartials() const override { return partials; }
  bool audioEnded() const override { return ended; }
  void tell(const std::string& text, bool isFinal) override {
    told.push_back(isFinal ? "[" + text + "]" : text);
  }
};

std::string joined(const std::vector<std::string>& texts) {
  std::string s;
  for (const auto& t : texts) s += (s.empty() ? "" : "|") + t;
  return s;
}

// An utterance's words across the requests it is heard under: none lost or
// told twice, whenever a request is cut, and a final never falls back to empty.
TEST(WordDelivery, EachWordGoesToOneRequest) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(linuxbackend::WordDelivery&, Sink& a, Sink& b)> script;
    const char* toldA;
    const char* toldB;
  } cases[] = {
      {"the request is cut while a pass runs: the rest goes to the next",
       [](auto& w, auto& a, auto& b) {
         w.partial(Words{"alpha", "bravo"});
         a.cut = true;
         w.partial(Words{"alpha", "bravo", "charlie"});
         w.final("alpha bravo charlie delta", false);
         w.retarget(std::shared_ptr<Sink>(&b, [](Sink*) {}), false);
       },
       "alpha bravo", "[charlie delta]"},
      {"a partial on its way when the host cut the request: its words come again",
       [](auto& w, auto& a, auto& b) {
         w.partial(Words{"alpha"});
         w.partial(Words{"alpha", "bravo", "charlie"});
         a.cut = true;
         a.took = "alpha";
         w.retarget(std::shared_ptr<Sink>(&b, [](Sink*) {}), true);
         w.partial(Words{"alpha", "bravo", "charlie", "delta"});
         w.final("alpha bravo charlie delta", false);
       },
       "alpha|alpha bravo charlie", "bravo charlie delta|[bravo charlie delta]"},
      {"the host took none of its partials",
       [](auto& w, auto& a, auto& b) {
         w.partial(Words{"alpha"});
         a.cut = true;
         a.took = "";
         w.final("alpha bravo", false);
         w.retarget(std::shared_ptr<Sink>(&b, [](Sink*) {}), false);
       },
       "alpha", "[alpha bravo]"},
      {"the utterance goes on under the next request",
       [](auto& w, auto&, auto& b) {
         w.partial(Words{"alpha", "bravo"});
         w.retarget(std::shared_ptr<Sink>(&b, [](Sink*) {}), true);
         w.partial(Words{"Alpha,", "bravo", "charlie"});
         w.final("alpha bravo charlie delta", false);
       },
       "alpha bravo", "charlie|[charlie delta]"},
      {"a pass with no words after some were told",
       [](auto& w, auto&, auto&) {
         w.partial(Words{"alpha"});
         w.partial(Words{});
         w.final("", false);
       },
       "alpha|[alpha]", ""},
      {"the next request hears nothing new by the end",
       [](auto& w, auto&, auto& b) {
         w.partial(Words{"alpha"});
         w.retarget(std::shared_ptr<Sink>(&b, [](Sink*) {}), true);
         w.partial(Words{"alpha", "bravo"});
         w.final("alpha", false);
       },
       "alpha", "bravo|[bravo]"},
      {"a click: no final, the request goes on", [](auto& w, auto&, auto&) { w.final("", true); },
       "", ""},
      {"a click as the request's audio ends",
       [](auto& w, auto& a, auto&) {
         a.ended = true;
         w.final("", true);
       },
       "[]", ""},
      {"a request that wants no partials",
       [](auto& w, auto& a, auto&) {
         a.partials = false;
         w.partial(Words{"alpha"});
         w.final("alpha bravo", false);
       },
       "[alpha bravo]", ""},
      {"utterances that end while no request is open go to the next",
       [](auto& w, auto&, auto& b) {
         w.retarget(nullptr, true);
         w.final("alpha", false);
         w.restart();
         w.final("bravo charlie", false);
         w.retarget(std::shared_ptr<Sink>(&b, [](Sink*) {}), false);
       },
       "", "[alpha bravo charlie]"},
      {"a request's audio ends outside an utterance",
       [](auto& w, auto&, auto&) { w.endUnspoken(); }, "[]", ""},
  };
  for (const auto& c : cases) {
    Sink a, b;
    linuxbackend::WordDelivery words;
    words.retarget(std::shared_ptr<Sink>(&a, [](Sink*) {}), false);
    words.restart();
    c.script(words, a, b);
    EXPECT_EQ(joined(a.told), c.toldA) << c.what;
    EXPECT_EQ(joined(b.told), c.toldB) << c.what;
  }
}

// Where utterances start and end in tones and silence (the level alone), and
// where a long one's part ends at a pause that a pass heard all of. Passes run
// every 10 ms in a pause, `behind` the audio; each one's text is where it ended.
TEST(UtteranceBounds, PartsEndAtPausesAPassHeardAllOf) {
  struct Case {
    const char* what;
    std::vector<double> seconds;  // tone, silence, tone, ... after 0.5 s of silence
    double behind;
    const char* events;  // at centiseconds of the audio fed
  } cases[] = {
      {"a long part and a pause",
       {8.5, 0.3, 0.5},
       0,
       "open@53 kept(at915)@931 close(at915, part from 910)@1020"},
      {"the passes behind the audio",
       {8.5, 0.3, 0.5},
       0.12,
       "open@53 kept(at910)@931 close(at910, part from 910)@1020"},
      {"no pass heard all of the pause",
       {8.5, 0.3, 0.5},
       0.28,
       "open@53 close(, part from 23)@1020"},
      {"a short part", {7.5, 0.3, 0.5}, 0, "open@53 close(, part from 23)@920"},
      {"a stop inside a word", {8.5, 0.17, 0.5}, 0, "open@53 close(, part from 23)@1007"},
      {"past 20 s: the end at a short pause",
       {21, 0.3, 0.5},
       0,
       "open@53 close(, part from 23)@2165 open@2165 close(, part from 2165)@2270"},
      {"past 28 s: the end at once",
       {29},
       0,
       "open@53 close(, part from 23)@2824 open@2824 close(, part from 2824)@2990"},
  };
  for (const auto& c : cases) {
    struct Log final : linuxbackend::UtteranceBounds::Events {
      std::string events;
      std::size_t fed = 0;
      std::string at(std::size_t samples) const { return std::to_string(samples / 160); }
      void opened() override { events += " open@" + at(fed); }
      void started() override {}
      void closing(const linuxbackend::UtteranceBounds& bounds) override {
        const auto part = bounds.part();
        events += " close(" + bounds.kept() + ", part from " +
                  (part ? at(fed - part->size()) : "none") + ")@" + at(fed);
      }
      void partKept() override { events += " kept(" + bounds->kept() + ")@" + at(fed); }
      const linuxbackend::UtteranceBounds* bounds = nullptr;
    } log;
    linuxbackend::UtteranceBounds bounds(nullptr, log);
    log.bounds = &bounds;
    std::vector<float> audio(8000, 0.0f);
    bool tone = true;
    for (double s : c.seconds) {
      const auto n = static_cast<std::size_t>(std::lround(s * 16000));
      for (std::size_t i = 0; i < n; ++i) {
        audio.push_back(tone ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0))
                             : 0.0f);
      }
      tone = !tone;
    }
    audio.resize(audio.size() + 16000, 0.0f);
    const auto behind = static_cast<std::size_t>(std::lround(c.behind * 16000));
    for (std::size_t at = 0; at < audio.size(); at += 160) {
      log.fed = at + 160;
      bounds.hear(std::span<const float>(audio).subspan(at, 160));
      if (bounds.isOpen() && bounds.pausing() && bounds.audio().size() > behind) {
        const auto end = bounds.audio().size() - behind;
        bounds.passHeard(end, "at" + log.at(log.fed - behind));
      }
    }
    bounds.end();
    EXPECT_EQ(log.events.substr(1), c.events) << c.what;
  }
}

// What passes tell while the voice goes on, each 170 ms after the one before on
// a virtual clock, against a host that ends a request whose text stands still
// for 1.2 s: only what two passes agree on, unless they have agreed on nothing
// new for half that wait; then the newest pass's words as far as they may be
// whole, but never just fewer of the words told.
TEST(PassSchedule, TextMovesWhilePassesDisagree) {
  using Clock = linuxbackend::PassSchedule::Clock;
  static Clock::time_point now;
  struct Case {
    const char* what;
    std::vector<std::string> passes;
    const char* told;  // what each pass returns, " | " between them, "-" for none
  } cases[] = {
      {"passes that agree",
       {"he was", "he was not an", "he was not an ill"},
       "- | he was | he was not an"},
      {"first words heard each their own way",
       {"how do you marry to", "how do you marry", "howdy mary demore", "how do you marry de moore",
        "howdy mary demore amiable", "had he married a more amiable woolly"},
       "- | how do you marry | - | - | - | had he married a more amiable"},
      {"a loop in the newest pass",
       {"it was", "it was", "at his", "it is a", "at his a", "it is a big big big day"},
       "- | it was | - | - | - | it is a"},
      {"a voice that goes on with no new word",
       {"so", "so", "so", "so", "so", "so", "so um"},
       "- | so | so | so | so | so | so"},
  };
  for (const auto& c : cases) {
    struct NoEvents final : linuxbackend::UtteranceBounds::Events {
      void opened() override {}
      void started() override {}
      void closing(const linuxbackend::UtteranceBounds&) override {}
      void partKept() override {}
    } events;
    linuxbackend::UtteranceBounds bounds(nullptr, events);
    std::size_t tone = 0;
    auto hear = [&](double seconds) {
      std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
      for (auto& x : audio) {
        x = 0.5f *
            static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(tone++) / 16000));
      }
      bounds.hear(audio);
    };
    bounds.hear(std::vector<float>(8000, 0.0f));
    hear(1.0);
    std::size_t next = 0;
    linuxbackend::PassSchedule passes(
        [&](std::span<const float>, bool) {
          now += std::chrono::milliseconds(170);
          return c.passes[next++];
        },
        [] { return now; });
    passes.restart(now);
    std::string told;
    while (next < c.passes.size()) {
      hear(0.17);
      ASSERT_FALSE(bounds.pausing()) << c.what;
      const auto hyp =
          passes.pass(bounds, std::chrono::milliseconds(1200), std::chrono::milliseconds(100));
      ASSERT_TRUE(hyp) << c.what;
      std::string words;
      for (const auto& w : *hyp) words += (words.empty() ? "" : " ") + w;
      told += (next > 1 ? " | " : "") + (words.empty() ? "-" : words);
    }
    EXPECT_EQ(told, c.told) << c.what;
  }
}

}  // namespace
