#pragma once
#include <optional>
#include <string>
#include <vector>

namespace test {

// A program run as a child with pipes on its three standard streams. It starts as
// a host would start it: every signal at its default action and none blocked,
// whatever the test runner set for itself; or, with `ignoreSigpipe`, as a host
// that ignores SIGPIPE (which exec passes on) starts it.
class ChildProcess {
 public:
  // The child's standard output: a pipe of the system's size; one of a page
  // (4 KiB), which a few lines fill; or one of a page already full, as a host that
  // has stopped reading leaves it (of line feeds only: empty lines). A Mac cannot
  // shrink a pipe: there "one page" is a pipe of the system's size.
  enum class OutputPipe { normal, onePage, full };
  explicit ChildProcess(std::vector<std::string> argv, bool ignoreSigpipe = false,
                        OutputPipe output = OutputPipe::normal);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& bytes);
  void closeInput();
  // Closes the host's end of the child's standard output.
  void closeOutput();
  // The next line of standard output without its line feed; none at end of output
  // or when nothing comes within `limitMs` (by default the safety limit).
  std::optional<std::string> readLine(int limitMs = 20000);
  // True while the child's main thread is in a write to its standard output (on a
  // Mac: while what it wrote has stopped growing, which takes a second to see).
  bool blockedWritingOutput();
  // Bytes the child has written to standard output that nobody has read yet.
  int unread();
  // Everything left on standard output, until the child closes it.
  std::string readRest();
  // Waits for the exit; the exit code, or -signal.
  int wait();
  // Blocks in waitpid until the exit, for timing it; the exit code, or -signal.
  int waitBlocking();
  // True while the child has not exited.
  bool running();
  std::string errors();  // what the child wrote to standard error
  int pid() const { return pid_; }

 private:
  bool fill(int limitMs);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffered_;
};

}  // namespace test
