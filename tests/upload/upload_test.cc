#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "brisvane_bench/upload/upload.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_support.h"

namespace brisvane::upload {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::ScopedEnv;
using testing::ScriptedAnswer;
using testing::TempDir;

const std::vector<std::string> kNoIdentifiers;

// A sealed Quick run with its envelopes, as a finished run leaves it.
fs::path make_run(const fs::path& dir, testing::QuickFiles files = testing::quick_files(testing::QuickShape::kPassed),
                  const std::vector<std::string>& identifiers_at_run_time = {}) {
  testing::write_quick_evidence(dir / "evidence", files);
  evidence::write_run_envelopes(dir, identifiers_at_run_time);
  return dir;
}

UploadCode good_code() { return parse_upload_code(testing::service_code()); }

// Every byte the client left in the run directory.
std::string everything_in(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) all += read_file(entry.path());
  }
  return all;
}

TEST(UploadCodeTest, AcceptsOnlyTheExactGrammar) {
  const std::string session = testing::kServiceSession;
  const std::string token = testing::kServiceToken;
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {session + "." + token, true},
      {"  \t" + session + "." + token + "\r\n", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E." + token, false},  // upper-case hex
      {session + "." + token.substr(1), false},                  // 42 characters
      {session + "." + token + "x", false},                      // 44 characters
      {session + "." + token.substr(1) + "+", false},
      {session + "." + token.substr(1) + "=", false},
      {session + token, false},
      {session.substr(1) + "a." + token, false},                 // hyphen moved
      {"0f8fad5bd-9cb-469f-a165-70867728950e." + token, false},
      {session + ".." + token.substr(1), false},
      {session + "." + token + " " + token, false},
      {"", false},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      const UploadCode code = parse_upload_code(c.text);
      EXPECT_EQ(code.session_id(), session);
      EXPECT_EQ(code.token(), token);
      EXPECT_EQ(code.printable(), session + ".<redacted>");
      std::ostringstream shown;
      shown << code;
      EXPECT_EQ(shown.str().find(token), std::string::npos);
      continue;
    }
    try {
      parse_upload_code(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const UploadRefused& e) {
      EXPECT_STREQ(e.what(), "That is not a Brisvane upload code (expected <session>.<token> from brisvane.app).");
      EXPECT_TRUE(e.reasons().empty());
    }
  }
}

TEST(CheckServerTest, AcceptsOnlyBareHttpsOriginsAndLoopbackHttp) {
  const std::string not_https = "The upload server must be an https:// URL.";
  const std::string not_bare = "The upload server must be a bare origin such as https://brisvane.app.";
  struct Case {
    std::string url;
    std::string origin_or_error;
  };
  const std::vector<Case> cases = {
      {"https://brisvane.app", "https://brisvane.app"},
      {"https://brisvane.app/", "https://brisvane.app"},
      {"HTTPS://Example.COM:8443", "https://Example.COM:8443"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://example.com", not_https},
      {"http://127.0.0.2", not_https},
      {"ftp://brisvane.app", not_https},
      {"brisvane.app", not_https},
      {"", not_https},
      {"https://brisvane.app/api", not_bare},
      {"https://brisvane.app//", not_bare},
      {"https://brisvane.app?x=1", not_bare},
      {"https://brisvane.app#frag", not_bare},
      {"https://user@brisvane.app", not_bare},
      {"https://user:hunter2@brisvane.app", not_bare},
      {"http://user:hunter2@127.0.0.1:80", not_bare},
      {"https://", not_bare},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(check_server(c.url), c.origin_or_error) << c.url;
    } catch (const UploadRefused& e) {
      EXPECT_EQ(e.what(), c.origin_or_error) << c.url;
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
  }
}

TEST(DefaultServerTest, IsAnAcceptableOrigin) {
  EXPECT_EQ(check_server(DEFAULT_SERVER), DEFAULT_SERVER);
  EXPECT_EQ(default_site(), "brisvane.app");
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest()
      : no_http_proxy_("http_proxy", std::nullopt),
        no_https_proxy_("https_proxy", std::nullopt),
        no_all_proxy_("all_proxy", std::nullopt),
        no_https_proxy_upper_("HTTPS_PROXY", std::nullopt),
        no_all_proxy_upper_("ALL_PROXY", std::nullopt) {}

  // Uploads |run| to the service and expects a refusal before any request.
  UploadRefused refused_upload(const fs::path& run, const std::vector<std::string>& identifiers = {}) {
    try {
      upload(run, good_code(), service_.origin(), https_transport, identifiers);
    } catch (const UploadRefused& e) {
      EXPECT_EQ(service_.requests().size(), 0u);
      EXPECT_FALSE(fs::exists(run / RECEIPT));
      return e;
    }
    ADD_FAILURE() << "not refused";
    return UploadRefused("");
  }

  UploadFailed failed_upload(const fs::path& run, const std::string& server, double timeout = 30) {
    try {
      upload(run, good_code(), server, https_transport, kNoIdentifiers, timeout);
    } catch (const UploadFailed& e) {
      EXPECT_EQ(std::string(e.what()).find(testing::kServiceToken), std::string::npos);
      return e;
    }
    ADD_FAILURE() << "did not fail";
    return UploadFailed("", false);
  }

  TempDir tmp_;
  ScopedEnv no_http_proxy_, no_https_proxy_, no_all_proxy_, no_https_proxy_upper_, no_all_proxy_upper_;
  FakeService service_;
};

TEST_F(UploadTest, AcceptedUploadWritesAPrivateReceiptAndADeletionUndoesIt) {
  const fs::path run = make_run(tmp_ / "run");
  const Json receipt = upload(run, good_code(), service_.origin() + "/", https_transport, kNoIdentifiers);

  ASSERT_EQ(service_.requests().size(), 1u);
  const testing::ServiceRequest sent = service_.requests()[0];
  EXPECT_EQ(sent.path, "/api/benchmark/submissions");
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.accept, "application/json");
  EXPECT_EQ(sent.user_agent, "brisvane-bench");
  for (unsigned char c : sent.body) ASSERT_LT(c, 0x80);
  const Json body = parse_json(sent.body);
  EXPECT_EQ(body["sessionId"], testing::kServiceSession);
  EXPECT_EQ(body["envelope"], parse_json(read_file(run / UPLOAD_SAFE)));
  EXPECT_EQ(sent.body, write_one_line(body));

  // server first, the answer in its order, resultUrl last.
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "status", "submissionId", "deletionSecret", "resultPath",
                                            "trust", "replayed", "resultUrl"}));
  EXPECT_EQ(receipt["server"], service_.origin());
  EXPECT_EQ(receipt["resultUrl"], service_.origin() + "/benchmark/results/sub-1");
  const std::string stored = read_file(run / RECEIPT);
  EXPECT_EQ(stored, write_pretty(receipt, true));
  struct stat st {};
  ASSERT_EQ(::stat((run / RECEIPT).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same envelope again: the service replays it, the receipt is replaced.
  const Json again = upload(run, good_code(), service_.origin(), https_transport, kNoIdentifiers);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["submissionId"], "sub-1");
  EXPECT_EQ(parse_json(read_file(run / RECEIPT))["deletionSecret"], "del-secret-2");

  const Json deleted = delete_upload(run);
  EXPECT_EQ(deleted["submissionId"], "sub-1");
  const Json after = parse_json(read_file(run / RECEIPT));
  EXPECT_TRUE(after["deletionSecret"].is_null());
  EXPECT_EQ(after["deleted"], deleted);
  const Json sent_delete = parse_json(service_.requests().back().body);
  EXPECT_EQ(sent_delete, (Json{{"submissionId", "sub-1"}, {"deletionSecret", "del-secret-2"}}));

  // A second deletion answers from the receipt without a request.
  const size_t before = service_.requests().size();
  const Json twice = delete_upload(run);
  EXPECT_EQ(twice["alreadyDeleted"], true);
  EXPECT_EQ(twice["deletedAt"], deleted["deletedAt"]);
  EXPECT_EQ(service_.requests().size(), before);

  // No temporary file is left behind, and the token is nowhere on disk.
  for (const auto& entry : fs::directory_iterator(run)) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
  EXPECT_EQ(everything_in(run).find(testing::kServiceToken), std::string::npos);
}

TEST_F(UploadTest, EveryLocalFailureSendsNothing) {
  const std::string mismatch = "The envelope no longer matches this run's sealed evidence.";
  {
    SCOPED_TRACE("no envelope");
    const fs::path run = tmp_ / "empty";
    fs::create_directories(run / "evidence");
    EXPECT_STREQ(refused_upload(run).what(), "This run has no upload-safe envelope.");
  }
  {
    SCOPED_TRACE("refused at the end of the run");
    const fs::path run = make_run(tmp_ / "refused", testing::quick_files(testing::QuickShape::kPassed), {"ryzen"});
    ASSERT_TRUE(fs::exists(run / evidence::REFUSAL_FILE));
    EXPECT_STREQ(refused_upload(run).what(),
                 "This run has no upload-safe envelope (the privacy check refused it when the run finished).");
  }
  {
    SCOPED_TRACE("edited by hand");
    const fs::path run = make_run(tmp_ / "edited");
    Json envelope = parse_json(read_file(run / UPLOAD_SAFE));
    envelope["model"]["id"] = "a-bigger-model";
    fs::permissions(run / UPLOAD_SAFE, fs::perms::owner_write, fs::perm_options::add);
    write_atomic(run / UPLOAD_SAFE, write_pretty(envelope));
    const UploadRefused e = refused_upload(run);
    EXPECT_EQ(e.what(), mismatch);
    ASSERT_FALSE(e.reasons().empty());
    EXPECT_EQ(e.reasons()[0].rfind("trace: ", 0), 0u) << e.reasons()[0];
  }
  {
    SCOPED_TRACE("schema broken");
    const fs::path run = make_run(tmp_ / "schema");
    Json envelope = parse_json(read_file(run / UPLOAD_SAFE));
    envelope["envelope"]["version"] = 7;
    write_atomic(run / UPLOAD_SAFE, write_pretty(envelope));
    const UploadRefused e = refused_upload(run);
    EXPECT_EQ(e.what(), mismatch);
    ASSERT_FALSE(e.reasons().empty());
    EXPECT_EQ(e.reasons()[0].rfind("schema: ", 0), 0u) << e.reasons()[0];
  }
  {
    SCOPED_TRACE("a user name of this machine");
    const fs::path run = make_run(tmp_ / "planted");
    const UploadRefused e = refused_upload(run, {"ryzen"});
    EXPECT_STREQ(e.what(), "The privacy check found data that could identify you or this machine.");
    EXPECT_NE(std::find(e.reasons().begin(), e.reasons().end(), "known-identifier at /hardware/cpu/model"),
              e.reasons().end());
  }
  {
    SCOPED_TRACE("local representation");
    const fs::path run = make_run(tmp_ / "local");
    fs::copy_file(run / evidence::LOCAL_ENVELOPE_FILE, run / UPLOAD_SAFE, fs::copy_options::overwrite_existing);
    EXPECT_STREQ(refused_upload(run).what(), "Only the upload-safe representation can be uploaded.");
  }
  {
    SCOPED_TRACE("not JSON");
    const fs::path run = make_run(tmp_ / "garbage");
    write_atomic(run / UPLOAD_SAFE, "{\"envelope\": ");
    EXPECT_STREQ(refused_upload(run).what(), "The upload-safe envelope is not valid JSON.");
  }
  {
    SCOPED_TRACE("evidence gone");
    const fs::path run = make_run(tmp_ / "gone");
    fs::permissions(run / "evidence", fs::perms::owner_all, fs::perm_options::add);
    for (const auto& entry : fs::directory_iterator(run / "evidence")) {
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    fs::remove_all(run / "evidence");
    EXPECT_STREQ(refused_upload(run).what(),
                 "This run's sealed evidence is missing, so the envelope cannot be checked against it.");
  }
  {
    SCOPED_TRACE("a refused server, after every local check");
    const fs::path run = make_run(tmp_ / "server");
    try {
      upload(run, good_code(), "https://user:hunter2@brisvane.app", https_transport, kNoIdentifiers);
      ADD_FAILURE();
    } catch (const UploadRefused& e) {
      EXPECT_STREQ(e.what(), "The upload server must be a bare origin such as https://brisvane.app.");
    }
    EXPECT_EQ(service_.requests().size(), 0u);
  }
}

TEST_F(UploadTest, AnEnvelopeOverTheSizeLimitIsRefused) {
  testing::QuickFiles files = testing::quick_files(testing::QuickShape::kPassed);
  Json& accelerators = files.result["hardware"]["accelerators"];
  const Json one = accelerators[0];
  while (write_one_line(accelerators).size() < MAX_ENVELOPE_BYTES) accelerators.push_back(one);
  const fs::path run = make_run(tmp_ / "big", files);
  ASSERT_GT(write_one_line(parse_json(read_file(run / UPLOAD_SAFE))).size(), MAX_ENVELOPE_BYTES);
  EXPECT_STREQ(refused_upload(run).what(), "The envelope is larger than the server accepts.");
}

TEST_F(UploadTest, ServiceAnswersMapToFailures) {
  const std::string error = R"({"error": {"code": "ENVELOPE_REJECTED", "message": "Bad envelope",
      "details": [{"rule": "schema", "field": "/model"}, "not an object", {"rule": "size", "field": "<root>"}]}})";
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"200 with another status", {200, R"({"status": "PENDING"})"}, "ERROR: HTTP 200", false},
      {"redirect", {302, "", "text/plain", service_.origin() + "/elsewhere"}, "ERROR: HTTP 302", false},
      {"400", {400, error}, "ENVELOPE_REJECTED: Bad envelope (schema at /model; size at <root>)", false},
      {"401", {401, R"({"error": {"code": "INVALID_UPLOAD_CODE"}})"}, "INVALID_UPLOAD_CODE: HTTP 401", false},
      {"403", {403, R"({"error": "a string"})"}, "ERROR: HTTP 403", false},
      {"413", {413, "<html>too large</html>", "text/html"}, "ERROR: HTTP 413", false},
      {"429", {429, R"({"error": {"code": "RATE_LIMITED", "message": "Slow down"}})"}, "RATE_LIMITED: Slow down", true},
      {"503", {503, ""}, "ERROR: HTTP 503", true},
      {"201 not JSON", {201, "<html>ok</html>", "text/html"},
       service_.origin() + " sent an answer that is not JSON, so no receipt was written.", false},
      {"201 without resultPath", {201, R"({"status": "ACCEPTED", "submissionId": "s"})"},
       service_.origin() + " accepted the upload without saying where the result is, so no receipt was written.",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = make_run(tmp_ / ("run" + std::to_string(++n)));
    service_.script("/api/benchmark/submissions", c.answer);
    const size_t before = service_.requests().size();
    const UploadFailed e = failed_upload(run, service_.origin());
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.retryable(), c.retryable);
    EXPECT_EQ(service_.requests().size(), before + 1);
    EXPECT_FALSE(fs::exists(run / RECEIPT));
  }
  EXPECT_EQ(service_.count("/elsewhere"), 0u);
}

TEST_F(UploadTest, NetworkFailuresAreRetryable) {
  const fs::path run = make_run(tmp_ / "run");
  {
    SCOPED_TRACE("refused connection");
    std::string closed_origin;
    {
      FakeService gone;
      closed_origin = gone.origin();
    }
    const UploadFailed e = failed_upload(run, closed_origin);
    EXPECT_EQ(e.what(), "Could not reach " + closed_origin +
                            " (connection refused). Your result is kept locally; run the same command again to retry.");
    EXPECT_TRUE(e.retryable());
  }
  {
    SCOPED_TRACE("never answers");
    service_.script("/api/benchmark/submissions", {201, "{}", "application/json", std::nullopt, 3.0});
    const UploadFailed e = failed_upload(run, service_.origin(), 0.5);
    EXPECT_NE(std::string(e.what()).find("(timed out)"), std::string::npos) << e.what();
    EXPECT_TRUE(e.retryable());
  }
  EXPECT_FALSE(fs::exists(run / RECEIPT));
}

TEST_F(UploadTest, AnAnswerRepeatingTheTokenIsNeverStored) {
  const fs::path run = make_run(tmp_ / "run");
  const std::string token = testing::kServiceToken;
  service_.script("/api/benchmark/submissions",
                  {201, R"({"status": "ACCEPTED", "submissionId": "s", "deletionSecret": "d", "resultPath": "/r",
                       "echo": {"token": ")" + token + R"(", ")" + token + R"(": ["x)" + token + R"("]}})"});
  const Json receipt = upload(run, good_code(), service_.origin(), https_transport, kNoIdentifiers);
  EXPECT_EQ(receipt["echo"]["token"], "<redacted>");
  EXPECT_EQ(everything_in(run).find(token), std::string::npos);

  service_.script("/api/benchmark/submissions",
                  {400, R"({"error": {"code": "BAD", "message": "token )" + token + R"( refused"}})"});
  const UploadFailed e = failed_upload(make_run(tmp_ / "run2"), service_.origin());
  EXPECT_STREQ(e.what(), "BAD: token <redacted> refused");
}

TEST_F(UploadTest, DeletionFailuresKeepTheReceipt) {
  const fs::path run = make_run(tmp_ / "run");
  try {
    delete_upload(run);
    ADD_FAILURE();
  } catch (const UploadRefused& e) {
    EXPECT_STREQ(e.what(), "No upload receipt for this run, so there is nothing to delete from here.");
  }
  upload(run, good_code(), service_.origin(), https_transport, kNoIdentifiers);
  const std::string receipt = read_file(run / RECEIPT);

  service_.script("/api/benchmark/deletions", {503, ""});
  try {
    delete_upload(run);
    ADD_FAILURE();
  } catch (const UploadFailed& e) {
    EXPECT_STREQ(e.what(), "ERROR: HTTP 503");
    EXPECT_TRUE(e.retryable());
  }
  EXPECT_EQ(read_file(run / RECEIPT), receipt);

  // The deletion goes to the server of the receipt, whatever else exists.
  FakeService other;
  service_.script("/api/benchmark/deletions", {200, R"({"submissionId": "sub-1", "deletedAt": "now"})"});
  EXPECT_EQ(delete_upload(run)["deletedAt"], "now");
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST_F(UploadTest, HttpsWithTheTestAuthority) {
  const TempDir tls_dir;
  const testing::TestTls tls = testing::make_test_tls(tls_dir.path());
  FakeService secure(tls);
  const fs::path run = make_run(tmp_ / "run");
  {
    ScopedEnv trust("SSL_CERT_FILE", tls.ca_cert.string());
    const Json receipt = upload(run, good_code(), secure.origin(), https_transport, kNoIdentifiers);
    EXPECT_EQ(receipt["resultUrl"], secure.origin() + "/benchmark/results/sub-1");
  }
  {
    // A server this machine does not trust gets nothing.
    const TempDir other_dir;
    const testing::TestTls other = testing::make_test_tls(other_dir.path());
    ScopedEnv trust("SSL_CERT_FILE", other.ca_cert.string());
    ScopedEnv no_dir("SSL_CERT_DIR", other_dir.path().string());
    const UploadFailed e = failed_upload(make_run(tmp_ / "run2"), secure.origin());
    EXPECT_NE(std::string(e.what()).find("(TLS failure)"), std::string::npos) << e.what();
    EXPECT_TRUE(e.retryable());
  }
  EXPECT_EQ(secure.count("/api/benchmark/submissions"), 1u);
}

}  // namespace
}  // namespace brisvane::upload
