// File boxes: trees of files built into the executable (the browser pages and their files), held
// in one process-wide registry by name.
//
// What a caller may rely on:
//   - Boxes are registered while the program initialises (the generated code of the web files
//     does it from static initialisers) and never change afterwards; a second box under a name
//     already registered ends the process at once with "filebox: a box named %s exists already".
//   - Entries point at the program's read-only data: nothing is copied, and the views stay valid
//     for the life of the process.
//   - Paths are relative to the box root, parts separated by "/", without a leading "/"; the
//     root folder has the empty path. A folder lists its child folders and files in byte order
//     of their paths.
//   - Find refuses a name that begins with "/" and fails for an unknown name with an error that
//     names the box. Open drops leading "/" and looks the path up among the files, then the
//     folders. String looks a file up by the exact path given (a leading "/" is kept, so it
//     fails).
//
// Thread safety: registration happens before main; afterwards everything is read-only and may be
// read from any thread without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dirod::filebox {

using Clock = std::chrono::system_clock;

// "file does not exist", the failure of Open and String for a path the box lacks.
extern const common::Error ErrNotExist;

struct File {
  std::string_view path;
  Clock::time_point modTime;
  std::string_view content;
};

struct Dir {
  std::string_view path;
  Clock::time_point modTime;
  std::vector<const Dir*> dirs;
  std::vector<const File*> files;
};

// The last part of an entry's path ("" for the root).
std::string_view BaseName(std::string_view path);

// An opened entry: a file (whose content a reader of its own walks) or a folder.
class Entry {
 public:
  explicit Entry(const File* f) : file_(f) {}
  explicit Entry(const Dir* d) : dir_(d) {}

  bool IsDir() const { return dir_ != nullptr; }
  std::string_view Name() const { return BaseName(IsDir() ? dir_->path : file_->path); }
  std::int64_t Size() const {
    return IsDir() ? 0 : static_cast<std::int64_t>(file_->content.size());
  }
  Clock::time_point ModTime() const { return IsDir() ? dir_->modTime : file_->modTime; }
  // A file's bytes (empty for a folder).
  std::string_view Content() const { return IsDir() ? std::string_view() : file_->content; }
  // A folder's entries: its folders, then its files, as one list sorted by name (byte order).
  std::vector<Entry> ReadDir() const;

  // The reader's own position over the content.
  std::size_t Read(char* buf, std::size_t n);
  // whence 0 from the start, 1 from the position, 2 from the end; the new position, or -1 for a
  // position before the start.
  std::int64_t Seek(std::int64_t offset, int whence);

 private:
  const File* file_ = nullptr;
  const Dir* dir_ = nullptr;
  std::int64_t pos_ = 0;
};

class Box {
 public:
  // Builds the box from its entries, which must stay alive as long as the box (the generated
  // code keeps them in static storage). Folder children are filled here from the paths.
  Box(std::string name, Clock::time_point time, std::vector<File>&& files, std::vector<Dir>&& dirs);
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  std::string_view Name() const { return name_; }
  Clock::time_point Time() const { return time_; }
  const std::map<std::string_view, const File*>& Files() const { return fileMap_; }
  const std::map<std::string_view, const Dir*>& Dirs() const { return dirMap_; }

  common::Result<Entry> Open(std::string_view path) const;
  common::Result<std::string_view> String(std::string_view path) const;

 private:
  std::string name_;
  Clock::time_point time_;
  std::vector<File> files_;
  std::vector<Dir> dirs_;
  std::map<std::string_view, const File*> fileMap_;
  std::map<std::string_view, const Dir*> dirMap_;
};

// Adds the box to the registry (see the top of this file for a name registered twice).
void Register(std::unique_ptr<Box> box);
common::Result<const Box*> Find(std::string_view name);

}  // namespace dirod::filebox
