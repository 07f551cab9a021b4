/*
 * Computes the release level of a platform from a criteria mapping and checks a gate record's
 * recorded levels against it. required lists three cumulative levels in ascending order, with the
 * last level's criteria chosen by platform. level walks them and stops at the first level with a
 * criterion not passed; check_gate_record applies level to each known platform entry and reports
 * mismatches along with missing or unknown platforms.
 */
#include "brisvane_bench/release/beta_gate.h"

#include <algorithm>
#include <stdexcept>

#include "brisvane_bench/core/text.h"

namespace brisvane::release {
namespace {

// The criteria of the first level, ENGINE_READY; all five must pass before any later level is
// considered.
const std::vector<std::string> kEngineCriteria = {"exactRuntimeVerified", "privacyScannerPasses",
                                                  "schemaCompatible", "plannerPasses", "evidenceSeals"};
const std::vector<std::string> kBuildCriteria = {"frozenAppLaunches", "noRuntimeOrDevTools", "resultRenders",
                                                 "uploadFlowWorks",   "securityTestsPass",   "downloadHashExists"};

// Unknown names throw; check_gate_record filters platform names first, so it never reaches this
// throw.
const std::vector<std::string>& public_criteria(const std::string& platform) {
  static const std::vector<std::string> kMacos = {"developerIdSigned", "notarized", "gatekeeperTested"};
  static const std::vector<std::string> kWindows = {"authenticodeSigned", "normalDoubleClickValidated",
                                                    "smartScreenReviewed"};
  static const std::vector<std::string> kLinux = {"checksumsPublished", "distroAbiRequirementsDocumented",
                                                  "realLinuxGpuValidated"};
  if (platform == "macos") return kMacos;
  if (platform == "windows") return kWindows;
  if (platform == "linux") return kLinux;
  throw std::invalid_argument("Unknown platform: " + quote_literal(platform) +
                              " (expected macos, windows or linux)");
}

bool passed(const Json& criteria, const std::string& name) {
  const Json& entry = member_or_null(criteria, name);
  const Json& status = member_or_null(entry, "status");
  // Only the exact string "PASS" counts: a missing criterion or non-object entry yields a null
  // status, and "pass" or a boolean true also fail.
  return status.is_string() && status == CRITERION_PASS;
}

}  // namespace

const std::vector<std::string> PLATFORMS = {"macos", "windows", "linux"};

std::vector<LevelCriteria> required(const std::string& platform) {
  return {{ENGINE_READY, kEngineCriteria},
          {UNSIGNED_BETA_BUILD_READY, kBuildCriteria},
          {PUBLIC_BETA_READY, public_criteria(platform)}};
}

std::string level(const std::string& platform, const Json& criteria) {
  std::string reached = NOT_READY;
  for (const LevelCriteria& step : required(platform)) {
    const bool all = std::all_of(step.criteria.begin(), step.criteria.end(),
                                 [&](const std::string& name) { return passed(criteria, name); });
    // For example, with every engine criterion passing, one build criterion "FAIL" and all three
    // macOS criteria "PASS", the loop stops here and the result is ENGINE_READY.
    if (!all) break;
    reached = step.level;
  }
  return reached;
}

std::vector<std::string> check_gate_record(const Json& record) {
  std::vector<std::string> problems;
  const Json& platforms = member_or_null(record, "platforms");
  // A record without a platforms object yields just this one problem; nothing else is checked.
  if (!platforms.is_object()) return {"the record has no \"platforms\" mapping"};
  for (const std::string& platform : PLATFORMS) {
    // Missing platforms are reported first in PLATFORMS order, then the entries in the order
    // items() yields them.
    if (!platforms.contains(platform)) problems.push_back(platform + ": missing");
  }
  for (const auto& [platform, entry] : platforms.items()) {
    if (std::find(PLATFORMS.begin(), PLATFORMS.end(), platform) == PLATFORMS.end()) {
      problems.push_back(quote_literal(platform) + ": not a gated platform");
      continue;
    }
    // A missing criteria member gives null, so no criterion passes and the computed level is
    // NOT_READY.
    const std::string computed = level(platform, member_or_null(entry, "criteria"));
    const Json& recorded = member_or_null(entry, "level");
    if (recorded != computed) {
      // A string level is shown bare; any other recorded value, null included, is shown as
      // one-line JSON.
      problems.push_back(platform + ": recorded level " + (recorded.is_string() ? recorded.get<std::string>() : write_one_line(recorded)) +
                         " but the criteria give " + computed);
    }
  }
  return problems;
}

}  // namespace brisvane::release
