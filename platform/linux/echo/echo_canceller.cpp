#include "platform/linux/echo/echo_canceller.h"

extern "C" linuxbackend::EchoCanceller* vnCreateEchoCanceller(int sampleRate,
                                                              int channels) noexcept {
  return vnCreateAec3Canceller(sampleRate, channels);
}
