#include "common/admintoken.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/files.h"
#include "common/json/writer.h"
#include "common/logger/logger.h"
#include "common/random.h"

namespace dirod::common {

namespace {

constexpr std::string_view kTokenKey = "admin-token";

// The stored token, "" when the object has none; nullopt when the data is no such object.
// Keys match case-insensitively, as Go's decoder does; a JSON null leaves the token as it was.
std::optional<std::string> DecodeToken(const std::string& data) {
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return std::nullopt;
  std::string token;
  for (const auto& [key, value] : doc.items()) {
    if (key.size() != kTokenKey.size() ||
        ::strncasecmp(key.c_str(), kTokenKey.data(), kTokenKey.size()) != 0) {
      continue;
    }
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    token = value.get<std::string>();
  }
  return token;
}

// Removes from the open file's mode every permission bit that `perm` does not allow.
void Tighten(int fd, const std::string& path, uint32_t perm) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t bits = st.st_mode & 07777;
  const mode_t want = bits & perm & 0777;
  if (bits == want) return;
  if (::fchmod(fd, want) != 0) {
    logger::Std().Warnf("%s", SysError("chmod", path, errno).Text());
  }
}

Error Save(const std::string& path, std::string_view token, uint32_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm & 0777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open", path, errno);
  File f(fd, path);
  Tighten(f.Fd(), path, perm);
  std::string content = "{";
  json::AppendString(content, kTokenKey);
  content += ':';
  json::AppendString(content, token);
  content += '}';
  if (auto err = f.Write(content); err.Failed()) return err;
  if (auto err = f.Sync(); err.Failed()) return err;
  return f.Close();
}

}  // namespace

Result<std::string> LoadAndSaveAdminToken(const std::string& path, std::string_view given,
                                          uint32_t perm) {
  // 1-2. Read what the file holds, if there is one.
  std::string stored;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ENOENT) return SysError("open", path, errno);
  } else {
    File f(fd, path);
    Tighten(f.Fd(), path, perm);
    std::string data;
    std::array<char, 4096> buf;
    for (;;) {
      auto n = f.Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    auto decoded = DecodeToken(data);
    if (decoded) {
      stored = std::move(*decoded);
    } else {
      logger::Std().Warnf("admin token file %s holds invalid data", path);
    }
  }

  // 3. A stored token: kept unless another one is given.
  std::string token(given);
  if (!stored.empty()) {
    if (token == stored) return token;
    if (token.empty()) return stored;
  } else if (token.empty()) {
    // 4. Neither: make one.
    token = RandomStringWithCharset(kAdminTokenLength, kTokenCharset);
  }
  // 5. Save.
  if (auto err = Save(path, token, perm); err.Failed()) return err;
  return token;
}

}  // namespace dirod::common
