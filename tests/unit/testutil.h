// Helpers the unit tests share; header-only, so a test links only the packages it uses.
//
//   testutil::TempDir     a fresh folder of its own, removed with its contents when it goes
//   testutil::ReadFile, WriteFile   a whole file's bytes
//   testutil::FakeWriter  a ResponseWriter that records the reply a handler sends
//   testutil::LogCapture  a logger hook that keeps the entries of the levels it is given;
//                         testutil::ScopedLogCapture adds one to a logger while it lives
//   testutil::ZoneGuard   sets TZ for a test and puts the old value back
//
// Every member may be called from any thread only where it says so; LogCapture is safe to fire
// from a logger's writer thread while the test reads it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/writer.h"
#include "common/logger/logger.h"

namespace dirod::testutil {

// The whole content of file `path`; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` to `path`, replacing what was there; the folder must exist.
inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A new folder "<tmp>/<prefix>.XXXXXX" (mkdtemp: unique, mode 0700); the prefix defaults to the
// running test's suite and name. An empty path() tells that it could not be made.
class TempDir {
 public:
  TempDir() : TempDir(testName()) {}
  explicit TempDir(std::string_view prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to path()/name (replacing a file there) and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string p = *this / name;
    WriteFile(p, content);
    return p;
  }

 private:
  static std::string testName() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    if (t == nullptr) return "dirod_test";
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised names
    return name;
  }

  std::string path_;
};

// A request from a client on the home network, with an Authorization header when one is given.
inline httpd::Request MakeRequest(const std::string& method, const std::string& target,
                                  const std::string& authorization = "") {
  httpd::HeaderMap h;
  if (!authorization.empty()) h.Set("Authorization", authorization);
  httpd::Request r = httpd::Request::Make(method, target, "", h);
  r.SetRemoteAddr("192.168.1.20:51000");
  return r;
}

// Records what a handler sends. `status` is 0 until the header is sent (a Write before
// WriteHeader sends 200); `sent` is the header as it was when it was sent, `header` the live
// map the handler changes.
class FakeWriter : public httpd::ResponseWriter {
 public:
  httpd::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = header;
  }
  bool Write(std::string_view bytes) override {
    if (status == 0) WriteHeader(200);
    body += bytes;
    ++writes;
    maxWrite = std::max(maxWrite, bytes.size());
    return true;
  }
  void Flush() override { ++flushes; }

  // The status a client sees: 200 when the handler sent nothing.
  int Status() const { return status == 0 ? 200 : status; }

  httpd::HeaderMap header;
  httpd::HeaderMap sent;
  int status = 0;
  std::string body;
  int writes = 0;
  int flushes = 0;
  std::size_t maxWrite = 0;  // the largest single Write
};

// Every level a logger has.
inline std::vector<logger::Level> AllLevels() {
  return {logger::Level::Panic, logger::Level::Fatal, logger::Level::Error, logger::Level::Warning,
          logger::Level::Info,  logger::Level::Debug, logger::Level::Trace};
}

// Keeps the entries of its levels that a logger lets through. Thread-safe.
class LogCapture : public logger::Hook {
 public:
  explicit LogCapture(std::vector<logger::Level> levels = AllLevels())
      : levels_(std::move(levels)) {}

  std::vector<logger::Level> Levels() const override { return levels_; }
  common::Error Fire(const logger::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    return {};
  }

  std::vector<logger::Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The messages in the order they came.
  std::vector<std::string> Messages() const { return messagesOf(Entries()); }
  // What came so far; the capture starts empty again.
  std::vector<logger::Entry> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  std::vector<std::string> TakeMessages() { return messagesOf(Take()); }
  // True when an entry's message is exactly `message`.
  bool Saw(std::string_view message) const {
    std::lock_guard lock(mu_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const logger::Entry& e) { return e.message == message; });
  }

 private:
  static std::vector<std::string> messagesOf(const std::vector<logger::Entry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const logger::Entry& e : entries) out.push_back(e.message);
    return out;
  }

  const std::vector<logger::Level> levels_;
  mutable std::mutex mu_;  // guards entries_
  std::vector<logger::Entry> entries_;
};

// A LogCapture added to `log` (the main log by default) for this object's lifetime.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(logger::Logger& log = logger::Std(),
                            std::vector<logger::Level> levels = AllLevels())
      : log_(log), hook_(std::make_shared<LogCapture>(std::move(levels))) {
    log_.AddHook(hook_);
  }
  explicit ScopedLogCapture(std::vector<logger::Level> levels)
      : ScopedLogCapture(logger::Std(), std::move(levels)) {}
  ~ScopedLogCapture() { log_.RemoveHook(hook_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  LogCapture& operator*() const { return *hook_; }
  LogCapture* operator->() const { return hook_.get(); }

 private:
  logger::Logger& log_;
  std::shared_ptr<LogCapture> hook_;
};

// Sets TZ (and tzset) for its lifetime; the old value, or its absence, comes back after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace dirod::testutil
