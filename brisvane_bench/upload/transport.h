// The request function of the upload client and of the handoff exchange:
// one JSON POST, one JSON answer.
//
// A Transport is given a URL, a JSON object to send and a time-out in
// seconds. It performs exactly one request and returns the HTTP status with
// the answer's body parsed as JSON (null when the body is empty). It never
// follows a redirect: a 3xx answer comes back as it stands. Failures:
//  - no HTTP answer at all (name resolution, connection, TLS handshake or
//    certificate, the time-out passing, an answer over MAX_ANSWER_BYTES):
//    NetworkFailure, whose kind() is a short name fit for a message;
//  - a success answer (2xx) whose body is not JSON: JsonError from the
//    parser. An error answer whose body is not JSON gives a null body
//    instead, so its status still reaches the caller.
// Tests substitute any function with this shape.
#ifndef BRISVANE_UPLOAD_TRANSPORT_H_
#define BRISVANE_UPLOAD_TRANSPORT_H_

#include <cstddef>
#include <functional>
#include <string>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/net/http_stream.h"

namespace brisvane::upload {

// Answers longer than this are not read to the end: the service's answers
// are small records, and a hostile peer must not make us buffer without
// bound.
inline constexpr size_t MAX_ANSWER_BYTES = 1 << 20;

struct TransportAnswer {
  long status = 0;
  Json body;  // null when the body was empty (or an error body was not JSON)
};

using Transport = std::function<TransportAnswer(const std::string& url, const Json& body, double timeout_seconds)>;

// A request that got no HTTP answer. kind() is one of "timed out",
// "host not found", "connection refused", "TLS failure", "answer too large"
// or "network error"; what() is the HTTP library's description.
class NetworkFailure : public net::NetworkError {
 public:
  NetworkFailure(std::string kind, const std::string& description)
      : net::NetworkError(description), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The short name of |error| for messages: its kind() when it is a
// NetworkFailure, else "network error".
std::string failure_kind(const net::NetworkError& error);

// The bytes sent for |body|: one line, members in order, ", " and ": ",
// non-ASCII escaped as \u sequences (so the request is pure ASCII).
std::string request_body_text(const Json& body);

// The default Transport: POST with Content-Type and Accept
// "application/json" and User-Agent "brisvane-bench", TLS through the
// shared setup (verification always on), the environment's proxy
// variables honoured, |timeout_seconds| bounding the whole request. Only
// http and https are spoken.
TransportAnswer https_transport(const std::string& url, const Json& body, double timeout_seconds);

}  // namespace brisvane::upload

#endif  // BRISVANE_UPLOAD_TRANSPORT_H_
