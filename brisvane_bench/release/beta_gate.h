// The beta release gate: which release level a platform's build has
// reached, computed from recorded criteria. A level counts only when every
// criterion it requires, and every criterion of every lower level, is
// recorded as "PASS"; so no level can be declared by hand.
//
// Pure functions of their arguments: no clock, file or network access.
#ifndef BRISVANE_RELEASE_BETA_GATE_H_
#define BRISVANE_RELEASE_BETA_GATE_H_

#include <string>
#include <utility>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::release {

inline constexpr const char* NOT_READY = "NOT_READY";
inline constexpr const char* ENGINE_READY = "ENGINE_READY";
inline constexpr const char* UNSIGNED_BETA_BUILD_READY = "UNSIGNED_BETA_BUILD_READY";
inline constexpr const char* PUBLIC_BETA_READY = "PUBLIC_BETA_READY";
// The criteria record's status words; only "PASS" counts.
inline constexpr const char* CRITERION_PASS = "PASS";
inline constexpr const char* CRITERION_FAIL = "FAIL";
inline constexpr const char* CRITERION_PENDING = "PENDING";
// Relative to the data root.
inline constexpr const char* BETA_GATE_FILE = "validation/beta-gate-v1.json";

// The platforms a build is gated for.
extern const std::vector<std::string> PLATFORMS;  // macos, windows, linux

// A level and the criteria it adds to the levels below it.
struct LevelCriteria {
  std::string level;
  std::vector<std::string> criteria;
};

// "ENGINE_READY", "UNSIGNED_BETA_BUILD_READY" and "PUBLIC_BETA_READY", in
// this order, each with its own criteria. Throws std::invalid_argument
// "Unknown platform: '<name>' (expected macos, windows or linux)" for any
// other platform name.
std::vector<LevelCriteria> required(const std::string& platform);

// The highest level whose criteria, and those of every lower level, all
// have "status" exactly "PASS" in |criteria| (a mapping of criterion name
// to {status, evidence}); "NOT_READY" when the engine criteria do not.
// A missing criterion, a non-object entry or a status in another case
// counts as not passed. Throws std::invalid_argument for an unknown
// platform, as required() does.
std::string level(const std::string& platform, const Json& criteria);

// Every inconsistency of a whole gate record ({"platforms": {<platform>:
// {"criteria": {...}, "level": ...}}}): a platform missing, an unknown
// platform, or a recorded level that differs from the computed one, as
// "<platform>: recorded level <recorded> but the criteria give <computed>".
// Empty when the record is consistent. Never throws for a malformed record;
// what is missing is reported.
std::vector<std::string> check_gate_record(const Json& record);

}  // namespace brisvane::release

#endif  // BRISVANE_RELEASE_BETA_GATE_H_
