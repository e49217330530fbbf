#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#ifdef __linux__
#include <sys/syscall.h>

#include <fstream>
#endif

namespace test {
namespace {
// A hung child fails the test instead of hanging it; not a timing threshold.
constexpr int safetyLimitMs = 20000;
}  // namespace

namespace {

#ifdef __linux__
void shapeOutput(int writeEnd, ChildProcess::OutputPipe output) {
  if (output == ChildProcess::OutputPipe::normal) return;
  int size = fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  if (size < 0) throw std::runtime_error("F_SETPIPE_SZ");
  if (output == ChildProcess::OutputPipe::full) {
    std::string lineFeeds(static_cast<std::size_t>(size), '\n');
    if (::write(writeEnd, lineFeeds.data(), lineFeeds.size()) != size) {
      throw std::runtime_error("filling the output pipe");
    }
  }
}
#else
// A Mac's pipes cannot be made smaller: "one page" is the system's size there, and
// a full pipe is filled until a write would block.
void shapeOutput(int writeEnd, ChildProcess::OutputPipe output) {
  if (output != ChildProcess::OutputPipe::full) return;
  int flags = fcntl(writeEnd, F_GETFL);
  if (flags < 0 || fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::runtime_error("O_NONBLOCK");
  }
  const char lineFeed = '\n';
  while (::write(writeEnd, &lineFeed, 1) == 1) {
  }
  if (errno != EAGAIN || fcntl(writeEnd, F_SETFL, flags) != 0) {
    throw std::runtime_error("filling the output pipe");
  }
}
#endif

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, bool ignoreSigpipe, OutputPipe output) {
  // Writing to a child that has gone must not end the test runner.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  shapeOutput(out[1], output);
  pid_ = fork();
  if (pid_ == 0) {
    // exec keeps ignored signals and the mask: undo what the runner set.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (ignoreSigpipe) signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput() {
  close(in_);
  in_ = -1;
}

void ChildProcess::closeOutput() {
  close(out_);
  out_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // Left for wait() to reap.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

bool ChildProcess::fill(int limitMs) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, limitMs) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::readLine(int limitMs) {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (!fill(limitMs)) return std::nullopt;
  }
}

#ifdef __linux__
bool ChildProcess::blockedWritingOutput() {
  std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
  long number = -1;
  std::string fd;
  syscall >> number >> fd;
  return number == SYS_write && fd == "0x1";
}
#else
// A Mac shows no thread's system call to another process: a child that keeps
// writing is taken to be blocked once what it wrote stops growing for a second.
bool ChildProcess::blockedWritingOutput() {
  const int before = unread();
  if (before <= 0) return false;
  for (int waited = 0; waited < 1000; waited += 50) {
    usleep(50000);
    if (unread() != before || !running()) return false;
  }
  return true;
}
#endif

int ChildProcess::unread() {
  int bytes = 0;
  if (out_ < 0 || ioctl(out_, FIONREAD, &bytes) != 0) return -1;
  return bytes;
}

std::string ChildProcess::readRest() {
  while (fill(safetyLimitMs)) {
  }
  return std::exchange(buffered_, {});
}

int ChildProcess::wait() {
  int status = 0;
  for (int waited = 0; waited < safetyLimitMs; waited += 10) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    usleep(10000);
  }
  return -1000;
}

int ChildProcess::waitBlocking() {
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1000;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string ChildProcess::errors() {
  std::string all;
  char chunk[4096];
  pollfd p{err_, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    ssize_t n = read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace test
