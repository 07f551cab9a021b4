// Test doubles for Quick runs: a scripted artifact provider and a QuickDeps
// whose every effect is recorded, on the planner tests' small catalogue and
// policy.
#ifndef BRISVANE_TESTS_QUICK_QUICK_FAKES_H_
#define BRISVANE_TESTS_QUICK_QUICK_FAKES_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/artifacts/provider.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/quick/quick_run.h"
#include "tests/planner/planner_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane::quick_test {

namespace fs = std::filesystem;

// Hands out made-up verified artifacts; any id in |failing| raises
// DownloadFailed, from whichever operation touches it first.
class FakeProvider : public ArtifactProvider {
 public:
  explicit FakeProvider(fs::path dir) : dir_(std::move(dir)) {}

  AcquiredArtifact acquire(const std::string& id) override {
    calls.push_back("acquire " + id);
    maybe_fail(id);
    AcquiredArtifact a = artifact(id);
    // A real file, so that a real llama-bench finds its model.
    fs::create_directories(a.path.parent_path());
    if (!fs::exists(a.path)) testing::write_text(a.path, "GGUF");
    return a;
  }
  MaterializedRuntime materialize_runtime(const std::string& id) override {
    calls.push_back("materialize " + id);
    maybe_fail(id);
    MaterializedRuntime rt;
    rt.artifact = artifact(id);
    rt.root = dir_ / id;
    rt.entrypoints["llama-bench"] = llama_bench.empty() ? dir_ / id / "bin/llama-bench" : llama_bench;
    rt.contents_digest = std::string(64, 'c');
    rt.entrypoint_sha256["llama-bench"] = std::string(64, 'e');
    return rt;
  }
  bool is_present(const std::string& id) override {
    calls.push_back("is_present " + id);
    return present.count(id) > 0;
  }

  AcquiredArtifact artifact(const std::string& id) const {
    Json record = Json::object();
    record["schema"] = "brisvane.artifact-acquisition";
    record["artifact"] = {{"id", id}};
    record["verification"] = {{"sizeBytes", 1}, {"sha256", std::string(64, 'a')}};
    return AcquiredArtifact{id, dir_ / (id + ".bin"), "cache", record};
  }

  std::set<std::string> failing;
  std::set<std::string> present;
  fs::path llama_bench;  // the entry point handed out (default: a made-up path)
  std::vector<std::string> calls;

 private:
  void maybe_fail(const std::string& id) {
    if (failing.count(id)) throw artifacts::DownloadFailed(id + ": download interrupted after 7 bytes (reset)", id);
  }
  fs::path dir_;
};

inline Json cpu_hardware() {
  Json hw = planner_test::hardware("Linux", "x86_64", int64_t{17179869184});
  hw["host"]["machineId"] = "0123456789abcdef";
  return hw;
}

inline Json gpu_hardware() {
  Json hw = planner_test::hardware("Linux", "x86_64", int64_t{17179869184},
                                   {planner_test::accelerator("NVIDIA", "GeForce RTX 3060")});
  hw["host"]["machineId"] = "0123456789abcdef";
  return hw;
}

inline const char* kCpuListing = "\nAvailable devices:\n  (none)\n";
inline const char* kGpuListing =
    "Available devices:\n  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11810 MiB free)\n\n"
    "ggml_vulkan: Found 1 Vulkan devices:\n"
    "ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1 | bf16: 0 | warp size: 32\n";

inline LlamaBenchRun recorded_run(const std::string& fixture_dir, std::vector<std::string> command) {
  fs::path dir = testing::fixture("llama-bench-real/" + fixture_dir);
  return LlamaBenchRun(std::move(command), 0, read_file(dir / "stdout.txt"),
                       read_file(dir / "stderr.txt"), false, false);
}

}  // namespace brisvane::quick_test

namespace brisvane {

// A run on the planner tests' catalogue and policy, with the shipped
// classifier policy and normalization table of the checkout.
inline QuickOutcome run_quick(const std::filesystem::path& runs_root, QuickDeps deps,
                              const artifacts::Catalogue& catalogue, const PlannerPolicy& policy) {
  const std::filesystem::path root = testing::source_dir();
  ProductRules rules{catalogue, policy,
                     load_classifier_policy(root / "policies" / std::string(CLASSIFIER_POLICY_FILE)),
                     NormalizationTable::load(root / CAPABILITY_NORMALIZATION_FILE), nullptr};
  return run_quick(runs_root, std::move(deps), rules);
}

}  // namespace brisvane

#endif  // BRISVANE_TESTS_QUICK_QUICK_FAKES_H_
