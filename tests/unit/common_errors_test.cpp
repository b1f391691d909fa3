/*
 * Checks how errors are made, recognised, sent as HTTP replies and retried. Most of the cases turn
 * on one distinction: whether an error is a given sentinel, carries it as its kind through
 * wrapping or tagging, or merely has the same text. Replies go to a fake writer that records
 * status, headers, body and number of writes, while a log capture takes the log entries the calls
 * make. The database test runs real statements on an in-memory database to get genuine constraint
 * failures.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/httpd/writer.h"
#include "common/json/writer.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/retry.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using namespace dirod::common;

namespace {

using testutil::FakeWriter;
using LogCapture = testutil::ScopedLogCapture;

// A value with its own toJson, used to see how WriteBody encodes an ordinary object.
struct Note {
  std::string text;
  void toJson(json::Writer& w) const {
    w.BeginObject();
    w.Field("text", text);
    w.EndObject();
  }
};

}  // namespace

TEST(ErrorTable, RowsIdsAndStatuses) {
  struct Case {
    const Error* err;
    int id;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {&ErrUnknown, 0, 400, "Unknown Error"},
      {&ErrInvalidPasswd, 3, 401, "Invalid Username/Password"},
      {&ErrInvalidToken, 4, 401, "Invalid Token"},
      {&ErrDeviceNotMount, 14, 500, "Device is not mounted yet"},
      {&ErrDeviceNotLocate, 15, 507, "Unable to locate device UUID"},
      {&ErrInvalidDir, 21, 400, "User's directory is not absolute path"},
      {&ErrMaintenance, 26, 503, "Service is in maintenance mode"},
      {&ErrAssetZuviOriginSHANotFound, 27, 400, "QuickTime:ComQuendraxOriginhash tag not found"},
      {&ErrScanInProgress, 33, 503, "Scan in progress"},
      {&ErrTryLater, 39, 500, "try later"},
      {&ErrNotExistMaster, 41, 404, "Original asset is not exist"},
      {&ErrInvalidID, 42, 400, "Invalid ID"},
  };
  for (const auto& c : cases) {
    auto row = LookupErrType(*c.err);
    ASSERT_TRUE(row.has_value()) << c.text;
    EXPECT_EQ(row->id, c.id) << c.text;
    EXPECT_EQ(row->status, c.status) << c.text;
    EXPECT_EQ(c.err->Text(), c.text);
  }
  // Rows are found by identity only.
  EXPECT_FALSE(LookupErrType(Error::New("Invalid Token")));
  // Wrapping keeps the cause but yields another error, so the row no longer applies.
  EXPECT_FALSE(LookupErrType(Wrap(ErrInvalidToken, "login")));
  // These two are sentinels as well, but have no row in the table.
  EXPECT_FALSE(LookupErrType(ErrGeoNoCountry));
  EXPECT_FALSE(LookupErrType(ErrGeoNoState));
  // The empty error, meaning success, has no row either; in particular it is not taken for id 0.
  EXPECT_FALSE(LookupErrType(Error()));
  EXPECT_EQ(ErrGeoNoCountry.Text(), "Empty country data during geo name normalization");
}

TEST(WriteError, StatusBodyHeadersAndLog) {
  LogCapture log;
  FakeWriter w;
  WriteError(w, ErrInvalidToken);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"id\": \"4\", \"text\": \"Invalid Token\"}\n");
  // Counts the newline after the object: 36 bytes of JSON and 1 more.
  EXPECT_EQ(w.header.Get("Content-Length"), "37");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  // With the three values above this pins the complete header set, so an additional header fails
  // the test.
  EXPECT_EQ(w.header.All().size(), 3u);
  EXPECT_EQ(w.writes, 1);
  ASSERT_EQ(log->Entries().size(), 1u);
  EXPECT_EQ(log->Entries()[0].level, logger::Level::Error);
  EXPECT_EQ(log->Entries()[0].message, "http reply: Invalid Token");
}

TEST(WriteError, TextsIdsAndStatuses) {
  struct Case {
    const char* why;
    // A function instead of stored arguments, because the cases pass different numbers and types
    // of context values.
    std::function<void(FakeWriter&)> write;
    int status;
    std::string body;
  };
  // Id 0 alone does not tell whether a row was found. Errors outside the table get id 0 with
  // status 500, while ErrUnknown has a row with id 0 and status 400.
  const Case cases[] = {
      {"context values in brackets, blank-separated",
       [](FakeWriter& w) { WriteError(w, ErrBadRequest, "a", 7); }, 400,
       R"({"id": "1", "text": "[a 7]: Bad Request"})"},
      {"one context value",
       [](FakeWriter& w) { WriteError(w, ErrNotImplementedFormat, "extension: xyz"); }, 400,
       R"({"id": "16", "text": "[extension: xyz]: Not implemented"})"},
      {"errors, strings and negative numbers as context",
       [](FakeWriter& w) {
         // Each value adds its text, an Error its message and -3L the digits "-3". Joined by
         // blanks and bracketed they come before the sentinel's own text: "[disk gone x -3]:
         // Resource not found".
         WriteError(w, ErrNotFound, Error::New("disk gone"), std::string("x"), -3L);
       },
       404, R"({"id": "34", "text": "[disk gone x -3]: Resource not found"})"},
      {"a wrapped sentinel is outside the table",
       [](FakeWriter& w) { WriteError(w, Wrap(ErrNotExistAsset, "finding 3")); }, 500,
       R"({"id": "0", "text": "finding 3: Asset is not exist"})"},
      {"a sentinel without a row", [](FakeWriter& w) { WriteError(w, ErrGeoNoState); }, 500,
       R"({"id": "0", "text": "Empty state data during geo name normalization"})"},
      {"id 0 of the table keeps its own status", [](FakeWriter& w) { WriteError(w, ErrUnknown); },
       400, R"({"id": "0", "text": "Unknown Error"})"},
      {"HTML-sensitive characters are not escaped in error texts",
       [](FakeWriter& w) { WriteError(w, Error::New("a<b & c>d")); }, 500,
       R"({"id": "0", "text": "a<b & c>d"})"},
      {"quotes, backslashes and control characters are escaped",
       [](FakeWriter& w) { WriteError(w, Error::New("say \"hi\" \\ x\n\ty\x01")); }, 500,
       R"({"id": "0", "text": "say \"hi\" \\ x\n\ty\u0001"})"},
      {"invalid UTF-8 becomes U+FFFD, valid UTF-8 stays",
       [](FakeWriter& w) { WriteError(w, Error::New("caf\xc3\xa9 \xff")); }, 500,
       "{\"id\": \"0\", \"text\": \"caf\xc3\xa9 \\ufffd\"}"},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    c.write(w);
    EXPECT_EQ(w.status, c.status) << c.why;
    EXPECT_EQ(w.body, c.body + "\n") << c.why;
    // The table's bodies leave out the final newline, which the length sent must include.
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(c.body.size() + 1)) << c.why;
    // Parses the body independently, since the comparison above would also accept a wrongly
    // escaped text if the table had the same mistake.
    EXPECT_TRUE(nlohmann::json::accept(w.body)) << c.why << ": the body must be JSON";
  }
}

TEST(WriteBody, AbsentValueAndEncodedValue) {
  {
    FakeWriter w;
    WriteBodyEmpty(w);
    EXPECT_EQ(w.header.Get("Content-Length"), "0");
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.writes, 0);
    EXPECT_EQ(w.status, 0) << "no status of its own: the server sends 200";
  }
  {
    FakeWriter w;
    // A status set by the handler beforehand has to survive the empty body.
    w.WriteHeader(201);
    WriteBodyEmpty(w);
    EXPECT_EQ(w.status, 201);
  }
  {
    FakeWriter w;
    WriteBody(w, Note{"a<b"});
    EXPECT_EQ(w.body, "{\"text\":\"a\\u003cb\"}\n");
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_FALSE(w.header.Has("Content-Type"));
    EXPECT_EQ(w.writes, 1);
    EXPECT_EQ(w.status, 200);
  }
  {
    FakeWriter w;
    WriteBody(w, std::optional<Note>());
    EXPECT_EQ(w.body, "null\n") << "an empty value of a concrete type is not absent";
  }
}

TEST(WriteBody, EncoderFailureBecomesErrorReply) {
  LogCapture log;
  FakeWriter w;
  // NaN has no JSON form. The 500 and the error-only body show that encoding fails before any part
  // of the normal reply goes out.
  WriteBody(w, std::nan(""));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"id\": \"0\", \"text\": \"json: unsupported value: NaN\"}\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_EQ(log->Entries().size(), 1u);
  EXPECT_EQ(log->Entries()[0].message, "http reply: json: unsupported value: NaN");
}

TEST(ErrorTests, NoRowsByIdentityNoTableByText) {
  // Made from text alone, without a kind, so a missing table can only be recognised by its
  // message. The no-rows error is the opposite: its text does not count, only its identity,
  // directly or under a wrapper.
  const Error noTable = Error::New("no such table: schema_migrations");
  struct Case {
    const char* why;
    Error err;
    bool rows;
    bool table;
  };
  const Case cases[] = {
      {"no error", Error(), false, false},
      {"the no-rows error", dbx::ErrNoRows, true, false},
      {"wrapped no-rows", Wrap(dbx::ErrNoRows, "get asset 7"), true, false},
      {"the no-rows text alone is another failure", Error::New("sql: no rows in result set"), false,
       false},
      {"the no-rows text inside another message", Errorf("lookup: %s", dbx::ErrNoRows.Text()),
       false, false},
      {"missing table", noTable, false, true},
      {"wrapped missing table", Wrap(noTable, "select"), false, true},
      {"another failure", Error::New("database is locked"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsErrNoRows(c.err), c.rows) << c.why;
    EXPECT_EQ(IsErrNoTable(c.err), c.table) << c.why;
  }
}

TEST(ErrorTests, TaggedReadsAsItsTextAndIsItsKind) {
  // The text comes from the second argument and the kind from the first, so callers can test the
  // kind while readers see the precise message.
  const Error tagged = Error::Tagged(dbx::ErrConstraint, "UNIQUE constraint failed: t.a");
  EXPECT_EQ(tagged.Text(), "UNIQUE constraint failed: t.a");
  EXPECT_TRUE(tagged.Is(dbx::ErrConstraint));
  // Being of a kind is weaker than being the sentinel itself: Is follows the tag, SameAs does not.
  EXPECT_FALSE(tagged.SameAs(dbx::ErrConstraint));
  EXPECT_FALSE(LookupErrType(Error::Tagged(ErrDuplicate, "taken"))) << "no row of its own";
  const Error wrapped = Wrap(tagged, "insert");
  EXPECT_EQ(wrapped.Text(), "insert: UNIQUE constraint failed: t.a");
  EXPECT_TRUE(wrapped.Is(dbx::ErrConstraint));
  // Tagging with the empty error gives a real error that has no kind; it does not turn into
  // success.
  EXPECT_FALSE(Error::Tagged(Error(), "plain").Is(dbx::ErrConstraint));
  EXPECT_FALSE(Error::Tagged(Error(), "plain").IsNone());

  // ENOMEM gives the error the kind ErrNoMemory, on which the retry test below relies. EAGAIN is
  // also a shortage of resources, but does not get that kind.
  EXPECT_TRUE(ErrorFromErrno(ENOMEM, "fork/exec x: cannot allocate memory").Is(ErrNoMemory));
  EXPECT_EQ(ErrorFromErrno(ENOMEM, "eventfd: cannot allocate memory").Text(),
            "eventfd: cannot allocate memory");
  EXPECT_FALSE(
      ErrorFromErrno(EAGAIN, "fork/exec x: resource temporarily unavailable").Is(ErrNoMemory));
}

// The database layer makes its constraint failures recognisable without reading them.
TEST(ErrorTests, DatabaseConstraintFailureIsErrConstraint) {
  auto db = dbx::OpenDB(":memory:", nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  // The seeded row holds 'x' in the unique column a, so a second 'x' collides. Column b must not
  // be null, so an insert naming only a fails even with the new value 'w'.
  Error created = (*db)->InQuery([](const Context&, dbx::Tx& tx) {
    return tx
        .Exec(
            "CREATE TABLE t (a TEXT UNIQUE, b TEXT NOT NULL); "
            "INSERT INTO t (a, b) VALUES ('x', 'y')")
        .error();
  });
  ASSERT_TRUE(created.IsNone()) << created.Text();
  struct Case {
    const char* why;
    const char* sql;
    const char* text;  // nullptr: not a constraint failure
  };
  const Case cases[] = {
      {"unique key", "INSERT INTO t (a, b) VALUES ('x', 'z')", "UNIQUE constraint failed: t.a"},
      {"not null", "INSERT INTO t (a) VALUES ('w')", "NOT NULL constraint failed: t.b"},
      {"syntax error", "INSERT INTO t VALUES (", nullptr},
      {"missing table", "INSERT INTO missing VALUES (1)", nullptr},
  };
  for (const auto& c : cases) {
    Error got = (*db)->InQuery([&](const Context&, dbx::Tx& tx) { return tx.Exec(c.sql).error(); });
    ASSERT_FALSE(got.IsNone()) << c.why;
    // The syntax error and the missing table fail too, but must not carry the constraint kind.
    EXPECT_EQ(got.Is(dbx::ErrConstraint), c.text != nullptr) << c.why << ": " << got.Text();
    if (c.text != nullptr) {
      EXPECT_EQ(got.Text(), c.text) << c.why;
    }
  }
}

TEST(ResultVoid, SuccessFailureAndBareErrors) {
  Result<void> ok;
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(ok.error().IsNone());
  // Lets a function that returns a plain Error be used where a Result<void> is wanted: the empty
  // error converts to success, any other to failure.
  Result<void> fromNone = Error();
  EXPECT_TRUE(fromNone) << "a bare Error that is no error is success";
  Result<void> failed = ErrTryLater;
  EXPECT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(ErrTryLater));
}

TEST(RetryIfKnownError, RetriesOnlyMemoryFailuresAndReturnsTheLast) {
  // A failure of the system's memory, as the program runner makes it.
  auto noMemory = [] {
    return ErrorFromErrno(ENOMEM, "fork/exec /usr/bin/ffmpeg: cannot allocate memory");
  };
  auto other = [] { return Error::New("exit status 1"); };
  // Has the same words as a real memory failure, but is built with New and so lacks the kind; it
  // must not be retried.
  auto sameText = [] {
    return Error::New("ffmpeg:  Cannot allocate memory: cannot allocate memory");
  };
  auto wrapped = [=] { return Wrap(noMemory(), "ffmpeg -i a.mov:  "); };
  using Make = std::function<Error()>;
  struct Case {
    const char* why;
    // One entry for each attempt expected, in order.
    std::vector<Make> failures;  // an empty function: the attempt succeeds
    int wantRuns;
    int wantWaits;
    // Counts runs from 1, so 10 means the error stored at index 9.
    int wantErrorFromRun;  // 0: success
  };
  // In the first case the waits equal the runs, so there is a wait even after the tenth and last
  // failure. In the wrapped case the first failure is retried after one wait and the second, of
  // another kind, ends the loop: two runs, one wait.
  const Case cases[] = {
      {"always out of memory: ten runs, ten waits, the tenth failure",
       std::vector<Make>(10, noMemory), 10, 10, 10},
      {"another failure is returned at once", {other}, 1, 0, 1},
      {"a failure that only reads like a memory failure is returned at once", {sameText}, 1, 0, 1},
      {"a wrapped memory failure is retried", {wrapped, other}, 2, 1, 2},
      {"success after two memory failures", {noMemory, noMemory, Make()}, 3, 2, 0},
      {"success at once", {Make()}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<Error> made;
    int waits = 0;
    Result<void> got = RetryIfKnownError(
        "ffmpeg",
        [&]() -> Result<void> {
          // The number of errors made so far is the index of this attempt. at() throws if the loop
          // runs more often than the case foresees.
          const Make& f = c.failures.at(made.size());
          made.push_back(f ? f() : Error());
          return made.back();
        },
        [&](std::chrono::milliseconds d) {
          // The wait is passed in as a function, so the test checks the requested second without
          // sleeping through it.
          EXPECT_EQ(d, std::chrono::seconds(1));
          ++waits;
        });
    EXPECT_EQ(static_cast<int>(made.size()), c.wantRuns) << c.why;
    EXPECT_EQ(waits, c.wantWaits) << c.why;
    if (c.wantErrorFromRun == 0) {
      EXPECT_TRUE(got) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      // Compares identity, because the ten memory failures all read alike and text could not show
      // which of them came back.
      EXPECT_TRUE(got.error().SameAs(made.at(c.wantErrorFromRun - 1)))
          << c.why << ": " << got.error().Text();
    }
    int failures = 0;
    for (const auto& e : made) failures += e.IsNone() ? 0 : 1;
    // Each failed attempt is logged once, including the one that is returned, and a success is
    // not. Two memory failures followed by success make three runs but two entries.
    ASSERT_EQ(static_cast<int>(log->Entries().size()), failures) << c.why;
    if (failures > 0) {
      EXPECT_EQ(log->Entries()[0].level, logger::Level::Warning);
      EXPECT_EQ(log->Entries()[0].message, "ffmpeg: " + made[0].Text());
    }
  }
}
