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

#include <chrono>
#include <cstddef>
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

// "program" alone, or "program arg1 arg2 ..." (no quoting): the command line of error texts.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace dirod::cmd
