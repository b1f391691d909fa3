/*
 * Runs litestream as a child process and turns its output into log lines and results for the
 * daemon. Apply stops the old child, makes the folders, replaces the configuration file and spawns
 * a new child, whose output a reader thread drains until it closes. Check and Stop join that
 * thread before they drop the child, because it reads a descriptor obtained from it.
 * NewestGeneration and Restore run separate commands on the same configuration file, so they see
 * the targets last written there.
 */
#include "common/replica/replica.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "common/dirs.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace dirod::replica {

namespace {

constexpr auto kGenerationsLimit = std::chrono::seconds(60);
constexpr auto kRestoreLimit = std::chrono::minutes(30);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// A YAML double-quoted scalar.
std::string yamlQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // `c` is unsigned, so the bytes of UTF-8 text (0x80 and up) are not taken for control
        // characters and pass through unchanged. Byte 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// key=value pairs of one logfmt line; quoted values with Go's escapes.
std::map<std::string, std::string, std::less<>> parseLogfmt(std::string_view line) {
  // A word without '=' gets an empty value, a repeated key keeps its last value, and a quoted
  // value without its closing quote runs to the end of the line.
  std::map<std::string, std::string, std::less<>> kv;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t k = i;
    while (i < line.size() && line[i] != '=' && line[i] != ' ') ++i;
    std::string key(line.substr(k, i - k));
    std::string value;
    if (i < line.size() && line[i] == '=') {
      ++i;
      if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            // Apart from \n and \t an escaped character stands for itself, so \" gives a quote
            // without ending the value.
            value += line[i] == 'n' ? '\n' : line[i] == 't' ? '\t' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        if (i < line.size()) ++i;  // the closing quote
      } else {
        size_t v = i;
        while (i < line.size() && line[i] != ' ') ++i;
        value = std::string(line.substr(v, i - v));
      }
    }
    // Trailing blanks, or a word that starts with '=', give an empty key, which is dropped.
    if (!key.empty()) kv[key] = value;
  }
  return kv;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The blank-separated words of `line`.
std::vector<std::string_view> words(std::string_view line) {
  // The views point into the text behind `line`, which must outlive them. Runs of blanks give no
  // empty words.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "2006/01/02 15:04:05.000000 " in local time.
std::string logPrefix() {
  const auto t = common::Time::Now().Local();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", t.Year(), t.Month(),
                     t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 1000);
}

// Warnings and errors are logged in translated form. Other lines, also those without a level, keep
// their raw text and so their time and all their keys.
void logChildLine(std::string_view line) {
  if (common::TrimSpace(line).empty()) return;
  LogLine l = TranslateLogLine(line);
  if (l.level == "WARN" || l.level == "ERROR") {
    logger::Std().Warnf("%s", l.text);
  } else {
    logger::Std().Debugf("litestream: %s", std::string(line));
  }
}

// Reads the child's output until it closes, line by line into the main log.
void readChildLog(int fd) {
  // Holds what came after the last newline, so a line split over two reads is still logged whole.
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout only starts another round. When the writing end closes, poll wakes up, read
    // returns 0 and the loop ends.
    const int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      logChildLine(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Complete lines are already gone here, so this is one unfinished line. Logging it in pieces
    // keeps `pending` from growing without bound.
    if (pending.size() > 64 * 1024) {  // a runaway line: log what came
      logChildLine(pending);
      pending.clear();
    }
  }
  // The last line may end without a newline.
  if (!pending.empty()) logChildLine(pending);
}

// Writes a temporary file beside `path` and renames it over the target, so a reader finds the old
// text or the new one, never half of it. The write, sync and rename failures remove the temporary
// file and leave `path` as it was.
common::Error writeWhole(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // The mode given here is cut by the umask and ignored for a leftover file, hence the fchmod that
  // follows.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::SysError("open", tmp, errno);
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may change errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::SysError("write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return common::SysError("sync", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return common::SysError("rename", tmp, e);
  }
  return {};
}

}  // namespace

// Without targets the text ends after "replicas:" with no entry below it.
std::string ConfigText(const Options& o, const std::vector<Target>& targets) {
  std::string out = "dbs:\n  - path: " + yamlQuote(o.dbPath) + "\n    replicas:\n";
  const std::string interval = common::DurationString(o.syncInterval);
  for (const auto& t : targets) {
    out += "      - name: " + yamlQuote(t.name) + "\n";
    out += "        type: \"file\"\n";
    out += "        path: " + yamlQuote(t.folder) + "\n";
    out += "        sync-interval: " + yamlQuote(interval) + "\n";
  }
  return out;
}

// For example, level=error msg="write failed" replica=alice error="disk full" gives level "ERROR"
// and text "sync replicate alice: write failed: disk full".
LogLine TranslateLogLine(std::string_view line) {
  auto kv = parseLogfmt(line);
  LogLine out;
  out.level = upper(kv["level"]);
  std::string msg = kv["msg"];
  if (auto e = kv.find("error"); e != kv.end() && !e->second.empty()) {
    msg = msg.empty() ? e->second : msg + ": " + e->second;
  }
  // A line with neither msg nor error, such as plain text, is kept whole.
  if (msg.empty()) msg = std::string(line);
  if (auto r = kv.find("replica"); r != kv.end() && !r->second.empty()) {
    out.text = fmt::format("sync replicate {}: {}", r->second, msg);
  } else {
    out.text = "sync main db: " + msg;
  }
  return out;
}

// Reads the generation from the second column and the end time from the fifth. Only the first line
// that is not blank can be the header; rows with fewer than five words are skipped.
std::string NewestGenerationOf(std::string_view output) {
  std::string best, bestEnd;
  bool header = true;
  for (auto raw : common::Split(output, '\n')) {
    auto fields = words(raw);
    if (fields.empty()) continue;
    if (header) {  // "name generation lag start end"
      header = false;
      if (fields[0] == "name") continue;
    }
    if (fields.size() < 5) continue;
    const std::string end(fields[4]);
    // End times are compared as text, which is right only while they share one fixed-width,
    // year-first form: "2024-01-10..." beats "2024-01-02...". On a tie the earlier row stays.
    if (best.empty() || end > bestEnd) {
      best = std::string(fields[1]);
      bestEnd = end;
    }
  }
  return best;
}

Replicator::Replicator(Options o) : o_(std::move(o)) {}

// Destroying a std::thread that is still joinable would terminate the process, so the reader must
// be joined first.
Replicator::~Replicator() { Stop(); }

common::Error Replicator::writeConfig(const std::vector<Target>& targets) {
  return writeWhole(o_.configPath, ConfigText(o_, targets), 0600);
}

common::Error Replicator::Apply(const std::vector<Target>& targets) {
  Stop();
  // Restart passes `targets_` itself, so this can be a self-assignment, which std::vector allows.
  // The list is stored before the steps that can fail, so a later Restart tries the same targets.
  targets_ = targets;
  for (const auto& t : targets_) {
    if (auto err = common::MkdirAll(t.folder, 0700); err.Failed()) return err;
    ::chmod(t.folder.c_str(), 0700);
  }
  if (auto err = writeConfig(targets_); err.Failed()) return err;
  // Checked after the write, so the file no longer names earlier targets.
  if (targets_.empty()) return {};
  auto child = cmd::Spawn(o_.litestream, {"replicate", "-no-expand-env", "-config", o_.configPath});
  if (!child) return child.error();
  child_ = std::move(*child);
  // The thread gets only the descriptor, not `this`, so it shares no member with the thread that
  // uses the Replicator.
  reader_ = std::thread([fd = child_->Out()] { readChildLog(fd); });
  return {};
}

// Reports an end once: the child is dropped, so the next call returns no error and Running is
// false until Apply or Restart succeeds.
common::Error Replicator::Check() {
  if (!child_) return {};
  if (auto end = child_->Exited()) {
    common::Error err = common::Errorf("litestream ended: %s", *end);
    // Lets the reader log the child's last lines before the end is reported.
    if (reader_.joinable()) reader_.join();
    child_.reset();
    return err;
  }
  return {};
}

void Replicator::Stop() {
  if (child_) {
    // A child that has already ended gets no signal. The negative pid below addresses its whole
    // process group.
    if (!child_->Exited()) {
      ::kill(-child_->Pid(), SIGTERM);
      ::kill(-child_->Pid(), SIGCONT);  // a stopped child could not end
      const auto deadline = std::chrono::steady_clock::now() + o_.stopWait;
      while (!child_->Exited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStopPoll);
      }
      // Asked again, since the child may have ended just as the deadline passed.
      if (!child_->Exited()) (void)child_->Kill();
    }
  }
  // Must come after the child's end: the reader returns only when the output closes, so joining
  // earlier would wait on a running child.
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

common::Result<std::string> Replicator::NewestGeneration(const common::Context& ctx,
                                                         const std::string& name) const {
  auto out = cmd::RunContext(ctx, o_.litestream,
                             {"generations", "-config", o_.configPath, "-replica", name, o_.dbPath},
                             kGenerationsLimit);
  // An error means that the command failed; a replica without generations is a success with an
  // empty text.
  if (!out) return out.error();
  return NewestGenerationOf(*out);
}

common::Error Replicator::Restore(const common::Context& ctx, const std::string& name,
                                  const std::string& generation, const std::string& out) const {
  auto printed =
      cmd::RunContext(ctx, o_.litestream,
                      {"restore", "-config", o_.configPath, "-replica", name, "-generation",
                       generation, "-parallelism", "8", "-o", out, o_.dbPath},
                      kRestoreLimit);
  if (!printed) return printed.error();
  // The output is handled only after the command has succeeded, so logPrefix gives the time of
  // logging, not that of each step.
  for (auto line : common::Split(*printed, '\n')) {
    if (!common::TrimSpace(line).empty()) {
      logger::Std().Infof("%s%s", logPrefix(), std::string(line));
    }
  }
  return {};
}

}  // namespace dirod::replica
