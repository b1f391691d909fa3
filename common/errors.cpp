/*
 * Expands the error table twice, into the sentinel values and into rows that point at them, so the
 * two cannot drift apart. LookupErrType scans the rows by identity, while the two IsErr tests
 * cover database failures, one through the cause chain and one through the text.
 */
#include "common/errors.h"

#include <iterator>
#include <string>

#include "common/dbx/dbx.h"

namespace dirod::common {

#define DIROD_DEFINE_ERROR(id, name, status, message) const Error name = Error::New(message);
DIROD_ERROR_TABLE(DIROD_DEFINE_ERROR)
#undef DIROD_DEFINE_ERROR

const Error ErrGeoNoCountry = Error::New("Empty country data during geo name normalization");
const Error ErrGeoNoState = Error::New("Empty state data during geo name normalization");

namespace {

// The rows in id order: the id of a row is its index.
struct Row {
  int id;
  // A pointer because the sentinel's address is a compile-time constant and its value is not;
  // kErrMaps could not be constexpr otherwise.
  const Error* err;
  int status;
};

#define DIROD_ERROR_ROW(id, name, status, message) {id, &name, status},
constexpr Row kErrMaps[] = {DIROD_ERROR_TABLE(DIROD_ERROR_ROW)};
#undef DIROD_ERROR_ROW

constexpr bool idsArePlaces() {
  for (std::size_t i = 0; i < std::size(kErrMaps); ++i) {
    // An id of 43 at index 42 ends the build.
    if (kErrMaps[i].id != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(idsArePlaces(), "every row of the error table has its place as id");

}  // namespace

std::optional<ErrType> LookupErrType(const Error& err) {
  if (err.IsNone()) return std::nullopt;
  for (const Row& row : kErrMaps) {
    if (err.SameAs(*row.err)) return ErrType{row.id, row.status};
  }
  return std::nullopt;
}

bool IsErrNoRows(const Error& err) { return err.Is(dbx::ErrNoRows); }

bool IsErrNoTable(const Error& err) {
  return err.Failed() && err.Text().find("no such table") != std::string::npos;
}

}  // namespace dirod::common
