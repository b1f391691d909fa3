// The pieces the JSON routes share: reading the bounded body and decoding it, the numeric route
// variables, the checks of a body's list of asset references, and the two plain replies of a
// database step's outcome.
//
// Each reading function replies its own failure and returns false; the route then just returns.
// The reference checks run inside the route's database step.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asset/lookup.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/handler.h"

namespace dirod::handler {

// The whole body (bounded by httpd::ReadAll); a blank one fails with "EOF", as a stream
// decoder fails on it.
inline common::Result<std::string> ReadJsonText(Request& r) {
  auto raw = httpd::ReadAll(r);
  if (!raw) return raw.error();
  if (raw->find_first_not_of(" \t\r\n") == std::string::npos) return common::Error::New("EOF");
  return raw;
}

// The body as a JSON DOM; false after replying the failure.
inline bool ParseBody(ResponseWriter& w, Request& r, nlohmann::json* out) {
  auto raw = ReadJsonText(r);
  if (!raw) {
    common::WriteError(w, raw.error());
    return false;
  }
  auto dom = json::Parse(*raw);
  if (!dom) {
    common::WriteError(w, dom.error());
    return false;
  }
  *out = std::move(*dom);
  return true;
}

// The body decoded as T; false after replying the failure.
template <class T>
bool DecodeBody(ResponseWriter& w, Request& r, T* out) {
  auto raw = ReadJsonText(r);
  if (!raw) {
    common::WriteError(w, raw.error());
    return false;
  }
  auto v = json::Unmarshal<T>(*raw);
  if (!v) {
    common::WriteError(w, v.error());
    return false;
  }
  *out = std::move(*v);
  return true;
}

// The route variable `name` as a decimal integer; false after replying the parse failure.
inline bool VarID(ResponseWriter& w, Request& r, std::string_view name, int64_t* out) {
  auto id = common::Atoi(r.Var(name));
  if (!id) {
    common::WriteError(w, id.error());
    return false;
  }
  *out = *id;
  return true;
}

// The {id} route variable and the body's list of asset references; false after replying the
// failure.
inline bool IDAndReferences(ResponseWriter& w, Request& r, int64_t* id,
                            std::vector<std::string>* refs) {
  return VarID(w, r, "id", id) && DecodeBody(w, r, refs);
}

// A body that names no asset: nothing to check, nothing to change.
inline common::Error NoReferences() { return common::Error::New("no asset references given"); }

// "[a b c]": asset references in the form of "assets %v not exist".
inline std::string Bracketed(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// The ids of the caller's assets that `refs` names, all of which must exist: else the failure
// "assets [..] not exist" with the references not found.
inline common::Result<std::vector<int64_t>> AssetsToAdd(dbx::Tx& tx, int64_t user,
                                                        const std::vector<std::string>& refs) {
  auto found = asset::ValidateAssetIDs(tx, user, refs);
  if (!found) return found.error();
  if (!found->NotFound.empty()) {
    return common::Errorf("assets %s not exist", Bracketed(found->NotFound));
  }
  return std::move(found->Found);
}

// The ids of the caller's assets that `refs` names to be taken out of the album or label
// `from`, all of which must exist: else a bad request, with a warning that names them.
inline common::Result<std::vector<int64_t>> AssetsToRemove(dbx::Tx& tx, int64_t user,
                                                           const std::vector<std::string>& refs,
                                                           int64_t from) {
  auto found = asset::ValidateAssetIDs(tx, user, refs);
  if (!found) return found.error();
  if (!found->NotFound.empty()) {
    logger::Std().Warnf("while deleting assets %s from album %d, found not exist IDs: %s",
                        Bracketed(refs), from, Bracketed(found->NotFound));
    return common::ErrBadRequest;
  }
  return std::move(found->Found);
}

// Replies the outcome of a step that has no value.
inline void ReplyEmpty(ResponseWriter& w, const common::Error& err) {
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBodyEmpty(w);
}

// Replies the outcome of a step that produced `out`.
template <class T>
void ReplyBody(ResponseWriter& w, const common::Error& err, const T& out) {
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

}  // namespace dirod::handler
