// How soon, and how reliably, the end of speech is told: the listener's level
// detector against the Silero voice activity model (run by sherpa-onnx), offline
// on the same audio. Each recording of pocketsphinx-testdata is spoken with 1.5 s
// of room before and after it, in three rooms: near silence, a steady fan 50 dB
// under full scale, and one 40 dB under. For each detector the table gives the
// median and worst delay from the last loud 10 ms of a recording to the end the
// detector told, the utterances cut inside a recording (a pause taken for the
// end), the recordings never heard, the starts told in the room alone, and the
// CPU per second of audio.
//
// `vad_offline SILERO_MODEL`: the one installed beside the English model.
#include <sherpa-onnx/c-api/c-api.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/speech/speech_activity.h"
#include "platform/linux/speech/voice_activity.h"

namespace {

const std::string data = "/usr/share/pocketsphinx/test/data";
constexpr int rate = 16000;
constexpr std::size_t frame = linuxbackend::SpeechActivity::frame;

std::vector<float> readRaw(const std::string& path, std::size_t skip) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(skip));
  std::vector<float> out;
  for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) out.push_back(v / 32768.0f);
  return out;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Where speech is in the stream: from the first to the last 10 ms louder than
// -40 dBFS of each recording, in samples.
struct Span {
  std::size_t from, to;
};

struct Stream {
  std::vector<float> audio;
  std::vector<Span> speech;
};

Stream build(double noiseDbfs) {
  std::vector<std::pair<std::string, std::size_t>> files;
  std::ifstream ids(data + "/librivox/fileids");
  for (std::string s; std::getline(ids, s);)
    files.push_back({data + "/librivox/" + s + ".wav", 44});
  for (const char* f : {"goforward.raw", "numbers.raw", "something.raw"})
    files.push_back({data + "/" + f, 0});
  for (int i = 1; i <= 5; ++i)
    files.push_back({data + "/cards/00" + std::to_string(i) + ".wav", 44});
  Stream s;
  const std::vector<float> room(rate * 3 / 2, 0.0f);
  for (const auto& [path, skip] : files) {
    s.audio.insert(s.audio.end(), room.begin(), room.end());
    const auto pcm = readRaw(path, skip);
    std::size_t first = 0, last = 0;
    bool any = false;
    for (std::size_t at = 0; at + frame <= pcm.size(); at += frame) {
      double e = 0;
      for (std::size_t i = at; i < at + frame; ++i) e += double(pcm[i]) * pcm[i];
      if (10 * std::log10(e / frame + 1e-12) > -40) {
        if (!any) first = at;
        any = true;
        last = at + frame;
      }
    }
    if (any) s.speech.push_back({s.audio.size() + first, s.audio.size() + last});
    s.audio.insert(s.audio.end(), pcm.begin(), pcm.end());
  }
  s.audio.insert(s.audio.end(), room.begin(), room.end());
  std::mt19937 random(7);
  std::normal_distribution<float> fan(0.0f, static_cast<float>(std::pow(10.0, noiseDbfs / 20)));
  for (auto& v : s.audio) v += fan(random);
  return s;
}

// A detector: fed the stream in 10 ms frames; says when speech starts and ends
// (in samples, where it knew).
struct Detector {
  std::string name;
  std::function<void(const Stream&, std::vector<std::size_t>&, std::vector<std::size_t>&)> run;
};

Detector level(std::size_t hangoverFrames) {
  return {"level detector, " + std::to_string(hangoverFrames * 10) + " ms",
          [=](const Stream& s, std::vector<std::size_t>& starts, std::vector<std::size_t>& ends) {
            linuxbackend::SpeechActivity activity(hangoverFrames);
            for (std::size_t at = 0; at + frame <= s.audio.size(); at += frame) {
              const auto change = activity.push(s.audio.data() + at);
              if (change == linuxbackend::SpeechActivity::Change::started) starts.push_back(at);
              if (change == linuxbackend::SpeechActivity::Change::ended) ends.push_back(at + frame);
            }
          }};
}

Detector silero(const std::string& model, float silence) {
  return {"Silero, " + std::to_string(int(silence * 1000)) + " ms",
          [=](const Stream& s, std::vector<std::size_t>& starts, std::vector<std::size_t>& ends) {
            const auto* vad = linuxbackend::createVoiceDetector(model, silence);
            if (vad == nullptr) {
              std::fprintf(stderr, "the Silero model did not load: %s\n", model.c_str());
              std::exit(1);
            }
            bool speaking = false;
            for (std::size_t at = 0; at + frame <= s.audio.size(); at += frame) {
              SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, s.audio.data() + at,
                                                            static_cast<std::int32_t>(frame));
              const bool now = SherpaOnnxVoiceActivityDetectorDetected(vad) != 0;
              if (now && !speaking) starts.push_back(at);
              if (!now && speaking) ends.push_back(at + frame);
              speaking = now;
              while (SherpaOnnxVoiceActivityDetectorEmpty(vad) == 0)
                SherpaOnnxVoiceActivityDetectorPop(vad);
            }
            SherpaOnnxDestroyVoiceActivityDetector(vad);
          }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vad_offline SILERO_MODEL\n");
    return 2;
  }
  const std::vector<Detector> detectors{level(40), level(25), silero(argv[1], 0.25f),
                                        silero(argv[1], 0.3f), silero(argv[1], 0.4f)};
  std::printf(
      "| Room | End of speech told by | End → told, median | worst | Cut inside a recording | "
      "Recordings missed | Starts in the room alone | CPU / audio |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (double noise : {-70.0, -50.0, -40.0}) {
    const Stream s = build(noise);
    for (const auto& d : detectors) {
      std::vector<std::size_t> starts, ends;
      const double cpu = cpuSeconds();
      d.run(s, starts, ends);
      const double used = cpuSeconds() - cpu;
      std::vector<double> delays;
      int cuts = 0, missed = 0, roomStarts = 0;
      for (const auto& sp : s.speech) {
        // Cut: an end told between the recording's first and last loud frame.
        cuts += static_cast<int>(std::count_if(
            ends.begin(), ends.end(), [&](std::size_t e) { return e > sp.from && e < sp.to; }));
        auto e = std::find_if(ends.begin(), ends.end(), [&](std::size_t x) { return x >= sp.to; });
        const bool heard = std::any_of(starts.begin(), starts.end(), [&](std::size_t x) {
          return x + rate / 2 >= sp.from && x < sp.to;
        });
        if (!heard || e == ends.end()) {
          ++missed;
          continue;
        }
        delays.push_back(double(*e - sp.to) * 1000 / rate);
      }
      for (std::size_t st : starts) {
        const bool inSpeech = std::any_of(s.speech.begin(), s.speech.end(), [&](const Span& sp) {
          return st + rate / 2 >= sp.from && st < sp.to;
        });
        if (!inSpeech) ++roomStarts;
      }
      std::sort(delays.begin(), delays.end());
      const double median = delays.empty() ? -1 : delays[delays.size() / 2];
      const double worst = delays.empty() ? -1 : delays.back();
      std::printf("| %.0f dBFS | %s | %.0f ms | %.0f ms | %d | %d of %zu | %d | %.4f |\n", noise,
                  d.name.c_str(), median, worst, cuts, missed, s.speech.size(), roomStarts,
                  used / (double(s.audio.size()) / rate));
    }
  }
  return 0;
}
