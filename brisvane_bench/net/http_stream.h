// One HTTP(S) GET whose response body is pulled on demand.
//
//   HttpRequest request{url, {{"User-Agent", "x/1"}}, 60.0};
//   auto stream = HttpStream::open(request);   // headers have arrived
//   stream->status(); stream->header("Content-Length");
//   char buf[1 << 20];
//   while (size_t n = stream->read(buf, sizeof buf)) consume(buf, n);
//
// The transfer runs on a libcurl multi handle that is pumped only inside
// open() and read(), on the caller's thread. The body is staged in a
// bounded buffer; when it is full the transfer is paused until the
// consumer catches up, so memory stays bounded (about buffer_bytes plus one
// network read) whatever the size of the body.
//
// Redirects are never followed here: a 3xx answer is returned like any
// other, with its Location header, so that the caller can check every hop
// before requesting it. Only "http" and "https" are spoken. The usual proxy
// variables of the environment (http_proxy, https_proxy, all_proxy,
// no_proxy) are honoured by libcurl. TLS uses configure_https().
//
// Time-outs: timeout_seconds bounds connecting (including the TLS
// handshake) and every single wait for data (headers or body), not the
// whole transfer. A paused transfer is not waiting, so a slow consumer does
// not time out.
//
// Thread safety: an HttpStream is used by one thread at a time; separate
// streams are independent.
#ifndef BRISVANE_NET_HTTP_STREAM_H_
#define BRISVANE_NET_HTTP_STREAM_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::net {

// A transport failure: name resolution, connection, TLS handshake or
// certificate, time-out, a broken or incomplete body. what() is the
// underlying library's description, fit to show.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  HeaderList headers;            // sent as given, in order
  double timeout_seconds = 60.0;
  size_t buffer_bytes = 2 << 20;  // staging buffer for the body
};

class HttpStream {
 public:
  // Sends |request| and waits until the response headers are complete.
  // Throws NetworkError. An HTTP error status is not an error here.
  static std::unique_ptr<HttpStream> open(const HttpRequest& request);

  ~HttpStream();  // aborts the transfer if it is still running
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // The status of the final response (after any 1xx), 0 if none was given.
  long status() const;
  // The response headers in arrival order, names as sent.
  const HeaderList& headers() const;
  // The last value of the header |name| (compared case-insensitively).
  std::optional<std::string> header(const std::string& name) const;
  // The URL that was requested.
  const std::string& url() const;

  // Copies up to |size| bytes of the body into |buffer| and returns how
  // many; returns 0 only at the end of the body. Waits for data at most
  // timeout_seconds at a time. Throws NetworkError when the transfer fails
  // (including a body shorter than its Content-Length). After the end or a
  // failure, further calls return 0 or throw again.
  size_t read(char* buffer, size_t size);

  // Ends the transfer and frees the connection; reads then return 0.
  void close();

 private:
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::net

#endif  // BRISVANE_NET_HTTP_STREAM_H_
