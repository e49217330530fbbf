#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace linuxbackend {

// A request that an utterance's words go to.
class WordSink {
 public:
  virtual ~WordSink() = default;
  virtual bool wasCut() const = 0;
  // Once cut: the text the host last took from it, if it said.
  virtual std::optional<std::string> taken() const = 0;
  virtual bool wantsPartials() const = 0;
  virtual bool audioEnded() const = 0;
  virtual void tell(const std::string& text, bool isFinal) = 0;
};

// Hands an utterance's words to the requests it is heard under. Audio is never
// dropped between requests: an utterance that a cut request was in goes on
// under the next one, which is told only the words after those the cut one
// reported; words that ended while no request was open go to the next as its
// final.
class WordDelivery {
 public:
  // The request the words go to from now on; none while none is open.
  // `midUtterance` when the utterance it is heard in goes on.
  void retarget(const std::shared_ptr<WordSink>& next, bool midUtterance);
  // An utterance opened: none of its words went anywhere yet.
  void restart();
  // A pass's words of the whole utterance so far.
  void partial(const std::vector<std::string>& hyp);
  // The utterance ended with `whole`; `noise` when it held no word.
  void final(const std::string& whole, bool noise);
  // The request's audio ended outside an utterance: it ends with no words.
  void endUnspoken();

 private:
  // The words that earlier requests took with them: the utterance goes on under
  // a newer request, which is told only the words after these.
  std::vector<std::string> delivered_;
  // The cut target's words: those of the partial the host took last.
  void cutAway();

  std::shared_ptr<WordSink> target_;
  bool targetTold_ = false;
  // Each text the target was told, with the hypothesis it came from: a partial
  // told just before the host cut the request may never have reached it.
  std::vector<std::pair<std::string, std::vector<std::string>>> toldTexts_;
  std::vector<std::string> toldHyp_;  // the whole hypothesis when the target was last told
  std::string toldText_;
  std::string pendingFinal_;  // ended while no request was open
};

}  // namespace linuxbackend
