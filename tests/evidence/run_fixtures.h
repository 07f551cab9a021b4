// Hand-made run directories of the two historical protocols: a methodology
// run (v0.1 result) and a sealed research-v2 run under a research root.
#ifndef BRISVANE_TESTS_EVIDENCE_RUN_FIXTURES_H_
#define BRISVANE_TESTS_EVIDENCE_RUN_FIXTURES_H_

#include <filesystem>
#include <string>

#include "brisvane_bench/core/json.h"

namespace brisvane::testing {

// A v0.1 result of a run that passed on an NVIDIA machine.
Json v01_result();
// The not-tested result a methodology run writes when llama-bench is not
// on the search path: empty command, no llama-bench rows.
Json v01_not_tested_result();
// Writes the six files of a methodology run directory for |result|.
void write_v01_run(const std::filesystem::path& dir, const Json& result);

// The files of one research-v2 run.
struct ResearchRun {
  Json result;
  Json preflight;
  Json manifest;
};
ResearchRun research_run(int gpus = 1);
// Writes |run| (with a captured tool output file) into |dir| and seals it.
void write_research_run(const std::filesystem::path& dir, const ResearchRun& run);
// Makes |root| a research root: experiments.json and the registry holding
// |reviews| (an array).
void write_research_root(const std::filesystem::path& root, const Json& reviews);
// A registry entry for the result file at |relative_result| (POSIX, relative
// to the root) whose bytes hash to |sha256|.
Json review(const std::string& relative_result, const std::string& sha256, const std::string& validity,
            const std::string& reason);

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_EVIDENCE_RUN_FIXTURES_H_
