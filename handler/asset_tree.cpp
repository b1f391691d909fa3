// The date tree of a user at its four levels: GET /category[/{y}[/{m}[/{d}]]] and the same under
// /assets/merkletree. With the index on, the reply is computed from Memdb under its lock (no
// database work); without it, from the asset table in one database step. The tree and its
// hashes are the asset store's (common/asset/datetree.h); these handlers only check the path
// values and reply.
#include <limits>
#include <string>

#include "common/asset/datetree.h"
#include "common/asset/memdb.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/reply.h"
#include "common/strings.h"
#include "handler/cors.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// A path value as a decimal number within int (Go's strconv.Atoi texts on failure).
common::Result<int> parseInt(std::string_view text) {
  auto n = common::Atoi(text, 32);
  if (!n) return n.error();
  return static_cast<int>(*n);
}

// Years beyond int hold no assets (no upload or re-dating reaches them): their nodes are empty
// without asking the index or the database.
bool mayHoldAssets(int64_t year) {
  return year >= std::numeric_limits<int>::min() && year <= std::numeric_limits<int>::max();
}

// The common part of the four routes: CORS, the user, then the node from the index (under its
// lock, hashing included) or from the database, replied as JSON.
template <class Node, class FromIndex, class FromDB>
void replyTreeNode(Handler& h, ResponseWriter& w, const auth::Identity& me,
                   const FromIndex& fromIndex, const FromDB& fromDB) {
  Node node;
  if (h.conf.UseMemdb && h.memdb) {
    {
      auto g = h.memdb->Lock();
      node = fromIndex(*h.memdb, g, me.UserID());
    }
    common::WriteBody(w, node);
    return;
  }
  Error err = h.db->InRead(h.gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    common::Result<Node> res = fromDB(ctx, tx, me.UserID());
    if (!res) return res.error();
    node = std::move(*res);
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, node);
}

}  // namespace

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

common::Result<std::pair<int64_t, int>> validateMonth(std::string_view y, std::string_view m) {
  auto year = common::Atoi(y);
  if (!year) return year.error();
  auto month = parseInt(m);
  if (!month) return month.error();
  if (*month < 1 || *month > 12) return common::ErrInvalidMonth;
  return std::pair{*year, *month};
}

common::Result<std::tuple<int64_t, int, int>> validateDate(std::string_view y, std::string_view m,
                                                           std::string_view d) {
  auto ym = validateMonth(y, m);
  if (!ym) return ym.error();
  auto day = parseInt(d);
  if (!day) return day.error();
  if (*day < 1 || *day > daysInMonth(ym->first, ym->second)) return common::ErrInvalidDay;
  return std::tuple{ym->first, ym->second, *day};
}

void Handler::listAssetsYearMonth(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  const bool all = r.Query().Get("all") == "1";
  replyTreeNode<types::Years>(
      *this, w, me,
      [&](asset::Memdb& m, const asset::Memdb::Guard& g, int64_t user) {
        return m.GetAssetsByYears(g, user, all);
      },
      [&](const common::Context& ctx, dbx::Tx& tx, int64_t user) {
        return asset::GetAssetsByYears(tx, user, all);
      });
}

void Handler::listAssetsByYear(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  auto parsed = common::Atoi(r.Var("y"));
  if (!parsed) {
    common::WriteError(w, parsed.error());
    return;
  }
  if (!mayHoldAssets(*parsed)) {
    types::Year empty;
    empty.Year = *parsed;
    common::WriteBody(w, empty);
    return;
  }
  const int year = static_cast<int>(*parsed);
  replyTreeNode<types::Year>(
      *this, w, me,
      [&](asset::Memdb& m, const asset::Memdb::Guard& g, int64_t user) {
        return m.GetAssetsByYear(g, user, year, true);
      },
      [&](const common::Context& ctx, dbx::Tx& tx, int64_t user) {
        return asset::GetAssetsByYear(tx, user, year, true);
      });
}

void Handler::listAssetsByMonth(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  auto ym = validateMonth(r.Var("y"), r.Var("m"));
  if (!ym) {
    common::WriteError(w, ym.error());
    return;
  }
  const int month = ym->second;
  if (!mayHoldAssets(ym->first)) {
    types::Month empty;
    empty.Month = month;
    common::WriteBody(w, empty);
    return;
  }
  const int year = static_cast<int>(ym->first);
  replyTreeNode<types::Month>(
      *this, w, me,
      [&](asset::Memdb& m, const asset::Memdb::Guard& g, int64_t user) {
        return m.GetAssetsByMonth(g, user, year, month);
      },
      [&](const common::Context& ctx, dbx::Tx& tx, int64_t user) {
        return asset::GetAssetsByMonth(tx, user, year, month);
      });
}

void Handler::listAssetsByDay(ResponseWriter& w, Request& r) {
  AddCORS(w.Header());
  const auth::Identity& me = IdentityOf(w);
  auto date = validateDate(r.Var("y"), r.Var("m"), r.Var("d"));
  if (!date) {
    common::WriteError(w, date.error());
    return;
  }
  const int month = std::get<1>(*date);
  const int day = std::get<2>(*date);
  if (!mayHoldAssets(std::get<0>(*date))) {
    types::Day empty;
    empty.Day = day;
    common::WriteBody(w, empty);
    return;
  }
  const int year = static_cast<int>(std::get<0>(*date));
  replyTreeNode<types::Day>(
      *this, w, me,
      [&](asset::Memdb& m, const asset::Memdb::Guard& g, int64_t user) {
        return m.GetAssetsByDay(g, user, year, month, day);
      },
      [&](const common::Context& ctx, dbx::Tx& tx, int64_t user) {
        return asset::GetAssetsByDay(tx, user, year, month, day);
      });
}

}  // namespace dirod::handler
