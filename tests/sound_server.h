#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"

namespace test {

// Which real server a test runs against. Every sound-server test runs on each.
enum class ServerKind { pulseaudio, pipewire };
inline constexpr ServerKind serverKinds[] = {ServerKind::pulseaudio, ServerKind::pipewire};
// "PulseAudio" or "PipeWire": for test names and messages.
std::string nameOf(ServerKind kind);
// Why a server of this kind cannot be started here, or empty when it can.
std::string unavailable(ServerKind kind);
// How test runners print the parameter.
inline void PrintTo(ServerKind kind, std::ostream* out) { *out << nameOf(kind); }
// Names the instances of a test parameterised over serverKinds.
struct ServerName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return nameOf(info.param);
  }
};

// A private sound server for one test: PulseAudio's daemon, or PipeWire with
// WirePlumber and its PulseAudio server on a session bus of their own. Its own
// runtime folder and socket, no autospawn, no device of the machine, nothing
// shared with any other server. Its microphones are remap sources of null sinks
// ("feed_<name>"), playing into a feed is speaking into that microphone:
//   mic_builtin (pci, internal), mic_usb (usb), mic_bt (bluetooth);
//   mic_mute, a pipe source nobody writes to: on PulseAudio it delivers nothing
//   at all, on PipeWire silence;
// and the sinks' monitors, which are virtual. PULSE_SERVER points at it while it
// lives, so the children the test starts use it.
class SoundServer {
 public:
  // `lowLatencyRecorders` keeps a 10 ms reader on every monitor (see startRecorders);
  // it also makes every source deliver every 10 ms. `sharedMemory` lets clients
  // take audio through shared memory, as on a desktop; off, audio comes over the
  // socket, whose hand-over ThreadSanitizer can follow (PipeWire's PulseAudio
  // server always uses the socket).
  explicit SoundServer(bool lowLatencyRecorders = true, bool sharedMemory = false)
      : SoundServer(ServerKind::pulseaudio, lowLatencyRecorders, sharedMemory) {}
  explicit SoundServer(ServerKind kind, bool lowLatencyRecorders = true, bool sharedMemory = false);
  ServerKind kind() const { return kind_; }
  ~SoundServer();
  bool running() const { return pid_ > 0; }
  void kill();  // at once, as a crash would (PipeWire: all three daemons)
  // kill, then start again on the same socket, with the same microphones
  void restart();
  // Stops the server (SIGSTOP; PipeWire: all three daemons): alive, its socket
  // open, answering nothing; then lets it go on (SIGCONT).
  void pause();
  void resume();
  // pactl against this server; returns its exit code.
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr);
  // Returns once the server says it is the default: PipeWire's session manager
  // applies a choice a moment after pactl has returned.
  void setDefaultSource(const std::string& name);
  // Plays a raw 16 kHz mono s16le recording into a feed; returns when it ends.
  void play(const std::string& feed, const std::string& rawFile);
  // Unloads a microphone's module, as an unplug would; then loads it again.
  // pactl's exit codes.
  int unplug(const std::string& mic);
  int replug(const std::string& mic);
  // The index of the module behind a microphone, or empty.
  std::string moduleOf(const std::string& mic);
  std::string socket() const { return dir_ + "/native"; }
  // The server's private folder, removed with it: where a test keeps its files.
  const std::string& dir() const { return dir_; }

 private:
  int spawn(const std::vector<std::string>& argv, const std::string& log);
  void start();
  void startPipeWire();
  void loadModules();
  void startRecorders();
  ServerKind kind_;
  std::string dir_;
  int pid_ = -1;
  std::vector<int> daemons_;  // PipeWire: pipewire, wireplumber, pipewire-pulse
  int bus_ = -1;              // PipeWire: the session bus
  bool recorders_on_ = true;
  bool sharedMemory_ = false;
  std::vector<std::unique_ptr<ChildProcess>> recorders_;
};

// A recording that ships with pocketsphinx-testdata: "go forward ten meters".
// `s` with every `from` replaced by `to`.
std::string replaceAll(std::string s, const std::string& from, const std::string& to);

inline const char* goForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

}  // namespace test
