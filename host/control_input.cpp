#include "host/control_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace host {
namespace {

// The UTF-8 form of each multi-byte horizontal space (Zs): U+00A0, U+1680,
// U+2000 to U+200A, U+202F, U+205F, U+3000. A sequence is one of these
// code points exactly when its bytes are, so no decoding is needed.
struct Encoding {
  unsigned char bytes[3];
  std::uint8_t length;
};
constexpr std::array<Encoding, 16> multiByteSpaces = {{
    {{0xC2, 0xA0, 0}, 2},
    {{0xE1, 0x9A, 0x80}, 3},
    {{0xE2, 0x80, 0x80}, 3},
    {{0xE2, 0x80, 0x81}, 3},
    {{0xE2, 0x80, 0x82}, 3},
    {{0xE2, 0x80, 0x83}, 3},
    {{0xE2, 0x80, 0x84}, 3},
    {{0xE2, 0x80, 0x85}, 3},
    {{0xE2, 0x80, 0x86}, 3},
    {{0xE2, 0x80, 0x87}, 3},
    {{0xE2, 0x80, 0x88}, 3},
    {{0xE2, 0x80, 0x89}, 3},
    {{0xE2, 0x80, 0x8A}, 3},
    {{0xE2, 0x80, 0xAF}, 3},
    {{0xE2, 0x81, 0x9F}, 3},
    {{0xE3, 0x80, 0x80}, 3},
}};

}  // namespace

void StopLine::feed(unsigned char byte) {
  if (phase_ == Phase::other) return;
  if (pendingLength_ == 0 && byte < 0x80) {
    if (byte == '\t' || byte == ' ') {
      space();
    } else {
      letter(byte);
    }
    return;
  }
  // Anything that is not a space's encoding, malformed or not, is other text.
  pending_[pendingLength_++] = byte;
  for (const Encoding& e : multiByteSpaces) {
    if (e.length < pendingLength_ || std::memcmp(e.bytes, pending_, pendingLength_) != 0) continue;
    if (e.length == pendingLength_) {
      pendingLength_ = 0;
      space();
    }
    return;
  }
  phase_ = Phase::other;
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
    platform::services().loop->post([] { platform::services().process->exit(0); });
  };
  try {
    std::thread([in, postExit] { readControlInput(in, postExit); }).detach();
  } catch (const std::system_error&) {
    postExit();  // input that cannot be read is a read error
  }
}

}  // namespace host
