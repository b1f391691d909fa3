// The error table: the sentinel failures that handlers answer with, each with the numeric id
// clients know and the HTTP status of its reply.
//
// Every sentinel is one process-wide value made once before main; a failure is recognised by
// identity with one of them (LookupErrType, Error::SameAs / Is), never by its text. A sentinel
// that a lower layer wraps with a context of its own is a different value and has no row.
// The two tests IsErrNoRows and IsErrNoTable, by contrast, look only at an error's text.
//
// Thread safety: everything here is immutable after static initialisation; any thread may use
// it. Do not use the sentinels from static initialisers of other files.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace dirod::common {

// A row of the error table: its id (the row number) and the HTTP status of its reply.
struct ErrType {
  int id = 0;
  int status = 0;
};

// The table, in row order (id 0 first); the messages are in errors.cpp.
extern const Error ErrUnknown;                     // id 0, status 400
extern const Error ErrBadRequest;                  // id 1, status 400
extern const Error ErrDuplicate;                   // id 2, status 400
extern const Error ErrInvalidPasswd;               // id 3, status 401
extern const Error ErrInvalidToken;                // id 4, status 401
extern const Error ErrInvalidMonth;                // id 5, status 400
extern const Error ErrInvalidDay;                  // id 6, status 400
extern const Error ErrDifferentUsername;           // id 7, status 400
extern const Error ErrNoTimestamp;                 // id 8, status 400
extern const Error ErrNotExistUser;                // id 9, status 404
extern const Error ErrNotExistTokenDevice;         // id 10, status 404
extern const Error ErrEmptyGroupName;              // id 11, status 400
extern const Error ErrEmptyGroupOwner;             // id 12, status 400
extern const Error ErrNotInGroup;                  // id 13, status 400
extern const Error ErrDeviceNotMount;              // id 14, status 500
extern const Error ErrDeviceNotLocate;             // id 15, status 507
extern const Error ErrNotImplementedFormat;        // id 16, status 400
extern const Error ErrEmptyAsset;                  // id 17, status 400
extern const Error ErrGroupExist;                  // id 18, status 400
extern const Error ErrAssetNotSharedToUser;        // id 19, status 404
extern const Error ErrAssetNotExistForUser;        // id 20, status 404
extern const Error ErrInvalidDir;                  // id 21, status 400
extern const Error ErrNotExistAsset;               // id 22, status 404
extern const Error ErrWrongAssetCache;             // id 23, status 500
extern const Error ErrAssetDiffHash;               // id 24, status 400
extern const Error ErrInternalAPI;                 // id 25, status 400
extern const Error ErrMaintenance;                 // id 26, status 503
extern const Error ErrAssetZuviOriginSHANotFound;  // id 27, status 400
extern const Error ErrEmptyUsername;               // id 28, status 400
extern const Error ErrInvalidAdminToken;           // id 29, status 401
extern const Error ErrInvalidName;                 // id 30, status 400
extern const Error ErrInvalidUser;                 // id 31, status 400
extern const Error ErrRetryFailure;                // id 32, status 500
extern const Error ErrScanInProgress;              // id 33, status 503
extern const Error ErrNotFound;                    // id 34, status 404
extern const Error ErrNoCreateTime;                // id 35, status 400
extern const Error ErrInvalidMntSBC;               // id 36, status 500
extern const Error ErrMkdir;                       // id 37, status 500
extern const Error ErrCreateFile;                  // id 38, status 500
extern const Error ErrTryLater;                    // id 39, status 500
extern const Error ErrFailUpdate;                  // id 40, status 400
extern const Error ErrNotExistMaster;              // id 41, status 404
extern const Error ErrInvalidID;                   // id 42, status 400

// Sentinels without a row: a reply with them is that of any error outside the table.
extern const Error ErrGeoNoCountry;  // "Empty country data during geo name normalization"
extern const Error ErrGeoNoState;    // "Empty state data during geo name normalization"

// The row of `err` itself (the very value, not what it wraps), or nothing.
std::optional<ErrType> LookupErrType(const Error& err);

// The text of the database layer's error for a single-row query that matched no row.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

// True when the error's text contains kNoRowsText; false for no error.
bool IsErrNoRows(const Error& err);
// True when the error's text contains "no such table" (SQLite's missing-table failure); false
// for no error.
bool IsErrNoTable(const Error& err);

}  // namespace dirod::common
