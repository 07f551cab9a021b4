// A loopback stand-in for the service's upload API, for tests.
//
// It implements the three endpoints the client speaks:
//   POST /api/benchmark/submissions       201 ACCEPTED for the issued code
//        (replayed, with a fresh deletion secret, for an envelope it has
//        seen), 401 for any other code;
//   POST /api/benchmark/deletions         200 for the latest deletion
//        secret of a known submission, 403 otherwise;
//   POST /api/benchmark/handoffs/exchange 201 with the issued code for the
//        issued handoff id, once; 401 afterwards or for any other id.
// Every request is logged (path, body, the three headers the client must
// send), and any path's answer can be scripted instead, including a delay
// longer than the client's time-out. "/elsewhere" only logs: it is where a
// scripted redirect points, so a followed redirect would show up there.
#ifndef BRISVANE_TESTS_SUPPORT_FAKE_SERVICE_H_
#define BRISVANE_TESTS_SUPPORT_FAKE_SERVICE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_tls.h"

namespace brisvane::testing {

// The code the service issues: "<kServiceSession>.<kServiceToken>".
inline constexpr const char* kServiceSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kServiceToken = "S3cr3t-Token_abcdefghijklmnopqrstuvwxyz0123";
inline constexpr const char* kServiceHandoffId = "H4ndoff_id-abcdefghijklmnopqrstuvwxyz012345";
std::string service_code();

struct ServiceRequest {
  std::string path;
  std::string body;
  std::string content_type, accept, user_agent;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
  std::optional<std::string> location;  // a Location header
  double delay_seconds = 0;             // before answering
};

class FakeService {
 public:
  // Plain HTTP when |tls| is absent, else HTTPS with its server certificate.
  explicit FakeService(const std::optional<TestTls>& tls = std::nullopt);
  ~FakeService();

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string origin() const;

  // Answers every later request to |path| with |answer| instead.
  void script(const std::string& path, ScriptedAnswer answer);

  std::vector<ServiceRequest> requests() const;
  size_t count(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool https_;
  std::unique_ptr<ServerThread> server_;
};

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_SUPPORT_FAKE_SERVICE_H_
