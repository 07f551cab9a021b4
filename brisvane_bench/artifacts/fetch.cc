/*
 * Opens an artifact download over HTTP and follows redirects by hand, so url_allowed() checks each
 * hop's URL before any request goes to it. open_range() builds one request with fixed headers and
 * reuses it on every hop, counting hops and visits per URL. It then turns the final status into an
 * error or into a RangeResponse whose body is wrapped in HttpBody. url_allowed() defers to the
 * catalogue's host allowlist, with an opt-in exception for plain HTTP to loopback.
 */
#include "brisvane_bench/artifacts/fetch.h"

#include <algorithm>
#include <map>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/artifacts/url.h"
#include "brisvane_bench/net/http_stream.h"

namespace brisvane::artifacts {
namespace {

// Adapts the network stream to ByteStream; it owns the stream, so the connection lives as long as
// the RangeResponse body.
class HttpBody : public ByteStream {
 public:
  explicit HttpBody(std::unique_ptr<net::HttpStream> stream) : stream_(std::move(stream)) {}
  size_t read(char* buffer, size_t size) override { return stream_->read(buffer, size); }
  void close() override { stream_->close(); }

 private:
  std::unique_ptr<net::HttpStream> stream_;
};

// Only these statuses are followed; any other 3xx, such as 304, falls through to the status >= 300
// failure.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// At most 18 digits, so std::stoll cannot overflow; "1024" gives 1024, while "-1", "12a", "" or a
// 19-digit value give nullopt.
std::optional<int64_t> digits_value(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(*text);
}

// Used only in error messages; an unparseable URL yields an empty host.
std::string host_of(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed ? parsed->host : std::string();
}

}  // namespace

HttpsFetcher::HttpsFetcher(const Catalogue& catalogue, double timeout_seconds, bool allow_loopback_http)
    : catalogue_(catalogue), timeout_seconds_(timeout_seconds), allow_loopback_http_(allow_loopback_http) {}

bool HttpsFetcher::url_allowed(const std::string& url, bool redirect) const {
  if (catalogue_.host_allowed(url, redirect)) return true;
  if (!allow_loopback_http_) return false;
  auto parsed = parse_url(url);
  return parsed && parsed->has_authority && parsed->scheme_lower() == "http" && !parsed->ipv6_literal &&
         (parsed->host == "127.0.0.1" || parsed->host_lower() == "localhost");
}

RangeResponse HttpsFetcher::open_range(const std::string& url, int64_t start) {
  // The starting URL must be on the source list; the redirect list applies only to later hops.
  if (!url_allowed(url, false)) throw SourceNotAllowed("Source URL is not HTTPS on an allowlisted host");
  net::HttpRequest request;
  request.timeout_seconds = timeout_seconds_;
  request.headers = {{"User-Agent", kUserAgent}, {"Accept-Encoding", "identity"}};
  if (start > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");

  // Our own redirect loop: every hop is checked before it is requested, and
  // the same headers (Range included) go to every hop.
  std::string current = url;
  // The starting URL counts as its first visit.
  std::map<std::string, int> visits{{current, 1}};
  std::unique_ptr<net::HttpStream> stream;
  for (int redirects = 0;; ++redirects) {
    request.url = current;
    try {
      stream = net::HttpStream::open(request);
    } catch (const net::NetworkError& e) {
      throw DownloadFailed(std::string("Network error contacting artifact source: ") + e.what());
    }
    long status = stream->status();
    if (!is_redirect(status)) break;
    auto location = stream->header("Location");
    // The stream is kept open, so the redirect's own body becomes the answer.
    if (!location) break;  // a redirect status without a target is an answer
    // A relative Location is resolved against the current hop.
    std::optional<std::string> next = resolve_url(current, *location);
    // The redirect response is dropped before the next hop is checked or opened.
    stream.reset();
    if (!next || !url_allowed(*next, true)) {
      throw SourceNotAllowed("Redirect to a non-allowlisted location refused: " +
                             (next ? host_of(*next) : host_of(*location)));
    }
    // The eleventh hop fails, as does the fifth visit to one URL; for example, A to B to A to B to
    // A to B to A ends there.
    if (redirects + 1 > kMaxRedirects || ++visits[*next] > kMaxVisits) {
      throw DownloadFailed("HTTP " + std::to_string(status) + " from artifact source");
    }
    current = *next;
  }

  long status = stream->status();
  // A status of 0 is treated as 200.
  if (status == 0) status = 200;
  if (status == 416) throw DownloadFailed("Server rejected the resume range (partial larger than artifact?)");
  if (status >= 300) throw DownloadFailed("HTTP " + std::to_string(status) + " from artifact source");
  if (!url_allowed(current, true)) throw SourceNotAllowed("Final download location is not allowlisted");

  RangeResponse response;
  response.status = status;
  response.final_url = current;
  // A 200 answer to a ranged request leaves resumed false, telling the caller the body is not a
  // continuation.
  response.resumed = start > 0 && status == 206;
  response.content_length = digits_value(stream->header("Content-Length"));
  response.content_range = stream->header("Content-Range");
  response.stream = std::make_unique<HttpBody>(std::move(stream));
  return response;
}

}  // namespace brisvane::artifacts
