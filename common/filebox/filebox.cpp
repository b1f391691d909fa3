/*
 * Wires flat lists of files and folders into a tree and answers lookups from it. The Box
 * constructor indexes both lists by path, then hangs each path below its parent folder, so a File
 * or Dir must not move once its address is in a map. Register gives a finished box to the registry
 * and Find lends out a plain pointer to it. Open wraps the File or Dir it finds in an Entry, which
 * carries its own read position.
 */
#include "common/filebox/filebox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dirod::filebox {

namespace {

// The registry: filled by static initialisers before main, read-only afterwards. A function
// local so that it exists before the first registration, whatever the initialisation order.
std::map<std::string, std::unique_ptr<Box>, std::less<>>& registry() {
  // Never deleted, so pointers handed out by Find still work while static objects are destroyed at
  // exit.
  static auto* boxes = new std::map<std::string, std::unique_ptr<Box>, std::less<>>();
  return *boxes;
}

// "a/b/c" gives "a/b"; "a" gives "", the root. The root's own path gives "" as well, so callers
// must skip it.
std::string_view parentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

const common::Error ErrNotExist = common::Error::New("file does not exist");

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<Entry> Entry::ReadDir() const {
  std::vector<Entry> out;
  if (!IsDir()) return out;
  out.reserve(dir_->dirs.size() + dir_->files.size());
  for (const Dir* d : dir_->dirs) out.emplace_back(d);
  for (const File* f : dir_->files) out.emplace_back(f);
  // Merges the two lists by name; being stable, it puts a folder before a file of the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.Name() < b.Name(); });
  return out;
}

std::size_t Entry::Read(char* buf, std::size_t n) {
  std::string_view c = Content();
  // Seek may leave the position past the end; returning here keeps the unsigned subtraction below
  // from wrapping. With 10 bytes, position 8 and n 4, k is 2.
  if (pos_ >= static_cast<std::int64_t>(c.size())) return 0;
  std::size_t k = std::min(n, c.size() - static_cast<std::size_t>(pos_));
  std::memcpy(buf, c.data() + pos_, k);
  pos_ += static_cast<std::int64_t>(k);
  return k;
}

std::int64_t Entry::Seek(std::int64_t offset, int whence) {
  // Any whence other than 0 or 1 counts from the end: offset -3 on 10 bytes gives 7. A refused
  // seek leaves the position as it was.
  std::int64_t base = whence == 0 ? 0 : (whence == 1 ? pos_ : Size());
  if (base + offset < 0) return -1;
  pos_ = base + offset;
  return pos_;
}

Box::Box(std::string name, Clock::time_point time, std::vector<File>&& files,
         std::vector<Dir>&& dirs)
    : name_(std::move(name)), time_(time), files_(std::move(files)), dirs_(std::move(dirs)) {
  // Child lists passed in are dropped, because the pointers must refer to the elements of dirs_
  // and files_.
  for (Dir& d : dirs_) {
    d.dirs.clear();
    d.files.clear();
    // The key is a view of the entry's path, and emplace keeps the first of two equal paths.
    dirMap_.emplace(d.path, &d);
  }
  for (const File& f : files_) fileMap_.emplace(f.path, &f);
  // Children in byte order of their paths (the maps are sorted so).
  for (const auto& [path, d] : dirMap_) {
    // The root would otherwise be found as its own parent and list itself.
    if (path.empty()) continue;
    auto parent = dirMap_.find(parentOf(path));
    // The cast is legal because the Dir is a non-const element of dirs_. An entry whose parent
    // folder is not in the box can still be opened but appears in no listing.
    if (parent != dirMap_.end()) const_cast<Dir*>(parent->second)->dirs.push_back(d);
  }
  for (const auto& [path, f] : fileMap_) {
    auto parent = dirMap_.find(parentOf(path));
    if (parent != dirMap_.end()) const_cast<Dir*>(parent->second)->files.push_back(f);
  }
}

common::Result<Entry> Box::Open(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (auto f = fileMap_.find(path); f != fileMap_.end()) return Entry(f->second);
  if (auto d = dirMap_.find(path); d != dirMap_.end()) return Entry(d->second);
  return ErrNotExist;
}

common::Result<std::string_view> Box::String(std::string_view path) const {
  auto f = fileMap_.find(path);
  if (f == fileMap_.end()) return ErrNotExist;
  return f->second->content;
}

void Register(std::unique_ptr<Box> box) {
  auto& boxes = registry();
  // Copied before the box is moved away, as the key must own its text.
  std::string name(box->Name());
  if (boxes.count(name) != 0) {
    std::fprintf(stderr, "filebox: a box named %s exists already\n", name.c_str());
    std::abort();
  }
  boxes.emplace(std::move(name), std::move(box));
}

common::Result<const Box*> Find(std::string_view name) {
  if (!name.empty() && name.front() == '/') {
    return common::Errorf("filebox: box name %s must be relative", name);
  }
  auto& boxes = registry();
  // std::less<> lets the map compare a string_view directly, without building a string.
  auto it = boxes.find(name);
  if (it == boxes.end()) return common::Errorf("filebox: could not find box %s", name);
  return it->second.get();
}

}  // namespace dirod::filebox
