#include "common/errors.h"

#include <iterator>

namespace dirod::common {

const Error ErrUnknown = Error::New("Unknown Error");
const Error ErrBadRequest = Error::New("Bad Request");
const Error ErrDuplicate = Error::New("Requested resource Exist");
const Error ErrInvalidPasswd = Error::New("Invalid Username/Password");
const Error ErrInvalidToken = Error::New("Invalid Token");
const Error ErrInvalidMonth = Error::New("Invalid Month");
const Error ErrInvalidDay = Error::New("Invalid Day");
const Error ErrDifferentUsername = Error::New("Different username and owner name");
const Error ErrNoTimestamp = Error::New("No timestamp");
const Error ErrNotExistUser = Error::New("User is not exist");
const Error ErrNotExistTokenDevice = Error::New("Device for the token is not exist");
const Error ErrEmptyGroupName = Error::New("Empty groupname");
const Error ErrEmptyGroupOwner = Error::New("Empty owner");
const Error ErrNotInGroup = Error::New("Not belong to this group");
const Error ErrDeviceNotMount = Error::New("Device is not mounted yet");
const Error ErrDeviceNotLocate = Error::New("Unable to locate device UUID");
const Error ErrNotImplementedFormat = Error::New("Not implemented");
const Error ErrEmptyAsset = Error::New("Empty asset");
const Error ErrGroupExist = Error::New("Group already exist");
const Error ErrAssetNotSharedToUser = Error::New("Asset not shared to the user");
const Error ErrAssetNotExistForUser = Error::New("Asset not exist for the user");
const Error ErrInvalidDir = Error::New("User's directory is not absolute path");
const Error ErrNotExistAsset = Error::New("Asset is not exist");
const Error ErrWrongAssetCache = Error::New("Wrong asset cache");
const Error ErrAssetDiffHash = Error::New("Uploaded asset has different hash");
const Error ErrInternalAPI = Error::New("API can only be visited internally");
const Error ErrMaintenance = Error::New("Service is in maintenance mode");
const Error ErrAssetZuviOriginSHANotFound =
    Error::New("QuickTime:ComQuendraxOriginhash tag not found");
const Error ErrEmptyUsername = Error::New("Empty user");
const Error ErrInvalidAdminToken = Error::New("Invalid admin token");
const Error ErrInvalidName = Error::New("Invalid name");
const Error ErrInvalidUser = Error::New("Invalid user");
const Error ErrRetryFailure = Error::New("Retry attempt failure");
const Error ErrScanInProgress = Error::New("Scan in progress");
const Error ErrNotFound = Error::New("Resource not found");
const Error ErrNoCreateTime = Error::New("No create time");
const Error ErrInvalidMntSBC = Error::New("Invalid Disk Mount");
const Error ErrMkdir = Error::New("Fail to mkdir");
const Error ErrCreateFile = Error::New("Fail to create file");
const Error ErrTryLater = Error::New("try later");
const Error ErrFailUpdate = Error::New("Fail to update");
const Error ErrNotExistMaster = Error::New("Original asset is not exist");
const Error ErrInvalidID = Error::New("Invalid ID");

const Error ErrGeoNoCountry = Error::New("Empty country data during geo name normalization");
const Error ErrGeoNoState = Error::New("Empty state data during geo name normalization");

namespace {

// The rows in id order: the id of a row is its index.
struct Row {
  const Error* err;
  int status;
};

const Row kErrMaps[] = {
    {&ErrUnknown, 400},
    {&ErrBadRequest, 400},
    {&ErrDuplicate, 400},
    {&ErrInvalidPasswd, 401},
    {&ErrInvalidToken, 401},
    {&ErrInvalidMonth, 400},
    {&ErrInvalidDay, 400},
    {&ErrDifferentUsername, 400},
    {&ErrNoTimestamp, 400},
    {&ErrNotExistUser, 404},
    {&ErrNotExistTokenDevice, 404},
    {&ErrEmptyGroupName, 400},
    {&ErrEmptyGroupOwner, 400},
    {&ErrNotInGroup, 400},
    {&ErrDeviceNotMount, 500},
    {&ErrDeviceNotLocate, 507},
    {&ErrNotImplementedFormat, 400},
    {&ErrEmptyAsset, 400},
    {&ErrGroupExist, 400},
    {&ErrAssetNotSharedToUser, 404},
    {&ErrAssetNotExistForUser, 404},
    {&ErrInvalidDir, 400},
    {&ErrNotExistAsset, 404},
    {&ErrWrongAssetCache, 500},
    {&ErrAssetDiffHash, 400},
    {&ErrInternalAPI, 400},
    {&ErrMaintenance, 503},
    {&ErrAssetZuviOriginSHANotFound, 400},
    {&ErrEmptyUsername, 400},
    {&ErrInvalidAdminToken, 401},
    {&ErrInvalidName, 400},
    {&ErrInvalidUser, 400},
    {&ErrRetryFailure, 500},
    {&ErrScanInProgress, 503},
    {&ErrNotFound, 404},
    {&ErrNoCreateTime, 400},
    {&ErrInvalidMntSBC, 500},
    {&ErrMkdir, 500},
    {&ErrCreateFile, 500},
    {&ErrTryLater, 500},
    {&ErrFailUpdate, 400},
    {&ErrNotExistMaster, 404},
    {&ErrInvalidID, 400},
};

}  // namespace

std::optional<ErrType> LookupErrType(const Error& err) {
  if (!err) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kErrMaps); ++i) {
    if (err.SameAs(*kErrMaps[i].err)) return ErrType{static_cast<int>(i), kErrMaps[i].status};
  }
  return std::nullopt;
}

bool IsErrNoRows(const Error& err) {
  return err && err.Text().find(kNoRowsText) != std::string::npos;
}

bool IsErrNoTable(const Error& err) {
  return err && err.Text().find("no such table") != std::string::npos;
}

}  // namespace dirod::common
