#include "platform/linux/speech/bounded_text.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "platform/linux/speech/words_after.h"

namespace linuxbackend {

namespace {

// Words a person says in a second, with room to spare.
constexpr double wordsPerSecond = 6;
constexpr std::size_t longestRun = 8;
// Said twice, a run this long is a loop only where the audio ends mid-speech.
constexpr std::size_t shortestTwice = 3;

}  // namespace

std::string boundedText(const std::string& text, double seconds, bool midSpeech) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  const auto most =
      static_cast<std::size_t>(2 + std::ceil(std::max(seconds, 0.0) * wordsPerSecond));
  if (words.size() > most) words.resize(most);
  std::vector<std::string> plain;
  for (const auto& w : words) plain.push_back(said(w));
  // A run repeated at the end, its last copy perhaps cut short: only its first
  // copy is kept.
  auto same = [&](std::size_t a, std::size_t b, std::size_t n) {
    return std::equal(plain.begin() + static_cast<std::ptrdiff_t>(a),
                      plain.begin() + static_cast<std::ptrdiff_t>(a + n),
                      plain.begin() + static_cast<std::ptrdiff_t>(b));
  };
  // A loop may be seen from any word of its run: the one that keeps least.
  std::size_t keep = words.size();
  for (std::size_t n = 1; n <= longestRun; ++n) {
    const std::size_t fewest = midSpeech && n >= shortestTwice ? 2 : 3;
    for (std::size_t cut = 0; cut < n && cut + fewest * n <= words.size(); ++cut) {
      const std::size_t end = words.size() - cut;  // where the whole copies end
      // The cut copy's last word may itself be cut short ("Mr" for "Mr.").
      if (cut > 0 &&
          !(same(end, end - n, cut - 1) && plain[end - n + cut - 1].starts_with(plain.back()))) {
        continue;
      }
      std::size_t copies = 1;
      while (end >= (copies + 1) * n && same(end - (copies + 1) * n, end - n, n)) ++copies;
      if (copies >= fewest) keep = std::min(keep, end - (copies - 1) * n);
    }
  }
  words.resize(keep);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace linuxbackend
