#include <algorithm>
#include <chrono>

#include "host/emit.h"
#include "host/startup.h"
#include "listener/listener.h"

namespace {
constexpr double textStableLimit = 1.2;
constexpr double requestLengthLimit = 50.0;
// Errors back to back wait before the next request: the second 0.5 s, doubling
// up to the cap. An error from a request that lived longer than the cap is not
// back to back with the one before.
constexpr double firstRetryDelay = 0.5;
constexpr double retryDelayCap = 4.0;
// A spent quota (1,000 requests an hour) is not kept spent by a request every
// 4 s: while such errors repeat, the wait grows to minutes.
constexpr double throttledRetryDelayCap = 300.0;

double retryDelay(int errorsInARow, double cap) {
  double delay = firstRetryDelay;
  for (int n = 2; n < errorsInARow && delay < cap; ++n) delay *= 2;
  return std::min(delay, cap);
}
}  // namespace

void Listener::newRequest() {
  const auto& p = platform::services();
  if (task) {
    task->endedWith(lastText);
    task->cancel();
  }
  auto req = p.speech->newRequest();
  req->setShouldReportPartialResults(true);
  if (p.speech->punctuationSupported()) req->setAddsPunctuation(true);
  if (host::options.onDevice) req->setRequiresOnDeviceRecognition(true);
  request.store(req);
  requestFormat = tapFormat;
  lastText.clear();
  started = platform::now();
  lastChange = platform::now();

  std::weak_ptr<Listener> weak = weak_from_this();
  auto handler = [weak, req](std::optional<platform::RecognitionResult> result,
                             std::optional<platform::Error> error) {
    try {
      platform::services().loop->post(
          [weak, req, result = std::move(result), error = std::move(error)] {
            if (auto self = weak.lock()) self->resultArrived(req, result, error);
          });
    } catch (...) {
      // Called on the recogniser's thread: a result that cannot be posted is lost.
    }
  };
  task = rec->startTask(req, std::move(handler));
}

// Speech is told started before an utterance's first text, and ended before its
// final, whatever the source of speech said: a host that waits for the one
// before the other never waits in vain.
void Listener::transcript(const std::string& text, bool isFinal) {
  if (isFinal) {
    tellSpeech(false);
  } else if (!text.empty()) {
    tellSpeech(true);
  }
  host::emit({{"text", text}, {"final", isFinal}});
}

void Listener::tellSpeech(bool speaking) {
  if (!host::options.speechEvents || speaking == speechTold) return;
  speechTold = speaking;
  host::emit({{"speech", speaking ? "started" : "ended"}});
}

// What the source of speech says is told on its edges only: speech that a final
// ended while it went on is told again with its next text.
void Listener::speechChanged(bool speaking) {
  if (speaking == speechHeard) return;
  speechHeard = speaking;
  tellSpeech(speaking);
}

void Listener::renewRequest() {
  try {
    newRequest();
  } catch (...) {
    // Out of memory or threads: nothing is heard until a later tick opens one.
    closeRequest();
  }
}

void Listener::cutRequest() {
  auto open = request.load();
  if (open && rec->carriesAudioOverACut()) {
    finish(open);
    return;
  }
  if (!open) {
    renewRequest();
    return;
  }
  settleDrain();  // one at a time, in order
  draining = Draining{open, std::move(task), lastText, platform::now() + finalWait};
  task.reset();
  renewRequest();  // the tap moves to the next request before the old one is ended
  endDrainAudio(true);
}

// The drained request is told its audio has ended only once the tap has left it,
// so that no append runs beside endAudio. The main thread never waits for that:
// it asks again once from the main queue, then at each tick; the drain's time
// counts from the end of its audio, and a tap that never leaves ends the drain
// at its first deadline.
void Listener::endDrainAudio(bool retry) {
  if (!draining || draining->audioEnded) return;
  if (request.tapMayHold(draining->req.get())) {
    if (!retry) return;
    std::weak_ptr<Listener> weak = weak_from_this();
    try {
      platform::services().loop->post([weak] {
        if (auto self = weak.lock()) self->endDrainAudio(false);
      });
    } catch (...) {
      // The next tick asks.
    }
    return;
  }
  draining->audioEnded = true;
  draining->until = platform::now() + finalWait;
  draining->req->endAudio();
}

void Listener::settleDrain() {
  if (!draining) return;
  Draining done = std::move(*draining);
  draining.reset();
  if (done.task) done.task->cancel();
  if (!done.text.empty()) transcript(done.text, true);
  // What the open request heard meanwhile was held back until now.
  if (!lastText.empty()) transcript(lastText, false);
  if (retryAfterDrain) {
    retryAfterDrain = false;
    if (!stopping && !request.load()) renewRequest();
  }
}

void Listener::drainResult(const std::optional<platform::RecognitionResult>& result,
                           const std::optional<platform::Error>& error) {
  if (result) {
    resultSeen = true;
    unusableSinceResult = false;
    if (result->isFinal) {
      draining->text = result->text;
      settleDrain();
    } else if (result->text != draining->text) {
      draining->text = result->text;
      transcript(draining->text, false);
    }
  } else if (error) {
    settleDrain();
  }
}

// A recogniser that cannot say is taken as available: its errors back off.
bool Listener::recognizerAvailable() {
  try {
    return rec->isAvailable();
  } catch (...) {
    return true;
  }
}

void Listener::closeRequest() {
  if (task) {
    task->endedWith(lastText);
    task->cancel();
  }
  task.reset();
  request.store(nullptr);
  lastText.clear();
}

void Listener::resultArrived(const std::shared_ptr<Request>& req,
                             const std::optional<platform::RecognitionResult>& result,
                             const std::optional<platform::Error>& error) {
  if (draining && draining->req == req) {
    drainResult(result, error);
    return;
  }
  auto open = request.load();
  if (!open || open != req) return;  // a late report of an earlier request
  if (result) {
    errorsInARow = 0;
    resultSeen = true;
    unusableSinceResult = false;
    if (result->isFinal) {
      lastText = result->text;
      finish(req);
    } else if (result->text != lastText) {
      lastText = result->text;
      lastChange = platform::now();
      if (!draining) transcript(lastText, false);
    }
  } else if (error) {
    // Refused while the drain's task is still at work: the drain saves the old
    // request's words and goes on; this one is no request's failure.
    if (draining && rec->meansEarlierStillActive(*error)) {
      closeRequest();
      retryAfterDrain = true;
      return;
    }
    if (rec->meansNotAllowed(*error)) {
      host::emit({{"error", "not-allowed"}});
      platform::services().process->exit(3);
      return;
    }
    // One that may pass ends the process only before the session's first result,
    // or when it comes again with no result in between.
    if (rec->meansUnusable(*error)) {
      if (!rec->mayPass(*error) || !resultSeen || unusableSinceResult) {
        host::emit({{"error", "language-not-supported"}});
        platform::services().process->exit(2);
        return;
      }
      unusableSinceResult = true;
    }
    // Out of reach (no network, say): waiting for it beats retrying blind.
    if (!recognizerAvailable()) {
      settleDrain();
      if (!lastText.empty()) transcript(lastText, true);
      closeRequest();
      waitingForRecognizer = true;
      return;
    }
    const Stamp now = platform::now();
    const bool backToBack = platform::ageSeconds(now, started) <= retryDelayCap;
    errorsInARow = backToBack ? errorsInARow + 1 : 1;
    if (errorsInARow < 2) {
      finish(req);
      return;
    }
    // The recogniser fails every request: the next one waits, so as not to spin
    // the main thread or spend the recogniser's quota. Capture goes on.
    settleDrain();
    if (!lastText.empty()) transcript(lastText, true);
    closeRequest();
    reopenAt =
        now + std::chrono::duration_cast<platform::Stamp::duration>(std::chrono::duration<double>(
                  retryDelay(errorsInARow, rec->meansThrottled(*error) ? throttledRetryDelayCap
                                                                       : retryDelayCap)));
  }
}

void Listener::finish(const std::shared_ptr<Request>& req) {
  auto open = request.load();
  if (!open || open != req) return;
  settleDrain();
  if (!lastText.empty()) transcript(lastText, true);
  if (stopping) platform::services().process->exit(0);
  renewRequest();
}

void Listener::stopAfterFinal() {
  const auto& p = platform::services();
  if (stopping) return;
  stopping = true;
  auto open = request.load();
  // Nothing is appended once the recogniser is told the audio has ended.
  try {
    engine->inputNode().removeTap(0);
    engine->stop();
  } catch (...) {
    // A capture that will not stop: the recogniser still gets the end of its audio.
  }
  if (!open) {
    settleDrain();
    p.process->exit(0);
  }
  open->endAudio();
  // A recogniser that does not answer in time leaves the text it last told as
  // the final, as a pause would.
  std::weak_ptr<Listener> weak = weak_from_this();
  p.loop->repeatEvery(finalWait, [weak] {
    if (auto self = weak.lock()) {
      if (auto still = self->request.load()) self->finish(still);
    }
    platform::services().process->exit(0);
  });
}

void Listener::utteranceCheck() {
  endDrainAudio(false);
  Stamp now = platform::now();
  if (draining && now >= draining->until) settleDrain();
  auto open = request.load();
  if (!open) {
    if (retryAfterDrain) return;  // the drain is still on
    if (waitingForRecognizer) {
      if (!recognizerAvailable()) return;
      waitingForRecognizer = false;
      renewRequest();
    } else if (now >= reopenAt) {
      renewRequest();
    }
    return;
  }
  if (!lastText.empty() && platform::ageSeconds(now, lastChange) > textStableLimit) {
    finish(open);
  } else if (platform::ageSeconds(now, started) > requestLengthLimit) {
    cutRequest();
  }
}
