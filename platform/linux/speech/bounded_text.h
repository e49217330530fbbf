#pragma once
#include <string>

namespace linuxbackend {

// A decoder fed a word cut mid-way can loop ("Mr. John Dash, Mr. John Dash, Mr")
// until its token cap. What reaches the host is at most as many words as
// `seconds` of speech can hold, and a run that repeats at the end three times
// or more is kept once.
std::string boundedText(const std::string& text, double seconds);

}  // namespace linuxbackend
