#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/adapters/quick.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "brisvane_bench/evidence/trace.h"
#include "brisvane_bench/jsonschema/validator.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

using testing::QuickShape;
using testing::TempDir;

const std::vector<std::string> kIds = {"alice"};

std::vector<std::string> schema_errors(const Json& envelope) {
  return validate_envelope(envelope,
                           load_envelope_schema(testing::source_dir() / "schema/evidence-envelope-v1.schema.json"));
}

// The trace entry written for |field|.
Json entry_for(const Json& envelope, const std::string& field) {
  for (const auto& e : envelope["trace"]) {
    if (e["field"] == field) return e;
  }
  return nullptr;
}

class QuickShapes : public ::testing::TestWithParam<QuickShape> {};

TEST_P(QuickShapes, LiftsVerifiesAndValidatesBothRepresentations) {
  TempDir tmp;
  const fs::path evidence = tmp / "run/evidence";
  testing::write_quick_evidence(evidence, testing::quick_files(GetParam()));
  const Json local = quick::lift(evidence);
  EXPECT_EQ(local["source"]["seal"]["status"], "VERIFIED");
  EXPECT_EQ(verify_trace(local, evidence), std::vector<std::string>{});
  EXPECT_EQ(schema_errors(local), std::vector<std::string>{});
  EXPECT_EQ(write_pretty(quick::lift(evidence)), write_pretty(local)) << "lifting is deterministic";

  const Json safe = to_upload_safe(local, kIds);
  EXPECT_EQ(verify_trace(safe, evidence), std::vector<std::string>{});
  EXPECT_EQ(schema_errors(safe), std::vector<std::string>{});
  EXPECT_EQ(scan(safe, kIds), Json::array());
  const Json& removed = safe["privacy"]["removedFields"];
  for (const char* dropped : {"/software/runtime/binaryPath", "/execution/command", "/model/filename"}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), dropped), removed.end()) << dropped;
    EXPECT_TRUE(entry_for(safe, dropped).is_null()) << dropped;
  }
}

INSTANTIATE_TEST_SUITE_P(Evidence, QuickShapes, ::testing::ValuesIn(testing::all_quick_shapes()),
                         [](const auto& info) { return testing::shape_name(info.param); });

Json lift_shape(TempDir& tmp, QuickShape shape) {
  testing::write_quick_evidence(tmp / "evidence", testing::quick_files(shape));
  return quick::lift(tmp / "evidence");
}

void expect_unrecorded(const Json& env, const std::string& field, const std::string& note) {
  EXPECT_EQ(resolve_pointer(env, field), "UNKNOWN") << field;
  EXPECT_EQ(entry_for(env, field).value("note", ""), note) << field;
}

TEST(QuickLift, CompletedRunTakesEveryRow) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kPassed);
  std::vector<std::string> keys;
  for (const auto& item : env.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "source", "run", "outcome", "evidenceQualification", "host",
                                            "hardware", "software", "execution", "model", "workload", "measurements",
                                            "artifacts", "plan", "classification", "provenance", "limitations",
                                            "trace"}));
  EXPECT_EQ(env["outcome"]["state"], "COMPLETED");
  EXPECT_EQ(env["execution"]["platformBackend"], "cuda");
  EXPECT_EQ(env["software"]["runtime"]["binaryPath"], env["execution"]["command"][0]);
  EXPECT_EQ(env["workload"]["kind"], "llm-throughput");
  EXPECT_EQ(env["workload"]["parameters"]["repetitions"], 3);
  EXPECT_FALSE(env["plan"].contains("refusal")) << "a null refusal is not present";
  EXPECT_FALSE(env["plan"].contains("decisionId"));
  EXPECT_EQ(entry_for(env, "/classification")["from"], "classification.json#");
  EXPECT_EQ(env["source"]["runId"], "20261214T100133Z-3f9a0c1e");
  std::vector<std::string> files;
  for (const auto& f : env["source"]["files"]) files.push_back(f["name"].get<std::string>());
  EXPECT_EQ(files, (std::vector<std::string>{"artifact-hashes.json", "classification.json", "devices.log",
                                             "plan-discovery.json", "plan.json", "result.json", "stderr.log",
                                             "stdout.log"}));
  std::vector<std::string> unrecorded;
  for (const auto& e : env["trace"]) {
    if (e["transform"] == "unrecorded") unrecorded.push_back(e["field"].get<std::string>());
  }
  EXPECT_EQ(unrecorded, std::vector<std::string>{"/software/drivers"});
}

TEST(QuickLift, CpuFallbackIsACompletionWithDeviation) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kCpuFallback);
  EXPECT_EQ(env["outcome"]["state"], "COMPLETED_WITH_DEVIATION");
  const Json safe = to_upload_safe(env, kIds);
  EXPECT_EQ(safe["outcome"]["failure"]["message"], "GPU plan but 0 of 29 layers were offloaded (see <local-path>).");
  EXPECT_EQ(entry_for(safe, "/outcome/failure")["transform"], "scrub:identity");
  EXPECT_EQ(safe["privacy"]["scrubbedFields"], Json::array({"/outcome/failure/message"}));
}

TEST(QuickLift, RunRefusedAtDiscovery) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kRefusedAtDiscovery);
  EXPECT_EQ(env["outcome"]["state"], "NOT_TESTED");
  EXPECT_EQ(env["outcome"]["sourceStatus"], "PLAN_REFUSED");
  EXPECT_FALSE(env.contains("plan"));
  expect_unrecorded(env, "/execution/platformBackend", "No executable plan");
  expect_unrecorded(env, "/workload/parameters", "No executable plan");
  expect_unrecorded(env, "/model/id", "No model was acquired");
  expect_unrecorded(env, "/software/runtime/name", "No runtime was acquired");
  expect_unrecorded(env, "/software/runtime/binarySha256", "No runtime was materialized");
  expect_unrecorded(env, "/execution/command", "Benchmark was not executed");
  expect_unrecorded(env, "/software/runtime/version", "Runtime version not reported");
  expect_unrecorded(env, "/execution/engineVersion", "Runtime version not reported");
  EXPECT_FALSE(env["hardware"].contains("runtimeDevices"));
}

TEST(QuickLift, RunRefusedByTheFinalPlan) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kRefusedFinalPlan);
  std::vector<std::string> keys;
  for (const auto& item : env["plan"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"planId", "status", "planner", "catalogue", "capabilitiesSha256",
                                            "reasons", "unknowns", "memoryBudget", "classificationPolicy",
                                            "refusal"}));
  EXPECT_EQ(env["plan"]["status"], "REFUSED");
  expect_unrecorded(env, "/execution/platformBackend", "No executable plan");
  expect_unrecorded(env, "/workload/parameters", "No executable plan");
}

TEST(QuickLift, FailedProbe) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kFailedProbe);
  EXPECT_EQ(write_one_line(env["hardware"]),
            R"({"cpu": {"model": "UNKNOWN"}, "memory": {"installedBytes": "UNKNOWN"}, "accelerators": "UNKNOWN"})");
  expect_unrecorded(env, "/hardware/accelerators", "Hardware probe did not complete");
  for (const char* f : {"/host/os", "/host/osVersion", "/host/kernel", "/host/arch"}) {
    expect_unrecorded(env, f, "Hardware probe did not run or did not report this");
  }
  EXPECT_EQ(env["outcome"]["state"], "FAILED");
  const Json safe = to_upload_safe(env, kIds);
  EXPECT_EQ(safe["hardware"]["accelerators"], "UNKNOWN");
}

TEST(QuickLift, ArtifactFailureAfterTheRuntime) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kArtifactFailureAfterRuntime);
  EXPECT_EQ(env["outcome"]["state"], "FAILED");
  EXPECT_EQ(env["software"]["runtime"]["name"], "llama.cpp");
  EXPECT_EQ(env["software"]["runtime"]["buildNumber"], 4500);
  expect_unrecorded(env, "/model/sha256", "No model was acquired");
  expect_unrecorded(env, "/model/parameterCount", "llama-bench did not report a parameter count");
}

// The classification copies the outcome's failure; a path in it is
// scrubbed in the copy just as at its origin, so the run stays uploadable.
TEST(QuickLift, PathInAFailureMessageIsScrubbedInEveryCopy) {
  TempDir tmp;
  testing::QuickFiles files = testing::quick_files(QuickShape::kArtifactFailureAfterRuntime);
  const Json failure = {{"classification", "DOWNLOAD_FAILED"},
                        {"message", "m: download interrupted after 7 bytes (cannot write "
                                    "/home/q/.cache/brisvane-bench/partial/ab/x.part: No space left on device)"}};
  files.result["outcome"]["failure"] = failure;
  // The criterion as the classifier writes it for an artifact failure.
  Json& criteria = files.classification["canRun"]["criteria"];
  criteria.push_back({{"id", "artifacts-verified"},
                      {"critical", true},
                      {"status", "FAIL"},
                      {"detail", "Artifacts missing or unverified"},
                      {"evidence", {{"artifactFailure", failure}}}});
  const std::string copied_at =
      "/classification/canRun/criteria/" + std::to_string(criteria.size() - 1) + "/evidence/artifactFailure/message";
  testing::write_quick_evidence(tmp / "evidence", files);
  const Json local = quick::lift(tmp / "evidence");

  const Json safe = to_upload_safe(local, kIds);
  const std::string scrubbed = "m: download interrupted after 7 bytes (cannot write <local-path>: No space left on device)";
  EXPECT_EQ(safe["outcome"]["failure"]["message"], scrubbed);
  EXPECT_EQ(resolve_pointer(safe, copied_at), scrubbed);
  const Json& fields = safe["privacy"]["scrubbedFields"];
  EXPECT_NE(std::find(fields.begin(), fields.end(), copied_at), fields.end()) << write_one_line(fields);
  EXPECT_EQ(entry_for(safe, "/classification").value("transform", ""), "scrub:identity");
  EXPECT_EQ(verify_trace(safe, tmp / "evidence"), std::vector<std::string>{});
}

TEST(QuickLift, RejectsWhatIsNotAQuick100Run) {
  TempDir tmp;
  testing::QuickFiles files = testing::quick_files(QuickShape::kPassed);
  files.result["schemaVersion"] = "1.1.0";
  testing::write_quick_evidence(tmp / "v11", files);
  ReadOnlyRunDirectory run(tmp / "v11");
  EXPECT_TRUE(quick::detect(run));
  try {
    quick::lift(tmp / "v11");
    FAIL();
  } catch (const SourceError& e) {
    EXPECT_EQ(std::string(e.what()), (tmp / "v11").string() + " is not a brisvane.quick-result 1.0.0 run");
  }

  testing::write_text(tmp / "other/result.json", R"({"schema": "brisvane.result"})");
  ReadOnlyRunDirectory other(tmp / "other");
  EXPECT_FALSE(quick::detect(other));
  testing::write_text(tmp / "broken/result.json", "{");
  ReadOnlyRunDirectory broken(tmp / "broken");
  EXPECT_FALSE(quick::detect(broken));

  files = testing::quick_files(QuickShape::kPassed);
  testing::write_quick_evidence(tmp / "nocls", files);
  fs::remove(tmp / "nocls/classification.json");
  EXPECT_THROW(
      {
        try {
          quick::lift(tmp / "nocls");
        } catch (const SourceError& e) {
          EXPECT_STREQ(e.what(), "Quick run lacks classification.json");
          throw;
        }
      },
      SourceError);

  files = testing::quick_files(QuickShape::kPassed);
  files.result["execution"].erase("deviceUsed");
  testing::write_quick_evidence(tmp / "short", files);
  try {
    quick::lift(tmp / "short");
    FAIL();
  } catch (const TraceError& e) {
    EXPECT_STREQ(e.what(), "Pointer /execution/deviceUsed does not resolve");
  }
}

TEST(QuickLift, UnknownEngineVersionIsUnrecordedTwice) {
  TempDir tmp;
  testing::QuickFiles files = testing::quick_files(QuickShape::kPassed);
  files.result["execution"]["engineVersion"] = "UNKNOWN";
  testing::write_quick_evidence(tmp / "e", files);
  const Json env = quick::lift(tmp / "e");
  expect_unrecorded(env, "/software/runtime/version", "Runtime version not reported");
  expect_unrecorded(env, "/execution/engineVersion", "Runtime version not reported");
}

TEST(QuickLift, TamperingIsCaught) {
  TempDir tmp;
  const Json env = lift_shape(tmp, QuickShape::kPassed);
  const fs::path ev = tmp / "evidence";

  Json edited = env;
  edited["execution"]["deviceUsed"] = "CUDA1";
  EXPECT_EQ(verify_trace(edited, ev),
            std::vector<std::string>{"Value differs from source at /execution/deviceUsed (from result.json#/execution/deviceUsed)"});

  Json added = env;
  added["host"]["hostname"] = "box";
  EXPECT_EQ(verify_trace(added, ev), std::vector<std::string>{"Untraced (possibly invented) field: /host/hostname"});

  Json unlisted = env;
  unlisted["trace"][0]["from"] = "../result.json#/run/startedAt";
  EXPECT_EQ(verify_trace(unlisted, ev),
            std::vector<std::string>{"/run/startedAt: Trace references a file not listed in source: ../result.json"});

  std::string bytes = read_file(ev / "devices.log");
  bytes[0] ^= 1;
  fs::remove(ev / "devices.log");
  write_exclusive(ev / "devices.log", bytes);
  EXPECT_EQ(verify_trace(env, ev), std::vector<std::string>{"Source file changed since lifting: devices.log"});
  const Json relifted = quick::lift(ev);
  EXPECT_EQ(relifted["source"]["seal"]["status"], "MISMATCH");
  EXPECT_EQ(relifted["source"]["seal"]["mismatched"], Json::array({"devices.log"}));
}

TEST(QuickLift, NeverWritesToTheRun) {
  TempDir tmp;
  testing::write_quick_evidence(tmp / "evidence", testing::quick_files(QuickShape::kPassed));
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      files[e.path().string()] = {e.is_regular_file() ? read_file(e.path()) : "", e.last_write_time()};
    }
    return files;
  };
  const auto before = snapshot();
  fs::permissions(tmp / "evidence", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const Json env = quick::lift(tmp / "evidence", tmp.path());
  EXPECT_EQ(env["source"]["locator"], "evidence");
  EXPECT_EQ(verify_trace(env, tmp / "evidence"), std::vector<std::string>{});
  EXPECT_EQ(snapshot(), before);
}

TEST(RunEnvelopes, WritesLocalAndUploadSafeBesideTheEvidence) {
  TempDir tmp;
  testing::write_quick_evidence(tmp / "run/evidence", testing::quick_files(QuickShape::kInternalError));
  const RunEnvelopes out = write_run_envelopes(tmp / "run", kIds);
  EXPECT_FALSE(out.refused());
  EXPECT_EQ(testing::read_text(tmp / "run/envelope.local.json"), write_pretty(out.envelope_local));
  EXPECT_EQ(testing::read_text(tmp / "run/envelope.upload-safe.json"), write_pretty(*out.envelope_upload_safe));
  EXPECT_FALSE(fs::exists(tmp / "run/upload-safe.refused.json"));
  EXPECT_FALSE(out.privacy_findings.has_value());
  EXPECT_THROW(write_run_envelopes(tmp / "run", kIds), FileError);
  EXPECT_EQ(quick::lift(tmp / "run/evidence")["source"]["seal"]["status"], "VERIFIED");
}

TEST(RunEnvelopes, RecordsARefusal) {
  TempDir tmp;
  testing::QuickFiles files = testing::quick_files(QuickShape::kArtifactFailureAfterRuntime);
  files.result["outcome"]["failure"]["message"] = "download failed for user Alice";
  testing::write_quick_evidence(tmp / "run/evidence", files);
  const RunEnvelopes out = write_run_envelopes(tmp / "run", kIds);
  EXPECT_TRUE(out.refused());
  EXPECT_FALSE(fs::exists(tmp / "run/envelope.upload-safe.json"));
  EXPECT_TRUE(fs::exists(tmp / "run/envelope.local.json"));
  EXPECT_EQ(testing::read_text(tmp / "run/upload-safe.refused.json"),
            "{\n  \"refused\": true,\n  \"findings\": [\n    {\n      \"rule\": \"known-identifier\",\n"
            "      \"field\": \"/outcome/failure/message\"\n    }\n  ]\n}\n");
  EXPECT_EQ(*out.privacy_findings, parse_json(R"([{"rule": "known-identifier", "field": "/outcome/failure/message"}])"));
}

}  // namespace
}  // namespace brisvane::evidence
