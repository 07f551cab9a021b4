#include <gtest/gtest.h>

#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"

namespace brisvane::evidence {
namespace {

const std::vector<std::string> kNoIdentifiers;

// The rules that fire for one string value.
std::vector<std::string> rules_for(const std::string& text,
                                   const std::vector<std::string>& known = kNoIdentifiers) {
  Json env = Json::object({{"note", text}});
  std::vector<std::string> rules;
  for (const auto& f : scan(env, known)) rules.push_back(f["rule"].get<std::string>());
  return rules;
}

using Rules = std::vector<std::string>;

TEST(PrivacyScan, EachRuleWithANearMiss) {
  const struct {
    std::string text;
    Rules rules;
  } cases[] = {
      {"see /home/x/y", {"posix-path"}},
      {"see https://host.example/x/y", {}},
      {"in C:\\Users\\x", {"windows-path"}},
      {"abc:\\x", {}},
      {"at \\\\srv\\share", {"unc-path"}},
      {"at ~/x", {"home-path"}},
      {"API_KEY = x", {"secret-assignment"}},
      {"Password: hunter2", {"secret-assignment"}},
      {"passwords are long", {}},
      {"token sk-abcdefghijklmnop1234", {"secret-token"}},
      {"token sk-short", {}},
      {"ghp_abcdefghijklmnopqrstuvwxyz", {"secret-token"}},
      {"ghs_ABCDEFGHIJKLMNOPQRST", {"secret-token"}},
      {"AKIAABCDEFGHIJKLMNOP", {"secret-token"}},
      {"AKIAABCDEFGHIJKLMNOPQ", {}},
      {"xoxb-123456789-abc", {"secret-token"}},
      {"hf_abcdefghijklmnopqrstu", {"secret-token"}},
      {"-----BEGIN RSA PRIVATE KEY-----", {"private-key"}},
      {"-----BEGIN PUBLIC KEY-----", {}},
      {"authorization: Bearer x", {"bearer-header"}},
      {"authorization pending", {}},
      {"mac 00:1a:2b:3c:4d:5e", {"mac-address"}},
      {"mac 00-1a-2b-3c-4d-5e", {"mac-address"}},
      {"driver 255.10.0.1", {"ipv4-address"}},
      {"driver 300.1.1.1", {}},
      {"version 1.02.3.4", {}},
      {"v 1.2.3.4.5", {}},
      {"first 999.1.1.1 then 10.0.0.1", {"ipv4-address"}},
      {"addr fe80::1", {"ipv6-address"}},
      {"addr 2001:db8:0:0:0:0:2:1", {"ipv6-address"}},
      {"time 10:01:33", {}},
      {"addr 2001:db8::8a2e:370:7334", {"ipv6-address"}},
      {"addr 2001:DB8::8A2E:370:7334, then", {"ipv6-address"}},
      {"loopback ::1", {"ipv6-address"}},
      {"any ::", {"ipv6-address"}},
      {"ends fe80::1.", {"ipv6-address"}},
      {"zone fe80::1%eth0", {"ipv6-address"}},
      {"mapped ::ffff:192.0.2.1", {"ipv4-address", "ipv6-address"}},
      {"std::bad_alloc", {}},
      {"what(): std::length_error in a::b::c", {}},
      {"two gaps 1::2::3", {}},
      {"nine groups 1:2:3:4:5:6:7:8:9", {}},
      {"id 123e4567-e89b-12d3-a456-426614174000", {"uuid"}},
      {"run 20261214T100133Z-3f9a0c1e", {}},
      {"mail jane.doe+x@example.co.uk", {"email"}},
      {"at @handle", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_for(c.text), c.rules) << c.text;
}

TEST(PrivacyScan, KnownIdentifiersInAnyCase) {
  const std::vector<std::string> ids = {"alice", "lab-box.example.org", "lab-box"};
  EXPECT_EQ(rules_for("user ALICE here", ids), Rules{"known-identifier"});
  EXPECT_EQ(rules_for("Lab-Box", ids), Rules{"known-identifier"});
  EXPECT_EQ(rules_for("LAB-BOX.example.org", ids), (Rules{"known-identifier", "known-identifier"}));
  EXPECT_EQ(rules_for("malice and alice2 and lab-boxes", ids), Rules{});
  EXPECT_EQ(rules_for("alice_x", ids), Rules{"known-identifier"});
  // Two-character names are never kept as identifiers.
  for (const auto& id : default_known_identifiers()) EXPECT_GE(id.size(), 3u);
}

TEST(PrivacyScan, ThisMachinesNamesAreFoundByDefault) {
  const auto ids = default_known_identifiers();
  if (ids.empty()) GTEST_SKIP() << "no user or host name on this machine";
  for (const auto& id : ids) {
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json env = Json::object({{"host", Json::object({{"os", "on " + upper}})}});
    const Json findings = scan(env);
    ASSERT_FALSE(findings.empty()) << id;
    EXPECT_EQ(findings.back()["rule"], "known-identifier");
    EXPECT_EQ(findings.back()["field"], "/host/os");
  }
}

TEST(PrivacyScan, KeysPointersAndOpaquePayloads) {
  const Json env = parse_json(R"({
    "artifacts": {"model": {"artifact": {"filename": "m.gguf"}}},
    "model": {"filename": "m.gguf"},
    "measurements": {"trials": [{"quality": {"path": "a"}, "path": "b"}]},
    "privacy": {"removedFields": ["/model/path"], "scrubbedFields": ["/x/y"]},
    "trace": [{"field": "/a/b", "from": "r.json#/c/d", "transform": "identity", "note": "from /etc/x"}],
    "count": 5
  })");
  EXPECT_EQ(write_one_line(scan(env, kNoIdentifiers)),
            R"([{"rule": "forbidden-key:filename", "field": "/model/filename"}, )"
            R"({"rule": "forbidden-key:path", "field": "/measurements/trials/0/path"}, )"
            R"({"rule": "posix-path", "field": "/trace/0/note"}])");
}

TEST(PrivacyError, MessageSummarisesTheFirstFive) {
  Json findings = Json::array();
  for (int i = 0; i < 6; ++i) findings.push_back(Json::object({{"rule", "uuid"}, {"field", "/f" + std::to_string(i)}}));
  EXPECT_EQ(privacy_message(findings),
            "Upload-safe check failed (6 finding(s)): uuid at /f0; uuid at /f1; uuid at /f2; uuid at /f3; uuid at /f4");
}

Json local_envelope() {
  return parse_json(R"({
    "envelope": {"schema": "brisvane.evidence-envelope", "version": "1.1.0", "representation": "local"},
    "source": {"protocol": "brisvane-quick-v1", "runId": "r", "files": [{"name": "result.json", "sha256": "00", "sizeBytes": 1}],
               "locator": "runs/r"},
    "outcome": {"state": "FAILED", "failure": {"classification": "X", "message": "cannot read /home/q/m.gguf."}},
    "hardware": {"accelerators": [{"veskGpuId": "g0"}, {"veskGpuId": "g1", "model": "GPU"}], "runtimeDevices": []},
    "software": {"runtime": {"name": "llama.cpp", "binaryPath": "/opt/x"}, "drivers": "UNKNOWN"},
    "execution": {"command": ["/opt/x", "-m", "y"], "exitCode": 0},
    "model": {"filename": "m.gguf", "id": "m"},
    "limitations": ["see https://example.org/docs", "data under ~/runs"],
    "trace": [
      {"field": "/outcome/failure", "from": "result.json#/outcome/failure", "transform": "identity"},
      {"field": "/software/runtime/binaryPath", "from": "result.json#/execution/command/0", "transform": "identity"},
      {"field": "/hardware/accelerators", "from": "result.json#/hardware/accelerators", "transform": "identity"},
      {"field": "/limitations/1", "from": "result.json#/rule", "transform": "identity"}
    ]
  })");
}

TEST(ToUploadSafe, FiltersScrubsAndCarriesTheTrace) {
  const Json local = local_envelope();
  const Json safe = to_upload_safe(local, kNoIdentifiers);
  EXPECT_EQ(local, local_envelope()) << "the input is not changed";
  EXPECT_EQ(write_one_line(safe["privacy"]),
            R"({"policy": "allowlist-v1", "removedFields": ["/source/locator", "/hardware/accelerators/0/veskGpuId", )"
            R"("/hardware/accelerators/1/veskGpuId", "/software/runtime/binaryPath", "/execution/command", )"
            R"("/model/filename"], "scrubbedFields": ["/outcome/failure/message", "/limitations/1"]})");
  EXPECT_EQ(safe["envelope"]["representation"], "upload-safe");
  EXPECT_EQ(safe["outcome"]["failure"]["message"], "cannot read <local-path>.");
  EXPECT_EQ(safe["limitations"][0], "see https://example.org/docs");
  EXPECT_EQ(write_one_line(safe["hardware"]), R"({"accelerators": [{"model": "GPU"}], "runtimeDevices": []})");
  EXPECT_EQ(safe["software"]["drivers"], "UNKNOWN");
  EXPECT_EQ(write_one_line(safe["trace"]),
            R"([{"field": "/outcome/failure", "from": "result.json#/outcome/failure", "transform": "scrub:identity"}, )"
            R"({"field": "/hardware/accelerators", "from": "result.json#/hardware/accelerators", "transform": "identity"}, )"
            R"({"field": "/limitations/1", "from": "result.json#/rule", "transform": "scrub:identity"}])");
  std::vector<std::string> keys;
  for (const auto& item : safe.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "source", "outcome", "hardware", "software", "execution",
                                            "model", "limitations", "trace", "privacy"}));
  try {
    to_upload_safe(safe, kNoIdentifiers);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "to_upload_safe expects a local envelope");
  }
}

TEST(ToUploadSafe, RefusesWithEveryFinding) {
  Json local = local_envelope();
  local["outcome"]["failure"]["classification"] = "user alice at 10.0.0.7";
  try {
    to_upload_safe(local, std::vector<std::string>{"alice"});
    FAIL();
  } catch (const PrivacyError& e) {
    EXPECT_EQ(write_one_line(e.findings()),
              R"([{"rule": "ipv4-address", "field": "/outcome/failure/classification"}, )"
              R"({"rule": "known-identifier", "field": "/outcome/failure/classification"}])");
    EXPECT_STREQ(e.what(),
                 "Upload-safe check failed (2 finding(s)): ipv4-address at /outcome/failure/classification; "
                 "known-identifier at /outcome/failure/classification");
  }
}

TEST(UploadAllowlist, HasSeventyPatterns) {
  EXPECT_EQ(UPLOAD_ALLOWLIST.size(), 70u);
  EXPECT_EQ(FORBIDDEN_KEYS.size(), 25u);
}

}  // namespace
}  // namespace brisvane::evidence
