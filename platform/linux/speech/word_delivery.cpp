#include "platform/linux/speech/word_delivery.h"

#include "platform/linux/speech/words_after.h"

namespace linuxbackend {

void WordDelivery::cutAway() {
  if (!targetTold_) return;
  const auto taken = target_->taken();
  if (taken) {
    for (auto it = toldTexts_.rbegin(); it != toldTexts_.rend(); ++it) {
      if (it->first == *taken) {
        delivered_ = it->second;
        return;
      }
    }
    if (taken->empty()) return;  // the host took none of them
  }
  delivered_ = toldHyp_;
}

void WordDelivery::retarget(const std::shared_ptr<WordSink>& next, bool midUtterance) {
  if (next == target_) return;
  if (target_ && targetTold_ && midUtterance) {
    if (target_->wasCut()) {
      cutAway();
    } else {
      delivered_ = toldHyp_;
    }
  }
  target_ = next;
  targetTold_ = false;
  toldText_.clear();
  toldTexts_.clear();
  if (target_ && !pendingFinal_.empty()) {
    target_->tell(pendingFinal_, true);
    pendingFinal_.clear();
    target_ = nullptr;
  }
}

void WordDelivery::restart() {
  delivered_.clear();
  targetTold_ = false;
  toldText_.clear();
  toldTexts_.clear();
}

void WordDelivery::partial(const std::vector<std::string>& hyp) {
  std::string text = wordsAfter(hyp, delivered_);
  // A request cut while this pass ran (a slow one outlasts the host's wait for a
  // change) ended with what it was told before: its words go to the next. Text
  // once told never goes back to nothing.
  if (target_ && !target_->wasCut() && text != toldText_ && !(text.empty() && targetTold_) &&
      target_->wantsPartials()) {
    toldText_ = text;
    toldHyp_ = hyp;
    targetTold_ = true;
    toldTexts_.emplace_back(text, hyp);
    target_->tell(text, false);
  }
}

void WordDelivery::final(const std::string& whole, bool noise) {
  if (noise && toldText_.empty() && !(target_ && target_->audioEnded())) {
    return;  // nothing was said: no final, the request goes on
  }
  // Cut while this was decoded (a slow pass outlasts the host's wait for a
  // change): that request ended with what it was told, and the rest goes to the next.
  if (target_ && target_->wasCut()) {
    cutAway();
    target_ = nullptr;
  }
  std::string text = wordsAfter(wordsOf(whole), delivered_);
  // An utterance with words ends in a final with words.
  if (text.empty() && target_ && targetTold_) text = toldText_;
  if (target_) {
    target_->tell(text, true);
    target_ = nullptr;
  } else if (!text.empty()) {
    pendingFinal_ += (pendingFinal_.empty() ? "" : " ") + text;
  }
}

void WordDelivery::endUnspoken() {
  if (!target_) return;
  target_->tell("", true);
  target_ = nullptr;
}

}  // namespace linuxbackend
