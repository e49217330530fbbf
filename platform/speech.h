#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_buffer.h"
#include "platform/error.h"

namespace platform {

// One recognition request: takes appended audio until it is dropped.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  virtual void setShouldReportPartialResults(bool on) = 0;
  virtual void setAddsPunctuation(bool on) = 0;
  // Keeps the audio on the machine; only for a recogniser that supports it.
  virtual void setRequiresOnDeviceRecognition(bool on) = 0;
  // Called on the audio thread: must not block, allocate or do the decoding itself.
  virtual void append(const AudioBuffer& buffer) = 0;
  // No audio follows: the recogniser ends the utterance with what it was given and
  // reports its last result as final (or an error). Main thread.
  virtual void endAudio() = 0;
};

struct RecognitionResult {
  std::string text;  // the best transcription, formatted
  bool isFinal = false;
};

// Called any number of times, on a thread of the recogniser's choosing.
using ResultHandler = std::function<void(std::optional<RecognitionResult>, std::optional<Error>)>;

// Told true when speech starts in the audio a recogniser hears, false when it
// ends; on the thread that reports its results, in order with them.
using SpeechHandler = std::function<void(bool speaking)>;

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Stops work on the request; anything still reported is the caller's to ignore.
  virtual void cancel() = 0;
  // Before `cancel`: the text the host last took from the request, its final. A
  // result reported meanwhile may still be on its way to the host, which ignores
  // it; where the audio goes on under the next request (`carriesAudioOverACut`),
  // the next one is told the words after this text, so none of them is lost.
  virtual void endedWith(const std::string& text) = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual bool isAvailable() = 0;
  // Whether it can recognise with nothing leaving the machine.
  virtual bool supportsOnDeviceRecognition() = 0;
  // Whether an error it reported means that no request can work here (recognition
  // switched off, not authorised, its assets missing), not one request's trouble.
  virtual bool meansUnusable(const Error& error) = 0;
  // Whether such an error may pass on its own (assets still downloading, the
  // recognition service restarted by the system), so that a recogniser that has
  // worked is given another request.
  virtual bool mayPass(const Error& error) = 0;
  // Whether an error it reported may be its server's quota of requests, spent.
  virtual bool meansThrottled(const Error& error) = 0;
  // Whether an error it reported is the user's refusal of recognition, given or
  // taken back in the system's settings.
  virtual bool meansNotAllowed(const Error& error) = 0;
  // Whether an error it reported to a new task means that an earlier task is still
  // at work, one that is let finish before the new one is started again.
  virtual bool meansEarlierStillActive(const Error&) { return false; }
  // Whether the audio a cancelled request held, and had not yet recognised, is
  // recognised at the head of the next request. Where it is not, a request cut
  // mid-speech is ended instead, and its last result awaited.
  virtual bool carriesAudioOverACut() = 0;
  // The language it recognises, as a tag ("en-US").
  virtual std::string language() = 0;
  // Where it tells speech from the room itself, it calls `onChange` as speech
  // starts and ends in the audio of every request, and says true; false where it
  // cannot tell, and the listener goes by the tap's level. Main thread, before
  // the first task.
  virtual bool observeSpeech(SpeechHandler onChange) = 0;
  virtual std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                                     ResultHandler handler) = 0;
};

class Speech {
 public:
  virtual ~Speech() = default;
  // A recogniser for a language tag, or none when the language is not supported.
  virtual std::shared_ptr<Recognizer> recognizerFor(const std::string& language) = 0;
  // The recogniser for the system's default language, or none.
  virtual std::shared_ptr<Recognizer> defaultRecognizer() = 0;
  virtual std::shared_ptr<RecognitionRequest> newRequest() = 0;
  // Whether the running system can add punctuation to transcripts.
  virtual bool punctuationSupported() = 0;
};

}  // namespace platform
