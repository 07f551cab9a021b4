// The repeatability summary over real Quick runs (and edited copies of
// them for the cases a run cannot be made to produce).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/quick/repeatability.h"
#include "tests/quick/real_quick_runs.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using quick_test::copy_run;
using quick_test::edit_json;
using quick_test::keys;
using quick_test::read_json;
using quick_test::real_quick_runs;
using repeatability::describe_run;
using repeatability::render_markdown;
using repeatability::summarize;

// The classifier's within-run cv limit handed to every summarize call; the summary echoes it
// unchanged as withinRunCv.classifierMaximum, and the report prints it as "classifier maximum
// 0.1".
const Json kMaximum = 0.1;

// Splits rendered text on newlines with getline, so a trailing newline adds no empty last element
// while blank lines inside the report become empty strings that can be indexed and compared.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sample standard deviation by the textbook two-pass formula, as an
// independent reference for the summary's running computation.
double sample_stddev(const std::vector<double>& xs) {
  // Needs at least two values, since the divisor is n - 1. For {2000, 2000, 2010}: mean 2003.33,
  // squared deviations 11.11 + 11.11 + 44.44 = 66.67, divided by 2 gives 33.33, root 5.7735.
  double mean = 0;
  for (double x : xs) mean += x;
  mean /= static_cast<double>(xs.size());
  double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(xs.size() - 1));
}

// describe_run builds one flat record per run from evidence/result.json, plan.json and
// classification.json plus the envelopes; keys() checks member order as well as names, so
// reordering members in describe_run fails here.
TEST(RepeatabilityTest, DescribesARealRunFromItsEvidence) {
  const fs::path run = real_quick_runs().pass_a;
  const Json d = describe_run(run);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"runId", "outcome", "failure", "canRun", "usable",
                                               "promptTokensPerSecond", "generationTokensPerSecond",
                                               "benchmarkWallSeconds", "runDurationSeconds", "offload", "device",
                                               "decision", "planId", "decisionId", "verification"}));
  const Json result = read_json(run / "evidence" / "result.json");
  const Json plan = read_json(run / "evidence" / "plan.json");
  const Json classification = read_json(run / "evidence" / "classification.json");
  EXPECT_EQ(d["runId"], run.filename().string());
  EXPECT_EQ(d["outcome"], "PASS");
  EXPECT_EQ(d["failure"], nullptr);
  EXPECT_EQ(d["canRun"], classification["canRun"]["verdict"]);
  EXPECT_EQ(d["usable"], classification["usable"]["verdict"]);
  // One repetition of the stand-in: 2000 tokens/s, a recorded stddev of 0.
  EXPECT_EQ(write_one_line(d["promptTokensPerSecond"]),
            R"({"mean": 2000.0, "stddev": 0.0, "cv": 0.0, "samples": [2000]})");
  // Benchmark wall time and offload are copied from result.json's execution block rather than
  // recomputed, while runDurationSeconds is derived from the run's start and finish times and only
  // checked to be a non-negative float.
  EXPECT_EQ(d["benchmarkWallSeconds"], result["execution"]["wallSeconds"]);
  EXPECT_TRUE(d["runDurationSeconds"].is_number_float());
  EXPECT_GE(d["runDurationSeconds"].get<double>(), 0.0);
  EXPECT_EQ(d["offload"], result["execution"]["offload"]);
  EXPECT_EQ(d["device"], "UNKNOWN");  // the CPU target names no device
  // The decision gathers target, device, model and runtime with the profile id and three hashes
  // read from plan.json and classification.json; device is null here even though the top-level
  // device reads "UNKNOWN".
  EXPECT_EQ(write_one_line(d["decision"]),
            write_one_line(Json::object({{"target", "linux-x86_64-cpu"},
                                         {"device", nullptr},
                                         {"model", "qwen2.5-0.5b-instruct-q4_k_m"},
                                         {"runtime", "llama.cpp-b12366-linux-x86_64-cpu"},
                                         {"profile", plan["profile"]["id"]},
                                         {"plannerPolicySha256", plan["planner"]["policySha256"]},
                                         {"catalogueSha256", plan["catalogue"]["sha256"]},
                                         {"classifierPolicySha256", classification["policy"]["sha256"]}})));
  EXPECT_EQ(d["planId"], plan["planId"]);
  EXPECT_EQ(d["decisionId"], plan["decisionId"]);
  // Seal and both envelope checks all pass for an untouched run; each later test breaks exactly
  // one of them on a copy.
  EXPECT_EQ(write_one_line(d["verification"]), R"({"seal": "VERIFIED", "localTrace": true, "uploadSafe": true})");
}

// Four runs over two decisions, with the out-of-memory run in third place; runs are listed in the
// order given, so index 2 is that run.
TEST(RepeatabilityTest, SummarizesRunsOfTwoDecisionsWithAFailure) {
  const auto& runs = real_quick_runs();
  const Json s = summarize({runs.pass_a, runs.pass_b, runs.out_of_memory, runs.other_profile}, kMaximum);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"schema", "version", "note", "runs", "counts", "allVerified",
                                               "sameDecision", "decisionIds", "distinctPlanIds", "acrossRuns",
                                               "withinRunCv"}));
  EXPECT_EQ(s["schema"], "brisvane.quick-repeatability");
  EXPECT_EQ(s["note"], "Internal mechanics check. Not a scientific measurement or a published claim.");
  ASSERT_EQ(s["runs"].size(), 4u);
  EXPECT_EQ(s["runs"][2]["runId"], runs.out_of_memory.filename().string());

  // The failed run is listed with its outcome and message and counted.
  const Json& oom = s["runs"][2];
  EXPECT_EQ(oom["outcome"], "OUT_OF_MEMORY");
  EXPECT_TRUE(oom["failure"].is_string() && !oom["failure"].get<std::string>().empty()) << oom["failure"];
  EXPECT_EQ(oom["promptTokensPerSecond"]["cv"], "UNKNOWN");
  // Outcome counts are keyed in sorted order, not the order met: the first run passed, yet
  // OUT_OF_MEMORY comes first.
  EXPECT_EQ(write_one_line(s["counts"]["outcomes"]), R"({"OUT_OF_MEMORY": 1, "PASS": 3})");
  EXPECT_EQ(s["counts"]["total"], 4);
  // Only PASS runs count as completed; total still counts the failed run.
  EXPECT_EQ(s["counts"]["completed"], 3);
  int64_t verdict_runs = 0;
  // Every run, the failed one included, lands in exactly one "canRun/usable" verdict pair, so the
  // pair counts add up to the total of 4.
  for (const auto& [pair, count] : s["counts"]["verdicts"].items()) verdict_runs += count.get<int64_t>();
  EXPECT_EQ(verdict_runs, 4);
  EXPECT_EQ(s["counts"]["verdicts"].begin().key(),
            s["runs"][0]["canRun"].get<std::string>() + "/" + s["runs"][0]["usable"].get<std::string>());

  EXPECT_EQ(s["allVerified"], true);
  // Three runs share a decision and one differs, so two decision ids appear, sorted ascending; all
  // four plan ids differ even where the decision is shared.
  EXPECT_EQ(s["sameDecision"], false);
  EXPECT_EQ(s["decisionIds"].size(), 2u);
  EXPECT_TRUE(s["decisionIds"][0] < s["decisionIds"][1]);
  EXPECT_EQ(s["distinctPlanIds"], 4);

  // Across the completed runs only: 2000, 2000 and the three-repetition
  // mean 2010 for the prompt; 50, 50 and 60 for generation.
  const Json& pp = s["acrossRuns"]["promptTokensPerSecond"];
  // n is 3 because the out-of-memory run has no numbers and is left out of the spread.
  EXPECT_EQ(pp["n"], 3);
  EXPECT_EQ(pp["min"], 2000.0);
  EXPECT_EQ(pp["max"], 2010.0);
  // Mean of 2000, 2000 and 2010 is 6010 / 3 = 2003.33; stddev and cv are checked against the
  // two-pass reference above.
  EXPECT_NEAR(pp["mean"].get<double>(), 6010.0 / 3, 1e-9);
  EXPECT_NEAR(pp["stddev"].get<double>(), sample_stddev({2000, 2000, 2010}), 1e-9);
  EXPECT_NEAR(pp["cv"].get<double>(), sample_stddev({2000, 2000, 2010}) / (6010.0 / 3), 1e-12);
  const Json& tg = s["acrossRuns"]["generationTokensPerSecond"];
  EXPECT_EQ(tg["n"], 3);
  EXPECT_NEAR(tg["stddev"].get<double>(), sample_stddev({50, 50, 60}), 1e-9);
  // The largest within-run cv: generation of the three-repetition run, 1.5 / 60.
  EXPECT_NEAR(s["withinRunCv"]["max"].get<double>(), 1.5 / 60, 1e-12);
  EXPECT_EQ(s["withinRunCv"]["classifierMaximum"], 0.1);

  // The report: a row per run, the two spread lines and the closing line.
  const std::vector<std::string> report = lines(render_markdown(s));
  // Header and separator, four run rows, then three blocks of a blank line followed by a text
  // line: prompt spread, generation spread and the closing line, 12 lines in all.
  ASSERT_EQ(report.size(), 2u + 4u + 2u + 2u + 2u);
  EXPECT_EQ(report[0], "| Run | Outcome | CAN RUN / USABLE | pp tok/s (cv) | tg tok/s (cv) | bench s | run s | verified |");
  EXPECT_EQ(report[1], "|---|---|---|---|---|---|---|---|");
  // Builds the expected row from the run's own fields, so verdicts and timings need not be known
  // in advance; seconds go through format_double and the last cell reads "yes" because every run
  // here verified.
  const auto row = [&](const Json& r, const std::string& numbers) {
    return "| " + r["runId"].get<std::string>() + " | " + r["outcome"].get<std::string>() + " | " +
           r["canRun"].get<std::string>() + " / " + r["usable"].get<std::string>() + " | " + numbers + " | " +
           format_double(r["benchmarkWallSeconds"].get<double>()) + " | " +
           format_double(r["runDurationSeconds"].get<double>()) + " | yes |";
  };
  // Means print with two decimals and cv with four; pass_a's recorded stddev of 0 gives cv 0.0000.
  EXPECT_EQ(report[2], row(s["runs"][0], "2000.00 (0.0000) | 50.00 (0.0000)"));
  // A failed run prints UNKNOWN for both mean and cv of each throughput.
  EXPECT_EQ(report[4], row(oom, "UNKNOWN (UNKNOWN) | UNKNOWN (UNKNOWN)"));
  // Generation cv of the three-repetition run is 1.5 / 60 = 0.025, shown as 0.0250.
  EXPECT_EQ(report[5], row(s["runs"][3], "2010.00 (0.0007) | 60.00 (0.0250)"));
  EXPECT_EQ(report[6], "");
  // cv = 5.7735 / 2003.33 = 0.00288, rounded to 0.0029.
  EXPECT_EQ(report[7], "Prompt processing across 3 completed runs: min 2000.00, max 2010.00, mean 2003.33, cv 0.0029");
  // Generation 50, 50, 60 has the same deviations as the prompt case, stddev 5.7735, so cv =
  // 5.7735 / 53.33 = 0.1083; indices 8 and 10 are the blank separators.
  EXPECT_EQ(report[9], "Generation across 3 completed runs: min 50.00, max 60.00, mean 53.33, cv 0.1083");
  // Booleans render capitalised ("False"), and the worst within-run cv is the largest over both
  // throughputs of every completed run.
  EXPECT_EQ(report[11],
            "Worst within-run cv: 0.0250 (classifier maximum 0.1). Same decision for every run: False; "
            "distinct planIds: 4.");
}

// pass_a and pass_b differ only in free disk space at planning, so one decision id spans two plan
// ids.
TEST(RepeatabilityTest, SameDecisionIdAcrossPlanIds) {
  const auto& runs = real_quick_runs();
  const Json s = summarize({runs.pass_a, runs.pass_b}, kMaximum);
  EXPECT_EQ(s["sameDecision"], true);
  EXPECT_EQ(s["decisionIds"].size(), 1u);
  EXPECT_EQ(s["distinctPlanIds"], 2);
  // The closing line ends in a newline, which the search string includes.
  EXPECT_NE(render_markdown(s).find("Same decision for every run: True; distinct planIds: 2.\n"), std::string::npos);
}

// A single completed run still gets stddev 0.0 and cv 0.0 rather than an undefined n - 1 result;
// its worst within-run cv is 0.0 because its recorded stddev is 0.
TEST(RepeatabilityTest, OneCompletedRunHasNoSpread) {
  const Json s = summarize({real_quick_runs().pass_a}, kMaximum);
  EXPECT_EQ(write_one_line(s["acrossRuns"]["promptTokensPerSecond"]),
            R"({"n": 1, "min": 2000.0, "max": 2000.0, "mean": 2000.0, "stddev": 0.0, "cv": 0.0})");
  EXPECT_EQ(s["withinRunCv"]["max"], 0.0);
  // Without a completed run there are no spread lines and no worst cv.
  const Json failed = summarize({real_quick_runs().out_of_memory}, kMaximum);
  EXPECT_EQ(write_one_line(failed["acrossRuns"]["promptTokensPerSecond"]), R"({"n": 0})");
  EXPECT_EQ(failed["withinRunCv"]["max"], "UNKNOWN");
  const std::string report = render_markdown(failed);
  EXPECT_EQ(report.find("across"), std::string::npos);
  EXPECT_NE(report.find("Worst within-run cv: UNKNOWN (classifier maximum 0.1)."), std::string::npos);
}

// With decisionId nulled, summarize falls back to comparing the recorded decision fields, so equal
// fields still count as one decision.
TEST(RepeatabilityTest, RunWithoutDecisionIdComparesRecordedDecisions) {
  testing::TempDir tmp;
  const auto& runs = real_quick_runs();
  const fs::path no_id = copy_run(runs.pass_b, tmp / "copies");
  edit_json(no_id / "evidence" / "plan.json", [](Json& plan) { plan["decisionId"] = nullptr; });

  // The recorded fields of pass_a and pass_b are equal: one decision.
  Json s = summarize({runs.pass_a, no_id}, kMaximum);
  EXPECT_EQ(s["sameDecision"], true);
  EXPECT_EQ(s["decisionIds"].size(), 1u);
  // Without ids only the recorded fields tell decisions apart.
  edit_json(no_id / "evidence" / "plan.json", [](Json& plan) { plan["profile"]["id"] = "another-profile"; });
  s = summarize({runs.pass_a, no_id}, kMaximum);
  EXPECT_EQ(s["sameDecision"], false);
  // The edit broke the seal: reported, never thrown.
  EXPECT_EQ(s["runs"][1]["verification"]["seal"], "MISMATCH");
  EXPECT_EQ(s["allVerified"], false);
}

// Removing the upload-safe envelope leaves the seal verified but sets uploadSafe false, which
// alone makes allVerified false.
TEST(RepeatabilityTest, RunWithoutUploadSafeEnvelopeIsNotVerified) {
  testing::TempDir tmp;
  const fs::path run = copy_run(real_quick_runs().pass_a, tmp / "copies");
  fs::remove(run / "envelope.upload-safe.json");
  const Json s = summarize({run}, kMaximum);
  EXPECT_EQ(write_one_line(s["runs"][0]["verification"]), R"({"seal": "VERIFIED", "localTrace": true, "uploadSafe": false})");
  EXPECT_EQ(s["allVerified"], false);
  // The row's last cell turns from "yes" to "NO"; the last six characters are "| NO |".
  EXPECT_EQ(lines(render_markdown(s))[2].substr(lines(render_markdown(s))[2].size() - 6), "| NO |");

  // An upload-safe envelope that is not JSON is no better.
  testing::write_text(run / "envelope.upload-safe.json", "{not json");
  // An envelope that does not parse gives uploadSafe false instead of an exception from
  // describe_run.
  EXPECT_EQ(describe_run(run)["verification"]["uploadSafe"], false);
}

// Each case swaps in one promptTokensPerSecond statistic. The unit is dropped; mean, stddev and
// samples pass through with their JSON type, so an integer 0 stays 0. cv is stddev / mean only
// when both are numbers and mean is non-zero, e.g. 2 / 200 = 0.01. A non-numeric mean or a
// non-object statistic makes all four fields "UNKNOWN".
TEST(RepeatabilityTest, ThroughputSummaryCases) {
  struct Case {
    const char* name;
    const char* statistic;  // replaces /measurements/promptTokensPerSecond
    const char* summary;
  };
  const Case cases[] = {
      {"zero stddev", R"({"unit": "tok/s", "mean": 100.0, "stddev": 0, "samples": [100.0]})",
       R"({"mean": 100.0, "stddev": 0, "cv": 0.0, "samples": [100.0]})"},
      {"missing stddev and samples", R"({"unit": "tok/s", "mean": 100.0})",
       R"({"mean": 100.0, "stddev": null, "cv": "UNKNOWN", "samples": null})"},
      {"stddev not a number", R"({"mean": 100.0, "stddev": "UNKNOWN", "samples": []})",
       R"({"mean": 100.0, "stddev": "UNKNOWN", "cv": "UNKNOWN", "samples": []})"},
      {"zero mean", R"({"mean": 0.0, "stddev": 1.0, "samples": []})",
       R"({"mean": 0.0, "stddev": 1.0, "cv": "UNKNOWN", "samples": []})"},
      {"integer mean", R"({"mean": 200, "stddev": 2, "samples": [200]})",
       R"({"mean": 200, "stddev": 2, "cv": 0.01, "samples": [200]})"},
      {"mean not a number", R"({"mean": "UNKNOWN", "stddev": 1.0})",
       R"({"mean": "UNKNOWN", "stddev": "UNKNOWN", "cv": "UNKNOWN", "samples": "UNKNOWN"})"},
      {"not a mapping", R"("UNKNOWN")",
       R"({"mean": "UNKNOWN", "stddev": "UNKNOWN", "cv": "UNKNOWN", "samples": "UNKNOWN"})"},
  };
  testing::TempDir tmp;
  const fs::path run = copy_run(real_quick_runs().pass_a, tmp / "copies");
  // One copy is reused for every case; each edit replaces the whole statistic, so nothing from an
  // earlier case remains, and the broken seal does not stop describe_run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_json(run / "evidence" / "result.json",
              [&](Json& r) { r["measurements"]["promptTokensPerSecond"] = parse_json(c.statistic); });
    EXPECT_EQ(write_one_line(describe_run(run)["promptTokensPerSecond"]), c.summary);
  }
}

// A PASS run whose prompt mean is not a number still counts as completed and still feeds the
// generation spread, but it is left out of the prompt spread.
TEST(RepeatabilityTest, CompletedRunWithoutNumericMeanIsLeftOutOfTheSpread) {
  testing::TempDir tmp;
  const auto& runs = real_quick_runs();
  const fs::path odd = copy_run(runs.pass_b, tmp / "copies");
  edit_json(odd / "evidence" / "result.json",
            [](Json& r) { r["measurements"]["promptTokensPerSecond"] = "UNKNOWN"; });
  const Json s = summarize({runs.pass_a, odd}, kMaximum);
  EXPECT_EQ(s["counts"]["completed"], 2);
  EXPECT_EQ(s["acrossRuns"]["promptTokensPerSecond"]["n"], 1);
  EXPECT_EQ(s["acrossRuns"]["generationTokensPerSecond"]["n"], 2);
  // The report text uses "runs" even for a count of 1.
  EXPECT_NE(render_markdown(s).find("Prompt processing across 1 completed runs: min 2000.00"), std::string::npos);
}

// spread of no values returns just {"n": 0}.
TEST(RepeatabilityTest, SpreadOfHugeValuesStaysFinite) {
  EXPECT_EQ(write_one_line(repeatability::spread({})), R"({"n": 0})");
  // A plain sum would overflow to infinity before the division.
  const Json s = repeatability::spread({Json(1.5e308), Json(1.5e308), Json(1.5e308)});
  EXPECT_EQ(s["mean"], 1.5e308);
  EXPECT_EQ(s["stddev"], 0.0);
  // The mean of 0 leaves cv unknown; integers keep their type in min and max.
  EXPECT_EQ(write_one_line(repeatability::spread({Json(-2), Json(2)})),
            R"({"n": 2, "min": -2, "max": 2, "mean": 0.0, "stddev": 2.8284271247461903, "cv": "UNKNOWN"})");
}

// Unlike bad numbers, which become "UNKNOWN", a missing plan.json or unusable run times throw
// SourceError, and one such run aborts the whole summary.
TEST(RepeatabilityTest, UnreadableRunsEndTheSummary) {
  testing::TempDir tmp;
  const auto& runs = real_quick_runs();
  const fs::path no_plan = copy_run(runs.pass_a, tmp / "a");
  fs::remove(no_plan / "evidence" / "plan.json");
  const fs::path unfinished = copy_run(runs.pass_a, tmp / "b");
  edit_json(unfinished / "evidence" / "result.json", [](Json& r) { r["run"]["finishedAt"] = nullptr; });
  const fs::path bad_time = copy_run(runs.pass_a, tmp / "c");
  edit_json(bad_time / "evidence" / "result.json", [](Json& r) { r["run"]["startedAt"] = "yesterday"; });

  EXPECT_THROW(summarize({runs.pass_a, no_plan}, kMaximum), SourceError);
  // A null finishedAt and an unparseable startedAt both give the same message naming both
  // pointers.
  for (const fs::path& run : {unfinished, bad_time}) {
    try {
      describe_run(run);
      ADD_FAILURE() << "described " << run;
    } catch (const SourceError& e) {
      EXPECT_NE(std::string(e.what()).find("result.json lacks a readable /run/startedAt and /run/finishedAt"),
                std::string::npos);
    }
  }
  // A directory that does not exist also throws rather than yielding an empty record.
  EXPECT_THROW(describe_run(tmp / "nowhere"), SourceError);
}

// Start is 0.0004 s before midnight and finish 12.345 s after it, so the duration crosses the day
// boundary: 12.3454 s, rounded to milliseconds as 12.345.
TEST(RepeatabilityTest, RunDurationIsRoundedToMilliseconds) {
  testing::TempDir tmp;
  const fs::path run = copy_run(real_quick_runs().pass_a, tmp / "copies");
  edit_json(run / "evidence" / "result.json", [](Json& r) {
    r["run"]["startedAt"] = "2026-12-14T23:59:59.999600+00:00";
    r["run"]["finishedAt"] = "2026-12-15T00:00:12.345+00:00";  // over midnight
  });
  EXPECT_EQ(describe_run(run)["runDurationSeconds"], 12.345);  // 12.3454 s
}

}  // namespace
}  // namespace brisvane
