#pragma once

namespace test {

// The tag of the lighter English model (Moonshine's folder), for the tests that
// need a real recogniser but not the most accurate one: en-US is the
// multilingual model's, which takes longer to load and more memory.
inline constexpr const char* lightEnglish = "en-x-moonshine";

}  // namespace test
