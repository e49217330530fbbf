#include "host/emit.h"
#include "host/startup.h"
#include "listener/listener.h"

namespace {
constexpr double textStableLimit = 1.2;
constexpr double requestLengthLimit = 50.0;
}  // namespace

void Listener::newRequest() {
  const auto& p = platform::services();
  if (task) task->cancel();
  auto req = p.speech->newRequest();
  req->setShouldReportPartialResults(true);
  if (p.speech->punctuationSupported()) req->setAddsPunctuation(true);
  if (host::options.onDevice) req->setRequiresOnDeviceRecognition(true);
  request.store(req);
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

void Listener::renewRequest() {
  try {
    newRequest();
  } catch (...) {
    // Out of memory or threads: nothing is heard until a later tick opens one.
    if (task) task->cancel();
    task.reset();
    request.store(nullptr);
    lastText.clear();
  }
}

void Listener::resultArrived(const std::shared_ptr<Request>& req,
                             const std::optional<platform::RecognitionResult>& result,
                             const std::optional<platform::Error>& error) {
  auto open = request.load();
  if (!open || open != req) return;  // a late report of an earlier request
  if (result) {
    if (result->isFinal) {
      lastText = result->text;
      finish(req);
    } else if (result->text != lastText) {
      lastText = result->text;
      lastChange = platform::now();
      host::emit({{"text", lastText}, {"final", false}});
    }
  } else if (error) {
    finish(req);
  }
}

void Listener::finish(const std::shared_ptr<Request>& req) {
  auto open = request.load();
  if (!open || open != req) return;
  if (!lastText.empty()) host::emit({{"text", lastText}, {"final", true}});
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
  if (!open) p.process->exit(0);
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
  auto open = request.load();
  if (!open) {
    renewRequest();
    return;
  }
  Stamp now = platform::now();
  if (!lastText.empty() && platform::ageSeconds(now, lastChange) > textStableLimit) {
    finish(open);
  } else if (platform::ageSeconds(now, started) > requestLengthLimit) {
    finish(open);
  }
}
