#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/speech/speech_activity.h"
#include "platform/linux/speech/voice_activity.h"

namespace linuxbackend {

// Tells utterances from the silence between them in 16 kHz audio, and keeps the
// audio of the one being heard. Speech starts with its level and ends with the
// voice (the voice model's; without one, with the level); a long utterance ends
// at its next short pause, and a longer one at once. Once the part of an
// utterance still being decoded is long, a pause that a pass heard all of ends
// that part: its text is kept, and later passes decode only what comes after.
// Audio marked as the far end's echo alone opens and fills an utterance like any
// other, but its start is told by the level with that echo held 25 dB down.
class UtteranceBounds {
 public:
  // What the bounds set going, on the thread that feeds them.
  class Events {
   public:
    virtual ~Events() = default;
    // An utterance opened; its audio starts a little before the speech.
    virtual void opened() = 0;
    // Speech started in the open utterance, at its opening or, when it opened on
    // echo, later.
    virtual void started() = 0;
    // The utterance ends: all its audio is there, and it is still open.
    virtual void closing(const UtteranceBounds& bounds) = 0;
    // A part ended at a pause: its text is now in `kept`.
    virtual void partKept() = 0;
  };

  // Without a voice model the level alone tells speech.
  UtteranceBounds(VoiceActivity* voice, Events& events);

  // `echoOnly`: all of the samples are the far end's echo, with no near-end voice.
  void hear(std::span<const float> samples, bool echoOnly = false);
  // The audio ended: so does the utterance, with what it has. Whether one was open.
  bool end();

  // A pass decoded the part up to `end` of the audio into `text`: in a pause,
  // the first to hear all of it may end the part when the voice goes on.
  void passHeard(std::size_t end, const std::string& text);

  bool isOpen() const { return open_; }
  const std::vector<float>& audio() const { return audio_; }
  // The part still being decoded; none when it is too short to hold a word.
  std::optional<std::span<const float>> part() const;
  // The text of all the parts before it.
  const std::string& kept() const { return kept_; }
  // Too few loud frames for a word: a click or a bump.
  bool noise() const;
  // No voice (or sound) for a moment: perhaps the end.
  bool pausing() const { return pausing_; }
  // A voice (or sound) was heard since it opened.
  bool spoke() const { return spoke_; }
  // The open utterance's start was told (`Events::started`).
  bool startTold() const { return startTold_; }
  // Whether a pass that decoded up to `end` of the audio heard all the sound in it.
  bool heardAll(std::size_t end) const { return end >= heard_ + margin_; }

 private:
  void open();
  void close();
  // The open utterance's start, once the level without the echo tells it.
  void tellStart();

  VoiceActivity* const voice_;
  Events& events_;
  // A pass this far past the last voiced frame heard all of it. The voice model
  // counts a voice as heard until 0.1 s after it stops: that margin is in `heard_`.
  const std::size_t margin_;
  const std::size_t onsetLag_;
  SpeechActivity activity_;
  // The level with the frames marked as echo held down: what tells an
  // utterance's start.
  SpeechActivity startActivity_;
  std::vector<float> held_;
  std::vector<float> frame_;
  bool frameEcho_ = false;      // every sample of `frame_` came marked as echo
  std::vector<float> history_;  // the latest audio while no utterance is open
  bool open_ = false;
  std::vector<float> audio_;  // from a little before speech started
  std::size_t heard_ = 0;     // samples up to the end of the last voiced (or loud) frame
  bool pausing_ = false;
  bool spoke_ = false;
  bool startTold_ = false;
  std::size_t loudFrames_ = 0;
  bool voiced_ = false;          // the voice model heard a voice in it
  std::size_t pauseFrames_ = 0;  // frames since `pausing_` was set
  // Where the part still being decoded starts, and the text of all before it.
  std::size_t partStart_ = 0;
  std::size_t partLoudFrames_ = 0;  // `loudFrames_` where that part starts
  std::string kept_;
  struct Heard {
    std::size_t end;
    std::string text;
  };
  std::optional<Heard> pauseText_;  // the first pass in this pause to hear all the part
};

}  // namespace linuxbackend
