// The word rule every word error rate applies (words.h), on the cases
// scripts/demo_listen.py is held to as well.
#include <gtest/gtest.h>

#include <fstream>

#include "words.h"

namespace {

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

TEST(Words, AsTheCasesSay) {
  std::ifstream cases(VN_WORD_CASES);
  ASSERT_TRUE(cases) << VN_WORD_CASES;
  for (std::string line; std::getline(cases, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto columns = split(line, '\t');
    ASSERT_EQ(columns.size(), 3u) << line;
    std::istringstream want(columns[2]);
    std::vector<std::string> words;
    for (std::string w; want >> w;) words.push_back(w);
    EXPECT_EQ(test::wordsOf(columns[1], columns[0]), words) << columns[0] << ": " << columns[1];
  }
}

}  // namespace
