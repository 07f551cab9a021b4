// Real Quick runs for the tools that read finished runs: run_quick with the
// artifact store downloading from the loopback mirror and the llama-bench
// stand-in running as a real child, each run sealed and with both envelopes
// written beside its evidence. Made once per test process; tests copy a run
// before changing anything in it.
#ifndef BRISVANE_TESTS_QUICK_REAL_QUICK_RUNS_H_
#define BRISVANE_TESTS_QUICK_REAL_QUICK_RUNS_H_

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::quick_test {

struct RealQuickRuns {
  // Two passing runs of the same decision, planned with different free
  // disk space (so their plan ids differ).
  std::filesystem::path pass_a;
  std::filesystem::path pass_b;
  // The same decision, but llama-bench ran out of memory.
  std::filesystem::path out_of_memory;
  // Another decision: the profile asks for three repetitions.
  std::filesystem::path other_profile;
};

// The runs, made on first use. Fails the calling test (and every later one)
// when they cannot be made.
const RealQuickRuns& real_quick_runs();

// A copy of |run| under |dir|, named like the run, writable.
std::filesystem::path copy_run(const std::filesystem::path& run, const std::filesystem::path& dir);

// The JSON document in |path|.
Json read_json(const std::filesystem::path& path);
// Rewrites the JSON file |path| (of a copied run) with |edit| applied.
void edit_json(const std::filesystem::path& path, const std::function<void(Json&)>& edit);
// The member names of |object|, in order.
std::vector<std::string> keys(const Json& object);

}  // namespace brisvane::quick_test

#endif  // BRISVANE_TESTS_QUICK_REAL_QUICK_RUNS_H_
