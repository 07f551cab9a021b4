/*
 * Streams an HTTP GET response body through libcurl's multi interface without a background thread:
 * each public call drives the transfer itself through pump until the data it needs has arrived.
 * open starts the request and pumps until the headers are complete. read then hands out body bytes
 * that on_body stages in a bounded buffer. The transfer pauses when that buffer is full and
 * resumes once reads drain it below half. Both libcurl callbacks write into the shared Impl, which
 * also owns and releases the curl handles.
 */
#include "brisvane_bench/net/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "brisvane_bench/core/text.h"
#include "brisvane_bench/net/tls.h"

namespace brisvane::net {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init runs once per process, however many streams are opened, from whichever thread
// gets there first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names ASCII case-insensitively.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

struct HttpStream::Impl {
  std::string url;
  double timeout_seconds = 60.0;
  size_t capacity = 0;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl fills this with a message on failure, and pump writes its own time-out text here;
  // describe prefers it to the generic text for the code.
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  bool headers_done = false;
  std::vector<char> buffer;  // body bytes not yet read, from |begin| on
  // Read position in |buffer|. Consumed bytes before it are discarded only when room is needed or
  // the buffer empties.
  size_t begin = 0;
  // Set when on_body refused data; libcurl then holds the transfer until pump resumes it.
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Time of the last header or body bytes, from which the inactivity time-out is measured.
  Clock::time_point last_data;

  ~Impl() { close(); }

  size_t available() const { return buffer.size() - begin; }

  // Can be called repeatedly, because each handle is released once and then nulled. The easy
  // handle leaves the multi handle before either is freed, and |finished| stops later pumps from
  // touching them.
  void close() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    finished = true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string line(data, size * count);
    impl->last_data = Clock::now();
    // A status line starts a new response, so headers from an earlier 1xx response are dropped.
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a 1xx)
      impl->headers.clear();
    } else if (trim(line).empty()) {
      long status = 0;
      curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
      // The blank line ends the headers only for a final response (status 200 or above) or when no
      // status is known. After a 1xx response, waiting continues for the next one.
      if (status >= 200 || status == 0) impl->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
      // Lines without ':' are ignored; name and value are split at the first colon and trimmed.
      impl->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    // Returning the full size tells libcurl the header was accepted.
    return size * count;
  }

  // Stages body bytes; pauses the transfer (without consuming) while the
  // buffer is full, so memory stays bounded.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t n = size * count;
    impl->headers_done = true;
    // Returning CURL_WRITEFUNC_PAUSE consumes nothing; libcurl delivers the same bytes again once
    // the transfer is resumed.
    if (impl->available() >= impl->capacity) {
      impl->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The consumed prefix is dropped only when appending would pass the capacity, so memory is
    // moved rarely rather than after every read.
    if (impl->begin > 0 && impl->buffer.size() + n > impl->capacity) {
      impl->buffer.erase(impl->buffer.begin(), impl->buffer.begin() + static_cast<ptrdiff_t>(impl->begin));
      impl->begin = 0;
    }
    impl->buffer.insert(impl->buffer.end(), data, data + n);
    impl->last_data = Clock::now();
    return n;
  }

  void start(const HttpRequest& request) {
    global_init();
    url = request.url;
    timeout_seconds = request.timeout_seconds;
    // Capacity is never below CURL_MAX_WRITE_SIZE, and the reservation leaves room for one such
    // chunk beyond it. on_body accepts a chunk whenever less than the capacity is staged.
    capacity = std::max<size_t>(request.buffer_bytes, CURL_MAX_WRITE_SIZE);
    buffer.reserve(capacity + CURL_MAX_WRITE_SIZE);
    multi = curl_multi_init();
    easy = curl_easy_init();
    // On failure the destructor's close releases whichever handle was created.
    if (!multi || !easy) throw NetworkError("cannot initialise the HTTP client");
    for (const auto& [name, value] : request.headers) {
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    configure();
    configure_https(easy);
    curl_multi_add_handle(multi, easy);
    last_data = Clock::now();
  }

  void configure() {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    // Redirects are not followed, so the status and headers are those of the response to this URL
    // itself.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Only connecting is limited here; stalls after that are caught by the inactivity time-out in
    // pump.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    // Both callbacks receive this Impl as their user pointer, so it must stay at one address
    // during the transfer; it lives behind a unique_ptr for that reason.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  }

  std::string describe(CURLcode code) const {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }

  // Drives the transfer until |ready()| or the end. Every wait for data is
  // bounded by the time-out, counted from the later of the wait's start and
  // the last arrival.
  template <typename Ready>
  void pump(Ready ready) {
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    const auto wait_start = Clock::now();
    while (!ready() && !finished) {
      // Resumes only after reads have freed half the capacity, so the transfer does not pause and
      // resume on every small read. Resuming may deliver data at once, so the loop checks again
      // before performing.
      if (paused && available() < capacity / 2) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      // A done message records libcurl's result; CURLE_OK there means the body ended normally.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished || ready()) break;
      // Example: with a 60 s time-out, a wait that started at 0 s and last received data at 20 s
      // times out at 80 s. Until then each poll sleeps at most 1 s, so readiness and the pause
      // state are rechecked regularly.
      auto quiet = Clock::now() - std::max(wait_start, last_data);
      if (quiet >= limit) {
        finished = true;
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(error_text, sizeof error_text, "timed out after %g seconds without data", timeout_seconds);
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - quiet).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)), nullptr);
    }
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

// Pumps until the headers are complete. An error or an end before that throws; otherwise the
// stream is returned, even if the whole body has already arrived.
std::unique_ptr<HttpStream> HttpStream::open(const HttpRequest& request) {
  auto impl = std::make_unique<Impl>();
  impl->start(request);
  impl->pump([&] { return impl->headers_done; });
  // A recorded failure, including the inactivity time-out, is reported with its text. An end with
  // no headers and no error gets the generic message below.
  if (!impl->headers_done && impl->result != CURLE_OK) throw NetworkError(impl->describe(impl->result));
  if (!impl->headers_done && impl->finished) throw NetworkError("no response from server");
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(impl)));
}

long HttpStream::status() const {
  long status = 0;
  // Returns zero once the stream is closed, because the easy handle is gone.
  if (impl_->easy) curl_easy_getinfo(impl_->easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

const HeaderList& HttpStream::headers() const { return impl_->headers; }

std::optional<std::string> HttpStream::header(const std::string& name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : impl_->headers) {
    // Each match overwrites the previous one, so a repeated header yields its last value.
    if (iequals(key, name)) found = value;
  }
  return found;
}

const std::string& HttpStream::url() const { return impl_->url; }

size_t HttpStream::read(char* buffer, size_t size) {
  Impl& s = *impl_;
  if (size == 0) return 0;
  // Blocks until at least one byte is staged or the transfer ends. It returns fewer bytes than
  // asked whenever fewer are staged.
  s.pump([&] { return s.available() > 0; });
  size_t n = std::min(size, s.available());
  // No bytes after pumping means the transfer is over: a failure throws, and a normal end returns
  // 0. Bytes staged before a close are still returned before that.
  if (n == 0) {
    if (s.result != CURLE_OK) throw NetworkError(s.describe(s.result));
    return 0;
  }
  std::memcpy(buffer, s.buffer.data() + s.begin, n);
  s.begin += n;
  // Emptying the buffer resets it in place, so no compaction is needed later.
  if (s.begin == s.buffer.size()) {
    s.buffer.clear();
    s.begin = 0;
  }
  return n;
}

void HttpStream::close() { impl_->close(); }

}  // namespace brisvane::net
