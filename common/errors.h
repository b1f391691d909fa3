// The error table: the sentinel failures that handlers answer with, each with the numeric id
// clients know and the HTTP status of its reply.
//
// Every sentinel is one process-wide value made once before main; a failure is recognised by
// identity with one of them (LookupErrType, Error::SameAs / Is), never by its text. A sentinel
// that a lower layer wraps with a context of its own is a different value and has no row (Is
// still finds the sentinel in its chain).
//
// Thread safety: everything here is immutable after static initialisation; any thread may use
// it. Do not use the sentinels from static initialisers of other files.
#pragma once

#include <optional>

#include "common/error.h"

namespace dirod::common {

// The table, written once: X(id, name, HTTP status, message) per row, in id order. It makes
// both the constants below and the rows LookupErrType reads (errors.cpp), and the build fails
// when an id does not match its place. Ids, messages and statuses are what clients see: never
// change or reorder a row; a new one goes at the end.
#define DIROD_ERROR_TABLE(X)                                                                 \
  X(0, ErrUnknown, 400, "Unknown Error")                                                     \
  X(1, ErrBadRequest, 400, "Bad Request")                                                    \
  X(2, ErrDuplicate, 400, "Requested resource Exist")                                        \
  X(3, ErrInvalidPasswd, 401, "Invalid Username/Password")                                   \
  X(4, ErrInvalidToken, 401, "Invalid Token")                                                \
  X(5, ErrInvalidMonth, 400, "Invalid Month")                                                \
  X(6, ErrInvalidDay, 400, "Invalid Day")                                                    \
  X(7, ErrDifferentUsername, 400, "Different username and owner name")                       \
  X(8, ErrNoTimestamp, 400, "No timestamp")                                                  \
  X(9, ErrNotExistUser, 404, "User is not exist")                                            \
  X(10, ErrNotExistTokenDevice, 404, "Device for the token is not exist")                    \
  X(11, ErrEmptyGroupName, 400, "Empty groupname")                                           \
  X(12, ErrEmptyGroupOwner, 400, "Empty owner")                                              \
  X(13, ErrNotInGroup, 400, "Not belong to this group")                                      \
  X(14, ErrDeviceNotMount, 500, "Device is not mounted yet")                                 \
  X(15, ErrDeviceNotLocate, 507, "Unable to locate device UUID")                             \
  X(16, ErrNotImplementedFormat, 400, "Not implemented")                                     \
  X(17, ErrEmptyAsset, 400, "Empty asset")                                                   \
  X(18, ErrGroupExist, 400, "Group already exist")                                           \
  X(19, ErrAssetNotSharedToUser, 404, "Asset not shared to the user")                        \
  X(20, ErrAssetNotExistForUser, 404, "Asset not exist for the user")                        \
  X(21, ErrInvalidDir, 400, "User's directory is not absolute path")                         \
  X(22, ErrNotExistAsset, 404, "Asset is not exist")                                         \
  X(23, ErrWrongAssetCache, 500, "Wrong asset cache")                                        \
  X(24, ErrAssetDiffHash, 400, "Uploaded asset has different hash")                          \
  X(25, ErrInternalAPI, 400, "API can only be visited internally")                           \
  X(26, ErrMaintenance, 503, "Service is in maintenance mode")                               \
  X(27, ErrAssetZuviOriginSHANotFound, 400, "QuickTime:ComQuendraxOriginhash tag not found") \
  X(28, ErrEmptyUsername, 400, "Empty user")                                                 \
  X(29, ErrInvalidAdminToken, 401, "Invalid admin token")                                    \
  X(30, ErrInvalidName, 400, "Invalid name")                                                 \
  X(31, ErrInvalidUser, 400, "Invalid user")                                                 \
  X(32, ErrRetryFailure, 500, "Retry attempt failure")                                       \
  X(33, ErrScanInProgress, 503, "Scan in progress")                                          \
  X(34, ErrNotFound, 404, "Resource not found")                                              \
  X(35, ErrNoCreateTime, 400, "No create time")                                              \
  X(36, ErrInvalidMntSBC, 500, "Invalid Disk Mount")                                         \
  X(37, ErrMkdir, 500, "Fail to mkdir")                                                      \
  X(38, ErrCreateFile, 500, "Fail to create file")                                           \
  X(39, ErrTryLater, 500, "try later")                                                       \
  X(40, ErrFailUpdate, 400, "Fail to update")                                                \
  X(41, ErrNotExistMaster, 404, "Original asset is not exist")                               \
  X(42, ErrInvalidID, 400, "Invalid ID")

#define DIROD_DECLARE_ERROR(id, name, status, message) extern const Error name;
DIROD_ERROR_TABLE(DIROD_DECLARE_ERROR)
#undef DIROD_DECLARE_ERROR

// A row of the error table: its id (the row number) and the HTTP status of its reply.
struct ErrType {
  int id = 0;
  int status = 0;
};

// Sentinels without a row: a reply with them is that of any error outside the table.
extern const Error ErrGeoNoCountry;  // "Empty country data during geo name normalization"
extern const Error ErrGeoNoState;    // "Empty state data during geo name normalization"

// The row of `err` itself (the very value, not what it wraps), or nothing.
std::optional<ErrType> LookupErrType(const Error& err);

// True when the error is, or wraps, the database layer's no-rows failure (dbx::ErrNoRows: a
// single-row query matched no row); false for no error and for any other failure, whatever its
// text.
bool IsErrNoRows(const Error& err);
// True when the error's text contains "no such table" (SQLite reports a missing table only in
// its message, under the generic result code); false for no error.
bool IsErrNoTable(const Error& err);

}  // namespace dirod::common
