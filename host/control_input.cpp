#include "host/control_input.h"

#include <system_error>
#include <thread>
#include <utility>

#include "host/startup.h"
#include "platform/platform.h"

namespace host {

// The multi-byte horizontal spaces (Zs) are U+00A0 (C2 A0), U+1680 (E1 9A 80),
// U+2000 to U+200A (E2 80 80 to E2 80 8A), U+202F (E2 80 AF), U+205F (E2 81 9F)
// and U+3000 (E3 80 80). A sequence is one of these code points exactly when its
// bytes are these, so nothing needs decoding: any other byte, malformed or not,
// makes the line other text.
void StopLine::feed(unsigned char byte) {
  if (phase_ == Phase::other) return;
  Partial partial = std::exchange(partial_, Partial::none);
  switch (partial) {
    case Partial::none:
      if (byte == ' ' || byte == '\t') {
        space();
      } else if (byte < 0x80) {
        letter(byte);
      } else if (byte == 0xC2) {
        partial_ = Partial::c2;
      } else if (byte == 0xE1) {
        partial_ = Partial::e1;
      } else if (byte == 0xE2) {
        partial_ = Partial::e2;
      } else if (byte == 0xE3) {
        partial_ = Partial::e3;
      } else {
        phase_ = Phase::other;
      }
      return;
    case Partial::c2:
      return spaceIf(byte == 0xA0);
    case Partial::e19a:
    case Partial::e380:
      return spaceIf(byte == 0x80);
    case Partial::e280:
      return spaceIf((byte >= 0x80 && byte <= 0x8A) || byte == 0xAF);
    case Partial::e281:
      return spaceIf(byte == 0x9F);
    case Partial::e1:
      partial_ = Partial::e19a;
      if (byte != 0x9A) phase_ = Phase::other;
      return;
    case Partial::e3:
      partial_ = Partial::e380;
      if (byte != 0x80) phase_ = Phase::other;
      return;
    case Partial::e2:
      partial_ = byte == 0x80 ? Partial::e280 : Partial::e281;
      if (byte != 0x80 && byte != 0x81) phase_ = Phase::other;
      return;
  }
}

void StopLine::spaceIf(bool isSpace) {
  if (isSpace) {
    space();
  } else {
    phase_ = Phase::other;
  }
}

void StopLine::space() {
  if (phase_ != Phase::leading && phase_ != Phase::trailing) phase_ = Phase::other;
}

void StopLine::letter(unsigned char byte) {
  switch (phase_) {
    case Phase::leading:
      phase_ = byte == 's' ? Phase::s : Phase::other;
      break;
    case Phase::s:
      phase_ = byte == 't' ? Phase::t : Phase::other;
      break;
    case Phase::t:
      phase_ = byte == 'o' ? Phase::o : Phase::other;
      break;
    case Phase::o:
      phase_ = byte == 'p' ? Phase::trailing : Phase::other;
      break;
    default:
      phase_ = Phase::other;
  }
}

bool isStopLine(std::string_view line) {
  StopLine matcher;
  for (char c : line) matcher.feed(static_cast<unsigned char>(c));
  return matcher.stops();
}

void readControlInput(std::FILE* in, const std::function<void()>& stop) {
  StopLine line;
  bool carriageReturn = false;  // held back: it belongs to the terminator if a line feed follows
  for (;;) {
    int c = getc_unlocked(in);
    if (c == EOF) break;  // end of input or a read error
    if (c == '\n') {
      if (line.stops()) break;
      line = StopLine();
      carriageReturn = false;
      continue;
    }
    if (carriageReturn) line.feed('\r');
    carriageReturn = c == '\r';
    if (!carriageReturn) line.feed(static_cast<unsigned char>(c));
  }
  stop();
}

void startControlReader(std::FILE* in) {
  auto postExit = [] {
    const auto& p = platform::services();
    // A host that stopped reading leaves the main thread blocked in a write, where
    // the posted exit never runs: the host asked to stop, so its lines are dropped.
    p.process->exitAfter(stopGrace, 0);
    p.loop->post([] { stop(); });
  };
  try {
    std::thread([in, postExit] { readControlInput(in, postExit); }).detach();
  } catch (const std::system_error&) {
    postExit();  // input that cannot be read is a read error
  }
}

}  // namespace host
