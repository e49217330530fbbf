#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace linuxbackend {

// A word as said, to compare: without case or punctuation (a pass may add a comma
// or a capital to a word it already reported).
std::string said(const std::string& word);

// The words of a text, split at spaces, and two texts as one.
std::vector<std::string> wordsOf(const std::string& text);
std::string joinText(const std::string& before, const std::string& after);

// An utterance goes on under a newer request, whose text is what the decoder's
// hypothesis holds beyond the words earlier requests already reported. The
// decoder revises earlier words as it hears more, so the reported words are found
// in the hypothesis by their longest common run, not as its prefix: the text is
// what follows the shortest part of `hyp` that holds that run. Reported words
// after the last that matched were the same audio heard as other words ("how do
// you marry" of "had he married"): the hypothesis's words where the letters of
// the two match best are not told again; a word cut short ("for" of
// "forward") comes again whole. Words are compared as said: without case or
// punctuation.
std::string wordsAfter(const std::vector<std::string>& hyp,
                       const std::vector<std::string>& delivered);

// How many of `hyp`'s first words it takes to hold its longest common run with
// `delivered`: `wordsAfter` tells the words from there.
std::size_t wordsThrough(const std::vector<std::string>& hyp,
                         const std::vector<std::string>& delivered);

}  // namespace linuxbackend
