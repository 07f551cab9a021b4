/*
 * Tests the handoff path. parse_handoff_url takes a handoff id out of a link, configured_server
 * picks the upload server from BRISVANE_SERVER or the default, and exchange_handoff sends the id
 * to a local FakeService. The service's answer becomes either an upload code or a HandoffError
 * message. ExchangeTest unsets three proxy variables for each test and scripts the service's
 * answers per path. Every error test compares the exact text the user would see.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/app/handoff.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::ScriptedAnswer;

// The handoff id the fake service accepts; the link cases build valid and invalid variants from
// it.
const std::string kId = testing::kServiceHandoffId;
// Every refused link throws HandoffError with this one message, whatever the reason.
const char* kNotALink = "This is not a Brisvane benchmark link.";

TEST(HandoffLinkTest, SplitsLinksAsUrls) {
  struct Case {
    std::string link;
    bool valid;
  };
  // Tolerated: surrounding whitespace, any case in the scheme, an empty query or fragment, and
  // tabs or newlines inside the link. Refused: a changed id length, wrong host case, a port, user
  // info, a non-empty query or fragment, extra path segments, a missing "//", another scheme,
  // percent-encoding, and links over 200 characters.
  const std::vector<Case> cases = {
      {"brisvane-benchmark://handoff/" + kId, true},
      {"BRISVANE-Benchmark://handoff/" + kId, true},
      {"  \t brisvane-benchmark://handoff/" + kId + " \n", true},
      {"brisvane-benchmark://handoff/" + kId + "?", true},
      {"brisvane-benchmark://handoff/" + kId + "#", true},
      {"brisvane-benchmark://hand\toff/" + kId.substr(0, 20) + "\n" + kId.substr(20), true},
      {"brisvane-benchmark://handoff/" + kId.substr(1), false},         // 42
      {"brisvane-benchmark://handoff/" + kId + "A", false},             // 44
      {"brisvane-benchmark://handoff/" + kId.substr(1) + "+", false},
      {"brisvane-benchmark://handoff/" + kId.substr(1) + "=", false},
      {"brisvane-benchmark://HANDOFF/" + kId, false},
      {"brisvane-benchmark://handoff:443/" + kId, false},
      {"brisvane-benchmark://handoff:/" + kId, false},
      {"brisvane-benchmark://user@handoff/" + kId, false},
      {"brisvane-benchmark://user:pw@handoff/" + kId, false},
      {"brisvane-benchmark://handoff/" + kId + "?server=https://evil.example", false},
      {"brisvane-benchmark://handoff/" + kId + "#x", false},
      {"brisvane-benchmark://handoff/" + kId + "/more", false},
      {"brisvane-benchmark://handoff/x/" + kId, false},
      {"brisvane-benchmark://handoff" + kId, false},
      {"brisvane-benchmark:handoff/" + kId, false},
      {"brisvane-benchmark:/handoff/" + kId, false},
      {"https://handoff/" + kId, false},
      {"brisvane-benchmark://handoff/%41" + kId.substr(3), false},
      {"brisvane-benchmark://handoff/" + kId + std::string(150, ' '), false},  // over 200 characters
      {"", false},
  };
  // A valid link must yield exactly kId. An invalid one must throw HandoffError specifically; any
  // other exception escapes the catch and fails the test.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(parse_handoff_url(c.link), kId) << c.link;
      EXPECT_TRUE(c.valid) << "accepted: " << c.link;
    } catch (const HandoffError& e) {
      EXPECT_FALSE(c.valid) << "refused: " << c.link;
      EXPECT_STREQ(e.what(), kNotALink);
    }
  }
}

TEST(ConfiguredServerTest, UsesTheSettingOrTheDefault) {
  using Env = std::map<std::string, std::string>;
  // Unset and empty both give the default, and a trailing slash is dropped. Plain http is accepted
  // for localhost but refused for another host with UploadRefused.
  EXPECT_EQ(configured_server(Env{}), upload::DEFAULT_SERVER);
  EXPECT_EQ(configured_server(Env{{"BRISVANE_SERVER", ""}}), upload::DEFAULT_SERVER);
  EXPECT_EQ(configured_server(Env{{"BRISVANE_SERVER", "https://staging.example:8443/"}}),
            "https://staging.example:8443");
  EXPECT_EQ(configured_server(Env{{"BRISVANE_SERVER", "http://localhost:5000"}}), "http://localhost:5000");
  EXPECT_THROW(configured_server(Env{{"BRISVANE_SERVER", "http://staging.example"}}), UploadRefused);
  // With no map argument, configured_server reads the process environment.
  ScopedEnv env("BRISVANE_SERVER", "https://from-env.example");
  EXPECT_EQ(configured_server(), "https://from-env.example");
}

class ExchangeTest : public ::testing::Test {
 protected:
  // Unsets http_proxy, all_proxy and ALL_PROXY for the test's lifetime, so these variables play no
  // part in requests to the fake service.
  ExchangeTest() : no_proxy_("http_proxy", std::nullopt), no_all_("all_proxy", std::nullopt),
                   no_all_upper_("ALL_PROXY", std::nullopt) {}

  // Returns the HandoffError text, or "no error" when the exchange succeeds, so each expectation
  // compares a single string.
  std::string exchange_error(const std::string& server, const std::string& id = kId) {
    try {
      exchange_handoff(id, server);
    } catch (const HandoffError& e) {
      return e.what();
    }
    return "no error";
  }

  ScopedEnv no_proxy_, no_all_, no_all_upper_;
  FakeService service_;
};

TEST_F(ExchangeTest, ExchangesAnIdOnceForTheCode) {
  // A trailing slash on the origin is accepted. Exactly one request must reach the exchange path,
  // carrying the id as a JSON body and the brisvane-bench user agent.
  const upload::UploadCode code = exchange_handoff(kId, service_.origin() + "/");
  EXPECT_EQ(code.session_id(), testing::kServiceSession);
  EXPECT_EQ(code.token(), testing::kServiceToken);
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].path, "/api/benchmark/handoffs/exchange");
  EXPECT_EQ(parse_json(service_.requests()[0].body), (Json{{"handoffId", kId}}));
  EXPECT_EQ(service_.requests()[0].user_agent, "brisvane-bench");
  // The service accepts an id only once.
  EXPECT_EQ(exchange_error(service_.origin()),
            "This link has expired or was already used. Start again on brisvane.app/benchmark.");
}

TEST_F(ExchangeTest, AnswersMapToMessages) {
  const std::string unexpected = "Brisvane sent an unexpected answer. Nothing was uploaded.";
  const std::string session = std::string("\"sessionId\": \"") + testing::kServiceSession + "\"";
  const std::string token = testing::kServiceToken;
  struct Case {
    ScriptedAnswer answer;
    std::string message;
  };
  // Only a 201 answer with a well-formed session and token succeeds. Any other status, including
  // 200 and an unfollowed redirect, gives the HTTP-status message. A 201 whose token is short,
  // missing or not a string, or whose session id is not the expected one, gives the
  // unexpected-answer message.
  const std::vector<Case> cases = {
      {{401, ""}, "This link has expired or was already used. Start again on brisvane.app/benchmark."},
      {{200, "{" + session + ", \"token\": \"" + token + "\"}"},
       "Brisvane could not start an upload (HTTP 200). Try again later."},
      {{302, "", "text/plain", service_.origin() + "/elsewhere"},
       "Brisvane could not start an upload (HTTP 302). Try again later."},
      {{500, "<html>", "text/html"}, "Brisvane could not start an upload (HTTP 500). Try again later."},
      {{201, "[1, 2]"}, "Brisvane could not start an upload (HTTP 201). Try again later."},
      {{201, "{" + session + ", \"token\": \"" + token.substr(1) + "\"}"}, unexpected},
      {{201, "{" + session + "}"}, unexpected},
      {{201, "{" + session + ", \"token\": 7}"}, unexpected},
      {{201, R"({"sessionId": "0F8FAD5B-D9CB-469F-A165-70867728950E", "token": ")" + token + "\"}"}, unexpected},
  };
  for (const Case& c : cases) {
    service_.script("/api/benchmark/handoffs/exchange", c.answer);
    EXPECT_EQ(exchange_error(service_.origin()), c.message) << c.answer.status << " " << c.answer.body;
  }
  // The redirect's target was never requested.
  EXPECT_EQ(service_.count("/elsewhere"), 0u);

  // A success whose body is not JSON is the transport's failure, unchanged.
  service_.script("/api/benchmark/handoffs/exchange", {201, "not json", "text/plain"});
  // A JsonError from a non-JSON 201 body passes through as it is instead of becoming a
  // HandoffError.
  EXPECT_THROW(exchange_handoff(kId, service_.origin()), JsonError);
}

TEST_F(ExchangeTest, RefusedServersAndUnreachableOnes) {
  // The server's form is checked before any request: non-https servers and origins with a path are
  // refused, and the service receives nothing.
  EXPECT_EQ(exchange_error("http://service.example"), "The upload server must be an https:// URL.");
  EXPECT_EQ(exchange_error("https://service.example/path"),
            "The upload server must be a bare origin such as https://brisvane.app.");
  EXPECT_EQ(service_.requests().size(), 0u);

  // The service is destroyed at the end of this block, leaving an origin nothing listens on.
  std::string closed;
  {
    FakeService gone;
    closed = gone.origin();
  }
  EXPECT_EQ(exchange_error(closed), "Could not reach " + closed + ". Check your connection and try the link again.");
  // The scripted answer's last value, 3.0, is longer than the 0.5-second limit passed to
  // exchange_handoff. The timeout is therefore reported with the same "could not reach" message.
  service_.script("/api/benchmark/handoffs/exchange", {201, "{}", "application/json", std::nullopt, 3.0});
  try {
    exchange_handoff(kId, service_.origin(), upload::https_transport, 0.5);
    // Reaching this line means the exchange did not throw.
    ADD_FAILURE();
  } catch (const HandoffError& e) {
    EXPECT_EQ(e.what(), "Could not reach " + service_.origin() + ". Check your connection and try the link again.");
  }
}

}  // namespace
}  // namespace brisvane
