/*
 * Builds a complete result record through build_result and checks the key order it fixes and the
 * statuses it accepts. Also checks the messages validate_result gives when one part of the record
 * is edited out of shape. The run-directory tests create a directory under a temporary root,
 * refuse to reuse it, and check the exact bytes of the six files write_run_directory produces.
 * pass_result is the shared starting record, and each test edits a fresh copy of it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/output/result_validation.h"
#include "brisvane_bench/output/run_directory.h"
#include "brisvane_bench/schema/result.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::read_text;
using testing::TempDir;

// Every reading here shares one source tool, so callers pass only value, unit and scope.
Json reading(double v, const char* unit, const char* scope) {
  return telemetry_reading(v, unit, scope, "nvidia-smi");
}

// A conforming PASS record with every kind of value the schema allows.
Json pass_result(std::string_view status = "PASS") {
  // Covers each shape a measurement may take: a full throughput stat, a default one, a plain
  // number, a single reading, a list of readings and the word UNAVAILABLE.
  Json measurements = {
      {"promptTokensPerSecond", throughput_stat("tok/s", 2020.0, 1.5, Json::array({2000.0, 2040.0}))},
      {"generationTokensPerSecond", throughput_stat()},
      {"durationSeconds", 1.25},
      {"memory", {{"acceleratorBytes", reading(1048576.0, "bytes", "accelerator")}, {"systemBytes", "UNAVAILABLE"}}},
      {"power", Json::array({reading(71.5, "W", "accelerator")})},
      {"temperature", "UNAVAILABLE"}};
  Json model = {{"path", "/m/a.gguf"}, {"filename", "a.gguf"}, {"sizeBytes", 6},
                {"sha256", std::string(64, 'a')},
                {"declaredIdentity", {{"modelType", "llama 8B"}, {"paramCount", 8030261248}, {"source", "x"}}},
                {"manifestModelClass", "c"}};
  Json benchmark = {{"engine", "llama-bench"}, {"engineVersion", "UNKNOWN"}, {"model", model},
                    {"context", 8192}, {"promptTokensPerTest", 512}, {"generationTokensPerTest", 128},
                    {"repetitions", 3}, {"command", {"llama-bench", "-m", "/m/a.gguf"}},
                    {"deviceUsed", "CUDA"}, {"backendUsed", "CUDA"}};
  Json hardware = {{"host", {{"os", "Linux"}}}, {"cpu", Json::object()},
                   {"memory", {{"installedBytes", 17179869184}, {"availableAtStartBytes", "UNKNOWN"}}},
                   {"accelerators", Json::array()}};
  Json environment = {{"drivers", {{"nvidia", "550.54.14"}}},
                      {"runtime", {{"llamaCppVersion", "b1"}, {"llamaBenchBuildNumber", "1"},
                                   {"llamaCppCommit", "ab"}, {"backendsCompiled", "CPU,CUDA"}}}};
  // PASS carries a null failure; any other status gets a failure object whose classification
  // repeats the status, which keeps every status in ALL_STATUSES valid below.
  Json failure = status == "PASS" ? Json(nullptr)
                                  : Json({{"classification", status}, {"message", "why"}});
  // Times carry an explicit +00:00 offset; the local_time case below shows that a +01:00 offset is
  // rejected at run/startedAt.
  return build_result({{"id", "20250102T030405Z-1a2b3c4d"},
                       {"startedAt", "2025-01-02T03:04:05.5+00:00"},
                       {"finishedAt", "2025-01-02T03:05:05+00:00"}},
                      {{"type", "llm-inference"}, {"manifest", "m"}, {"modelClass", "c"}}, hardware,
                      environment, benchmark, measurements, status, failure,
                      {{"command", {"llama-bench"}}, {"exitCode", 0}, {"stdoutPath", "stdout.log"},
                       {"stderrPath", "stderr.log"}, {"llamaBenchJson", Json::array()}});
}

// The schema is loaded from the source tree, so a directory without it makes validate_result throw
// rather than report messages.
std::vector<std::string> validate(const Json& r) { return validate_result(r, testing::source_dir()); }

TEST(BuildResult, FixesOrderAndRefusesUnknownStatuses) {
  Json r = pass_result();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // build_result puts the two version members first and the parts after them in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "brisvaneVeskVersion", "run", "workload",
                                            "hardware", "environment", "benchmark", "measurements",
                                            "status", "failure", "rawEvidence"}));
  EXPECT_EQ(r["schemaVersion"], "0.1");
  EXPECT_EQ(r["brisvaneVeskVersion"], "0.1.0");
  EXPECT_EQ(pass_result("CPU_FALLBACK")["status"], "CPU_FALLBACK");
  // A status outside the vocabulary throws invalid_argument at build time, so a bad word never
  // reaches validation.
  try {
    pass_result("PASSED");
    ADD_FAILURE() << "PASSED was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown status 'PASSED'");
  }
}

TEST(ValidateResult, ConformingRecordsHaveNoMessages) {
  EXPECT_EQ(validate(pass_result()), std::vector<std::string>{});
  for (std::string_view status : ALL_STATUSES) {
    EXPECT_EQ(validate(pass_result(status)), std::vector<std::string>{}) << status;
  }
}

TEST(ValidateResult, MessagesNameThePlace) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    // Only the start of one message is checked. That start is the path of the offending place
    // joined with '/', or <root> for the top level, followed by ': '.
    std::string first_message_prefix;
  } cases[] = {
      {"missing_status", [](Json& r) { r.erase("status"); }, "<root>: "},
      {"bad_sha", [](Json& r) { r["benchmark"]["model"]["sha256"] = "abc"; }, "benchmark/model/sha256: "},
      {"model_member_missing", [](Json& r) { r["benchmark"]["model"].erase("filename"); }, "benchmark/model: "},
      {"status_word", [](Json& r) { r["status"] = "PASSED"; }, "status: "},
      {"pass_with_failure", [](Json& r) { r["failure"] = {{"classification", "PASS"}, {"message", "x"}}; },
       "failure: "},
      {"failure_without_reason", [](Json& r) { r["status"] = "CRASH"; }, "failure: "},
      {"negative_reading", [](Json& r) { r["measurements"]["power"] = 0; }, "measurements/power: "},
      {"reading_unit", [](Json& r) { r["measurements"]["power"][0]["unit"] = "mW"; },
       "measurements/power: "},
      {"extra_member", [](Json& r) { r["score"] = 99; }, "<root>: "},
      {"run_id", [](Json& r) { r["run"]["id"] = "run-1"; }, "run/id: "},
      {"local_time", [](Json& r) { r["run"]["startedAt"] = "2025-01-02T03:04:05+01:00"; }, "run/startedAt: "},
  };
  // Any message may match, since one edit can produce several; the first message is printed on
  // failure.
  for (const Case& c : cases) {
    Json r = pass_result();
    c.edit(r);
    std::vector<std::string> messages = validate(r);
    ASSERT_FALSE(messages.empty()) << c.name;
    bool found = false;
    // rfind from position 0 only finds the prefix at the very start, so this is a starts-with
    // test.
    for (const std::string& m : messages) found = found || m.rfind(c.first_message_prefix, 0) == 0;
    EXPECT_TRUE(found) << c.name << ": " << messages.front();
  }
  // Beyond the prefix, the exact wording of the required-property message is pinned.
  Json r = pass_result();
  r.erase("status");
  EXPECT_EQ(validate(r).front(), "<root>: 'status' is a required property");
}

TEST(ValidateResult, MissingSchemaFails) {
  TempDir empty;
  EXPECT_ANY_THROW(validate_result(pass_result(), empty.path()));
}

TEST(RunDirectory, NeverReused) {
  TempDir tmp;
  fs::path results = tmp / "a" / "results";
  // The parents tmp/a/results do not exist yet; the call creates them and returns results joined
  // with the run id.
  fs::path dir = create_run_directory(results, "20250102T030405Z-1a2b3c4d");
  EXPECT_EQ(dir, results / "20250102T030405Z-1a2b3c4d");
  testing::write_text(dir / "keep.txt", "earlier evidence");
  try {
    create_run_directory(results, "20250102T030405Z-1a2b3c4d");
    ADD_FAILURE() << "reused";
  } catch (const RunDirectoryExistsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Run directory " + dir.string() + " already exists; refusing to overwrite it.");
  }
  // The refused second call left the earlier evidence file as it was.
  EXPECT_EQ(read_text(dir / "keep.txt"), "earlier evidence");
}

TEST(RunDirectory, WritesTheSixFiles) {
  TempDir tmp;
  fs::path dir = create_run_directory(tmp.path(), "r");
  Json result = pass_result();
  result["benchmark"]["model"]["path"] = "/m/caf\xc3\xa9.gguf";
  Json system = result["hardware"];
  // The nullptr given for the llama-bench output is written as the JSON text null. The two log
  // strings are written as given, including a byte that is not valid UTF-8.
  RunLogPaths logs = write_run_directory(dir, result, {{"methodologyId", "m"}, {"modelClassId", "c"}}, system,
                                         nullptr, "[\n]\n", "log \xff\n");
  EXPECT_EQ(logs.stdout_path, dir / "stdout.log");
  EXPECT_EQ(logs.stderr_path, dir / "stderr.log");
  std::string text = read_text(dir / "result.json");
  // result.json must equal the pretty ASCII-only serialization exactly, ending in a newline.
  EXPECT_EQ(text, write_json(result, pretty_style(/*ensure_ascii=*/true)));
  EXPECT_NE(text.find("caf\\u00e9.gguf"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // manifest.json uses two-space indentation and ends in a newline.
  EXPECT_EQ(read_text(dir / "manifest.json"), "{\n  \"methodologyId\": \"m\",\n  \"modelClassId\": \"c\"\n}\n");
  EXPECT_EQ(parse_json(read_text(dir / "system.json")), system);
  EXPECT_EQ(read_text(dir / "llama-bench.json"), "null\n");
  EXPECT_EQ(read_text(dir / "stdout.log"), "[\n]\n");
  EXPECT_EQ(read_text(dir / "stderr.log"), "log \xff\n");  // byte for byte
  // Nothing in a run directory is ever overwritten.
  EXPECT_THROW(write_result_json(dir / "result.json", result), FileError);
}

}  // namespace
}  // namespace brisvane
