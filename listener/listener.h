#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/selection.h"
#include "listener/request_slot.h"
#include "listener/speech_level.h"
#include "platform/platform.h"

// A capture that could not start: the program's own error, or the engine's.
struct AudioError : std::exception {
  explicit AudioError(platform::Error e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.description.c_str(); }
  platform::Error error;
};

// A capture start with no microphone to take: only inputs that carry what the
// machine plays are left, and the host named none of them.
struct NoMicrophone : std::exception {
  const char* what() const noexcept override { return "no microphone"; }
};

// A recogniser that could not open the first request.
struct RecognizerError : std::exception {
  const char* what() const noexcept override { return "the recogniser did not start"; }
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Stamp = platform::Stamp;
  using Request = platform::RecognitionRequest;

  explicit Listener(std::shared_ptr<platform::Recognizer> rec);

  // Starts capture, recognition and supervision. Throws RecognizerError when the
  // first request cannot be opened; anything else it throws is a capture failure.
  void start();

  // Capture.
  void startAudio();
  void tap(const platform::AudioBuffer& buffer);

  // Supervision.
  void setAudio(const std::string& state);
  // Without `announce` the host hears of no loss (a change that a binding brings).
  void restartAudio(bool announce = true);
  void tick();
  void configurationChanged();
  void deviceListChanged();

  // Recognition. newRequest throws whatever the recogniser throws; renewRequest
  // leaves no request open then, and the next tick tries again.
  void newRequest();
  void renewRequest();
  // Ends the open request mid-speech and opens the next, losing no words: where
  // the recogniser does not carry a cancelled request's audio over, the old one is
  // told its audio has ended and drains, its last result written before anything
  // of the next.
  void cutRequest();
  void finish(const std::shared_ptr<Request>& req);
  void resultArrived(const std::shared_ptr<Request>& req,
                     const std::optional<platform::RecognitionResult>& result,
                     const std::optional<platform::Error>& error);
  // The host stopped and wants the utterance in progress: capture ends, the
  // recogniser finishes with the audio it has, and the process exits 0 once its
  // final is written, or after `finalWait` at the latest (with the text it has).
  void stopAfterFinal();
  static constexpr std::chrono::milliseconds finalWait{750};

  // Speech (--speech-events). The source of speech (the recogniser, else the
  // tap's level) says it started or ended; main thread.
  void speechChanged(bool speaking);
  // Where the recogniser cannot tell speech, the tap's level does, read this often.
  static constexpr std::chrono::milliseconds levelPoll{20};
  static constexpr std::chrono::milliseconds tickPeriod{250};

  const std::unique_ptr<platform::AudioEngine> engine;
  const std::shared_ptr<platform::Recognizer> rec;
  // Read by the tap on the audio thread while the main thread replaces it.
  RequestSlot<Request> request;
  std::shared_ptr<platform::RecognitionTask> task;
  std::string lastText;
  Stamp lastChange;
  Stamp started;
  Stamp lastTick = platform::distantPast;
  std::mutex lock;  // guards lastBuf and lastSound, nothing else
  Stamp lastBuf;
  Stamp lastSound;
  std::string audioState;
  std::int64_t fails = 0;
  Stamp restartAt = platform::distantPast;
  // The microphone the last capture start chose (unknownObject: none).
  platform::ObjectID boundMic = platform::unknownObject;
  // What this engine was bound to by us; unknownObject while it follows the default.
  platform::ObjectID boundTo = platform::unknownObject;
  // The default input the engine followed at its last start, unbound.
  platform::ObjectID followedDefault = platform::unknownObject;
  // A buffer reached the tap since the last start: the one sign that a capture that
  // says it runs really does. The tap only stores it.
  std::atomic<bool> heard{false};
  // The device list changed and the choice has not been looked at since.
  bool devicesChanged = false;
  // When startAudio last made a binding that reconfigures the engine.
  Stamp boundAt = platform::distantPast;
  // Recogniser errors since the last result, and when the next request may open.
  int errorsInARow = 0;
  // A result came this session; an error that may pass came since the last one.
  bool resultSeen = false;
  bool unusableSinceResult = false;
  Stamp reopenAt = platform::distantPast;
  // Capture is down for want of a microphone; each tick looks for one.
  bool waitingForMic = false;
  // The recogniser became unavailable: each tick asks whether it is back, and no
  // request opens until it is.
  bool waitingForRecognizer = false;
  // stopAfterFinal has run: nothing but the last result is waited for.
  bool stopping = false;
  // A request cut mid-speech, its audio ended, whose last result is awaited until
  // `until`; the open request's partials wait for it.
  struct Draining {
    std::shared_ptr<Request> req;
    std::shared_ptr<platform::RecognitionTask> task;
    std::string text;
    Stamp until;
    bool audioEnded = false;  // told, once the tap had left it
  };
  std::optional<Draining> draining;
  // The next request's task was refused while the drain's was still at work: it
  // is started again once the drain is over.
  bool retryAfterDrain = false;
  // The format of the tap installed last, and of the one the open request's
  // audio came from when it opened.
  std::optional<platform::TapFormat> tapFormat;
  std::optional<platform::TapFormat> requestFormat;
  // Speech: whether the tap's level tells it (set before the first tap), what
  // the source last said, and what the host was last told.
  bool levelTellsSpeech = false;
  SpeechLevel speechLevel;
  bool speechHeard = false;
  bool speechTold = false;

 private:
  bool followsDefault(const devices::MicChoice& choice);
  bool bindChoice(const devices::MicChoice& choice);
  void tapAndStart();
  void closeRequest();
  bool recognizerAvailable();
  void settleDrain();
  void endDrainAudio(bool retry);
  void drainResult(const std::optional<platform::RecognitionResult>& result,
                   const std::optional<platform::Error>& error);
  bool restartHeldOff();
  void audioCheck();
  void choiceCheck();
  bool settling();
  void utteranceCheck();
  void transcript(const std::string& text, bool isFinal);
  void tellSpeech(bool speaking);
  void observeSpeech();
};
