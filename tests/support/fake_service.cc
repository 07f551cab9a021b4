/*
 * Runs an in-process HTTP or HTTPS server that imitates the upload, deletion and handoff-exchange
 * endpoints, plus a path that only logs. Every route shares one handler lambda that holds its own
 * shared_ptr to State. The server thread and the FakeService methods therefore see the same log,
 * scripts and bookkeeping under one mutex. Each request is logged first, then answered from a
 * scripted answer for its path if one exists, otherwise by the built-in endpoint logic. script()
 * can change answers while the server is running.
 */
#include "tests/support/fake_service.h"

#include <chrono>
#include <thread>

#include "brisvane_bench/core/json.h"

namespace brisvane::testing {

// Joins session and token with a '.', giving the code a client is expected to send split back into
// sessionId and token.
std::string service_code() {
  std::string code = kServiceSession;
  code += '.';
  code += kServiceToken;
  return code;
}

struct FakeService::State {
  mutable std::mutex mutex;
  std::vector<ServiceRequest> log;
  std::map<std::string, ScriptedAnswer> scripted;
  std::map<std::string, std::string> submissions;  // envelope text -> submission id
  std::map<std::string, std::string> secrets;      // submission id -> latest deletion secret
  std::set<std::string> deleted;
  // Counts every secret handed out, so each accepted request, replays included, gets a distinct
  // secret.
  int secrets_issued = 0;
  // Becomes true on the first successful exchange and never resets, so the handoff works once per
  // FakeService.
  bool handoff_used = false;
};

namespace {

std::string error_body(const std::string& code, const std::string& message) {
  Json body = {{"error", {{"code", code}, {"message", message}}}};
  return write_one_line(body);
}

}  // namespace

FakeService::FakeService(const std::optional<TestTls>& tls) : state_(std::make_shared<State>()), https_(tls.has_value()) {
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(tls->server_cert.c_str(), tls->server_key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  std::shared_ptr<State> state = state_;
  // Captures the shared_ptr by value rather than this, so the handler reaches State through its
  // own reference.
  auto handle = [state](const httplib::Request& request, httplib::Response& response) {
    std::optional<ScriptedAnswer> scripted;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->log.push_back({request.path, request.body, request.get_header_value("Content-Type"),
                            request.get_header_value("Accept"), request.get_header_value("User-Agent")});
      auto it = state->scripted.find(request.path);
      if (it != state->scripted.end()) scripted = it->second;
    }
    if (scripted) {
      if (scripted->delay_seconds > 0) {
        // Seconds become whole milliseconds: 2.5 gives 2500 ms, and anything under 1 ms truncates
        // to 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(scripted->delay_seconds * 1000)));
      }
      response.status = scripted->status;
      if (scripted->location) response.set_header("Location", *scripted->location);
      response.set_content(scripted->body, scripted->content_type);
      return;
    }
    Json body;
    try {
      // Only unscripted requests are parsed. A body that fails to parse gets 400 before any
      // endpoint logic runs.
      body = parse_json(request.body);
    } catch (const std::exception&) {
      response.status = 400;
      response.set_content(error_body("BAD_REQUEST", "not JSON"), "application/json");
      return;
    }
    // Held until the handler returns, so each endpoint reads and updates the maps as one step.
    std::lock_guard<std::mutex> lock(state->mutex);
    Json answer;
    if (request.path == "/api/benchmark/submissions") {
      if (body.value("sessionId", Json()) != kServiceSession || body.value("token", Json()) != kServiceToken) {
        response.status = 401;
        response.set_content(error_body("INVALID_UPLOAD_CODE", "The upload code is not valid."), "application/json");
        return;
      }
      // The key is the envelope's one-line serialization, so envelopes that serialize identically
      // share one submission id.
      const std::string key = write_one_line(body["envelope"]);
      const bool replayed = state->submissions.count(key) != 0;
      // Ids are numbered by map size: the first new envelope gets "sub-1", the next "sub-2". A
      // replay keeps its existing id.
      if (!replayed) state->submissions[key] = "sub-" + std::to_string(state->submissions.size() + 1);
      const std::string id = state->submissions[key];
      // Even a replay gets a fresh secret, which replaces the stored one so only the latest is
      // accepted. Erasing from deleted makes a deleted submission deletable again.
      const std::string secret = "del-secret-" + std::to_string(++state->secrets_issued);
      state->secrets[id] = secret;
      state->deleted.erase(id);
      answer = {{"status", "ACCEPTED"}, {"submissionId", id}, {"deletionSecret", secret},
                {"resultPath", "/benchmark/results/" + id}, {"trust", "UNVERIFIED"}, {"replayed", replayed}};
      response.status = 201;
    } else if (request.path == "/api/benchmark/deletions") {
      const Json id = body.value("submissionId", Json());
      auto it = id.is_string() ? state->secrets.find(id.get<std::string>()) : state->secrets.end();
      // A non-string or unknown id, a wrong secret, or an already deleted submission all give the
      // same 403.
      if (it == state->secrets.end() || body.value("deletionSecret", Json()) != it->second ||
          state->deleted.count(it->first)) {
        response.status = 403;
        response.set_content(error_body("FORBIDDEN", "Unknown submission or deletion secret."), "application/json");
        return;
      }
      state->deleted.insert(it->first);
      answer = {{"submissionId", it->first}, {"deletedAt", "2026-12-15T12:00:00+00:00"}};
      response.status = 200;
    } else if (request.path == "/api/benchmark/handoffs/exchange") {
      if (body.value("handoffId", Json()) != kServiceHandoffId || state->handoff_used) {
        response.status = 401;
        response.set_content(error_body("HANDOFF_EXPIRED", "expired"), "application/json");
        return;
      }
      state->handoff_used = true;
      answer = {{"sessionId", kServiceSession}, {"token", kServiceToken}};
      response.status = 201;
    } else {
      response.status = 404;
      return;
    }
    response.set_content(write_one_line(answer), "application/json");
  };
  // Each path is registered for both POST and GET, so a request with either method is logged and
  // answered by the same handler.
  for (const char* path : {"/api/benchmark/submissions", "/api/benchmark/deletions",
                           "/api/benchmark/handoffs/exchange", "/elsewhere"}) {
    server->Post(path, handle);
    server->Get(path, handle);
  }
  server_ = std::make_unique<ServerThread>(std::move(server));
}

FakeService::~FakeService() = default;

std::string FakeService::origin() const {
  return https_ ? server_->url("https", "localhost", "") : server_->url("http", "127.0.0.1", "");
}

void FakeService::script(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scripted[path] = std::move(answer);
}

std::vector<ServiceRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->log;
}

size_t FakeService::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  size_t n = 0;
  // Adds 1 for each logged request whose path matches exactly.
  for (const ServiceRequest& r : state_->log) n += r.path == path;
  return n;
}

}  // namespace brisvane::testing
