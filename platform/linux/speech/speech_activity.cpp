/*
 * Averages the squares of exactly `frame` samples and gives the gate that mean power, not
 * decibels.
 */
#include "platform/linux/speech/speech_activity.h"

namespace linuxbackend {

SpeechActivity::Change SpeechActivity::push(const float* samples) {
  double energy = 0;
  for (std::size_t i = 0; i < frame; ++i) energy += double(samples[i]) * samples[i];
  return gate_.frame(energy / frame);
}

}  // namespace linuxbackend
