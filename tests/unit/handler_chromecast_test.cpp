/*
 * Checks how a cast receiver gets from a network answer to a stored user with a login token, and
 * how the registry of running receivers replaces an entry. The first tests call the parsing and
 * checking functions directly. The discovery tests send built answers through the token table's
 * write step over a real schema, then compare the database rows with the tokens held in memory.
 * The registry test uses a fake receiver that never replies and measures time, since its subject
 * is what must not block.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/tokens.h"
#include "common/errors.h"
#include "common/net/net.h"
#include "common/user/user.h"
#include "handler/cast_registry.h"
#include "handler/chromecast.h"
#include "tests/unit/cast_fake.h"
#include "tests/unit/testdb.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using handler::CastFound;

namespace {

// Name and host are the same in every answer, so receivers differ only by their text records,
// addresses and port. The text entries have the form key=value.
net::MDNSEntry answer(std::vector<std::string> txt, std::vector<std::string> v4,
                      std::vector<std::string> v6 = {}, int port = 8009) {
  net::MDNSEntry e;
  e.Name = "Chromecast-abc";
  e.Host = "abc.local.";
  e.Port = port;
  e.InfoFields = std::move(txt);
  e.AddrV4 = std::move(v4);
  e.AddrV6 = std::move(v6);
  return e;
}

TEST(ParseChromecastMDNS, Table) {
  struct Case {
    const char* why;
    net::MDNSEntry e;
    std::string model, name, id, ip, err;
  };
  // The rules behind the rows: an entry splits at its first "=", one without "=" is ignored, a
  // repeated key takes its last value, and the first IPv4 address wins over any IPv6 one.
  const Case cases[] = {
      {"all keys",
       answer({"id=abc", "fn=Living Room", "md=Chromecast Ultra", "ve=05"}, {"192.168.1.9"}),
       "Chromecast Ultra", "Living Room", "abc", "192.168.1.9", ""},
      {"no md", answer({"id=abc", "fn=TV"}, {"192.168.1.9"}), "", "TV", "abc", "192.168.1.9", ""},
      {"split at the first =", answer({"fn=a=b", "id=x"}, {"10.0.0.1"}), "", "a=b", "x", "10.0.0.1",
       ""},
      {"no = ignored, the later value wins",
       answer({"id", "fn=first", "fn=second", "id=1", "id=2"}, {"10.0.0.1"}), "", "second", "2",
       "10.0.0.1", ""},
      {"an empty value", answer({"id=", "fn=TV"}, {"10.0.0.1"}), "", "TV", "", "10.0.0.1", ""},
      {"the first IPv4", answer({"fn=TV"}, {"10.0.0.1", "10.0.0.2"}, {"fe80::1"}), "", "TV", "",
       "10.0.0.1", ""},
      {"IPv6 only", answer({"fn=TV"}, {}, {"fd00::5", "fd00::6"}), "", "TV", "", "fd00::5", ""},
      {"no address", answer({"id=abc", "fn=TV", "md=M"}, {}), "M", "TV", "abc", "",
       "chromecast TV doesn't have IP"},
      {"no address, no name", answer({"id=abc"}, {}), "", "", "abc", "",
       "chromecast  doesn't have IP"},
  };
  for (const Case& c : cases) {
    handler::ChromecastRecord r = handler::parseChromecastMDNS(c.e);
    EXPECT_EQ(r.model, c.model) << c.why;
    EXPECT_EQ(r.name, c.name) << c.why;
    EXPECT_EQ(r.id, c.id) << c.why;
    EXPECT_EQ(r.ip, c.ip) << c.why;
    // The port is expected in every row, also in those without an address: a failed record still
    // carries the fields that could be read next to its error.
    EXPECT_EQ(r.port, 8009) << c.why;
    EXPECT_EQ(r.err.Failed() ? r.err.Text() : "", c.err) << c.why;
  }
}

TEST(CreateCastUser, TextsInOrder) {
  // Wraps plain JSON values as user metadata. A port can thus be given as the text "8009" or as
  // the number 8009, which the function under test treats differently.
  auto with = [](std::map<std::string, nlohmann::json> md) {
    user::User u;
    std::map<std::string, user::JSONValue> m;
    for (auto& [k, v] : md) m[k] = user::JSONValue{v};
    u.Metadatas = m;
    return u;
  };
  struct Case {
    const char* why;
    user::User u;
    std::string err;
    std::string ip;
    int port;
  };
  // The rows follow the order of the checks: the address exists, it is text, the port exists, it
  // is text, it is a decimal number, and last, both are set or neither is.
  const Case cases[] = {
      {"no metadata", user::User{}, "chrome cast IP not exist", "", 0},
      {"no DeviceIP", with({{"DevicePort", "1"}}), "chrome cast IP not exist", "", 0},
      {"IP not text", with({{"DeviceIP", 5}}), "chrome cast IP is not string", "", 0},
      {"no port", with({{"DeviceIP", "10.0.0.1"}}), "chrome cast port not exist", "", 0},
      {"port not text", with({{"DeviceIP", "10.0.0.1"}, {"DevicePort", 8009}}),
       "chrome cast port 8009 is not int, false", "", 0},
      {"port not decimal", with({{"DeviceIP", "10.0.0.1"}, {"DevicePort", "80a"}}),
       "strconv.Atoi: parsing \"80a\": invalid syntax", "", 0},
      {"empty", with({{"DeviceIP", ""}, {"DevicePort", "0"}}), "", "", 0},
      {"both", with({{"DeviceIP", "10.0.0.1"}, {"DevicePort", "8009"}}), "", "10.0.0.1", 8009},
      {"only one", with({{"DeviceIP", ""}, {"DevicePort", "8009"}}),
       "chromecast should have both IP () and port (8009)", "", 0},
  };
  for (const Case& c : cases) {
    auto r = handler::createCastUser(c.u);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.why;
    if (r) {
      // Success has two forms. An empty address with port "0" gives a result without a receiver,
      // while an address with a port gives one holding both.
      EXPECT_EQ(r->has_value(), !c.ip.empty()) << c.why;
      if (*r) EXPECT_EQ(std::make_pair((*r)->ip, (*r)->port), std::make_pair(c.ip, c.port));
    }
  }
  // The missing address is also compared by identity, so that a caller can tell this error from
  // the others without reading its text.
  EXPECT_TRUE(handler::createCastUser(user::User{}).error().SameAs(handler::errNoChromecastIP));
}

// One fixed now is passed to each call, so the 23 and 25 hour cases lie on either side of the
// one-day limit however long the test takes. A zero time counts as unknown and is due.
TEST(CastTokenDue, ExpiredWithinADayOrUnknown) {
  const common::Time now = common::Time::Now();
  EXPECT_TRUE(handler::castTokenDue(common::Time(), now));
  EXPECT_TRUE(handler::castTokenDue(now.Add(-std::chrono::hours(1)), now));
  EXPECT_TRUE(handler::castTokenDue(now.Add(std::chrono::hours(23)), now));
  EXPECT_FALSE(handler::castTokenDue(now.Add(std::chrono::hours(25)), now));
}

// One discovery step at a time over the real schema, with the token table in memory.
class CastDiscoveryTest : public testdb::SchemaDBTest {
 protected:
  CastDiscoveryTest() : testdb::SchemaDBTest("castdisc") {}

  void SetUp() override {
    testdb::SchemaDBTest::SetUp();
    deps_.lanIPs = {"192.168.77.1"};
    // Thirty days is far beyond the one-day renewal limit, so a token made in a test isn't due
    // again when the next answer comes.
    deps_.tokenLifetime = std::chrono::hours(24 * 30);
  }

  // The callback changes rows through tx and tokens through w in one write. The result is handed
  // out only if the whole write succeeded; otherwise the error is returned and the half-filled
  // value is dropped.
  common::Result<CastFound> pass(const net::MDNSEntry& e) {
    CastFound out;
    common::Error err = tokens_.Write(
        common::Context::Background(), *db_,
        [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& w) -> common::Error {
          auto r = handler::insertOrUpdateChromecastUser(tx, w, e, deps_);
          if (!r) return r.error();
          out = *r;
          return {};
        });
    if (err.Failed()) return err;
    return out;
  }
  std::string one(const std::string& sql) {
    std::string v;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(v); });
    return v;
  }
  int64_t count(const std::string& sql) {
    int64_t v = 0;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(v); });
    return v;
  }
  // Reads the stored row and not the table in memory, so a test can check that the two agree.
  std::string token(int64_t id) {
    return one("SELECT token FROM token WHERE user_id = " + std::to_string(id));
  }

  // Holds the tokens in memory beside the database rows. A direct SQL change to the token table
  // isn't seen here until Load is called.
  auth::TokenTable tokens_;
  handler::CastDiscoveryDeps deps_;
};

TEST_F(CastDiscoveryTest, NewReceiverThenUnchangedThenMoved) {
  auto tv = answer({"id=abc", "fn=TV", "md=Ultra"}, {"192.168.77.2"});
  auto made = pass(tv);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_NE(made->id, 0);
  EXPECT_EQ(made->change, CastFound::Change::kNew);
  EXPECT_EQ(made->name, "chromecast-abc");
  // The home directory is empty, which is why the expected text ends with a space after the nick
  // name.
  EXPECT_EQ(one("SELECT user_name || ' ' || admin || ' ' || nick_name || ' ' || home_dir FROM "
                "user"),
            "chromecast-abc 6 TV ");
  EXPECT_EQ(one("SELECT metadata FROM user"),
            R"({"DeviceIP":"192.168.77.2","DeviceName":"TV","DevicePort":"8009",)"
            R"("DeviceSubType":"Ultra","DeviceType":"chromecast","DeviceUUID":"abc"})");
  // The password is a hash of a secret, not the device id; the token resolves at once.
  EXPECT_NE(one("SELECT password FROM user"), "abc");
  ASSERT_TRUE(made->token);
  EXPECT_EQ(made->token->token, token(made->id));
  // No Load is needed in between: a successful write also makes the new token known to the table
  // in memory.
  auto owner = tokens_.Resolve(made->token->token);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->deviceName, "dirod");

  // The same answer: no change, the same token.
  auto again = pass(tv);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, made->id);
  EXPECT_EQ(again->change, CastFound::Change::kNone);
  // The token is returned for an unchanged receiver too; renewed tells whether it was replaced on
  // this pass.
  EXPECT_FALSE(again->token->renewed);
  EXPECT_EQ(again->token->token, made->token->token);

  // Moved and renamed: the address is rewritten, the names stay, the token is kept.
  auto moved = pass(answer({"id=abc", "fn=Kitchen", "md=Other"}, {"192.168.77.3"}, {}, 8010));
  ASSERT_TRUE(moved);
  // The receiver is recognised by its id "abc", so a new address and port change the existing user
  // instead of making a second one.
  EXPECT_EQ(moved->change, CastFound::Change::kMoved);
  EXPECT_EQ(moved->addr.ip, "192.168.77.3");
  EXPECT_EQ(moved->addr.port, 8010);
  EXPECT_EQ(one("SELECT nick_name FROM user"), "TV");
  // Of the six stored values only DeviceIP and DevicePort differ from before, although the answer
  // also brought a new name and model.
  EXPECT_EQ(one("SELECT metadata FROM user"),
            R"({"DeviceIP":"192.168.77.3","DeviceName":"TV","DevicePort":"8010",)"
            R"("DeviceSubType":"Ultra","DeviceType":"chromecast","DeviceUUID":"abc"})");
  EXPECT_EQ(token(made->id), made->token->token);
  // Three answers from one device must end in one user row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 1);
}

TEST_F(CastDiscoveryTest, AnswersNotUsed) {
  testutil::ScopedLogCapture logs;
  struct Case {
    const char* why;
    net::MDNSEntry e;
    const char* logged;
  };
  const Case cases[] = {
      {"no id", answer({"fn=TV"}, {"192.168.77.2"}), "empty mdns chromecast record: (TV)"},
      {"no name", answer({"id=abc"}, {"192.168.77.2"}), "empty mdns chromecast record: abc()"},
      {"off the networks", answer({"id=abc", "fn=TV"}, {"10.1.2.3"}),
       "chromecast abc(TV) at 10.1.2.3 is not on the local network"},
      {"loopback", answer({"id=abc", "fn=TV"}, {"127.0.0.1"}),
       "chromecast abc(TV) at 127.0.0.1 is not on the local network"},
      {"IPv6", answer({"id=abc", "fn=TV"}, {}, {"fd00::1"}),
       "chromecast abc(TV) at fd00::1 is not on the local network"},
  };
  for (const Case& c : cases) {
    auto r = pass(c.e);
    ASSERT_TRUE(r) << c.why << ": " << r.error().Text();
    // An answer that can't be used isn't an error: the pass succeeds with id 0 and leaves a log
    // line naming the reason.
    EXPECT_EQ(r->id, 0) << c.why;
    EXPECT_TRUE(logs->Saw(c.logged)) << c.why;
  }
  // A missing address is different: the parser reports it as an error, and the pass fails with the
  // same text.
  auto noAddr = pass(answer({"id=abc", "fn=TV"}, {}));
  ASSERT_FALSE(noAddr);
  EXPECT_EQ(noAddr.error().Text(), "chromecast TV doesn't have IP");
  // Neither the ignored answers nor the failed one may leave a user or a token behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM token"), 0);
}

TEST_F(CastDiscoveryTest, ABadStoredPortFailsEveryTime) {
  auto tv = answer({"id=abc", "fn=TV"}, {"192.168.77.2"});
  ASSERT_TRUE(pass(tv));
  // Changes the stored port behind the code's back to text that isn't a number. The next answer is
  // the same as before, so the failure comes from reading the stored value.
  Must([](const common::Context&, dbx::Tx& tx) {
    return tx.Exec("UPDATE user SET metadata = json_set(metadata, '$.DevicePort', '8009x')")
        .error();
  });
  // The second round shows that the failed pass didn't replace the bad port with the good one from
  // the answer.
  for (int i = 0; i < 2; ++i) {
    auto r = pass(tv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "strconv.Atoi: parsing \"8009x\": invalid syntax");
  }
}

TEST_F(CastDiscoveryTest, AnExpiredTokenIsRenewedThroughTheTable) {
  auto tv = answer({"id=abc", "fn=TV"}, {"192.168.77.2"});
  auto made = pass(tv);
  ASSERT_TRUE(made);
  const std::string old = made->token->token;
  // Only the database row expires here. The table in memory still holds the old expiry, so it has
  // to be loaded again before the old token stops resolving.
  Must([](const common::Context&, dbx::Tx& tx) {
    return tx.Exec("UPDATE token SET expire_time = '2001-01-01 00:00:00+00:00'").error();
  });
  ASSERT_TRUE(tokens_.Load(common::Context::Background(), *db_).IsNone());
  EXPECT_FALSE(tokens_.Resolve(old));
  auto r = pass(tv);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->token && r->token->renewed);
  EXPECT_NE(r->token->token, old);
  // The new token must be in the row as well as in memory, or it would be lost with the next Load.
  EXPECT_EQ(token(made->id), r->token->token);
  EXPECT_TRUE(tokens_.Resolve(r->token->token));
  // Renewal replaces the token in place: one token and one device row remain, not a second pair
  // beside the expired one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM token"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 1);
}

}  // namespace

namespace {

// A receiver that accepts, speaks TLS and never answers: an agent's connect waits for replies
// (ten tries of 5 s and 2 s) for over a minute.
TEST(CastUsers, ReplacingAnEntryDoesNotWaitForItsDevice) {
  casttest::FakeReceiver silent;
  const user::CastAddress addr{"127.0.0.1", silent.Port()};
  using Clock = std::chrono::steady_clock;
  Clock::time_point t0;
  std::optional<handler::CastUsers::Receiver> old;
  {
    handler::CastUsers reg;
    // No agent is passed in, yet Find returns an entry that has one, so the registry makes the
    // agent itself when an entry is set.
    reg.Set(7, handler::CastUsers::Receiver{"chromecast-x", "t", addr, nullptr});
    // This copy is declared outside the block, so the test can still use the old agent after its
    // entry was replaced, and it outlives the registry.
    old = reg.Find(7);
    ASSERT_TRUE(old && old->agent);
    castagent::CastItem item{10, 10, "http://192.168.77.1:8000/receive/asset/1?token=t",
                             "image/jpeg"};
    // The offered item gives the entry's task a reason to connect; the replacement below then
    // meets a task that is waiting in the middle of its connect.
    ASSERT_TRUE(old->newItem->TryOffer(item));
    // The entry's task is connecting: CONNECT, then the first GET_STATUS without a reply.
    ASSERT_TRUE(silent.WaitFor(2));
    t0 = Clock::now();
    reg.Set(7, handler::CastUsers::Receiver{"chromecast-x", "t2", addr, nullptr});
    // Waiting for the old connect to run out would take over a minute, so a bound of 2 s clearly
    // tells whether Set waited for it.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    auto now = reg.Find(7);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->token, "t2");
    EXPECT_EQ(now->newItem, old->newItem);  // the queue stays with the receiver
    EXPECT_NE(now->agent, old->agent);
    // The old agent's context has ended: what it is asked now fails at once.
    t0 = Clock::now();
    EXPECT_FALSE(old->agent->Connect().IsNone());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    // The clock restarts just before the block ends, so the check after it measures only the
    // registry's destruction.
    t0 = Clock::now();
  }
  // The registry's end joins the retired task, which ended with its context.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

}  // namespace

namespace {

TEST_F(CastDiscoveryTest, AFailedAnswerLeavesNothingAndTheOthersStay) {
  // The bad receiver's login fails after its user row was written.
  Must([](const common::Context&, dbx::Tx& tx) {
    // The trigger looks the user up by name, so it can only fire once the user row exists. ABORT
    // undoes just the failing insert and keeps earlier statements, so removing that user row is
    // left to the code under test.
    return tx
        .Exec(
            "CREATE TRIGGER no_token BEFORE INSERT ON token WHEN NEW.user_id IN "
            "(SELECT id FROM user WHERE user_name = 'chromecast-bad') "
            "BEGIN SELECT RAISE(ABORT, 'no token for you'); END")
        .error();
  });
  testutil::ScopedLogCapture logs;
  // The failing answers stand between two good ones: "two" comes after both and shows that the
  // loop goes on.
  const std::vector<net::MDNSEntry> all = {
      answer({"id=one", "fn=One"}, {"192.168.77.2"}),
      answer({"id=bad", "fn=Bad"}, {"192.168.77.3"}),
      answer({"id=none", "fn=None"}, {}),
      answer({"id=two", "fn=Two"}, {"192.168.77.4"}),
  };
  std::map<int64_t, CastFound> seen;
  common::Error err = tokens_.Write(
      common::Context::Background(), *db_,
      [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& w) -> common::Error {
        auto r = handler::insertOrUpdateChromecastUsers(tx, w, all, deps_);
        if (!r) return r.error();
        seen = *r;
        return {};
      });
  // The write as a whole succeeds; a single receiver's failure is logged and doesn't reach the
  // caller.
  ASSERT_TRUE(err.IsNone()) << err.Text();
  // The inner query sorts the names first, so the joined text doesn't depend on the order in which
  // the rows were stored.
  EXPECT_EQ(one("SELECT group_concat(user_name, ' ') FROM (SELECT user_name FROM user ORDER BY "
                "user_name)"),
            "chromecast-one chromecast-two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM token"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 2);
  // The results are keyed by user id and hold the two good receivers only; the rejected trigger
  // case and the answer without an address have no entry.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [id, f] : seen) {
    EXPECT_EQ(f.change, CastFound::Change::kNew);
    EXPECT_TRUE(tokens_.Resolve(f.token->token));
  }
  bool sawBad = false;
  for (const std::string& m : logs->Messages()) {
    // The message must begin with the printed answer of the bad receiver and contain the trigger's
    // text somewhere after it, so the log names both the device and the cause.
    if (m.rfind("insert/update chromecast user {Chromecast-abc abc.local.:8009 [id=bad", 0) == 0 &&
        m.find("no token for you") != std::string::npos) {
      sawBad = true;
    }
  }
  EXPECT_TRUE(sawBad);
}

}  // namespace
