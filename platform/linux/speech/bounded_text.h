#pragma once
#include <string>

namespace linuxbackend {

// A decoder fed a word cut mid-way can loop ("Mr. John Dash, Mr. John Dash, Mr")
// until its token cap. What reaches the host is at most as many words as
// `seconds` of speech can hold, and a run that repeats at the end three times
// or more is kept once (words compared as said, the last copy perhaps cut short).
// `midSpeech`: the audio ends while the voice goes on, perhaps inside a word,
// where the decoder loops soonest ("Unless to be rather co, unless to be rather
// co,"): there a run of three words or more said twice is a loop too.
std::string boundedText(const std::string& text, double seconds, bool midSpeech = false);

}  // namespace linuxbackend
