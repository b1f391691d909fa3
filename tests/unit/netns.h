// Runs a test body inside a network namespace of its own, so that it may send multicast and
// change addresses without touching the host's network.
//
// RunInNetns forks; the child enters a new network namespace (as root directly, else inside a
// new user namespace), brings up a veth pair v0/v1 with the given setup commands, runs `body`
// and reports its result (an empty text for success) through a pipe. The parent gives back
// what the child reported, or nullopt when namespaces are not available here (the caller
// skips with that reason).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dirod::testns {

struct Outcome {
  bool skipped = false;
  std::string text;  // the skip reason, or the failure ("" when the body passed)
};

inline bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline Outcome RunInNetns(const std::vector<std::string>& setup,
                          const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {true, "no pipe"};
  const pid_t pid = ::fork();
  if (pid < 0) return {true, "no fork"};
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](char kind, const std::string& text) {
      std::string out(1, kind);
      out += text;
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        report('S', "network namespaces are not available to this user");
      }
      writeFile("/proc/self/setgroups", "deny");
      writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    std::vector<std::string> cmds = {"ip link set lo up", "ip link add v0 type veth peer name v1",
                                     "ip link set v0 up", "ip link set v1 up"};
    cmds.insert(cmds.end(), setup.begin(), setup.end());
    for (const std::string& c : cmds) {
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) report('S', "cannot run: " + c);
    }
    report('R', body());
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got.empty()) return {false, "the child ended without a report"};
  return {got[0] == 'S', got.substr(1)};
}

}  // namespace dirod::testns

// In a test: the body runs in the namespace; a skip is reported as a GoogleTest skip.
#define DIROD_IN_NETNS(setup, ...)                                   \
  do {                                                               \
    auto outcome_ = ::dirod::testns::RunInNetns(setup, __VA_ARGS__); \
    if (outcome_.skipped) GTEST_SKIP() << outcome_.text;             \
    EXPECT_EQ(outcome_.text, "");                                    \
  } while (0)
