// Test fixtures over a temporary database with the daemon's real schema.
//
//   testdb::SchemaDBTest   a folder of its own per test (a testutil::TempDir named after the
//                          prefix and the test) with "assets.db" opened in it and the schema
//                          applied; Seed adds the test's own rows in the same transaction.
//   testdb::AssetDBTest    the above with devices 1 (user 1, "phone") and 2 (user 2, "tablet")
//                          and helpers that add plain asset rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/dbx/dbx.h"
#include "common/error.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

namespace dirod::testdb {

class SchemaDBTest : public ::testing::Test {
 protected:
  // `prefix` names the test's temporary folder.
  explicit SchemaDBTest(std::string prefix) : prefix_(std::move(prefix)) {}

  // Rows added after the schema, in the same transaction.
  virtual common::Error Seed(dbx::Tx&) { return common::Error(); }

  void SetUp() override {
    // Made anew by every SetUp: a test may TearDown and SetUp again for a fresh state.
    tmp_.emplace(prefix_ + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_FALSE(tmp_->path().empty());
    dir_ = tmp_->path();
    auto db = dbx::OpenDB((dir_ / "assets.db").string(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->ExecDirect("PRAGMA synchronous = OFF;").IsNone());
    Must([this](const common::Context& ctx, dbx::Tx& tx) {
      for (const std::string& s : migrations::SchemaStatements()) {
        if (common::Error e = tx.Exec(s).error(); e.Failed()) return e;
      }
      return Seed(tx);
    });
  }
  void TearDown() override {
    db_.reset();
    tmp_.reset();
  }

  // Runs a step that must succeed.
  void Must(const dbx::Step& step) {
    common::Error e = db_->InQuery(step);
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }

  std::filesystem::path dir_;
  std::unique_ptr<dbx::DB> db_;

 private:
  std::string prefix_;
  std::optional<testutil::TempDir> tmp_;
};

class AssetDBTest : public SchemaDBTest {
 protected:
  using SchemaDBTest::SchemaDBTest;

  common::Error Seed(dbx::Tx& tx) override {
    return tx
        .Exec(
            "INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'phone'), "
            "(2, 2, 'tablet')")
        .error();
  }

  // Runs a step that must succeed.
  void Run(const dbx::Step& step) { Must(step); }
  void Exec(const std::string& sql) {
    Run([&](const common::Context&, dbx::Tx& tx) { return tx.Exec(sql).error(); });
  }
  // The hash "h<id>" padded to 40 characters.
  static std::string HashOf(int64_t id) {
    std::string h = "h" + std::to_string(id);
    return h + std::string(40 - h.size(), 'x');
  }
  // Asset `id` of `user` (device = user) with extension id `ext` and the hash HashOf(id).
  void AddAsset(int64_t id, int64_t user, int ext = 1) {
    Exec(
        "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, create_time, "
        "upload_time) VALUES (" +
        std::to_string(id) + ", " + std::to_string(user) + ", 2021, 3, 4, " + std::to_string(ext) +
        ", '" + HashOf(id) + "', " + std::to_string(user) +
        ", '2021-03-04 10:00:00+05:30', '2021-03-04 04:30:00+00:00')");
  }
};

}  // namespace dirod::testdb
