#pragma once

// Which sanitizer a test build runs under. Both slow the code down and bring their
// own allocation functions, so timing and memory figures are not judged there.
// (The allocation counter tests the same features in the preprocessor: it must
// leave the sanitizers' operator new alone.)
namespace test {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#if __has_feature(thread_sanitizer)
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
inline constexpr bool threadSanitizer = false;
#endif
inline constexpr bool sanitized = addressSanitizer || threadSanitizer;
}  // namespace test
