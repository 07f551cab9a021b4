// Opening the download of one artifact from its catalogue source.
//
// The fetcher only ever requests URLs the catalogue allows: the source URL
// must be HTTPS on an allowlisted source host, and every redirect hop is
// checked against the source and redirect hosts before it is requested.
// Redirects are followed by our own loop (never by the HTTP library), so a
// refused hop is refused before a byte of it is read. Integrity does not
// rest on TLS: the store verifies size and SHA-256 of every downloaded byte.
//
// Request headers, kept on every hop:
//   User-Agent       brisvane-bench-artifacts/1
//   Accept-Encoding  identity   (bytes on the wire are the artifact's bytes)
//   Range            bytes={start}-   (only when start > 0)
//
// Failures (no artifact id; the store adds its own context):
//   SourceNotAllowed "Source URL is not HTTPS on an allowlisted host"
//   SourceNotAllowed "Redirect to a non-allowlisted location refused: {host}"
//   SourceNotAllowed "Final download location is not allowlisted"
//   DownloadFailed   "Server rejected the resume range (partial larger than artifact?)"  (416)
//   DownloadFailed   "HTTP {status} from artifact source"  (any other status outside 2xx,
//                    and the redirect status that exceeded 10 hops or made
//                    the fifth visit of one location)
//   DownloadFailed   "Network error contacting artifact source: {reason}"
// Nothing is retried.
//
// Thread safety: HttpsFetcher holds no mutable state; each open_range()
// builds its own connection and TLS configuration.
#ifndef BRISVANE_ARTIFACTS_FETCH_H_
#define BRISVANE_ARTIFACTS_FETCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brisvane_bench/artifacts/catalogue.h"

namespace brisvane::artifacts {

// A readable byte stream: the open body of a response.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Copies up to |size| bytes into |buffer|; returns 0 only at the end.
  // Throws (a std::runtime_error whose what() describes the failure) when
  // the body breaks off, is incomplete or times out.
  virtual size_t read(char* buffer, size_t size) = 0;
  // Ends the transfer; idempotent.
  virtual void close() = 0;
};

struct RangeResponse {
  std::unique_ptr<ByteStream> stream;    // read to the end, then close
  bool resumed = false;                  // start > 0 and the answer was 206
  std::optional<int64_t> content_length; // Content-Length when all digits
  // Also available before the body, for callers that want them:
  long status = 200;                     // 200 when the server gave none
  std::string final_url;                 // after redirects
  std::optional<std::string> content_range;  // as sent, not examined here
};

// What the store needs from a fetcher; tests substitute their own.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Opens the body of |url| from byte |start| (0: the whole file).
  virtual RangeResponse open_range(const std::string& url, int64_t start) = 0;
};

// The real fetcher.
//
// Options:
//   timeout_seconds      60.0   bounds connecting and every single read
//   allow_loopback_http  false  also allow plain "http" to exactly
//                               127.0.0.1 or localhost (any port); exists
//                               for tests against a local server only and is
//                               reachable from no option, setting or
//                               variable of the program
class HttpsFetcher : public Fetcher {
 public:
  // |catalogue| must outlive the fetcher.
  explicit HttpsFetcher(const Catalogue& catalogue, double timeout_seconds = 60.0,
                        bool allow_loopback_http = false);

  // catalogue.host_allowed(url, redirect), or an allowed loopback URL.
  bool url_allowed(const std::string& url, bool redirect) const;

  RangeResponse open_range(const std::string& url, int64_t start) override;

  double timeout_seconds() const { return timeout_seconds_; }
  bool allow_loopback_http() const { return allow_loopback_http_; }

  static constexpr int kMaxRedirects = 10;
  static constexpr int kMaxVisits = 4;  // the fifth visit of one URL ends it
  static constexpr const char* kUserAgent = "brisvane-bench-artifacts/1";

 private:
  const Catalogue& catalogue_;
  double timeout_seconds_;
  bool allow_loopback_http_;
};

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_FETCH_H_
