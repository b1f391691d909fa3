// Storing uploads: the body of one upload streamed into its partial-upload file, resumable.
//
// A client names the SHA-1 of the whole file beforehand (FinalSHA). The body is copied through
// one fixed buffer into HOME/.dirodTemp/FINALSHA, with the SHA-1 computed in the same pass, and
// the file is accepted only when the digest equals FinalSHA. A resume states how many bytes are
// already stored (CurrSize) and their SHA-1 (CurrSHA); both are checked against the file before
// the rest of the body is appended. A live photo (a zip archive) is stored the same way without
// hashing as it arrives, then read once to write its still beside it and to check its total
// hash (livephoto.h).
//
// What a caller may rely on.
//  - Only a FinalSHA of exactly 40 hexadecimal digits becomes a file name; any other text is
//    common::ErrBadRequest itself before a file is touched.
//  - Partial-upload files and stills are opened without following a symbolic link (OpenNoFollow);
//    a partial-upload "file" that is a link or no regular file is refused.
//  - The partial-upload file is never removed by the save operations: after a failure it keeps
//    every byte written so far (the bytes of the failing request included), after success it
//    stays until the caller moves it. Only GetPartialUploadContent removes it, and only when it
//    is empty.
//  - Every save ends with the file's data forced to the disk before it is closed; a new file's
//    folder entry is forced to the disk too.
//  - One writer per partial-upload file. Each save holds an exclusive lock on the file (flock,
//    so it also holds against other processes and ends with a killed one) from before the file
//    is truncated or read until the returned UploadLock is released: keep it until the file has
//    been moved into the store (CreateAsset), so that a second upload of the same content can
//    neither truncate nor append to a finished file that is about to be moved. A second save or
//    GetPartialUploadContent of a locked file is refused at once with common::ErrTryLater itself
//    (after an info line "upload %s is in progress"); the client tries again later.
//
// Thread safety: no shared state besides the file locks; call from any thread. A BodySource and
// a Sha1 are used by one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/asset/livephoto.h"
#include "common/error.h"
#include "common/types/asset.h"

namespace dirod::asset {

// Where an upload's bytes come from (the request body). Read gives up to out.size() bytes and
// 0 at the end; a failure ends the upload. Close is called once when the save is done with the
// body, on every way out.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual common::Result<std::size_t> Read(std::span<char> out) = 0;
  virtual void Close() {}
};

// A BodySource over any object with `Result<size_t> Read(std::span<char>)` (httpd::BodyReader,
// httpd::Request), which must outlive it. Close does nothing.
template <class R>
class ReadFrom final : public BodySource {
 public:
  explicit ReadFrom(R& r) : r_(r) {}
  common::Result<std::size_t> Read(std::span<char> out) override { return r_.Read(out); }

 private:
  R& r_;
};

// The exclusive lock on one partial-upload file; released when destroyed or by Release. Empty
// (holding nothing) when default-made.
class UploadLock {
 public:
  UploadLock() = default;
  explicit UploadLock(int fd) : fd_(fd) {}
  UploadLock(UploadLock&& other) noexcept;
  UploadLock& operator=(UploadLock&& other) noexcept;
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;
  ~UploadLock() { Release(); }

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// What a successful save leaves.
struct SavedUpload {
  std::string Path;       // HOME/.dirodTemp/FINALSHA
  std::string StillPath;  // SaveLivephoto only: PATH_image.jpg or PATH_image.heic (see below)
  UploadLock Lock;        // hold until the file has been moved on
};

// The size of the copy buffer of a save.
inline constexpr std::size_t kUploadBufferSize = std::size_t{1} << 20;

// Stores an upload. `last` must be Valid() (the caller checked it); `hasher` is a fresh SHA-1
// computation, reset on every way out; `body` is closed on every way out.
//  New upload (CurrSize 0): creates HOME/.dirodTemp with `dirPerm` and its parents, opens the
//    file (created with `filePerm`), locks it, truncates it and writes the body.
//  Resume (CurrSize > 0): the file must exist ("open PATH: no such file or directory" from the
//    look-up otherwise) with CurrSize bytes ("Current cached file size %d is different from
//    specified in request %d", stored size first), all of which are read back ("Expect to copy
//    %d bytes, but only copy %d") and must hash to CurrSHA ("Expect sha %s, but got %s",
//    CurrSHA first); nothing is written when a check fails. Then the body is appended.
// After the copy (info line "start writing file to temp file: %s" before it):
//  - a read or write failure of the copy is returned; the bytes so far stay in the file;
//  - no byte copied and a digest that is not FinalSHA: common::ErrEmptyAsset;
//  - a digest of the whole file that is not FinalSHA: info line "%s expect sha %s, but got %s"
//    and common::ErrAssetDiffHash; the file keeps its bytes.
// Forcing the data to disk and closing are done on every way out; their failure is the error
// when there is none yet, else the earlier error comes back wrapped as "sync PATH: <failure>:
// <earlier>" or "close PATH: <failure>: <earlier>".
common::Result<SavedUpload> SaveAsset(const std::string& home, const types::LastSavedAsset& last,
                                      BodySource& body, Sha1& hasher, uint32_t dirPerm,
                                      uint32_t filePerm);

// Stores a live-photo archive as SaveAsset does, with the same resume checks, but without
// hashing the bytes as they arrive; then ExtractLivePhotoImage writes the first image entry as
// the still beside the archive and compares the archive's total hash with FinalSHA (its
// failures, ErrAssetDiffHash for a mismatch, are returned; archive and still then stay). An
// archive without an image entry gives the StillPath PATH_image and no still file.
common::Result<SavedUpload> SaveLivephoto(const std::string& home,
                                          const types::LastSavedAsset& last, BodySource& body,
                                          Sha1& hasher, uint32_t dirPerm, uint32_t filePerm);

// How much of an upload is already stored: FinalSHA = `finalSHA`, CurrSize and CurrSHA of the
// partial-upload file (0 and "" when there is none). An empty file is removed (a failed
// removal is returned). A file that is being written is refused with common::ErrTryLater; a
// short read gives "Expect to copy %d bytes, but only copy %d"; other look-up and read failures
// are returned.
common::Result<types::LastSavedAsset> GetPartialUploadContent(const std::string& home,
                                                              std::string_view finalSHA);

}  // namespace dirod::asset
