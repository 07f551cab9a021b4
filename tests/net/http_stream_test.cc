/*
 * Runs HttpStream against a local cpp-httplib server built in the fixture. The server offers three
 * responses: a 6 MiB patterned body, a response that stops short of its declared length, and a
 * redirect. Each test opens a stream with HttpStream::open and checks status and headers. It then
 * reads the body in pieces until read returns 0, or expects NetworkError for a truncated body or a
 * refused connection.
 */
#include "brisvane_bench/net/http_stream.h"

#include <gtest/gtest.h>

#include "tests/support/test_tls.h"

namespace brisvane::net {
namespace {

using testing::ScopedEnv;
using testing::ServerThread;

class HttpStreamTest : public ::testing::Test {
 protected:
  HttpStreamTest()
      : no_proxy_("http_proxy", std::nullopt),
        no_all_proxy_("all_proxy", std::nullopt),
        no_all_proxy_upper_("ALL_PROXY", std::nullopt) {
    // The bytes depend on both the position and the 4096-byte block index, so a piece that is
    // delivered twice, dropped or out of order makes the final comparison fail.
    body_.resize(6 << 20);
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 7 + i / 4096);
    auto server = std::make_unique<httplib::Server>();
    // The handler reads body_, which outlives the server because server_ is declared last and so
    // is destroyed first.
    server->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    server->Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // breaks off after ten of 100 bytes
        sink.write("0123456789", 10);
        return true;
      });
    });
    server->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/big");
    });
    server_ = std::make_unique<ServerThread>(std::move(server));
  }

  HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = server_->url("http", "127.0.0.1", path);
    // Five seconds bounds each request, so a stalled transfer fails the test instead of hanging
    // it.
    r.timeout_seconds = 5;
    return r;
  }

  // These are built first and destroyed last of the members, with nullopt for http_proxy,
  // all_proxy and ALL_PROXY, so that setting is in place before the server starts and for every
  // request.
  ScopedEnv no_proxy_, no_all_proxy_, no_all_proxy_upper_;
  std::string body_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(HttpStreamTest, BodyLargerThanTheBufferArrivesIntactAcrossPauses) {
  HttpRequest r = request("/big");
  r.buffer_bytes = 64 * 1024;  // far below the body: the transfer must pause
  auto stream = HttpStream::open(r);
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->header("content-length"), std::to_string(body_.size()));
  std::string got;
  // Read sizes run from 1000 to 5999 bytes and shift with the amount already read, so they never
  // line up with the 64 KiB buffer. piece is 1 MiB, so every request fits.
  std::vector<char> piece(1 << 20);
  while (size_t n = stream->read(piece.data(), 1000 + got.size() % 5000)) got.append(piece.data(), n);
  EXPECT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_);
  // Once the body is drained, further reads keep returning 0 rather than throwing.
  EXPECT_EQ(stream->read(piece.data(), 10), 0u);
}

TEST_F(HttpStreamTest, IncompleteBodyIsAnError) {
  auto stream = HttpStream::open(request("/short"));
  char buf[200];
  size_t total = 0;
  EXPECT_THROW(
      {
        while (size_t n = stream->read(buf, sizeof buf)) total += n;
      },
      NetworkError);
  // The ten bytes that did arrive are handed out before the error is thrown.
  EXPECT_EQ(total, 10u);
}

TEST_F(HttpStreamTest, RedirectsAreReturnedNotFollowed) {
  auto stream = HttpStream::open(request("/moved"));
  EXPECT_EQ(stream->status(), 302);
  EXPECT_EQ(stream->header("Location"), "/big");
}

TEST_F(HttpStreamTest, ConnectionRefusedIsANetworkError) {
  HttpRequest r;
  r.url = "http://127.0.0.1:1/x";
  // No timeout is set here; the test relies on nothing listening on port 1 of the loopback
  // address.
  EXPECT_THROW(HttpStream::open(r), NetworkError);
}

}  // namespace
}  // namespace brisvane::net
