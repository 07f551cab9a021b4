/*
 * Posts a JSON body over HTTPS with libcurl and returns the status and the parsed answer. Every
 * transport failure becomes a NetworkFailure that carries a short kind. https_transport
 * initialises libcurl once per process and builds a fresh easy handle and header list owned by
 * unique_ptrs. It caps the answer at MAX_ANSWER_BYTES through on_body, clamps the time-out, and
 * maps the libcurl result through kind_of; failure_kind later reads that kind back from the error.
 */
#include "brisvane_bench/upload/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "brisvane_bench/net/tls.h"

namespace brisvane::upload {
namespace {

struct Body {
  std::string bytes;
  bool too_large = false;
};

// size*count is the chunk length. A chunk that would push the total past the cap is rejected
// whole, so the kept bytes never exceed it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > MAX_ANSWER_BYTES) {
    body->too_large = true;
    return 0;  // makes libcurl abort the transfer with CURLE_WRITE_ERROR
  }
  body->bytes.append(data, n);
  return n;
}

// Unlisted codes become "network error", including the write error caused by on_body.
std::string kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "host not found";
    case CURLE_COULDNT_CONNECT:
      return "connection refused";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "TLS failure";
    default:
      return "network error";
  }
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// Any error that is not a NetworkFailure reports the generic kind.
std::string failure_kind(const net::NetworkError& error) {
  if (const auto* failure = dynamic_cast<const NetworkFailure*>(&error)) return failure->kind();
  return "network error";
}

std::string request_body_text(const Json& body) { return write_one_line(body); }

TransportAnswer https_transport(const std::string& url, const Json& body, double timeout_seconds) {
  static std::once_flag once;
  // call_once keeps the global init to one call even when several threads upload at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw NetworkFailure("network error", "cannot initialise the HTTP client");
  HeaderList headers(nullptr, &curl_slist_free_all);
  // An empty "Expect:" header stops libcurl from sending its default Expect header on a POST.
  for (const char* line : {"Content-Type: application/json", "Accept: application/json",
                           "User-Agent: brisvane-bench", "Expect:"}) {
    curl_slist* appended = curl_slist_append(headers.get(), line);
    if (appended == nullptr) throw NetworkFailure("network error", "cannot build the request headers");
    // curl_slist_append returns the list that still holds the old nodes, so the old pointer is
    // released before reset rather than freed twice.
    headers.release();
    headers.reset(appended);
  }

  // libcurl does not copy POSTFIELDS, so payload must stay alive until curl_easy_perform returns.
  const std::string payload = request_body_text(body);
  Body answer;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A redirect would resend the upload code to wherever the answer points.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when called from
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Clamped so a zero, negative or huge value cannot turn into "no limit".
  double timeout_ms = timeout_seconds * 1000.0;
  // Example: 0.0005 s is 0.5 ms and becomes 1 ms, while 1e9 s is capped at 86400000 ms, one day.
  if (!(timeout_ms >= 1.0)) timeout_ms = 1.0;  // also NaN
  timeout_ms = std::min(timeout_ms, 86400.0 * 1000.0);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  net::configure_https(h);

  const CURLcode result = curl_easy_perform(h);
  // Checked before the result code, because the write error it causes would otherwise be reported
  // as "network error".
  if (answer.too_large) {
    throw NetworkFailure("answer too large", "the answer is longer than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
  }
  if (result != CURLE_OK) {
    throw NetworkFailure(kind_of(result), error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
  }

  TransportAnswer out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // An empty answer returns the status with the body left at its default, whatever the status.
  if (answer.bytes.empty()) return out;
  if (out.status >= 200 && out.status < 300) {
    out.body = parse_json(answer.bytes);  // JsonError passes through: a success must be readable
  } else {
    // A non-2xx answer that is not JSON still returns its status, with a null body.
    try {
      out.body = parse_json(answer.bytes);
    } catch (const JsonError&) {
      out.body = nullptr;
    }
  }
  return out;
}

}  // namespace brisvane::upload
