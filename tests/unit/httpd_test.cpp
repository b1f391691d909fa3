// The HTTP server on 127.0.0.1 with a raw-socket client, so that framing (Content-Length,
// chunks, 100 Continue, Connection: close) is seen byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/httpd/internal.h"
#include "common/httpd/server.h"

namespace dirod::httpd {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  HeaderMap header;
  std::string body;
  bool chunked = false;
};

// A blocking client on one connection; every read gives up after `timeout`.
class Client {
 public:
  // `from`: the local address to connect from (any 127.x.y.z is this host).
  explicit Client(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `pred(buffer)` holds; false on time-out or end of stream.
  template <class Pred>
  bool ReadUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred(buf_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return pred(buf_);
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the server closed the connection within `timeout` (after what was buffered).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    ReadUntil([this](const std::string&) { return eof_; }, timeout);
    return eof_;
  }

  // One reply (the body framed by Content-Length, chunks, or the end of the connection).
  std::optional<Reply> Read(bool head = false) {
    if (!ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
      return std::nullopt;
    }
    std::size_t end = buf_.find("\r\n\r\n");
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    r.status = std::stoi(head_text.substr(9, 3));
    std::size_t pos = head_text.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      r.header.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.header.Has("Content-Length")) {
      std::size_t n = std::stoul(r.header.Get("Content-Length"));
      if (!ReadUntil([n](const std::string& b) { return b.size() >= n; })) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (r.header.Get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        auto chunk = ReadChunk();
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        r.body += *chunk;
      }
    } else {
      ReadUntil([this](const std::string&) { return eof_; });
      r.body.swap(buf_);
    }
    return r;
  }

  // One chunk's data ("" for the last chunk, whose trailer line is consumed too).
  std::optional<std::string> ReadChunk() {
    if (!ReadUntil([](const std::string& b) { return b.find("\r\n") != std::string::npos; })) {
      return std::nullopt;
    }
    std::size_t eol = buf_.find("\r\n");
    std::size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
    if (!ReadUntil([&](const std::string& b) { return b.size() >= eol + 2 + n + 2; })) {
      return std::nullopt;
    }
    std::string data = buf_.substr(eol + 2, n);
    buf_.erase(0, eol + 2 + n + 2);
    return data;
  }

  std::string& buffered() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

ServerOptions loopback() {
  ServerOptions o;
  o.address = "127.0.0.1";
  return o;
}

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A server on an ephemeral loopback port, served on a thread of the fixture.
class ServerFixture {
 public:
  explicit ServerFixture(Handler h, ServerOptions opts = {}) {
    opts.address = "127.0.0.1";
    opts.port = 0;
    opts.errorLog = [this](const std::string& line) {
      std::lock_guard lk(mu);
      log.push_back(line);
    };
    server = std::make_unique<Server>(std::move(h), std::move(opts));
    auto err = server->Listen();
    EXPECT_TRUE(err.IsNone()) << err.Text();
    thread = std::thread([this] { served = server->Serve(); });
  }
  ~ServerFixture() {
    (void)server->Shutdown(1s);
    thread.join();
  }
  std::uint16_t port() const { return server->Port(); }

  std::unique_ptr<Server> server;
  std::thread thread;
  common::Error served;
  std::mutex mu;
  std::vector<std::string> log;
};

TEST(HttpdTest, KeepAliveServesTwoRequestsOnOneConnection) {
  std::atomic<int> calls = 0;
  ServerFixture f([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Write(r.Method() + " " + r.Path() + " " + r.Query().Get("q") + " " +
            r.RemoteAddr().substr(0, 10) + " " + r.Proto() + " " + r.Host());
  });
  Client c(f.port());
  ASSERT_TRUE(c.ok());
  c.Send(Get("/a%20b?q=1") + Get("/second"));  // pipelined
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a b 1 127.0.0.1: HTTP/1.1 t");
  EXPECT_EQ(r1->header.Get("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_EQ(r1->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r1->header.Get("Date").size(), 29u);  // "Mon, 02 Jan 2006 15:04:05 GMT"
  EXPECT_FALSE(r1->header.Has("Connection"));
  EXPECT_EQ(r2->body, "GET /second  127.0.0.1: HTTP/1.1 t");
  c.Send(Get("/third", "Connection: close\r\n"));
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->header.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));
  EXPECT_EQ(calls, 3);
}

// Many kept connections at once, their next requests coming at once, after a pause around the
// worker side's short wait, or after a longer one (back through the loop), some ending while
// waiting: every request gets its own reply, and every connection the client ends is gone.
TEST(HttpdTest, ManyKeptConnectionsGetTheirOwnRepliesWhateverTheirPauses) {
  ServerFixture f([&](ResponseWriter& w, Request& r) { w.Write(r.Path()); });
  constexpr int kClients = 24;
  constexpr int kRequests = 30;
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(f.port());
      if (!c.ok()) return;
      for (int k = 0; k < kRequests; ++k) {
        const std::string path = "/" + std::to_string(i) + "/" + std::to_string(k);
        c.Send(Get(path));
        auto r = c.Read();
        if (!r || r->body != path) return;
        ++good;
        const int pause[] = {0, 0, 1, 9, 10, 11, 0, 25};
        std::this_thread::sleep_for(std::chrono::milliseconds(pause[(i + k) % 8]));
      }
      if (i % 3 == 0) c.Close();  // the rest close when the fixture ends
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, kClients * kRequests);
}

TEST(HttpdTest, AutomaticReplyHeaders) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ServerFixture f([&](ResponseWriter& w, Request& r) {
    const std::string& p = r.Path();
    if (p == "/empty") return;
    if (p == "/html") w.Write("<!DOCTYPE html><html></html>");
    if (p == "/json") w.Write("{\"a\":1}");
    if (p == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{}");
    }
    if (p == "/png") w.Write(png);
    if (p == "/big") w.Write(std::string(10000, 'x'));
    if (p == "/nocontent") w.WriteHeader(204);
    if (p == "/late") {
      w.WriteHeader(201);
      w.Header().Set("X-Late", "1");  // after WriteHeader: ignored
      w.Write("ok");
    }
    if (p == "/flushed") {
      w.Write("abc");
      w.Flush();
    }
    if (p == "/declared") {
      w.Header().Set("Content-Length", "3");
      EXPECT_TRUE(w.Write("abc"));
      EXPECT_FALSE(w.Write("d")) << "beyond the declared length";
    }
    if (p == "/gzip") {
      w.Header().Set("Content-Encoding", "gzip");
      w.Write(std::string("\x1F\x8B\x08\0", 4));
    }
    if (p == "/headbody") w.Write("hello");
    if (p == "/crlf") {
      w.Header().Set("X-Bad", "a\r\nSet-Cookie: evil");
      w.Header().Set("Bad Name", "x");
    }
  });
  struct Case {
    std::string request;
    int status;
    const char* contentType;    // nullptr: absent
    const char* contentLength;  // nullptr: absent
    bool chunked;
    std::string body;
    bool head = false;
  };
  const std::vector<Case> cases = {
      {Get("/empty"), 200, nullptr, "0", false, ""},
      {Get("/html"), 200, "text/html; charset=utf-8", "28", false, "<!DOCTYPE html><html></html>"},
      {Get("/json"), 200, "text/plain; charset=utf-8", "7", false, "{\"a\":1}"},
      {Get("/typed"), 200, "application/json", "2", false, "{}"},
      {Get("/png"), 200, "image/png", "16", false, png},
      {Get("/big"), 200, "text/plain; charset=utf-8", nullptr, true, std::string(10000, 'x')},
      {Get("/nocontent"), 204, nullptr, nullptr, false, ""},
      {Get("/late"), 201, "text/plain; charset=utf-8", "2", false, "ok"},
      {Get("/flushed"), 200, "text/plain; charset=utf-8", nullptr, true, "abc"},
      {Get("/gzip"), 200, nullptr, "4", false, std::string("\x1F\x8B\x08\0", 4)},
      {"HEAD /headbody HTTP/1.1\r\nHost: t\r\n\r\n", 200, "text/plain; charset=utf-8", "5", false,
       "", true},
      {"HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n", 200, nullptr, nullptr, false, "", true},
  };
  Client c(f.port());  // all on one keep-alive connection: framing must be exact
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, k.request.find('\r')));
    c.Send(k.request);
    auto r = c.Read(k.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header.Has("Content-Type"), k.contentType != nullptr);
    if (k.contentType) {
      EXPECT_EQ(r->header.Get("Content-Type"), k.contentType);
    }
    EXPECT_EQ(r->header.Has("Content-Length"), k.contentLength != nullptr);
    if (k.contentLength) {
      EXPECT_EQ(r->header.Get("Content-Length"), k.contentLength);
    }
    EXPECT_EQ(r->chunked, k.chunked);
    EXPECT_EQ(r->body, k.body);
    EXPECT_FALSE(r->header.Has("X-Late"));
  }
  c.Send(Get("/crlf"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("X-Bad"), "a  Set-Cookie: evil") << "no header injection";
  EXPECT_FALSE(r->header.Has("Set-Cookie"));
  EXPECT_FALSE(r->header.Has("Bad Name"));
  // A write beyond the declared length is refused and the connection is not reused.
  c.Send(Get("/declared"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Length"), "3");
  EXPECT_EQ(r->body, "abc");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(HttpdTest, ExpectContinueThenStreamedBody) {
  constexpr std::size_t kSize = 5 * 1024 * 1024;
  std::atomic<std::size_t> reads = 0, largest = 0;
  std::atomic<std::int64_t> declared = 0;
  ServerFixture f([&](ResponseWriter& w, Request& r) {
    declared = r.ContentLength();
    std::vector<char> buf(64 * 1024);
    std::size_t total = 0;
    std::uint64_t sum = 0;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        w.WriteHeader(400);
        w.Write(n.error().Text());
        return;
      }
      if (*n == 0) break;
      ++reads;
      largest = std::max<std::size_t>(largest, *n);
      for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    w.Write(std::to_string(total) + " " + std::to_string(sum));
  });
  Client c(f.port());
  c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(kSize) + "\r\n\r\n");
  // The server asks for the body before any of it is sent.
  ASSERT_TRUE(c.ReadUntil(
      [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 1s));
  EXPECT_EQ(c.buffered(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.buffered().clear();
  std::string piece(64 * 1024, '\0');
  std::uint64_t sum = 0;
  for (std::size_t sent = 0; sent < kSize; sent += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      piece[i] = static_cast<char>((sent + i) % 251);
      sum += static_cast<unsigned char>(piece[i]);
    }
    c.Send(piece);
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(kSize) + " " + std::to_string(sum));
  EXPECT_EQ(declared, static_cast<std::int64_t>(kSize));
  EXPECT_GE(reads, kSize / (64 * 1024));
  EXPECT_LE(largest, 64u * 1024) << "the body is streamed, never held whole";
}

TEST(HttpdTest, ChunkedRequestBodyAndUnreadBodies) {
  ServerFixture f([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      w.WriteHeader(401);
      return;
    }
    std::string all;
    char buf[7];
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    w.Write(std::to_string(r.ContentLength()) + ":" + all);
  });
  Client c(f.port());
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "-1:hello world");
  // A small body nobody reads is dropped and the connection kept.
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + Get("/echo"));
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 401);
  EXPECT_FALSE(r1->header.Has("Connection"));
  EXPECT_EQ(r2->body, "0:");
  // A large one closes the connection after the reply, which still arrives whole.
  Client big(f.port());
  big.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n");
  big.Send(std::string(1000000, 'z'));
  auto r3 = big.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 401);
  EXPECT_EQ(r3->header.Get("Connection"), "close");
  // Expect: 100-continue refused before the body: no 100, the connection closes.
  Client refused(f.port());
  refused.Send(
      "POST /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto r4 = refused.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 401);
  EXPECT_EQ(r4->header.Get("Connection"), "close");
}

TEST(HttpdTest, FlushStreamsChunksBeforeTheHandlerEnds) {
  std::promise<void> gotFirst;
  auto gotFirstF = gotFirst.get_future();
  ServerFixture f([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("first");
    w.Flush();
    // The client must see the first chunk while the handler still runs.
    bool seen = gotFirstF.wait_for(5s) == std::future_status::ready;
    w.Write(seen ? "second" : "timeout");
  });
  Client c(f.port());
  c.Send(Get("/events"));
  ASSERT_TRUE(
      c.ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  std::string head = c.buffered().substr(0, c.buffered().find("\r\n\r\n") + 4);
  c.buffered().erase(0, head.size());
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(c.ReadChunk().value_or("?"), "first");
  gotFirst.set_value();
  EXPECT_EQ(c.ReadChunk().value_or("?"), "second");
  EXPECT_EQ(c.ReadChunk().value_or("?"), "");
}

// A reply of a declared length up to 64 KiB leaves only once the handler has returned, in one
// piece; a longer one starts while the handler still runs.
TEST(HttpdTest, SmallDeclaredRepliesLeaveWhenTheHandlerReturns) {
  struct Case {
    std::size_t size;
    bool headerBeforeReturn;
  };
  for (const Case& tc : {Case{20000, false}, Case{65536, false}, Case{100000, true}}) {
    SCOPED_TRACE(tc.size);
    std::promise<void> written;
    std::promise<void> release;
    auto releaseF = release.get_future();
    ServerFixture f([&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Length", std::to_string(tc.size));
      const std::string piece(1000, 'x');
      for (std::size_t n = 0; n < tc.size; n += piece.size()) {
        w.Write(std::string_view(piece).substr(0, std::min(piece.size(), tc.size - n)));
      }
      written.set_value();
      (void)releaseF.wait_for(5s);
    });
    Client c(f.port());
    c.Send(Get("/small"));
    ASSERT_EQ(written.get_future().wait_for(5s), std::future_status::ready);
    const bool header = c.ReadUntil(
        [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 300ms);
    EXPECT_EQ(header, tc.headerBeforeReturn);
    release.set_value();
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(tc.size, 'x'));
  }
}

TEST(HttpdTest, BadRequestsAreRefusedBeforeTheHandler) {
  std::atomic<int> calls = 0;
  ServerFixture f([&](ResponseWriter& w, Request&) { ++calls; });
  // A body in a coding the server does not undo must not be read as the next request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string unsupportedTE = "Unsupported transfer encoding";
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // empty: the status text
  };
  const std::vector<Case> cases = {
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request", ""},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header", ""},
      {"GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", "417 Expectation Failed", ""},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", ""},
      // One field over the limit while the client is still sending it: the reply still arrives.
      {"GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(3 << 20, 'c'),
       "431 Request Header Fields Too Large", ""},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "501 Not Implemented", unsupportedTE},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "501 Not Implemented", unsupportedTE},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "501 Not Implemented", unsupportedTE},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "501 Not Implemented",
       unsupportedTE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 80));
    Client c(f.port());
    std::thread sender([&] { c.Send(k.request); });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::to_string(r->status), k.status.substr(0, 3));
    EXPECT_EQ(r->body, k.body.empty() ? k.status : k.body);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  EXPECT_EQ(calls, 0);
  Client c(f.port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  EXPECT_EQ(calls, 0);
}

TEST(HttpdTest, ConnectionCapClosesIdleKeepAliveFirstAndHoldsBackBehindBusy) {
  ServerOptions opts;
  opts.maxConnections = 1;
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  ServerFixture f(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/busy") {
          entered.set_value();
          releaseF.wait();
        }
        w.Write(r.Path());
      },
      opts);
  // An idle keep-alive connection gives its place to a new client.
  Client idle(f.port());
  idle.Send(Get("/a"));
  ASSERT_TRUE(idle.Read());
  Client busy(f.port());
  EXPECT_TRUE(idle.ClosedWithin(2s)) << "the idle connection was closed for the new one";
  busy.Send(Get("/busy"));
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);
  // A busy one keeps it: the next client waits (the kernel holds it, the server does not
  // accept) until the busy connection becomes idle.
  Client waiting(f.port());
  waiting.Send(Get("/c"));
  EXPECT_FALSE(waiting.ReadUntil([](const std::string& s) { return !s.empty(); }, 300ms));
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/busy");
  r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/c");
  EXPECT_TRUE(busy.ClosedWithin(2s));
}

TEST(HttpdTest, PerAddressCapRefusesOneAddressButNotAnother) {
  ServerOptions opts;
  opts.maxConnectionsPerAddress = 3;
  ServerFixture f([](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr()); }, opts);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(std::make_unique<Client>(f.port()));
    ASSERT_TRUE(flood.back()->ok());
  }
  // The three are open (silent): one more from the same address is closed at once.
  Client extra(f.port());
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.ClosedWithin(2s));
  for (auto& c : flood) EXPECT_FALSE(c->ClosedWithin(50ms));
  // Another address is served, and so is the first again once one of its connections closed.
  Client other(f.port(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.Send(Get("/"));
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("127.0.0.2:", 0), 0u) << r->body;
  flood.pop_back();
  std::optional<Reply> again;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {  // the close is seen shortly after
    Client c(f.port());
    c.Send(Get("/"));
    again = c.Read();
    if (!again) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.rfind("127.0.0.1:", 0), 0u);
}

TEST(HttpdTest, HeaderDeadlineIsShortOnceHalfTheCapIsInUse) {
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.readHeaderTimeout = 10s;
  opts.pressureHeaderTimeout = 300ms;
  std::atomic<int> entered = 0;
  std::promise<void> release;
  auto releaseF = release.get_future().share();
  ServerFixture f(
      [&](ResponseWriter& w, Request&) {
        ++entered;
        releaseF.wait();
        w.Write("x");
      },
      opts);
  auto waitEntered = [&](int n) {
    for (int i = 0; i < 200 && entered < n; ++i) std::this_thread::sleep_for(10ms);
    return entered >= n;
  };
  // Two of four in use is not more than half: a slow header has the normal deadline.
  Client busy1(f.port());
  busy1.Send(Get("/"));
  ASSERT_TRUE(waitEntered(1));
  Client slow(f.port());
  slow.Send("GET / HTTP/1.1\r\n");  // a header that never ends
  EXPECT_FALSE(slow.ClosedWithin(1500ms));
  // One more busy connection: three of four. The slow headers already waiting end soon.
  Client busy2(f.port());
  busy2.Send(Get("/"));
  ASSERT_TRUE(waitEntered(2));
  auto start = std::chrono::steady_clock::now();
  Client silent(f.port());  // not a byte: the same deadline
  EXPECT_TRUE(slow.ClosedWithin(3s));
  EXPECT_TRUE(silent.ClosedWithin(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // Requests in flight are not touched.
  release.set_value();
  auto r1 = busy1.Read();
  auto r2 = busy2.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "x");
  EXPECT_EQ(r2->body, "x");
}

TEST(HttpdTest, DeadlinesCloseIdleAndSlowConnections) {
  ServerOptions opts;
  opts.idleTimeout = 200ms;
  opts.readHeaderTimeout = 300ms;
  opts.bodyReadTimeout = 200ms;
  std::promise<std::string> bodyResult;
  ServerFixture f(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/body") {
          char buf[16];
          auto n = r.Read(buf);
          bodyResult.set_value(n ? "read" : n.error().Text());
          return;
        }
        w.Write("x");
      },
      opts);
  auto start = std::chrono::steady_clock::now();
  Client idle(f.port());
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.ClosedWithin(2s)) << "idle keep-alive connection closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  Client slow(f.port());
  slow.Send("GET / HTTP/1.1\r\nHo");  // a header that never ends
  EXPECT_TRUE(slow.ClosedWithin(2s));

  Client silent(f.port());
  silent.Send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
  auto fut = bodyResult.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "i/o timeout");
  EXPECT_TRUE(silent.ClosedWithin(2s));
}

// After a reply the worker serves the next request itself only when its whole header is there;
// a header that came in part goes back to the loop, whose header deadline still ends it.
TEST(HttpdTest, NextRequestInPartGoesBackToTheLoopAndItsHeaderDeadline) {
  ServerOptions opts;
  opts.readHeaderTimeout = 400ms;
  opts.idleTimeout = 10s;
  ServerFixture f([&](ResponseWriter& w, Request& r) { w.Write(r.Path()); }, opts);

  // Buffered with the request before it: a whole next header is served, a partial one waits
  // in the loop for its rest.
  Client c(f.port());
  c.Send(Get("/a") + Get("/b") + "GET /c HTTP/1.1\r\nHo");
  auto ra = c.Read();
  auto rb = c.Read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "/a");
  EXPECT_EQ(rb->body, "/b");
  std::this_thread::sleep_for(50ms);
  c.Send("st: t\r\n\r\n");
  auto rc = c.Read();
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->body, "/c");

  // Part of a header right after a reply: the deadline, not the short wait, closes it.
  c.Send(Get("/d"));
  ASSERT_TRUE(c.Read());
  c.Send("GET /e HTTP/1.1\r\nHo");
  EXPECT_FALSE(c.ClosedWithin(200ms));
  EXPECT_TRUE(c.ClosedWithin(2s));

  // A refused header behind a good request is answered as on a fresh connection.
  Client bad(f.port());
  bad.Send(Get("/ok") + "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
  auto ok = bad.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "/ok");
  auto refused = bad.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 501);
  EXPECT_TRUE(bad.ClosedWithin(2s));
}

TEST(HttpdTest, ShutdownLetsRequestsInFlightFinish) {
  std::promise<void> entered;
  std::atomic<bool> ctxEnded = false;
  auto server = std::make_unique<Server>(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/wait") {
          entered.set_value();
          ctxEnded = r.Context().WaitFor(5s);  // ends when Shutdown begins
          w.Write("done");
          return;
        }
        w.Write("idle");
      },
      loopback());
  ASSERT_TRUE(server->Listen().IsNone());
  common::Error served;
  std::thread t([&] { served = server->Serve(); });
  Client idle(server->Port());
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.Read());
  Client busy(server->Port());
  busy.Send(Get("/wait"));
  entered.get_future().wait();

  auto start = std::chrono::steady_clock::now();
  common::Error err = server->Shutdown(3s);
  EXPECT_TRUE(err.IsNone()) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_TRUE(served.SameAs(ErrServerClosed));
  EXPECT_TRUE(ctxEnded);
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(busy.ClosedWithin(1s));
  EXPECT_TRUE(idle.ClosedWithin(1s));
  Client late(server->Port());
  EXPECT_FALSE(late.ok()) << "no longer listening";
}

TEST(HttpdTest, ShutdownBreaksStuckConnectionsAfterTheGrace) {
  std::promise<void> entered;
  ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.bodyReadTimeout = std::chrono::milliseconds(0);  // no deadline: only Shutdown ends it
  Server server(
      [&](ResponseWriter& w, Request& r) {
        entered.set_value();
        char buf[8];
        auto n = r.Read(buf);  // the client never sends the body
        w.Write(n ? "read" : n.error().Text());
      },
      opts);
  ASSERT_TRUE(server.Listen().IsNone());
  std::thread t([&] { (void)server.Serve(); });
  Client c(server.Port());
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  common::Error err = server.Shutdown(200ms);
  EXPECT_TRUE(err.SameAs(common::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
}

TEST(HttpdTest, HijackHandsOverTheSocketAndBufferedBytes) {
  ServerFixture f([&](ResponseWriter& w, Request& r) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_FALSE(w.Write("ignored"));
    EXPECT_FALSE(w.Hijack());
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n[" + (*conn)->buffered + "]";
    boost::system::error_code ec;
    boost::asio::write((*conn)->socket, boost::asio::buffer(reply), ec);
    EXPECT_FALSE(ec);
    char buf[5];
    boost::asio::read((*conn)->socket, boost::asio::buffer(buf), ec);  // blocking mode again
    EXPECT_FALSE(ec);
    boost::asio::write((*conn)->socket, boost::asio::buffer(buf, 5), ec);
  });
  Client c(f.port());
  c.Send(Get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n") + "early");
  std::string want = "HTTP/1.1 101 Switching Protocols\r\n\r\n[early]";
  ASSERT_TRUE(c.ReadUntil([&](const std::string& b) { return b.size() >= want.size(); }));
  EXPECT_EQ(c.buffered(), want);
  c.buffered().clear();
  c.Send("later");
  ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.size() >= 5; }));
  EXPECT_EQ(c.buffered(), "later");
  EXPECT_TRUE(c.ClosedWithin(2s)) << "the new owner closed it";
}

TEST(HttpdTest, ListenReportsAddressInUseAndServesIPv6) {
  Server first([](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr()); }, ServerOptions());
  ASSERT_TRUE(first.Listen().IsNone());
  ServerOptions same = loopback();
  same.port = first.Port();
  Server second([](ResponseWriter&, Request&) {}, same);
  common::Error err = second.Listen();
  ASSERT_FALSE(err.IsNone());
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:"), std::string::npos) << err.Text();
  std::thread t([&] { (void)first.Serve(); });
  // Dual stack: an IPv4 client is shown as IPv4.
  Client c(first.Port());
  c.Send(Get("/"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;
  (void)first.Shutdown(1s);
  t.join();
}

}  // namespace
}  // namespace dirod::httpd
