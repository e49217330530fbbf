#pragma once
// WebRTC's AEC3 (the crates.io `aec3` port), built by cargo from this folder.
// Feed and clean take nothing from the system's allocator and never block.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VnAec3 VnAec3;

// For `rate` Hz (8 to 192 kHz, 10 ms blocks) and `channels` captured (1 to 32),
// the reference mono; null when it cannot be made.
VnAec3* vn_aec3_create(unsigned rate, unsigned channels);
// One 10 ms block of what was played; 0 when taken.
int vn_aec3_feed(VnAec3* aec, const float* played, size_t frames);
// One 10 ms block per captured channel, cleaned in place; 0 when cleaned, else
// left as it was (also every block after an internal fault).
int vn_aec3_clean(VnAec3* aec, float* const* capture, size_t frames);
void vn_aec3_destroy(VnAec3* aec);

#ifdef __cplusplus
}
#endif
