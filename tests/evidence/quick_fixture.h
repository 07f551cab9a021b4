// Hand-made sealed Quick evidence directories, one per way a run can end.
#ifndef BRISVANE_TESTS_EVIDENCE_QUICK_FIXTURE_H_
#define BRISVANE_TESTS_EVIDENCE_QUICK_FIXTURE_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::testing {

enum class QuickShape {
  kPassed,
  kCpuFallback,
  kRefusedAtDiscovery,
  kRefusedFinalPlan,
  kArtifactFailureAfterRuntime,
  kFailedProbe,
  kInternalError,
};

std::vector<QuickShape> all_quick_shapes();
std::string shape_name(QuickShape shape);

// The files of a run's evidence directory (name -> JSON or text), unsealed.
struct QuickFiles {
  Json result;
  Json classification;
  std::optional<Json> plan;
  std::optional<Json> discovery_plan;
  std::optional<std::string> devices_log, stdout_log, stderr_log;
};
QuickFiles quick_files(QuickShape shape);

// Writes |files| into |evidence_dir| and seals it as the Quick run does.
void write_quick_evidence(const std::filesystem::path& evidence_dir, const QuickFiles& files);
// Writes the seal artifact-hashes.json for every regular file in |dir|.
void seal(const std::filesystem::path& dir);

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_EVIDENCE_QUICK_FIXTURE_H_
