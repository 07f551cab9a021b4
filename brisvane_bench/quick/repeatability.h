// The repeatability summary: several Quick runs of one machine, each
// re-verified from its sealed evidence, compared by decision and by their
// numbers. A maintainer's mechanics check, not a measurement for
// publication; the summary says so in its note.
//
// describe_run reads a run directory; summarize and render_markdown are pure
// functions of what they are given (summarize reads only through
// describe_run): no clock, randomness or network.
#ifndef BRISVANE_QUICK_REPEATABILITY_H_
#define BRISVANE_QUICK_REPEATABILITY_H_

#include <filesystem>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::repeatability {

inline constexpr const char* SCHEMA = "brisvane.quick-repeatability";
inline constexpr const char* VERSION = "1.0.0";
inline constexpr const char* NOTE = "Internal mechanics check. Not a scientific measurement or a published claim.";

// The run description of one Quick run directory (the directory holding
// evidence/), members in order runId, outcome, failure, canRun, usable,
// promptTokensPerSecond, generationTokensPerSecond, benchmarkWallSeconds,
// runDurationSeconds, offload, device, decision, planId, decisionId,
// verification {seal, localTrace, uploadSafe}.
//
// The evidence is lifted afresh and both envelopes' traces re-verified; a
// seal or trace that does not verify is reported in "verification", never
// thrown. An envelope.upload-safe.json that is missing, unreadable or not
// JSON makes "uploadSafe" false.
//
// Throws (reading the run, nothing is written):
//   SourceError  the run or evidence directory is missing; plan.json,
//                result.json or classification.json is missing or not
//                JSON; "<run>: result.json lacks a readable /run/startedAt
//                and /run/finishedAt" when either time is missing or not an
//                ISO 8601 time with an offset
//   SourceError, TraceError  the evidence cannot be lifted
//   ValueError   the envelope schema cannot be loaded from the data root
Json describe_run(const std::filesystem::path& run_dir);

// The summary of |run_dirs| (descriptions in the given order, counts,
// decisions, plan ids, spreads of the completed runs' means, the worst
// within-run coefficient of variation). |classifier_maximum| is the
// classifier's maximum coefficient of variation, only echoed. Throws what
// describe_run throws for the first run that cannot be described; no
// partial summary is returned.
Json summarize(const std::vector<std::filesystem::path>& run_dirs, const Json& classifier_maximum);

// The spread of |values| (n, min, max, mean, sample stddev, cv); n alone
// for none. Exposed for the report and its tests.
Json spread(const std::vector<Json>& values);

// The Markdown report of a summary: a table with one row per run, the
// across-run lines for prompt processing and generation when there were
// completed runs, and the closing line. Lines end with a line feed. Pure;
// reads members defensively, so any summary-shaped value renders.
std::string render_markdown(const Json& summary);

}  // namespace brisvane::repeatability

#endif  // BRISVANE_QUICK_REPEATABILITY_H_
