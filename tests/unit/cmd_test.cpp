/*
 * Runs real programs through the command runner and compares the combined output on success, or on
 * failure the error text built from command line, captured output and cause. Further tests end a
 * run early through a context, a time limit or too much output, and check what is left behind. The
 * helpers for leftover children and open descriptors look at the whole test process, so these
 * tests must not run beside others in the same process. They rely on Linux's /proc and on common
 * shell tools.
 */
#include "common/cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/unit/testutil.h"

using namespace dirod;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testutil::TempDir;

// English messages from the tools whose complaints are compared.
[[maybe_unused]] const bool kCLocale = [] {
  // Runs while statics are initialised, so the locale is set before a test starts any tool.
  setenv("LC_ALL", "C", 1);
  return true;
}();

// The count includes the descriptor that the directory iterator itself holds. That is the same in
// both calls of a test, so comparing two counts is still exact.
int countOpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True when `pid` no longer runs (gone, or a zombie waiting for whoever adopted it).
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads "pid (name) state ...", and the name may itself contain blanks or parentheses,
  // so the search is for the last one. In "42 (sleep) Z" it is at index 9 and the state at 11. An
  // empty line, read when the process vanished after the open, gives false, and a polling caller
  // then asks again.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Nothing of ours is left to reap.
void expectNoChildren() {
  int status = 0;
  // Cleared first so that an old ECHILD cannot satisfy the check. A child still running would make
  // waitpid return 0, and an unreaped one its pid.
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

TEST(RunContext, OutcomesAndTexts) {
  struct Case {
    const char* why;
    std::string program;
    std::vector<std::string> args;
    bool ok;
    std::string want;  // the output, or the whole error text
  };
  const Case cases[] = {
      {"plain success returns the output", "echo", {"hello", "world"}, true, "hello world\n"},
      {"both outputs in one buffer in write order",
       "sh",
       {"-c", "printf a; printf b >&2; printf c; printf d >&2"},
       true,
       "abcd"},
      {"stdin is /dev/null, so cat ends at once", "cat", {}, true, ""},
      {"failure: command line, two blanks, output, exit status",
       "sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       false,
       "sh -c echo out; echo err >&2; exit 3:  out\nerr\n: exit status 3"},
      {"a program alone has no trailing blank", "false", {}, false, "false:  : exit status 1"},
      {"killed by a signal",
       "sh",
       {"-c", "kill -TERM $$"},
       false,
       "sh -c kill -TERM $$:  : signal: terminated"},
      {"a name not on PATH",
       "dirod-no-such-program",
       {"x"},
       false,
       "dirod-no-such-program x:  : exec: \"dirod-no-such-program\": executable file not found in "
       "$PATH"},
      {"a path is not looked up",
       "/nonexistent/prog",
       {},
       false,
       "/nonexistent/prog:  : fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = cmd::RunContext(common::Context::Background(), c.program, c.args, 10s);
    if (c.ok) {
      ASSERT_TRUE(r) << c.why << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.why;
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().Text(), c.want) << c.why;
    }
  }
  // Covers the failed starts as well: a program that could not be executed must not leave a
  // zombie.
  expectNoChildren();
}

TEST(Exec, MvOfMissingSourceNamesCommandOutputAndStatus) {
  TempDir dir;
  const std::string src = dir.path() + "/missing";
  const std::string dst = dir.path() + "/dst";
  common::Error err = cmd::Exec("mv", {src, dst});
  ASSERT_FALSE(err.IsNone());
  // The newline before the last colon is part of mv's own output; the runner keeps it as it came.
  EXPECT_EQ(err.Text(), "mv " + src + " " + dst + ":  mv: cannot stat '" + src +
                            "': No such file or directory\n: exit status 1");
}

TEST(RunContext, InheritedDescriptorsAreClosedInTheChild) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Below 3 it would be one of the standard streams, whose numbers are open in the child anyway,
  // and the probe would prove nothing.
  ASSERT_GE(leaked, 3);
  // /proc/self means whichever process looks it up, so the shell inspects its own descriptors and
  // not those of the test.
  const std::string probe = "/proc/self/fd/" + std::to_string(leaked);
  auto r =
      cmd::RunContext(common::Context::Background(), "sh",
                      {"-c", "if [ -e " + probe + " ]; then echo open; else echo closed; fi"}, 10s);
  close(leaked);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "closed\n");
}

TEST(RunContext, CancellationKillsTheWholeGroupPromptly) {
  const int fdsBefore = countOpenFds();
  auto [ctx, cancelFn] = common::Context::WithCancel(common::Context::Background());
  common::CancelFunc cancel = cancelFn;  // a structured binding cannot be captured (clang 14)
  // RunContext blocks until the command is over, so the cancellation has to come from another
  // thread.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The grandchild's pid is printed first; the group kill must reach it too.
  auto r = cmd::RunContext(ctx, "sh", {"-c", "sleep 30 & echo $!; wait"}, 60s);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();

  ASSERT_FALSE(r);
  EXPECT_LT(took, 10s) << "the child must be killed when the context ends, not left to finish";
  const std::string& text = r.error().Text();
  const std::string head = "sh -c sleep 30 & echo $!; wait:  ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_TRUE(text.ends_with("\n: signal: killed")) << text;
  // stoi stops at the newline after the pid, so the cause that follows does no harm.
  pid_t grandchild = std::stoi(text.substr(head.size()));
  // Waits up to 2 s (200 times 10 ms). The grandchild is not ours to reap, so its end can only be
  // observed, and may show a little after RunContext has returned.
  for (int i = 0; i < 200 && !processEnded(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processEnded(grandchild));
  expectNoChildren();
  EXPECT_EQ(countOpenFds(), fdsBefore);
}

TEST(RunContext, EndedContextStartsNothing) {
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  cancel();
  auto r = cmd::RunContext(ctx, "sleep", {"30"});
  ASSERT_FALSE(r);
  // The output part is empty and the cause is the context's own error, not a signal: no process
  // was started that could have been killed.
  EXPECT_EQ(r.error().Text(), "sleep 30:  : context canceled");
  EXPECT_TRUE(r.error().Is(common::ErrCanceled));
}

TEST(RunContext, TimeLimitKillsAndKeepsOutputSoFar) {
  const int fdsBefore = countOpenFds();
  auto start = std::chrono::steady_clock::now();
  auto r =
      cmd::RunContext(common::Context::Background(), "sh", {"-c", "echo started; sleep 30"}, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, 10s);
  // A run over its time limit reports the kill signal as its cause, and the output written before
  // it is kept.
  EXPECT_EQ(r.error().Text(), "sh -c echo started; sleep 30:  started\n: signal: killed");
  expectNoChildren();
  EXPECT_EQ(countOpenFds(), fdsBefore);
}

TEST(RunContext, RunawayOutputIsRefusedNotBuffered) {
  // yes prints without end, so only the output cap or the 60 s limit can stop it. The cap in the
  // message is 64 MiB (64 * 1024 * 1024).
  auto r = cmd::RunContext(common::Context::Background(), "yes", {}, 60s);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Text();
  EXPECT_EQ(text.rfind("yes:  y\ny\n", 0), 0u);
  EXPECT_TRUE(text.ends_with(": exec: output larger than 67108864 bytes")) << text.substr(0, 100);
  EXPECT_LT(text.size(), 8192u) << "the error text carries only the start of the output";
  expectNoChildren();
}

// As root the program runs itself; as anyone else it runs under "sudo". The ordinary-user case
// runs in a forked child that gives up root, with a stand-in sudo first on PATH.
TEST(RunWithSudo, RootRunsDirectlyOthersThroughSudo) {
  TempDir dir;
  // The child below continues as uid 65534 and must be able to enter the directory and run the
  // script.
  chmod(dir.path().c_str(), 0755);
  const std::string fake = dir.path() + "/sudo";
  {
    // The inner block closes the stream before the script is used: its text is then flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(fake);
    // Prints its arguments instead of running them, so the output shows whether the runner went
    // through sudo.
    f << "#!/bin/sh\necho \"sudo $*\"\n";
  }
  chmod(fake.c_str(), 0755);
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);

  if (getuid() != 0) {
    auto r = cmd::RunWithSudo("echo", {"hi"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "sudo echo hi\n");
  } else {
    auto r = cmd::RunWithSudo("echo", {"hi"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "hi\n");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(p[0]);
      // The group goes first, because after setuid the process no longer has the right to change
      // it. Exit status 2 makes the parent's check fail.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      auto sr = cmd::RunWithSudo("echo", {"hi"});
      // A failed expectation in the child would not reach the parent's test result, so the outcome
      // travels through the pipe as text.
      std::string got = sr ? *sr : "error: " + sr.error().Text();
      [[maybe_unused]] ssize_t n = write(p[1], got.data(), got.size());
      // _exit skips destructors and exit handlers, so the child neither removes the parent's
      // directory nor goes on with the remaining tests.
      _exit(0);
    }
    // While the parent holds a write end itself, the read loop below would not see the end of the
    // data.
    close(p[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, "sudo echo hi\n");
  }
  setenv("PATH", oldPath.c_str(), 1);
}
