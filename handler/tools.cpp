// Finding the external tools: ffmpeg (else avconv), ffprobe and exiftool.
//
// With a tool folder (ExeDir) that folder is the only place looked at. Without one the folder of
// the running executable comes first, then the search path (PATH).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/dirs.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "handler/handler.h"

namespace dirod::handler {

namespace {

using common::Error;

// Go's os.Stat: no error when the path exists (any kind of file).
Error statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::SysError("stat", path, errno);
  return {};
}

bool isNotExist(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// The folder of the running executable.
common::Result<std::string> executableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return common::SysError("readlink", "/proc/self/exe", errno);
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// Go's exec.LookPath for a bare name: the first executable regular file of that name in the
// folders of PATH (an empty entry is the working directory).
common::Result<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string candidate(end > start ? path.substr(start, end - start) : std::string_view("."));
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  return common::Errorf("exec: \"%s\": executable file not found in $PATH", name);
}

// ffmpeg, else avconv, in `dir`.
common::Result<std::string> probeTranscodeAppIn(const std::string& dir) {
  std::string ffmpeg = common::PathJoin(dir, "ffmpeg");
  struct stat st {};
  if (::stat(ffmpeg.c_str(), &st) == 0) return ffmpeg;
  if (!isNotExist(errno)) {
    logger::Std().Infof("probe ffmpeg got %s", common::SysError("stat", ffmpeg, errno).Text());
  }
  std::string avconv = common::PathJoin(dir, "avconv");
  if (::stat(avconv.c_str(), &st) == 0) return avconv;
  if (!isNotExist(errno)) return common::SysError("stat", avconv, errno);
  return common::Errorf("neither ffmpeg nor avconv are found at %s", dir);
}

// One tool in `dir`: its path, and the failure of looking at it.
common::Result<std::string> probeToolIn(const std::string& dir, const std::string& name) {
  std::string path = common::PathJoin(dir, name);
  if (auto err = statPath(path); err.Failed()) return err;
  return path;
}

// ffprobe and exiftool: the given folder alone, or the executable's folder, then PATH.
common::Result<std::string> probeTool(const std::string& dir, const std::string& name) {
  if (!dir.empty()) return probeToolIn(dir, name);
  auto exeDir = executableDir();
  if (!exeDir) return exeDir.error();
  auto found = probeToolIn(*exeDir, name);
  if (found) return found;
  logger::Std().Infof("probe %s at %s got %s", name, *exeDir, found.error().Text());
  auto onPath = lookPath(name);
  if (!onPath) logger::Std().Infof("probe %s got %s", name, onPath.error().Text());
  return onPath;
}

}  // namespace

common::Result<std::string> probeTranscodeApp(const std::string& dir) {
  if (!dir.empty()) return probeTranscodeAppIn(dir);
  auto exeDir = executableDir();
  if (!exeDir) return exeDir.error();
  auto found = probeTranscodeAppIn(*exeDir);
  if (found) return found;
  logger::Std().Infof("probe transcode app at %s got %s", *exeDir, found.error().Text());
  auto ffmpeg = lookPath("ffmpeg");
  if (ffmpeg) return ffmpeg;
  logger::Std().Infof("probe ffmpeg got %s", ffmpeg.error().Text());
  return lookPath("avconv");
}

common::Result<std::string> probeFFProbe(const std::string& dir) {
  return probeTool(dir, "ffprobe");
}

common::Result<std::string> probeExiftool(const std::string& dir) {
  return probeTool(dir, "exiftool");
}

common::Result<std::string> probeLitestream(const std::string& dir) {
  return probeTool(dir, "litestream");
}

common::Result<std::string> probeRsync(const std::string& dir) { return probeTool(dir, "rsync"); }

}  // namespace dirod::handler
