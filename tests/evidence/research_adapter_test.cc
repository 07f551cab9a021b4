/*
 * Tests research_v2::lift, which turns a research run directory into an evidence envelope, and how
 * an optional review registry at the research root overrides the run's own validity. Each test
 * writes a run into a temporary research root through the fixture helpers, lifts it, and checks
 * fields and trace entries. Most tests then require that the envelope and its upload-safe form
 * both pass verify_trace and the envelope schema. The refusal tests match the exact SourceError or
 * ValueError messages raised when a run or registry cannot be lifted without inventing facts.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/adapters/research_v2.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"
#include "tests/evidence/run_fixtures.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

using testing::TempDir;

// Identifiers passed to to_upload_safe in every upload-safe check.
const std::vector<std::string> kIds = {"alice"};
// Where the run sits under the research root; review entries name the run's result by this prefix.
const char* kRunRel = "runs/r2-0007";

// Loads the schema from the source tree on each call; an empty vector means the envelope is valid.
std::vector<std::string> schema_errors(const Json& envelope) {
  return validate_envelope(envelope,
                           load_envelope_schema(testing::source_dir() / "schema/evidence-envelope-v1.schema.json"));
}

// Returns the first trace entry whose field equals the JSON pointer |field|, or null when none
// does.
Json entry_for(const Json& envelope, const std::string& field) {
  for (const auto& e : envelope["trace"]) {
    if (e["field"] == field) return e;
  }
  return nullptr;
}

// A research root holding one run, and the digest of that run's result.
struct Root {
  // Declared first so the temporary directory exists before root and run are derived from it.
  TempDir tmp;
  fs::path root = tmp / "research";
  fs::path run = root / kRunRel;
  // SHA-256 of result.json as written; a review must quote this digest to apply to the run.
  std::string digest;

  explicit Root(const testing::ResearchRun& r = testing::research_run()) {
    testing::write_research_run(run, r);
    digest = sha256_file(run / "result.json").sha256;
  }
  std::string result_path() const { return std::string(kRunRel) + "/result.json"; }
  // Writes the research root's files with |list| as the reviews. A later test removes
  // experiments.json from the root after this call, which shows it is among them.
  void reviews(const Json& list) { testing::write_research_root(root, list); }
};

// verify_trace is given the root only when a registry was consulted; without a root, external
// sources cannot be checked.
void expect_clean(const Json& env, const fs::path& run, const std::optional<fs::path>& root) {
  EXPECT_EQ(verify_trace(env, run, root), std::vector<std::string>{});
  EXPECT_EQ(schema_errors(env), std::vector<std::string>{});
  const Json safe = to_upload_safe(env, kIds);
  EXPECT_EQ(verify_trace(safe, run, root), std::vector<std::string>{});
  EXPECT_EQ(schema_errors(safe), std::vector<std::string>{});
}

// With no registry, the outcome state is traced to result.json's validity and no external file is
// listed.
TEST(ResearchLift, WithoutARegistryTheRunsOwnValidityDecides) {
  Root r;
  const Json env = research_v2::lift(r.run);
  EXPECT_EQ(env["source"]["reviews"],
            parse_json(R"({"status": "NOT_AVAILABLE",
              "note": "No research review registry was found; validity is as recorded by the run"})"));
  EXPECT_FALSE(env["source"].contains("externalFiles"));
  EXPECT_EQ(env["source"]["seal"]["status"], "VERIFIED");
  EXPECT_EQ(env["source"]["runId"], "r2-20261201-0007");
  EXPECT_EQ(env["outcome"]["state"], "COMPLETED");
  EXPECT_EQ(env["outcome"]["reason"], nullptr);
  EXPECT_EQ(entry_for(env, "/outcome/state")["from"], "result.json#/validity");
  EXPECT_EQ(env["measurements"]["trials"][0]["generationTokensPerSecond"], 41.25);
  EXPECT_EQ(env["hardware"]["memory"]["architecture"], "dedicated-vram");
  // Collects top-level keys in envelope order, so the check below also fixes the section order.
  std::vector<std::string> keys;
  for (const auto& item : env.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "source", "run", "outcome", "evidenceQualification", "host",
                                            "hardware", "software", "execution", "model", "workload", "measurements",
                                            "limitations", "provenance", "trace"}));
  expect_clean(env, r.run, std::nullopt);
}

TEST(ResearchLift, TheLastApplicableReviewDecides) {
  Root r;
  Json reviews = Json::array();
  // The first review names another run's result and is skipped. The applied list therefore holds
  // indices 1 and 2, and the last one, index 2, decides.
  reviews.push_back(testing::review("runs/other/result.json", std::string(64, '0'), "failed", "other run"));
  reviews.push_back(testing::review(r.result_path(), r.digest, "partial", "two trials lost"));
  reviews.push_back(testing::review(r.result_path(), r.digest, "invalidated", "thermal throttling in /var/log/x"));
  r.reviews(reviews);
  const Json env = research_v2::lift(r.run);
  const Json& src = env["source"];
  EXPECT_EQ(src["reviews"]["status"], "CONSULTED");
  EXPECT_EQ(src["reviews"]["registry"], "result-reviews.json");
  ASSERT_EQ(src["reviews"]["applied"].size(), 2u);
  EXPECT_EQ(src["reviews"]["applied"][0]["index"], 1);
  EXPECT_EQ(src["reviews"]["applied"][1]["index"], 2);
  EXPECT_EQ(src["externalFiles"][0]["name"], "result-reviews.json");
  // The registry is listed as an external file with the digest of its bytes on disk.
  EXPECT_EQ(src["externalFiles"][0]["sha256"], sha256_file(r.root / "result-reviews.json").sha256);
  // A downgrade: the review decides the state, the run keeps its own word.
  EXPECT_EQ(env["outcome"]["state"], "INVALIDATED");
  EXPECT_EQ(env["outcome"]["sourceStatus"], "valid");
  EXPECT_EQ(env["outcome"]["reason"], "thermal throttling in /var/log/x");
  EXPECT_EQ(entry_for(env, "/outcome/state")["from"], "result-reviews.json#/reviews/2/validity");
  EXPECT_EQ(entry_for(env, "/outcome/reason")["from"], "result-reviews.json#/reviews/2/reason");
  expect_clean(env, r.run, r.root);
  // Without the root the registry cannot be checked, nor what came from it.
  EXPECT_EQ(verify_trace(env, r.run),
            (std::vector<std::string>{
                "External source result-reviews.json needs external_root to verify",
                "/outcome/state: Trace references a file not listed in source: result-reviews.json",
                "/outcome/reason: Trace references a file not listed in source: result-reviews.json"}));
  // The upload-safe form drops the reviewer and scrubs the reason.
  const Json safe = to_upload_safe(env, kIds);
  EXPECT_FALSE(safe["source"]["reviews"]["applied"][1].contains("reviewer"));
  EXPECT_EQ(safe["outcome"]["reason"], "thermal throttling in <local-path>");
}

TEST(ResearchLift, GivenRootAndFoundRootAgree) {
  Root r;
  r.reviews(Json::array({testing::review(r.result_path(), r.digest, "excluded", "pilot run")}));
  // find_research_root returns the canonical path, so the search upward from the run and an
  // explicit root yield byte-identical envelopes.
  EXPECT_EQ(research_v2::find_research_root(r.run), fs::canonical(r.root));
  const Json found = research_v2::lift(r.run);
  const Json given = research_v2::lift(r.run, r.root);
  EXPECT_EQ(write_pretty(found), write_pretty(given));
  EXPECT_EQ(found["outcome"]["state"], "EXCLUDED");
  // A registry without experiments.json does not make a research root.
  fs::remove(r.root / "experiments.json");
  // Without experiments.json no root is found, and lifting falls back to the run's own validity.
  EXPECT_EQ(research_v2::find_research_root(r.run), std::nullopt);
  EXPECT_EQ(research_v2::lift(r.run)["source"]["reviews"]["status"], "NOT_AVAILABLE");
}

TEST(ResearchLift, RefusesAReviewOfOtherBytes) {
  Root r;
  // A review whose digest differs from the run's result.json must stop the lift instead of being
  // ignored.
  r.reviews(Json::array({testing::review(r.result_path(), std::string(64, 'a'), "valid", "ok")}));
  try {
    research_v2::lift(r.run);
    ADD_FAILURE() << "lifted";
  } catch (const SourceError& e) {
    EXPECT_STREQ(e.what(), "A review refers to a different (changed) raw result; refusing to lift");
  }
}

TEST(ResearchLift, AcceleratorsFollowTheSnapshotsIds) {
  // Zero, one and three accelerators. Ids are numbered from 1, each entry has 9 members, and the
  // backend is UNKNOWN because the snapshot does not record it.
  for (int gpus : {0, 1, 3}) {
    SCOPED_TRACE(gpus);
    Root r(testing::research_run(gpus));
    const Json env = research_v2::lift(r.run);
    const Json& acc = env["hardware"]["accelerators"];
    ASSERT_TRUE(acc.is_array());
    ASSERT_EQ(acc.size(), static_cast<size_t>(gpus));
    for (int i = 0; i < gpus; ++i) {
      EXPECT_EQ(acc[i]["veskGpuId"], "vesk-gpu-" + std::to_string(i + 1));
      EXPECT_EQ(acc[i].size(), 9u);
      EXPECT_EQ(acc[i]["backend"], "UNKNOWN");
    }
    // No ids: the empty list is traced to the snapshot member it came from,
    // so the envelope verifies like any other.
    if (gpus == 0) {
      EXPECT_EQ(entry_for(env, "/hardware/accelerators")["from"], "preflight.json#/host/gpu_ids");
    }
    expect_clean(env, r.run, std::nullopt);
  }
}

// A missing gpu_ids member gives UNKNOWN, unlike an empty list, which gives an empty array.
TEST(ResearchLift, SnapshotWithoutGpuIdsRecordsThemUnknown) {
  testing::ResearchRun run = testing::research_run(0);
  run.preflight["host"].erase("gpu_ids");
  Root r(run);
  const Json env = research_v2::lift(r.run);
  EXPECT_EQ(env["hardware"]["accelerators"], "UNKNOWN");
  expect_clean(env, r.run, std::nullopt);
}

// edit changes the run before it is written; after changes the written directory, for faults such
// as a deleted file.
TEST(ResearchLift, RefusesRunsThatCannotBeLiftedFaithfully) {
  struct Case {
    const char* name;
    std::function<void(testing::ResearchRun&)> edit;
    std::function<void(const fs::path&)> after;
    std::string message;
  };
  auto none = [](testing::ResearchRun&) {};
  auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"no preflight", none, [](const fs::path& d) { fs::remove(d / "preflight.json"); },
       "Research run lacks preflight.json; cannot lift without inventing facts"},
      {"no manifest", none, [](const fs::path& d) { fs::remove(d / "manifest.json"); },
       "Research run lacks manifest.json; cannot lift without inventing facts"},
      {"unknown validity", [](testing::ResearchRun& r) { r.result["validity"] = "great"; }, nothing,
       "Value 'great' not in map table research-v2-validity"},
      {"unknown memory kind", [](testing::ResearchRun& r) { r.preflight["host"]["memory_kind"] = "hbm"; }, nothing,
       "Value 'hbm' not in map table research-memory-kind"},
      {"trial with an extra key", [](testing::ResearchRun& r) { r.result["trials"][0]["gpu"] = 1; }, nothing,
       "Source fields not covered by rename table: ['gpu']"},
      {"no runtime", [](testing::ResearchRun& r) { r.result.erase("runtime"); }, nothing,
       "Pointer /runtime/name does not resolve"},
      {"gpu ids not a list", [](testing::ResearchRun& r) { r.preflight["host"]["gpu_ids"] = "vesk-gpu-1"; }, nothing,
       "Value at preflight.json#/host/gpu_ids is not a list of accelerator ids"},
  };
  // Each case starts from a fresh default run, so edits never leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResearchRun run = testing::research_run();
    c.edit(run);
    Root r(run);
    c.after(r.run);
    try {
      research_v2::lift(r.run);
      ADD_FAILURE() << "lifted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ResearchLift, RegistryThatIsNotAListOfReviewsIsRefused) {
  Root r;
  // Writes a valid root, then replaces the registry with malformed variants.
  testing::write_research_root(r.root, Json::array());
  // reviews as an object rather than a list is refused.
  write_atomic(r.root / "result-reviews.json", "{\"reviews\": {\"path\": \"x\"}}");
  EXPECT_THROW(research_v2::lift(r.run), SourceError);
  // A registry with no reviews member applies nothing but is still consulted.
  write_atomic(r.root / "result-reviews.json", "{}");  // no member: no reviews
  EXPECT_EQ(research_v2::lift(r.run)["source"]["reviews"]["applied"], Json::array());
  // An explicitly given root that does not exist is refused rather than ignored.
  EXPECT_THROW(research_v2::lift(r.run, r.root / "missing"), SourceError);
}

}  // namespace
}  // namespace brisvane::evidence
