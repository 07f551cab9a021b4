/*
 * Exercises the evidence trace layer: JSON Pointer splitting, joining, resolving and setting,
 * canonical JSON text, the named map and rename transforms, a Tracer that copies values from
 * source files into an envelope body while recording a trace entry per field, and verify_trace,
 * which rechecks a finished envelope against the run directory and an optional external root. The
 * fixture writes three small source files in SetUp, and build() replays a fixed sequence of Tracer
 * calls before assembling the source listings, the body and the trace. Later cases mutate that
 * envelope or the files on disk and compare the exact, ordered list of problems that verify_trace
 * returns.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/evidence/trace.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

using testing::TempDir;
using testing::write_text;

// Turns a thrown TraceError into its message so expectations can compare text; any other exception
// type propagates and fails the test, and a call that throws nothing yields "(no error)", which
// matches no expected message.
template <typename F>
std::string trace_error(F f) {
  try {
    f();
  } catch (const TraceError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonPointer, SplitAndJoin) {
  EXPECT_TRUE(split_pointer("").empty());
  EXPECT_EQ(split_pointer("/a~1b"), std::vector<std::string>{"a/b"});
  // "~01" must come out as "~1", so a decoded "~0" is never re-read together with the following
  // character as "~1".
  EXPECT_EQ(split_pointer("/~01"), std::vector<std::string>{"~1"});
  // Doubled and trailing slashes give empty tokens instead of being collapsed, so this pointer has
  // four tokens.
  EXPECT_EQ(split_pointer("/a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(trace_error([] { split_pointer("a"); }), "Invalid JSON Pointer: 'a'");
  EXPECT_EQ(join_pointer({"a/b", "~"}), "/a~1b/~0");
  EXPECT_EQ(join_pointer({}), "");
}

// Array tokens accept the leading zero in "01" as index 1, while "-", a signed index, an index
// past the end, stepping into null and a missing key all fail with one shared message.
TEST(JsonPointer, Resolve) {
  const Json doc = parse_json(R"({"list": ["x", "y"], "o": {"": 1, "k": null}})");
  EXPECT_EQ(resolve_pointer(doc, "/list/01"), "y");
  // "/o/" ends in an empty token, which addresses the member whose key is the empty string.
  EXPECT_EQ(resolve_pointer(doc, "/o/"), 1);
  EXPECT_TRUE(resolve_pointer(doc, "/o/k").is_null());
  EXPECT_EQ(resolve_pointer(doc, ""), doc);
  for (const char* bad : {"/list/2", "/list/-", "/list/+1", "/o/k/x", "/missing"}) {
    EXPECT_EQ(trace_error([&] { resolve_pointer(doc, bad); }), std::string("Pointer ") + bad + " does not resolve");
  }
}

// Missing parents are created on the way down: "/a/0" on an absent "a" makes an array, "/b/c"
// makes an object, and "/a/1" appends at the end.
TEST(JsonPointer, SetCreatesParentsAndRefusesRewrites) {
  Json body = Json::object();
  set_pointer(body, "/a/0", "first");
  set_pointer(body, "/a/1", "second");
  set_pointer(body, "/b/c", 1);
  EXPECT_EQ(write_one_line(body), R"({"a": ["first", "second"], "b": {"c": 1}})");
  // Overwriting an existing array element is allowed, but writing an object member that already
  // holds a value throws, as does replacing the root or skipping past the end of an array (index 5
  // of a two-element array).
  set_pointer(body, "/a/0", "replaced");
  EXPECT_EQ(body["a"][0], "replaced");
  EXPECT_EQ(trace_error([&] { set_pointer(body, "/b/c", 2); }), "Field written twice: /b/c");
  EXPECT_EQ(trace_error([&] { set_pointer(body, "", 2); }), "Cannot replace the document root");
  EXPECT_EQ(trace_error([&] { set_pointer(body, "/a/5", 2); }), "Pointer /a/5 does not resolve");
}

// Canonical text sorts object keys, keeps array order, keeps 1, 1.0 and true distinct and leaves
// non-ASCII characters unescaped; NaN has no JSON form and throws ValueError.
TEST(CanonicalJson, KeepsNumberKindsApartAndIgnoresKeyOrder) {
  EXPECT_EQ(canonical_json(parse_json(R"({"b": [1, 1.0, true], "a": "é"})")),
            R"({"a": "é", "b": [1, 1.0, true]})");
  EXPECT_EQ(canonical_json(parse_json(R"({"x": 1, "y": 2})")), canonical_json(parse_json(R"({"y": 2, "x": 1})")));
  EXPECT_NE(canonical_json(parse_json("[1, 2]")), canonical_json(parse_json("[2, 1]")));
  EXPECT_THROW(canonical_json(Json(std::nan(""))), ValueError);
}

// Map tables translate single values, and rename tables rename keys inside objects even when those
// sit in nested lists, keeping the values.
TEST(Transforms, MapAndRename) {
  EXPECT_EQ(apply_transform("map:brisvane-quick-v1-status", "PLAN_REFUSED"), "NOT_TESTED");
  EXPECT_EQ(apply_transform("map:brisvane-quick-v1-status", "ARTIFACT_FAILURE"), "FAILED");
  EXPECT_EQ(apply_transform("map:standard-ai-v0.1-status", "CPU_FALLBACK"), "COMPLETED_WITH_DEVIATION");
  EXPECT_EQ(apply_transform("map:research-memory-kind", "unified"), "unified-memory");
  EXPECT_EQ(apply_transform("rename:research-v2-trial", parse_json(R"([[{"task_id": 1, "ttft_ms": 2.5}]])")),
            parse_json(R"([[{"taskId": 1, "ttftMs": 2.5}]])"));
  // Each failure message renders values with single-quoted strings and None for null, and the
  // uncovered rename fields are listed sorted.
  const struct {
    std::string transform;
    Json value;
    std::string message;
  } failures[] = {
      {"map:brisvane-quick-v1-status", "UNKNOWN", "Value 'UNKNOWN' not in map table brisvane-quick-v1-status"},
      {"map:brisvane-quick-v1-status", 3, "Value 3 not in map table brisvane-quick-v1-status"},
      {"map:brisvane-quick-v1-status", parse_json(R"(["PASS", null])"),
       "Value ['PASS', None] not in map table brisvane-quick-v1-status"},
      {"map:nope", "PASS", "Unknown map table: nope"},
      {"rename:nope", Json::object(), "Unknown rename table: nope"},
      {"rename:research-v2-trial", parse_json(R"({"id": 1, "other": 2, "extra": 3})"),
       "Source fields not covered by rename table: ['extra', 'other']"},
      {"rename:research-v2-trial", "x", "rename transform requires an object or a list of objects"},
      {"unrecorded", "x", "Transform 'unrecorded' has no source to apply to"},
      {"scrub:identity", "x", "Transform 'scrub:identity' has no source to apply to"},
  };
  // Streaming the transform name identifies which row failed.
  for (const auto& f : failures) {
    EXPECT_EQ(trace_error([&] { apply_transform(f.transform, f.value); }), f.message) << f.transform;
  }
}

// Each test gets a fresh TempDir, and reviews.json is written under ext/, outside the run
// directory that the Tracer reads.
class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(tmp_ / "run/result.json", R"({"status": "PASS", "n": 1, "cpu": {"model": "X", "cores": 8}})");
    write_text(tmp_ / "run/classification.json", R"({"verdict": "YES"})");
    write_text(tmp_ / "ext/reviews.json", R"({"reviews": [{"validity": "valid"}]})");
  }

  // A small envelope built by a Tracer over run/.
  Json build() {
    // The nine calls below leave eight trace entries, since the entries pushed in
    // ReportsEachKindOfProblem begin at index 8; entries 3 and 6 are the classification take and
    // the unrecorded call, as the test that follows expects.
    ReadOnlyRunDirectory run(tmp_ / "run");
    Tracer t(run);
    // Registering the external file lets take read "reviews.json" by name; verify_trace can check
    // it only when it is given an external root.
    t.register_external("reviews.json", tmp_ / "ext/reviews.json");
    t.take("/outcome/state", "result.json", "/status", "map:brisvane-quick-v1-status");
    t.take("/outcome/n", "result.json", "/n");
    t.take("/hardware/cpu", "result.json", "/cpu");
    // An empty source pointer takes the whole document and is traced as "classification.json#".
    t.take("/classification", "classification.json", "");
    t.take("/review", "reviews.json", "/reviews/0/validity");
    t.constant("/workload/kind", "llm-throughput");
    // verify_trace later demands that an unrecorded field holds UNKNOWN and carries a non-empty
    // note.
    t.unrecorded("/software/drivers", "not recorded");
    // The empty array must exist before "/limitations/0" can be written at index 0.
    t.container("/limitations", Json::array());
    t.take("/limitations/0", "result.json", "/status");
    Json env = Json::object();
    // Run files are listed with hash and size and the external file with its hash; verify_trace
    // compares these against the files on disk to detect later changes.
    env["source"] = Json::object({{"files", Json::array()}, {"externalFiles", Json::array()}});
    for (const char* name : {"classification.json", "result.json"}) {
      const SourceFile f = run.describe(name);
      env["source"]["files"].push_back(
          Json::object({{"name", f.name}, {"sha256", f.sha256}, {"sizeBytes", f.size_bytes}}));
    }
    env["source"]["externalFiles"].push_back(
        Json::object({{"name", "reviews.json"}, {"sha256", sha256_of_file(tmp_ / "ext/reviews.json")}}));
    // Body members become top-level envelope keys next to "source" and "trace".
    for (const auto& item : t.body().items()) env[item.key()] = item.value();
    env["trace"] = t.entries();
    return env;
  }

  std::vector<std::string> verify(const Json& env) { return verify_trace(env, tmp_ / "run", tmp_ / "ext"); }

  TempDir tmp_;
};

TEST_F(TraceFixture, RecordsEntriesAndVerifiesCleanly) {
  const Json env = build();
  EXPECT_EQ(write_one_line(env["trace"][3]),
            R"({"field": "/classification", "from": "classification.json#", "transform": "identity"})");
  EXPECT_EQ(write_one_line(env["trace"][6]),
            R"({"field": "/software/drivers", "from": null, "transform": "unrecorded", "note": "not recorded"})");
  EXPECT_EQ(verify(env), std::vector<std::string>{});
  // Without an external root, the external file cannot be checked and the "/review" entry counts
  // as referencing a file missing from the source listing.
  EXPECT_EQ(verify_trace(env, tmp_ / "run"),
            (std::vector<std::string>{"External source reviews.json needs external_root to verify",
                                      "/review: Trace references a file not listed in source: reviews.json"}));
}

TEST_F(TraceFixture, TracerRefusesConstantsAtFactFields) {
  ReadOnlyRunDirectory run(tmp_ / "run");
  Tracer t(run);
  // Constants at fact fields are refused while recording, and take resolves its pointer
  // immediately, so a bad pointer throws at once.
  EXPECT_EQ(trace_error([&] { t.constant("/model/id", "x"); }), "Adapter constants are not allowed at /model/id");
  EXPECT_EQ(trace_error([&] { t.take("/a", "result.json", "/nope"); }), "Pointer /nope does not resolve");
}

// Problems are reported per trace entry in entry order, with untraced fields last; one entry can
// produce two problems, as "/outcome/state" shows.
TEST_F(TraceFixture, ReportsEachKindOfProblem) {
  Json env = build();
  // Values are compared through canonical text, so 1.0 against a source value of 1 is a difference
  // while reordered cpu keys are not.
  env["outcome"]["n"] = 1.0;                                   // 1 and 1.0 differ
  env["hardware"]["cpu"] = parse_json(R"({"cores": 8, "model": "X"})");  // order is irrelevant
  env["invented"] = Json::object({{"x", true}});
  // An empty array with no entry is reported as itself, while the object is reported at its leaf
  // "/invented/x".
  env["empty"] = Json::array();
  env["trace"][6]["note"] = "";
  env["trace"].push_back(parse_json(R"({"field": "/model/id", "from": null, "transform": "adapter-constant"})"));
  env["trace"].push_back(parse_json(R"({"field": "/gone", "from": "result.json#/n", "transform": "identity"})"));
  env["trace"].push_back(parse_json(R"({"field": "/outcome/n", "from": "stderr.log#", "transform": "identity"})"));
  env["trace"].push_back(parse_json(R"({"field": "/outcome/n", "from": "result.json#/n", "transform": "magic"})"));
  env["trace"].push_back(parse_json(R"({"field": "/outcome/state", "from": null, "transform": "unrecorded"})"));
  env["trace"].push_back(parse_json(R"({"transform": "identity"})"));
  // Giving "model" a value makes the adapter-constant entry fail only for being at a fact field,
  // not for a missing field.
  env["model"] = Json::object({{"id", "m"}});
  EXPECT_EQ(verify(env), (std::vector<std::string>{
                             "Value differs from source at /outcome/n (from result.json#/n)",
                             "Unrecorded field lacks a reason: /software/drivers",
                             "Adapter constant at a fact field: /model/id",
                             "Traced field missing from envelope: /gone",
                             "/outcome/n: Trace references a file not listed in source: stderr.log",
                             "Unknown transform 'magic' at /outcome/n",
                             "Unrecorded field is not UNKNOWN: /outcome/state",
                             "Unrecorded field lacks a reason: /outcome/state",
                             "Malformed trace entry: /trace/13",
                             "Untraced (possibly invented) field: /invented/x",
                             "Untraced (possibly invented) field: /empty",
                         }));
}

// Checks of the listed files come before the per-entry problems, and an entry whose pointer no
// longer resolves reports the failure prefixed with its field.
TEST_F(TraceFixture, DetectsChangedSourcesAndScrubbedValues) {
  Json env = build();
  write_text(tmp_ / "run/result.json", R"({"status": "PASS", "n": 2, "cpu": {"model": "X", "cores": 8}})");
  write_text(tmp_ / "ext/reviews.json", "{}");
  EXPECT_EQ(verify(env), (std::vector<std::string>{
                             "Source file changed since lifting: result.json",
                             "External source changed or missing: reviews.json",
                             "Value differs from source at /outcome/n (from result.json#/n)",
                             "/review: Pointer /reviews/0/validity does not resolve",
                         }));
  // With the file gone, an entry that reads it repeats the missing-file problem under its own
  // field.
  fs::remove(tmp_ / "run/result.json");
  const auto problems = verify(env);
  EXPECT_EQ(problems[0], "Missing source file: result.json");
  EXPECT_EQ(problems[2], "/outcome/state: Missing source file: result.json");
}

// A scrub:identity entry scrubs the source value before comparing it, so the local path replaced
// by "<local-path>" in the body still matches; under plain identity the same body differs.
TEST_F(TraceFixture, ScrubbedEntriesCompareTheScrubbedSource) {
  write_text(tmp_ / "run/msg.json", R"({"message": "cannot open /home/x/model.gguf."})");
  ReadOnlyRunDirectory run(tmp_ / "run");
  const SourceFile f = run.describe("msg.json");
  Json env = parse_json(R"({"source": {"files": []}, "outcome": {"failure": {"message": "cannot open <local-path>."}},
    "trace": [{"field": "/outcome/failure", "from": "msg.json#", "transform": "scrub:identity"}]})");
  env["source"]["files"].push_back(Json::object({{"name", f.name}, {"sha256", f.sha256}, {"sizeBytes", f.size_bytes}}));
  EXPECT_EQ(verify(env), std::vector<std::string>{});
  env["trace"][0]["transform"] = "identity";
  EXPECT_EQ(verify(env), std::vector<std::string>{"Value differs from source at /outcome/failure (from msg.json#)"});
}

// Structurally broken envelopes yield problems instead of exceptions, an empty trace with no
// source listing yields none, and a run root that does not exist throws SourceError.
TEST(VerifyTrace, SurvivesMalformedEnvelopes) {
  TempDir tmp;
  for (const char* text : {"[]", R"({"trace": 3})", R"({"source": {"files": [{"name": 1}]}, "trace": [7]})",
                           R"({"source": {"files": "x", "externalFiles": [{}]}, "trace": [{"field": "/"}]})"}) {
    EXPECT_FALSE(verify_trace(parse_json(text), tmp.path(), tmp.path()).empty()) << text;
  }
  EXPECT_TRUE(verify_trace(parse_json(R"({"trace": []})"), tmp.path()).empty());
  EXPECT_THROW(verify_trace(Json::object(), tmp / "missing"), SourceError);
}

}  // namespace
}  // namespace brisvane::evidence
