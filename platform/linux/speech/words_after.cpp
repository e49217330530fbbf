#include "platform/linux/speech/words_after.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>

namespace linuxbackend {

std::string said(const std::string& word) {
  std::string key;
  for (unsigned char c : word) {
    if (std::isalnum(c) || c == '\'' || c >= 0x80) key += static_cast<char>(std::tolower(c));
  }
  return key.empty() ? word : key;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

std::string joinText(const std::string& before, const std::string& after) {
  if (before.empty()) return after;
  if (after.empty()) return before;
  return before + " " + after;
}

std::size_t wordsThrough(const std::vector<std::string>& hypWords,
                         const std::vector<std::string>& deliveredWords) {
  std::vector<std::string> hyp, delivered;
  for (const auto& w : hypWords) hyp.push_back(said(w));
  for (const auto& w : deliveredWords) delivered.push_back(said(w));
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
  return from;
}

std::string wordsAfter(const std::vector<std::string>& hypWords,
                       const std::vector<std::string>& deliveredWords) {
  std::size_t from = wordsThrough(hypWords, deliveredWords);
  std::string text;
  for (; from < hypWords.size(); ++from) {
    if (!text.empty()) text += ' ';
    text += hypWords[from];
  }
  return text;
}

}  // namespace linuxbackend
