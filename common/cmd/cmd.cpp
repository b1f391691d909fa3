#include "common/cmd/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>

extern char** environ;

namespace dirod::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using common::Error;
using common::Errorf;

// Once the group is killed, output still in the pipe is read for this long at most; a process
// that left the group (setsid) and keeps the pipe open is not waited for beyond it.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
// Of a run refused for too much output, this much of it goes into the error text.
constexpr std::size_t kOutputShownWhenTooLarge = 4096;
// Longest limit honoured; longer ones are cut to it so the deadline cannot overflow.
constexpr auto kLongestTimeLimit = std::chrono::hours(24 * 365);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor to 3 or above (close-on-exec), so that the child's dup2 onto 1 and 2 never
// meets its own source descriptor.
bool moveAboveStdio(Fd& fd) {
  if (fd.Get() >= 3) return true;
  int n = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return false;
  fd.Reset(n);
  return true;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to start: a name with a "/" as it is, any other looked up on PATH as Go's
// exec.LookPath does (an empty entry is the current folder, which is refused).
common::Result<std::string> lookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (!path.empty()) {
    std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = std::move(dir);
    candidate += '/';
    candidate += file;
    if (!file.empty() && isExecutableFile(candidate)) {
      if (candidate[0] != '/') {
        return Errorf("exec: \"%s\": cannot run executable found relative to current directory",
                      file);
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
  }
  return Errorf("exec: \"%s\": executable file not found in $PATH", file);
}

std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "exit status -1";
}

// Starts the child with stdin from /dev/null, stdout and stderr on `out`, no other descriptor,
// default signals, an empty signal mask and a process group of its own. Returns the errno.
int spawnChild(const std::string& path, const std::string& program,
               const std::vector<std::string>& args, int out, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn(pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

int pollTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

common::Result<std::string> RunContext(const common::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeLimit) {
  auto fail = [&](std::string_view output, const Error& cause) {
    std::string context = CommandLine(program, args);
    context += ":  ";
    context += output;
    return Error::Wrapped(std::move(context), cause);
  };
  if (Error e = ctx.Err(); e.Failed()) return fail("", e);
  auto path = lookPath(program);
  if (!path) return fail("", path.error());

  // 1. The pipe both outputs go into, and the descriptor the context's end wakes the loop with.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail("", Errorf("pipe2: %s", common::ErrnoText(errno)));
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  // Only our end is non-blocking: the child's outputs must block as usual.
  if (!moveAboveStdio(readEnd) || !moveAboveStdio(writeEnd) ||
      ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail("", Errorf("fcntl: %s", common::ErrnoText(errno)));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    const int e = errno;
    return fail("", common::ErrorFromErrno(e, "eventfd: " + common::ErrnoText(e)));
  }

  // 2. Start the child; the parent keeps only the read end.
  pid_t pid = -1;
  int rc = spawnChild(*path, program, args, writeEnd.Get(), &pid);
  writeEnd.Reset();
  if (rc != 0) {
    return fail("",
                common::ErrorFromErrno(rc, "fork/exec " + *path + ": " + common::ErrnoText(rc)));
  }
  // Tells when the child has ended; without pidfd support the child is polled after EOF.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // 3. Read until the output ends and the child has exited, killing the group when the context
  // ends, the limit passes or the output grows too large. The callback is declared after `wake`
  // so it is gone before the descriptor is closed.
  std::stop_callback onStop(ctx.StopToken(), [fd = wake.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  const auto deadline = Clock::now() + std::min<Clock::duration>(timeLimit, kLongestTimeLimit);
  std::optional<Clock::time_point> drainUntil;  // set when the group has been killed
  auto killGroup = [&] {
    if (drainUntil) return;
    ::kill(-pid, SIGKILL);
    drainUntil = Clock::now() + kDrainAfterKill;
  };
  std::string out;
  bool tooLarge = false;
  bool eof = false;
  bool exited = false;
  int status = 0;
  int backoffMs = 1;
  char buf[64 * 1024];
  auto reap = [&](int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // not our child any more (SIGCHLD ignored): nothing left to reap
        status = -1;
        return true;
      }
      return false;
    }
  };

  while (!eof || !exited) {
    auto now = Clock::now();
    if (now >= deadline) killGroup();
    if (drainUntil && now >= *drainUntil) break;
    int timeout = pollTimeoutMs(now, drainUntil ? *drainUntil : deadline);
    pollfd fds[3];
    int n = 0;
    int pipeIdx = -1, wakeIdx = -1, exitIdx = -1;
    if (!eof) fds[pipeIdx = n++] = {readEnd.Get(), POLLIN, 0};
    if (!drainUntil) fds[wakeIdx = n++] = {wake.Get(), POLLIN, 0};
    if (!exited && exitFd.Valid()) fds[exitIdx = n++] = {exitFd.Get(), POLLIN, 0};
    if (eof && !exited && !exitFd.Valid()) {
      timeout = std::min(timeout, backoffMs);
      backoffMs = std::min(backoffMs * 2, 50);
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      killGroup();
      break;
    }
    if (pipeIdx >= 0 && fds[pipeIdx].revents != 0) {
      ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
      if (got > 0) {
        std::size_t room = kMaxOutputBytes - std::min(out.size(), kMaxOutputBytes);
        if (!tooLarge && static_cast<std::size_t>(got) <= room) {
          out.append(buf, static_cast<std::size_t>(got));
        } else if (!tooLarge) {
          tooLarge = true;
          killGroup();
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof = true;
        readEnd.Reset();
      }
    }
    if (wakeIdx >= 0 && fds[wakeIdx].revents != 0) killGroup();
    bool mayHaveExited = exitIdx >= 0 ? fds[exitIdx].revents != 0 : (eof && !exitFd.Valid());
    if (!exited && mayHaveExited) exited = reap(WNOHANG);
  }
  if (!exited) {
    killGroup();
    reap(0);
  }

  // 4. The outcome.
  if (tooLarge) {
    return fail(std::string_view(out).substr(0, kOutputShownWhenTooLarge),
                Errorf("exec: output larger than %d bytes", kMaxOutputBytes));
  }
  if (status == -1) return fail(out, Error::New("wait: no child processes"));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (!drainUntil) return out;
    // Ended well, but only after the run was given up: report why it was given up.
    Error why = ctx.Err();
    return fail(out, why.Failed() ? why : common::ErrDeadlineExceeded);
  }
  return fail(out, Error::New(statusText(status)));
}

Child::Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

Child::~Child() {
  Kill();
  ::close(in_);
  ::close(out_);
}

std::optional<std::string> Child::Exited() {
  if (end_) return end_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  end_ = r == pid_ ? statusText(status) : std::string("wait: no child processes");
  return end_;
}

std::string Child::Kill() {
  if (end_) return *end_;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it had not reached its own group yet
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  end_ = r == pid_ ? statusText(status) : std::string("wait: no child processes");
  return *end_;
}

common::Result<std::unique_ptr<Child>> Spawn(const std::string& program,
                                             const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return path.error();

  // 1. Everything the child needs is made before the fork: after it, only system calls.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("pipe2: %s", common::ErrnoText(errno));
  Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe2: %s", common::ErrnoText(errno));
  Fd outRead(out[0]), outWrite(out[1]);
  // Carries the errno of a failed exec; closed by a successful one.
  if (::pipe2(report, O_CLOEXEC) != 0) return Errorf("pipe2: %s", common::ErrnoText(errno));
  Fd reportRead(report[0]), reportWrite(report[1]);
  if (!moveAboveStdio(inRead) || !moveAboveStdio(outWrite) || !moveAboveStdio(reportWrite) ||
      ::fcntl(outRead.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return Errorf("fcntl: %s", common::ErrnoText(errno));
  }
  const pid_t parent = ::getpid();

  // 2. Fork with every signal blocked, so no handler of the daemon runs in the child.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Killed with the thread that spawned it; the parent may already be gone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    if (::dup2(inRead.Get(), 0) < 0 || ::dup2(outWrite.Get(), 1) < 0 ||
        ::dup2(outWrite.Get(), 2) < 0) {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(reportWrite.Get(), &e, sizeof e);
      ::_exit(127);
    }
    const int keep = reportWrite.Get();
    ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(path->c_str(), argv.data(), environ);
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(keep, &e, sizeof e);
    ::_exit(127);
  }
  const int forkErrno = errno;
  if (pid > 0) ::setpgid(pid, pid);  // as the child does, so that the group exists either way
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Errorf("fork/exec %s: %s", *path, common::ErrnoText(forkErrno));

  // 3. The child's ends are closed here; the report pipe tells whether the exec worked.
  inRead.Reset();
  outWrite.Reset();
  reportWrite.Reset();
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.Get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errorf("fork/exec %s: %s", *path, common::ErrnoText(childErrno));
  }
  auto child = std::make_unique<Child>(pid, inWrite.Get(), outRead.Get());
  // The Child owns the two descriptors now.
  (void)inWrite.Release();
  (void)outRead.Release();
  return child;
}

common::Error Exec(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeLimit) {
  return RunContext(common::Context::Background(), program, args, timeLimit).error();
}

common::Result<std::string> RunWithSudo(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeLimit) {
  const uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Errorf("user: lookup userid %d: %s", uid, common::ErrnoText(rc));
  if (found == nullptr) return Errorf("user: unknown userid %d", uid);

  if (std::string_view(pw.pw_name) == "root") {
    return RunContext(common::Context::Background(), program, args, timeLimit);
  }
  std::vector<std::string> sudoArgs;
  sudoArgs.reserve(args.size() + 1);
  sudoArgs.push_back(program);
  sudoArgs.insert(sudoArgs.end(), args.begin(), args.end());
  return RunContext(common::Context::Background(), "sudo", sudoArgs, timeLimit);
}

}  // namespace dirod::cmd
