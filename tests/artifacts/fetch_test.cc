// The artifact fetcher against real loopback servers: HTTPS with a CA made
// at test time (trusted through SSL_CERT_FILE) and plain HTTP through the
// loopback switch.
#include "brisvane_bench/artifacts/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "brisvane_bench/artifacts/errors.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane::artifacts {
namespace {

using testing::ScopedEnv;
using testing::ServerThread;
using testing::TempDir;
using testing::TestTls;

// 5000 bytes cycling through the lowercase alphabet, so any offset error in a resumed range shows
// up as wrong content; for example, byte 1000 is 'a' + 1000 % 26, which is 'm'.
const std::string kBody = [] {
  std::string body(5000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}();

// Reads until read returns 0, which marks the end of the stream, then closes the stream.
std::string read_all(ByteStream& stream) {
  std::string out;
  char buf[1024];
  while (size_t n = stream.read(buf, sizeof buf)) out.append(buf, n);
  stream.close();
  return out;
}

// What a handler saw, for assertions on the request.
struct Seen {
  // Handlers run on the server threads, so additions from both servers are serialised by this
  // mutex.
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<httplib::Headers> headers;
  void add(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    paths.push_back(req.path);
    headers.push_back(req.headers);
  }
};

std::string header(const httplib::Headers& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

// Routes shared by the HTTPS and HTTP servers. Redirect targets come from
// the query ("?to=..."), so one server can point anywhere.
void add_routes(httplib::Server& server, Seen& seen) {
  server.Get("/file.bin", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.set_content(kBody, "application/octet-stream");  // honours Range with 206
  });
  server.Get("/ignore-range.bin", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    // A streamed body with an explicit 200 is sent whole, whatever the
    // request's range.
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.write(kBody.data(), kBody.size());
      sink.done();
      return true;
    });
  });
  // Answers 206 even when no range was requested, showing that resumed depends on having asked for
  // one.
  server.Get("/always-206.bin", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-4/5");
    res.set_content("abcde", "application/octet-stream");
  });
  server.Get("/redirect", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    // The status parameter picks the redirect code, defaulting to 302.
    res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  // /chain/N redirects to /chain/N-1, and /chain/0 redirects to /file.bin, so /chain/9 costs ten
  // redirects (9 down to 0) before the file.
  server.Get(R"(/chain/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    int left = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", left == 0 ? "/file.bin" : "/chain/" + std::to_string(left - 1));
  });
  // loop-a and loop-b redirect to each other endlessly without recording, so only the client's
  // redirect cap stops the chain.
  server.Get("/loop-a", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop-b");
  });
  server.Get("/loop-b", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop-a");
  });
  server.Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("no", "text/plain");
  });
  // Delays the whole response far past the 0.3 s read timeout used in
  // StalledServerEndsAtTheReadTimeout.
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
    // Declares 10 bytes, sends the first 5, then sleeps and aborts, so the headers arrive and the
    // stall happens mid-body.
    res.set_content_provider(10, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("12345", 5);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  // Chunked encoding carries no Content-Length, so the fetcher's content_length stays empty.
  server.Get("/odd-length", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("xyz", 3);
      sink.done();
      return true;
    });
  });
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest()
      : tls_(testing::make_test_tls(dir_ / "tls")),
        trust_("SSL_CERT_FILE", tls_.ca_cert.string()),
        no_https_proxy_("https_proxy", std::nullopt),
        no_http_proxy_("http_proxy", std::nullopt),
        no_all_proxy_("all_proxy", std::nullopt),
        no_https_proxy_upper_("HTTPS_PROXY", std::nullopt),
        no_all_proxy_upper_("ALL_PROXY", std::nullopt),
        catalogue_("test", std::string(64, '0'), {"localhost"}, {"127.0.0.1"}) {
    // Both servers register the same routes and log into one Seen, so a test can assert that a
    // refused URL reached neither of them.
    auto https = std::make_unique<httplib::SSLServer>(tls_.server_cert.c_str(), tls_.server_key.c_str());
    add_routes(*https, seen_);
    https_ = std::make_unique<ServerThread>(std::move(https));
    auto http = std::make_unique<httplib::Server>();
    add_routes(*http, seen_);
    http_ = std::make_unique<ServerThread>(std::move(http));
  }

  std::string source(const std::string& path) const { return https_->url("https", "localhost", path); }

  // Declared before tls_ because members initialise in declaration order, and tls_ writes its
  // files under dir_.
  TempDir dir_;
  TestTls tls_;
  // Proxies of the developer's environment must not reach the loopback
  // servers (libcurl reads both spellings of these two).
  ScopedEnv trust_, no_https_proxy_, no_http_proxy_, no_all_proxy_, no_https_proxy_upper_, no_all_proxy_upper_;
  Catalogue catalogue_;
  Seen seen_;
  // Declared last, so the servers are destroyed first and stop handling requests before seen_,
  // which their handlers write to, goes away.
  std::unique_ptr<ServerThread> https_, http_;
};

template <typename Error>
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST_F(FetchTest, UrlAllowedFollowsTheAllowlistAndTheLoopbackSwitch) {
  HttpsFetcher strict(catalogue_);
  HttpsFetcher loopback(catalogue_, 60.0, true);
  struct Case {
    const char* url;
    bool redirect, strict_ok, loopback_ok;
  };
  for (Case c : {Case{"https://localhost:1/x", false, true, true},
                 {"https://127.0.0.1/x", false, false, false},
                 {"https://127.0.0.1/x", true, true, true},
                 {"http://localhost:8080/x", false, false, true},
                 {"http://127.0.0.1:1/x", true, false, true},
                 {"http://LOCALHOST/x", false, false, true},
                 {"http://example.org/x", false, false, false},
                 {"http://[::1]:80/x", false, false, false},
                 {"ftp://localhost/x", false, false, false}}) {
    EXPECT_EQ(strict.url_allowed(c.url, c.redirect), c.strict_ok) << c.url;
    EXPECT_EQ(loopback.url_allowed(c.url, c.redirect), c.loopback_ok) << c.url;
  }
}

// Offset zero sends no Range header and expects a 200 with the full body; offset 1000 sends
// bytes=1000- and expects a 206 with 5000 − 1000 = 4000 bytes.
TEST_F(FetchTest, WholeFileAndResumedRange) {
  HttpsFetcher fetcher(catalogue_);
  RangeResponse whole = fetcher.open_range(source("/file.bin"), 0);
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.resumed);
  EXPECT_EQ(whole.content_length, 5000);
  EXPECT_TRUE(read_all(*whole.stream) == kBody);

  RangeResponse part = fetcher.open_range(source("/file.bin"), 1000);
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.resumed);
  EXPECT_EQ(part.content_length, 4000);
  EXPECT_EQ(part.content_range, "bytes 1000-4999/5000");
  EXPECT_TRUE(read_all(*part.stream) == kBody.substr(1000));

  ASSERT_EQ(seen_.headers.size(), 2u);
  // Both requests carry a fixed User-Agent and ask for identity encoding, so byte offsets refer to
  // the stored bytes and not to a compressed form.
  for (const auto& h : seen_.headers) {
    EXPECT_EQ(header(h, "User-Agent"), "brisvane-bench-artifacts/1");
    EXPECT_EQ(header(h, "Accept-Encoding"), "identity");
  }
  EXPECT_EQ(header(seen_.headers[0], "Range"), "<none>");
  EXPECT_EQ(header(seen_.headers[1], "Range"), "bytes=1000-");
}

// resumed needs both a non-zero offset and a 206 reply: a 200 to a range request restarts from
// byte 0, and an unrequested 206 is not a resume.
TEST_F(FetchTest, ResumedOnlyForA206ToARangeRequest) {
  HttpsFetcher fetcher(catalogue_);
  RangeResponse ignored = fetcher.open_range(source("/ignore-range.bin"), 1000);
  EXPECT_EQ(ignored.status, 200);
  EXPECT_FALSE(ignored.resumed);
  EXPECT_TRUE(read_all(*ignored.stream) == kBody);
  RangeResponse unasked = fetcher.open_range(source("/always-206.bin"), 0);
  EXPECT_EQ(unasked.status, 206);
  EXPECT_FALSE(unasked.resumed);
  RangeResponse chunked = fetcher.open_range(source("/odd-length"), 0);
  EXPECT_FALSE(chunked.content_length.has_value());
  EXPECT_EQ(read_all(*chunked.stream), "xyz");
}

TEST_F(FetchTest, RefusesSourcesOutsideTheAllowlistBeforeConnecting) {
  HttpsFetcher fetcher(catalogue_);
  for (std::string url : {http_->url("http", "localhost", "/file.bin"), source("/file.bin").replace(8, 9, "127.0.0.1"),
                          std::string("https://unlisted.example/file.bin")}) {
    EXPECT_EQ(failure<SourceNotAllowed>([&] { fetcher.open_range(url, 0); }),
              "Source URL is not HTTPS on an allowlisted host")
        << url;
  }
  // No handler ran, so each refusal happened before any request was sent.
  EXPECT_TRUE(seen_.paths.empty());
}

TEST_F(FetchTest, FollowsRedirectsToRedirectHostsKeepingTheRange) {
  HttpsFetcher fetcher(catalogue_);
  std::string target = https_->url("https", "127.0.0.1", "/file.bin");
  RangeResponse r = fetcher.open_range(source("/redirect?status=301&to=" + target), 4000);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.final_url, target);
  EXPECT_EQ(read_all(*r.stream), kBody.substr(4000));
  ASSERT_EQ(seen_.headers.size(), 2u);
  EXPECT_EQ(header(seen_.headers[1], "Range"), "bytes=4000-");
  EXPECT_EQ(header(seen_.headers[1], "User-Agent"), "brisvane-bench-artifacts/1");
  for (int status : {302, 303, 307, 308}) {
    RangeResponse again = fetcher.open_range(source("/redirect?status=" + std::to_string(status) + "&to=" + target), 0);
    EXPECT_EQ(read_all(*again.stream), kBody) << status;
  }
}

// The message names only the refused host; the plain-HTTP target fails even though localhost is
// listed, because without the switch the fetcher needs HTTPS.
TEST_F(FetchTest, RefusesRedirectsToUnlistedHostsAndPlainHttpBeforeRequestingThem) {
  HttpsFetcher fetcher(catalogue_);
  EXPECT_EQ(failure<SourceNotAllowed>(
                [&] { fetcher.open_range(source("/redirect?to=https://unlisted.example:1/file.bin"), 0); }),
            "Redirect to a non-allowlisted location refused: unlisted.example");
  std::string plain = http_->url("http", "localhost", "/file.bin");
  EXPECT_EQ(failure<SourceNotAllowed>([&] { fetcher.open_range(source("/redirect?to=" + plain), 0); }),
            "Redirect to a non-allowlisted location refused: localhost");
  // The plain-HTTP server never saw a request.
  EXPECT_EQ(std::count(seen_.paths.begin(), seen_.paths.end(), "/file.bin"), 0);
}

// Ten redirects are followed; at an eleventh the last 302 becomes the final status and is reported
// as a download failure, and the endless loop ends the same way.
TEST_F(FetchTest, RedirectLimits) {
  HttpsFetcher fetcher(catalogue_);
  RangeResponse ten = fetcher.open_range(source("/chain/9"), 0);  // 10 redirects, then the file
  EXPECT_EQ(read_all(*ten.stream), kBody);
  EXPECT_EQ(failure<DownloadFailed>([&] { fetcher.open_range(source("/chain/10"), 0); }),
            "HTTP 302 from artifact source");
  EXPECT_EQ(failure<DownloadFailed>([&] { fetcher.open_range(source("/loop-a"), 0); }),
            "HTTP 307 from artifact source");
}

// A 416 to a resume gets its own message, other error statuses echo their code, and a closed port
// 1 surfaces as a network error whose detail after the prefix is not checked.
TEST_F(FetchTest, ErrorStatusesAndNetworkFailures) {
  HttpsFetcher fetcher(catalogue_);
  EXPECT_EQ(failure<DownloadFailed>([&] { fetcher.open_range(source("/status/416"), 10); }),
            "Server rejected the resume range (partial larger than artifact?)");
  EXPECT_EQ(failure<DownloadFailed>([&] { fetcher.open_range(source("/status/404"), 0); }),
            "HTTP 404 from artifact source");
  EXPECT_EQ(failure<DownloadFailed>([&] { fetcher.open_range(source("/status/503"), 0); }),
            "HTTP 503 from artifact source");
  std::string refused = "https://localhost:1/file.bin";
  EXPECT_EQ(failure<DownloadFailed>([&] { fetcher.open_range(refused, 0); })
                .rfind("Network error contacting artifact source: ", 0),
            0u);
}

// The server certificate comes from a second CA that SSL_CERT_FILE does not trust, so the
// handshake fails, no handler runs, and the error text mentions the certificate.
TEST_F(FetchTest, CertificateThatDoesNotVerifyFails) {
  TestTls other = testing::make_test_tls(dir_ / "other");
  auto server = std::make_unique<httplib::SSLServer>(other.server_cert.c_str(), other.server_key.c_str());
  add_routes(*server, seen_);
  ServerThread untrusted(std::move(server));
  HttpsFetcher fetcher(catalogue_);
  std::string message =
      failure<DownloadFailed>([&] { fetcher.open_range(untrusted.url("https", "localhost", "/file.bin"), 0); });
  EXPECT_EQ(message.rfind("Network error contacting artifact source: ", 0), 0u) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_TRUE(seen_.paths.empty());
}

// With a 0.3 s timeout, the header stall must end well under the server's 1.5 s sleep, and the
// 1400 ms bound leaves margin. A stall after the headers surfaces later, as a runtime_error from
// read rather than from open_range.
TEST_F(FetchTest, StalledServerEndsAtTheReadTimeout) {
  HttpsFetcher fetcher(catalogue_, 0.3);
  auto start = std::chrono::steady_clock::now();
  std::string message = failure<DownloadFailed>([&] { fetcher.open_range(source("/stall"), 0); });
  EXPECT_EQ(message.rfind("Network error contacting artifact source: ", 0), 0u) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

  RangeResponse r = fetcher.open_range(source("/stall-body"), 0);
  char buf[64];
  EXPECT_EQ(r.stream->read(buf, sizeof buf), 5u);
  EXPECT_THROW(r.stream->read(buf, sizeof buf), std::runtime_error);
}

TEST_F(FetchTest, LoopbackHttpOnlyWithTheSwitch) {
  HttpsFetcher fetcher(catalogue_, 60.0, true);
  std::string url = http_->url("http", "127.0.0.1", "/file.bin");
  RangeResponse r = fetcher.open_range(url, 10);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(read_all(*r.stream), kBody.substr(10));
  EXPECT_EQ(failure<SourceNotAllowed>([&] { HttpsFetcher(catalogue_).open_range(url, 0); }),
            "Source URL is not HTTPS on an allowlisted host");
}

TEST_F(FetchTest, HonoursTheEnvironmentsProxy) {
  // A stand-in proxy that answers absolute-form requests itself.
  auto proxy = std::make_unique<httplib::Server>();
  std::string target_seen;
  // Answers every request before routing and records req.target, which for a proxied plain-HTTP
  // request is the absolute URL.
  proxy->set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    target_seen = req.target;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  ServerThread proxy_thread(std::move(proxy));
  ScopedEnv use_proxy("http_proxy", proxy_thread.url("http", "127.0.0.1", ""));
  // no_proxy is cleared in both spellings so that localhost is not exempted from the proxy.
  ScopedEnv no_bypass("no_proxy", std::nullopt);
  ScopedEnv no_bypass_upper("NO_PROXY", std::nullopt);
  HttpsFetcher fetcher(catalogue_, 60.0, true);
  RangeResponse r = fetcher.open_range("http://localhost:1/file.bin", 0);
  // Nothing listens on port 1, so the body can only have come from the proxy named by http_proxy.
  EXPECT_EQ(read_all(*r.stream), "via proxy");
  EXPECT_EQ(target_seen, "http://localhost:1/file.bin");
}

}  // namespace
}  // namespace brisvane::artifacts
