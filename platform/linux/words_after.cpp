#include "platform/linux/words_after.h"

#include <algorithm>
#include <cstddef>

namespace linuxbackend {

std::string wordsAfter(const std::vector<std::string>& hyp,
                       const std::vector<std::string>& delivered) {
  std::size_t from = 0;
  while (from < hyp.size() && from < delivered.size() && hyp[from] == delivered[from]) ++from;
  if (from < delivered.size() && from < hyp.size()) {
    // common[i][j]: the longest common run of delivered[0, i) and hyp[0, j).
    const std::size_t d = delivered.size(), h = hyp.size();
    std::vector<std::size_t> common((d + 1) * (h + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return common[i * (h + 1) + j]; };
    for (std::size_t i = 1; i <= d; ++i) {
      for (std::size_t j = 1; j <= h; ++j) {
        at(i, j) = delivered[i - 1] == hyp[j - 1] ? at(i - 1, j - 1) + 1
                                                  : std::max(at(i - 1, j), at(i, j - 1));
      }
    }
    from = 0;
    while (at(d, from) < at(d, h)) ++from;
  }
  std::string text;
  for (; from < hyp.size(); ++from) {
    if (!text.empty()) text += ' ';
    text += hyp[from];
  }
  return text;
}

}  // namespace linuxbackend
