#pragma once
#include "platform/linux/echo/echo_canceller.h"

// AEC1 with the listener's settings, for comparison only; none when it cannot be
// made.
extern "C" linuxbackend::EchoCanceller* vnCreateAec1Canceller(int sampleRate,
                                                              int channels) noexcept;
