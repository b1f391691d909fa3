// Running external programs: the one way the daemon starts mv, ffmpeg, ffprobe, rsync and the
// administrator scripts.
//
// A program is started directly, never through a shell: a name without a "/" is looked up on
// PATH, the arguments are passed as they are. Its standard input is /dev/null; standard output
// and standard error go into one pipe, so the captured text holds both in the order they were
// written. The child runs in a process group of its own and inherits no descriptor but 0, 1 and
// 2, with the default signal dispositions and an empty signal mask.
//
// Every run has a time limit. When the limit passes or the context ends first, the whole process
// group is killed with SIGKILL, the pipe is drained and the child is reaped; nothing is left
// behind (no zombie, no open descriptor). Output beyond kMaxOutputBytes is refused: the run is
// killed and fails, so a runaway program cannot exhaust memory.
//
// Outcomes: on success (exit status 0) the captured output and no error. On any failure no output
// and an error whose text is
//     "<command line>:  <captured output>: <cause>"
// (two blanks after the first colon; the output may be empty or span lines), where the command
// line is the program followed by the arguments joined by single blanks, and the cause reads
// like "exit status 1", "signal: killed", `exec: "foo": executable file not found in $PATH`,
// "fork/exec /x/y: permission denied" or "context canceled" (context already ended at the start).
// Nothing is logged here.
//
// Thread safety: every function may be called from any thread; each call has its own process,
// pipe and buffer. A call blocks its thread until the program has ended and been reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace dirod::cmd {

// The time limit of Exec and of every call that names none: generous enough for a move of a
// large video across slow disks. Callers with a better idea of their program pass their own.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::hours(2);

// The most output a run may capture (standard output and error together): 64 MiB.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;

// Runs `program` with `args` until it ends, `ctx` ends or `timeLimit` passes, and returns what
// it printed.
common::Result<std::string> RunContext(const common::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

// RunContext with a context that never ends; the output is dropped.
common::Error Exec(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

// Runs the program with administrator rights: directly when the daemon runs as "root",
// otherwise as "sudo program args...". A failing look-up of the daemon's user is returned as it
// came, with no output.
common::Result<std::string> RunWithSudo(const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

// A program kept running beside the daemon and spoken to through pipes (exiftool -stay_open).
//
// Spawn starts it directly (no shell; a name without "/" looked up on PATH) with standard input
// on one pipe and standard output and error together on another, in a process group of its own,
// with default signals, an empty signal mask and no other descriptor. The child is killed with
// SIGKILL when the thread that spawned it ends, so call Spawn from a thread that lives as long
// as the child may (the daemon being killed, even with SIGKILL, ends that thread too): no child
// outlives the daemon.
//
// Thread safety: a Child belongs to one thread at a time. Destroying it kills and reaps it.
class Child {
 public:
  Child(pid_t pid, int in, int out);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Our ends of the pipes: the child's standard input (write) and its output (read, with
  // O_NONBLOCK). Both stay open until the Child is destroyed.
  int In() const { return in_; }
  int Out() const { return out_; }
  // When the child has ended: reaps it (once) and gives its end in the form of RunContext's
  // causes ("exit status 1", "signal: killed"); nullopt while it still runs.
  std::optional<std::string> Exited();
  // Kills the whole group with SIGKILL unless the child was reaped already, waits for it and
  // gives its end as Exited does.
  std::string Kill();

 private:
  pid_t pid_;
  int in_;
  int out_;
  std::optional<std::string> end_;  // set once reaped
};

// Starts `program` with `args` as a Child. Fails with `exec: "foo": executable file not found
// in $PATH`, "fork/exec /x/y: permission denied" and the like.
common::Result<std::unique_ptr<Child>> Spawn(const std::string& program,
                                             const std::vector<std::string>& args);

// "program" alone, or "program arg1 arg2 ..." (no quoting): the command line of error texts.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace dirod::cmd
