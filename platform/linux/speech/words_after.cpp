#include "platform/linux/speech/words_after.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <span>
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

namespace {

// How many of `hyp`'s words the same audio as `delivered` was heard as, when
// they are words of their own: the point where the letters of the two match
// best, the earlier of two as good.
std::size_t lettersThrough(std::span<const std::string> hyp,
                           std::span<const std::string> delivered) {
  if (delivered.empty() || hyp.empty()) return 0;
  std::string want;
  for (const auto& w : delivered) want += w;
  std::string letters;
  std::vector<std::size_t> ends;  // where each word of `hyp` ends in `letters`
  for (const auto& w : hyp) {
    letters += w;
    ends.push_back(letters.size());
  }
  // distance[j]: the edit distance between `want` and letters[0, j).
  std::vector<std::size_t> distance(letters.size() + 1), next(letters.size() + 1);
  for (std::size_t j = 0; j <= letters.size(); ++j) distance[j] = j;
  for (std::size_t i = 1; i <= want.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= letters.size(); ++j) {
      next[j] = std::min({distance[j] + 1, next[j - 1] + 1,
                          distance[j - 1] + (want[i - 1] == letters[j - 1] ? 0 : 1)});
    }
    std::swap(distance, next);
  }
  std::size_t best = 0, bestDistance = distance[0];
  for (std::size_t k = 1; k <= ends.size(); ++k) {
    if (distance[ends[k - 1]] < bestDistance) {
      best = k;
      bestDistance = distance[ends[k - 1]];
    }
  }
  return best;
}

}  // namespace

std::size_t wordsThrough(const std::vector<std::string>& hypWords,
                         const std::vector<std::string>& deliveredWords) {
  std::vector<std::string> hyp, delivered;
  for (const auto& w : hypWords) hyp.push_back(said(w));
  for (const auto& w : deliveredWords) delivered.push_back(said(w));
  const std::size_t d = delivered.size(), h = hyp.size();
  std::size_t from = 0;
  while (from < h && from < d && hyp[from] == delivered[from]) ++from;
  if (from == d || from == h) return from;
  // common[i][j]: the longest common run of delivered[0, i) and hyp[0, j).
  std::vector<std::size_t> common((d + 1) * (h + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return common[i * (h + 1) + j]; };
  for (std::size_t i = 1; i <= d; ++i) {
    for (std::size_t j = 1; j <= h; ++j) {
      at(i, j) = delivered[i - 1] == hyp[j - 1] ? at(i - 1, j - 1) + 1
                                                : std::max(at(i - 1, j), at(i, j - 1));
    }
  }
  const std::size_t run = at(d, h);
  from = 0;
  while (at(d, from) < run) ++from;
  // The reported words after the last that matched were heard again as others.
  std::size_t matched = 0;
  while (at(matched, from) < run) ++matched;
  return from + lettersThrough(std::span<const std::string>(hyp).subspan(from),
                               std::span<const std::string>(delivered).subspan(matched));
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
