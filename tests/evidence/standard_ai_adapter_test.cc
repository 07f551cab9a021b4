/*
 * Tests the standard-ai-v0.1 adapter, which lifts a methodology run directory into an evidence
 * envelope. Runs are written with run_fixtures, lifted with no locator root, and checked three
 * ways: verify_trace re-reads the run against each trace entry, validate_envelope applies the
 * envelope schema, and both checks are repeated after to_upload_safe. Further tests fix the source
 * file list and top-level key order, the difference between a placeholder taken from the source
 * and a fact it never recorded, the lift of a run with an empty command, the messages for rejected
 * results, and what detect accepts.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/adapters/standard_ai_v01.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"
#include "tests/evidence/run_fixtures.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

using testing::TempDir;

// Passed to to_upload_safe as its identifier list; it holds the single user name that appears in
// the fixture's model path.
const std::vector<std::string> kIds = {"alice"};

fs::path result_schema() { return testing::source_dir() / standard_ai_v01::RESULT_SCHEMA_FILE; }

Json lift_v01(const fs::path& dir) { return standard_ai_v01::lift(dir, std::nullopt, result_schema()); }

std::vector<std::string> schema_errors(const Json& envelope) {
  return validate_envelope(envelope,
                           load_envelope_schema(testing::source_dir() / "schema/evidence-envelope-v1.schema.json"));
}

// Returns the first trace entry for field, or a null Json when no entry names it.
Json entry_for(const Json& envelope, const std::string& field) {
  for (const auto& e : envelope["trace"]) {
    if (e["field"] == field) return e;
  }
  return nullptr;
}

// Each source status maps to an outcome state: PASS to COMPLETED, CPU_FALLBACK to
// COMPLETED_WITH_DEVIATION, CRASH to FAILED, NOT_TESTED to NOT_TESTED. sourceStatus keeps the
// source's own word, and the upload-safe form must still verify and validate and must list the
// five dropped pointers.
TEST(StandardAiLift, RunsOfEveryEndingLiftVerifyAndValidate) {
  struct Case {
    const char* name;
    Json result;
    const char* state;
  };
  Json cpu = testing::v01_result();
  cpu["status"] = "CPU_FALLBACK";
  cpu["failure"] = Json::object({{"classification", "CPU_FALLBACK"}, {"message", "0/29 layers offloaded"}});
  Json crash = testing::v01_result();
  crash["status"] = "CRASH";
  crash["failure"] = Json::object({{"classification", "CRASH"}, {"message", "llama-bench died (signal 11)"}});
  const std::vector<Case> cases = {
      {"pass", testing::v01_result(), "COMPLETED"},
      {"cpu-fallback", cpu, "COMPLETED_WITH_DEVIATION"},
      {"crash", crash, "FAILED"},
      {"not-tested", testing::v01_not_tested_result(), "NOT_TESTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::write_v01_run(tmp / "run", c.result);
    const Json env = lift_v01(tmp / "run");
    EXPECT_EQ(env["outcome"]["state"], c.state);
    EXPECT_EQ(env["outcome"]["sourceStatus"], c.result["status"]);
    // An empty list means every trace entry matched what the run directory holds.
    EXPECT_EQ(verify_trace(env, tmp / "run"), std::vector<std::string>{});
    EXPECT_EQ(schema_errors(env), std::vector<std::string>{});
    const Json safe = to_upload_safe(env, kIds);
    EXPECT_EQ(verify_trace(safe, tmp / "run"), std::vector<std::string>{});
    EXPECT_EQ(schema_errors(safe), std::vector<std::string>{});
    const Json& removed = safe["privacy"]["removedFields"];
    for (const char* dropped : {"/host/machineId", "/software/runtime/binaryPath", "/execution/command",
                                "/model/filename", "/model/path"}) {
      EXPECT_NE(std::find(removed.begin(), removed.end(), dropped), removed.end()) << dropped;
    }
  }
}

// The files are listed in name order, each with the hash of its bytes on disk; the seal is
// NOT_SEALED because write_v01_run never seals, and the top-level keys must come out in exactly
// this order.
TEST(StandardAiLift, SourceSectionListsEveryFileUnsealed) {
  TempDir tmp;
  testing::write_v01_run(tmp / "run", testing::v01_result());
  const Json env = lift_v01(tmp / "run");
  std::vector<std::string> names;
  for (const auto& f : env["source"]["files"]) {
    names.push_back(f["name"]);
    EXPECT_EQ(f["sha256"], sha256_file(tmp / "run" / f["name"].get<std::string>()).sha256);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"llama-bench.json", "manifest.json", "result.json", "stderr.log",
                                             "stdout.log", "system.json"}));
  EXPECT_EQ(env["source"]["seal"], standard_ai_v01::seal_object());
  EXPECT_EQ(env["source"]["seal"]["status"], "NOT_SEALED");
  EXPECT_EQ(env["source"]["runId"], "20261214T100133Z-1a2b3c4d");
  EXPECT_FALSE(env.contains("execution") && env["execution"].contains("engine"));
  std::vector<std::string> keys;
  for (const auto& item : env.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "source", "run", "outcome", "evidenceQualification", "host",
                                            "hardware", "software", "execution", "model", "workload", "measurements",
                                            "provenance", "trace"}));
}

// A value the source itself wrote as "UNKNOWN" is traced to its place in result.json, while a fact
// absent from v0.1 gets "UNKNOWN" with the transform "unrecorded".
TEST(StandardAiLift, UnknownInTheSourceIsTakenAndMissingFactsAreUnrecorded) {
  TempDir tmp;
  testing::write_v01_run(tmp / "run", testing::v01_result());
  const Json env = lift_v01(tmp / "run");
  // The result's own "UNKNOWN" is a taken value, traced to its place.
  EXPECT_EQ(env["hardware"]["accelerators"][0]["dedicatedVramBytes"], "UNKNOWN");
  EXPECT_EQ(entry_for(env, "/hardware/accelerators")["from"], "result.json#/hardware/accelerators");
  for (const char* field : {"/evidenceQualification/evidenceLevel", "/evidenceQualification/hostState",
                            "/software/runtime/binarySha256", "/model/id", "/model/quantization"}) {
    EXPECT_EQ(resolve_pointer(env, field), "UNKNOWN") << field;
    EXPECT_EQ(entry_for(env, field)["transform"], "unrecorded") << field;
  }
  // The binary path is the first element of the benchmark command.
  EXPECT_EQ(env["software"]["runtime"]["binaryPath"], "/usr/local/bin/llama-bench");
  // The source's "context" reappears as contextDepth beside the token counts and repetitions.
  EXPECT_EQ(env["workload"]["parameters"], parse_json(R"({"contextDepth": 0, "promptTokensPerTest": 512,
    "generationTokensPerTest": 128, "repetitions": 3})"));
}

// A run that never started llama-bench has an empty command: its binary
// path is unrecorded rather than the lift failing on /benchmark/command/0.
TEST(StandardAiLift, NotTestedRunWithEmptyCommandLifts) {
  TempDir tmp;
  testing::write_v01_run(tmp / "run", testing::v01_not_tested_result());
  const Json env = lift_v01(tmp / "run");
  EXPECT_EQ(env["software"]["runtime"]["binaryPath"], "UNKNOWN");
  // The trace note is how an unrecorded value explains why it is missing.
  EXPECT_EQ(entry_for(env, "/software/runtime/binaryPath")["note"], "Benchmark was not executed");
  EXPECT_EQ(env["execution"]["command"], Json::array());
  EXPECT_EQ(verify_trace(env, tmp / "run"), std::vector<std::string>{});
}

// The first three edits fail the format check and get the short "not a standard-ai-v0.1 result"
// message; the rest pass it and fail the v0.1 schema, which lists the errors. Only a prefix is
// compared, so several expected texts stop after the first error.
TEST(StandardAiLift, RefusesWhatIsNotAValidV01Result) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Stands in for the temporary run path at the start of a message, so the expected texts do not
  // depend on where TempDir lives.
  const std::string run = "RUN";
  const std::vector<Case> cases = {
      {"quick result", [](Json& r) { r = Json::object({{"schema", "brisvane.quick-result"}}); },
       "RUN is not a standard-ai-v0.1 result"},
      {"other version", [](Json& r) { r["schemaVersion"] = "0.2"; }, "RUN is not a standard-ai-v0.1 result"},
      {"array", [](Json& r) { r = Json::array({1}); }, "RUN is not a standard-ai-v0.1 result"},
      {"missing status", [](Json& r) { r.erase("status"); },
       R"(Source result fails its own v0.1 schema: ["<root>: 'status' is a required property", )"},
      {"backends as a list", [](Json& r) { r["environment"]["runtime"]["backendsCompiled"] = Json::array({"CPU"}); },
       R"(Source result fails its own v0.1 schema: ["environment/runtime/backendsCompiled: ['CPU'] is not of type 'string'"])"},
      {"bare power reading", [](Json& r) { r["measurements"]["power"] = r["measurements"]["power"][0]; },
       R"(Source result fails its own v0.1 schema: ["measurements/power: {'value': 112.5, )"},
      {"many errors", [](Json& r) { r.erase("status"); r.erase("run"); r.erase("workload"); r.erase("benchmark"); },
       R"(Source result fails its own v0.1 schema: ["<root>: 'benchmark' is a required property", )"
       R"("<root>: 'run' is a required property", "<root>: 'status' is a required property"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Json result = testing::v01_result();
    c.edit(result);
    // The valid run is written first so the other five files are those of a passing run;
    // result.json is then removed and rewritten with the edited document, leaving only that file
    // wrong.
    testing::write_v01_run(tmp / "run", testing::v01_result());
    fs::remove(tmp / "run/result.json");
    write_exclusive(tmp / "run/result.json", write_pretty(result));
    try {
      standard_ai_v01::lift(tmp / "run", std::nullopt, result_schema());
      ADD_FAILURE() << "lifted";
    } catch (const SourceError& e) {
      std::string message = e.what();
      const std::string dir = (tmp / "run").string();
      if (message.rfind(dir, 0) == 0) message = run + message.substr(dir.size());
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      if (std::string(c.name) == "many errors") {
        // At most three schema errors are shown; each holds a single quote,
        // so each is written in double quotes.
        size_t quotes = 0;
        // Four required properties are removed, but only three errors are listed, in name order,
        // with workload dropped; three quoted errors are joined by two separators.
        for (size_t at = message.find("\", \""); at != std::string::npos; at = message.find("\", \"", at + 1)) ++quotes;
        EXPECT_EQ(quotes, 2u) << message;
      }
    }
  }
}

// Only a strictly valid JSON file whose schemaVersion is the string "0.1" is detected; a numeric
// version, the research key, truncated JSON, NaN and a byte-order mark all give false rather than
// throwing.
TEST(StandardAiDetect, OnlyAV01ResultFile) {
  struct Case {
    const char* name;
    std::string bytes;
    bool detected;
  };
  const std::vector<Case> cases = {
      {"v0.1", R"({"schemaVersion": "0.1"})", true},
      {"number version", R"({"schemaVersion": 0.1})", false},
      {"research", R"({"schema_version": "2"})", false},
      {"not json", "{", false},
      {"NaN", R"({"schemaVersion": "0.1", "x": NaN})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\": \"0.1\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::write_text(tmp / "result.json", c.bytes);
    ReadOnlyRunDirectory run(tmp.path());
    EXPECT_EQ(standard_ai_v01::detect(run), c.detected);
  }
  // A directory with no result.json is not detected either.
  TempDir empty;
  ReadOnlyRunDirectory run(empty.path());
  EXPECT_FALSE(standard_ai_v01::detect(run));
}

}  // namespace
}  // namespace brisvane::evidence
