// The beta gate: levels computed from criteria, and the shipped gate record
// whose recorded levels must equal the computed ones.
#include <gtest/gtest.h>

#include <stdexcept>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/release/beta_gate.h"
#include "tests/support/test_support.h"

namespace brisvane::release {
namespace {

std::vector<std::string> all_criteria(const std::string& platform) {
  std::vector<std::string> names;
  for (const LevelCriteria& step : required(platform)) names.insert(names.end(), step.criteria.begin(), step.criteria.end());
  return names;
}

// Every criterion of |platform| at |status|, then |overrides| applied.
Json criteria(const std::string& platform, const std::string& status,
              const std::vector<std::pair<std::string, Json>>& overrides = {}) {
  Json c = Json::object();
  for (const std::string& name : all_criteria(platform)) c[name] = {{"status", status}, {"evidence", "test"}};
  for (const auto& [name, entry] : overrides) {
    if (entry.is_null()) {
      c.erase(name);
    } else {
      c[name] = entry;
    }
  }
  return c;
}

Json status(const char* s) { return Json::object({{"status", s}, {"evidence", "test"}}); }

TEST(BetaGateTest, RequiredCriteriaPerPlatform) {
  const std::vector<LevelCriteria> mac = required("macos");
  ASSERT_EQ(mac.size(), 3u);
  EXPECT_EQ(mac[0].level, "ENGINE_READY");
  EXPECT_EQ(mac[0].criteria, (std::vector<std::string>{"exactRuntimeVerified", "privacyScannerPasses",
                                                        "schemaCompatible", "plannerPasses", "evidenceSeals"}));
  EXPECT_EQ(mac[1].level, "UNSIGNED_BETA_BUILD_READY");
  EXPECT_EQ(mac[1].criteria, (std::vector<std::string>{"frozenAppLaunches", "noRuntimeOrDevTools", "resultRenders",
                                                        "uploadFlowWorks", "securityTestsPass", "downloadHashExists"}));
  EXPECT_EQ(mac[2].level, "PUBLIC_BETA_READY");
  EXPECT_EQ(mac[2].criteria, (std::vector<std::string>{"developerIdSigned", "notarized", "gatekeeperTested"}));
  EXPECT_EQ(required("windows")[2].criteria,
            (std::vector<std::string>{"authenticodeSigned", "normalDoubleClickValidated", "smartScreenReviewed"}));
  EXPECT_EQ(required("linux")[2].criteria, (std::vector<std::string>{"checksumsPublished",
                                                                      "distroAbiRequirementsDocumented",
                                                                      "realLinuxGpuValidated"}));
  for (const char* bad : {"", "Linux", "freebsd"}) {
    EXPECT_THROW(required(bad), std::invalid_argument) << bad;
    EXPECT_THROW(level(bad, Json::object()), std::invalid_argument) << bad;
  }
}

TEST(BetaGateTest, LevelCases) {
  struct Case {
    const char* name;
    const char* platform;
    Json criteria;
    const char* level;
  };
  const Case cases[] = {
      {"empty record", "linux", Json::object(), "NOT_READY"},
      {"not a mapping", "linux", Json("PASS"), "NOT_READY"},
      {"everything passes", "macos", criteria("macos", "PASS"), "PUBLIC_BETA_READY"},
      {"one public criterion pending", "windows", criteria("windows", "PASS", {{"smartScreenReviewed", status("PENDING")}}),
       "UNSIGNED_BETA_BUILD_READY"},
      {"only evidenceSeals pending", "linux", criteria("linux", "PASS", {{"evidenceSeals", status("PENDING")}}),
       "NOT_READY"},
      {"a build criterion failed", "macos", criteria("macos", "PASS", {{"resultRenders", status("FAIL")}}),
       "ENGINE_READY"},
      {"a build criterion missing", "linux", criteria("linux", "PASS", {{"downloadHashExists", Json()}}),
       "ENGINE_READY"},
      {"status in lower case", "linux", criteria("linux", "PASS", {{"plannerPasses", status("pass")}}), "NOT_READY"},
      {"status not a text", "linux", criteria("linux", "PASS", {{"plannerPasses", Json::object({{"status", true}})}}),
       "NOT_READY"},
      {"entry not a mapping", "linux", criteria("linux", "PASS", {{"plannerPasses", Json("PASS")}}), "NOT_READY"},
      {"another platform's public criteria", "linux",
       criteria("linux", "PASS", {{"checksumsPublished", Json()}, {"notarized", status("PASS")}}),
       "UNSIGNED_BETA_BUILD_READY"},
      {"engine only", "windows", criteria("windows", "PENDING", {{"exactRuntimeVerified", status("PASS")},
                                                                  {"privacyScannerPasses", status("PASS")},
                                                                  {"schemaCompatible", status("PASS")},
                                                                  {"plannerPasses", status("PASS")},
                                                                  {"evidenceSeals", status("PASS")}}),
       "ENGINE_READY"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(level(c.platform, c.criteria), c.level) << c.name;
  }
}

TEST(BetaGateTest, ShippedRecordLevelsAreComputed) {
  const Json record = parse_json(read_file(testing::source_dir() / BETA_GATE_FILE));
  EXPECT_EQ(check_gate_record(record), std::vector<std::string>{});
  for (const std::string& platform : PLATFORMS) {
    const Json& entry = record["platforms"][platform];
    EXPECT_EQ(entry["level"], level(platform, entry["criteria"])) << platform;
    // Every required criterion is recorded, with its evidence.
    for (const std::string& name : all_criteria(platform)) {
      ASSERT_TRUE(entry["criteria"].contains(name)) << platform << " " << name;
      const Json& c = entry["criteria"][name];
      EXPECT_TRUE(c["status"] == "PASS" || c["status"] == "FAIL" || c["status"] == "PENDING") << name;
      EXPECT_FALSE(c["evidence"].get<std::string>().empty()) << name;
    }
  }
}

TEST(BetaGateTest, RecordChecksCatchDeclaredLevels) {
  Json record = parse_json(read_file(testing::source_dir() / BETA_GATE_FILE));
  record["platforms"]["linux"]["level"] = "PUBLIC_BETA_READY";
  record["platforms"].erase("macos");
  record["platforms"]["solaris"] = Json::object();
  EXPECT_EQ(check_gate_record(record),
            (std::vector<std::string>{"macos: missing",
                                      "linux: recorded level PUBLIC_BETA_READY but the criteria give NOT_READY",
                                      "'solaris': not a gated platform"}));
  EXPECT_EQ(check_gate_record(Json::array()), std::vector<std::string>{"the record has no \"platforms\" mapping"});
}

}  // namespace
}  // namespace brisvane::release
