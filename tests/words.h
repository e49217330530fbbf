#pragma once
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace test {

// The words of a transcript as said: without case or punctuation, a hyphen
// between two words, "Mr." as "mister", "metres" as "meters", small numbers in
// words, so that it compares with a reference.
inline std::vector<std::string> wordsOf(const std::string& text) {
  std::string plain;
  for (unsigned char c : text) {
    if (c == '-') {
      plain += ' ';
    } else if (std::isalnum(c) || c == '\'' || c >= 0x80 || std::isspace(c)) {
      plain += static_cast<char>(std::tolower(c));
    }
  }
  std::istringstream in(plain);
  std::vector<std::string> words;
  static const std::vector<std::string> numbers = {
      "zero",     "one",     "two",     "three",     "four",     "five",     "six",
      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  for (std::string w; in >> w;) {
    if (w == "mr") w = "mister";
    if (w == "metres") w = "meters";
    if (w.size() <= 2 &&
        std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        std::stoul(w) < numbers.size()) {
      w = numbers[std::stoul(w)];
    }
    words.push_back(w);
  }
  return words;
}

// How many words of `said` come back in `heard`, in order (a longest common
// subsequence): what a transcript kept of what was said.
inline std::size_t wordsInOrder(const std::vector<std::string>& heard,
                                const std::vector<std::string>& said) {
  std::vector<std::size_t> row(said.size() + 1, 0);
  for (const auto& h : heard) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= said.size(); ++j) {
      std::size_t up = row[j];
      row[j] = h == said[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = up;
    }
  }
  return row[said.size()];
}

// Whether a final is the test sentence, "go forward ten meters", as the
// recogniser heard it. Its hypothesis depends on what it heard before and on how
// the server resampled the audio: one word may differ ("go forward to meters"),
// never more.
inline bool isGoForward(const std::string& text) {
  const auto words = wordsOf(text);
  return wordsInOrder(words, {"go", "forward", "ten", "meters"}) >= 3 && words.size() <= 5;
}

}  // namespace test
