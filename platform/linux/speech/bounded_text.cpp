#include "platform/linux/speech/bounded_text.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace linuxbackend {

namespace {

// Words a person says in a second, with room to spare.
constexpr double wordsPerSecond = 6;
constexpr std::size_t longestRun = 8;

}  // namespace

std::string boundedText(const std::string& text, double seconds) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  const auto most =
      static_cast<std::size_t>(2 + std::ceil(std::max(seconds, 0.0) * wordsPerSecond));
  if (words.size() > most) words.resize(most);
  // A run repeated at the end, its last copy perhaps cut short: only its first
  // copy is kept.
  auto same = [&](std::size_t a, std::size_t b, std::size_t n) {
    return std::equal(words.begin() + static_cast<std::ptrdiff_t>(a),
                      words.begin() + static_cast<std::ptrdiff_t>(a + n),
                      words.begin() + static_cast<std::ptrdiff_t>(b));
  };
  for (std::size_t n = 1; n <= longestRun; ++n) {
    for (std::size_t cut = 0; cut < n && cut + 3 * n <= words.size(); ++cut) {
      const std::size_t end = words.size() - cut;  // where the whole copies end
      // The cut copy's last word may itself be cut short ("Mr" for "Mr.").
      if (cut > 0 &&
          !(same(end, end - n, cut - 1) && (end - n + cut - 1 < words.size() &&
                                            words[end - n + cut - 1].starts_with(words.back())))) {
        continue;
      }
      std::size_t copies = 1;
      while (end >= (copies + 1) * n && same(end - (copies + 1) * n, end - n, n)) ++copies;
      if (copies >= 3) {
        words.resize(end - (copies - 1) * n);
        n = longestRun;  // done
        break;
      }
    }
  }
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace linuxbackend
