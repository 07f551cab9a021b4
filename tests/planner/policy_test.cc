#include "brisvane_bench/planner/policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/core/files.h"
#include "tests/planner/planner_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using planner_test::policy_document;
using planner_test::test_catalogue;

std::string load_error(const artifacts::Catalogue& catalogue, const Json& policy) {
  try {
    parse_policy(catalogue, write_pretty(policy));
  } catch (const PolicyError& e) {
    return e.what();
  }
  return "<loaded>";
}

TEST(PolicyTest, ChecksInOrderWithExactMessages) {
  const artifacts::Catalogue catalogue = test_catalogue();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"schema", [](Json& p) { p["schema"] = "brisvane.other"; }, "Not a Quick planner policy"},
      {"target runtime is a model", [](Json& p) { p["targets"][0]["runtime"] = "model-big"; },
       "model-big is MODEL, policy expects RUNTIME"},
      {"target platform arch", [](Json& p) { p["targets"][4]["runtime"] = "rt-linux-arm"; },
       "Target linux-cpu: runtime is built for another platform"},
      {"target backend", [](Json& p) { p["targets"][4]["backend"] = "rocm"; },
       "Target linux-cpu: runtime lacks backend rocm"},
      {"discovery names a model",
       [](Json& p) { p["discovery"]["linux-x86_64"]["withoutAccelerator"] = "model-small"; },
       "model-small is MODEL, policy expects RUNTIME"},
      {"tier names a runtime", [](Json& p) { p["tiers"][1]["model"] = "rt-mac"; },
       "rt-mac is RUNTIME, policy expects MODEL"},
      {"tiers 8 4 4",
       [](Json& p) { p["tiers"][2]["minimumBudgetBytes"] = p["tiers"][1]["minimumBudgetBytes"]; },
       "Tiers must be strictly ordered from largest to smallest minimum budget"},
      {"tiers ascending",
       [](Json& p) { p["tiers"][0]["minimumBudgetBytes"] = 1; },
       "Tiers must be strictly ordered from largest to smallest minimum budget"},
      {"ceiling not a tier", [](Json& p) { p["rules"]["cpu-ceiling-v1"]["maximumTier"] = "model-extra"; },
       "Rule cpu-ceiling-v1 names a model that is not a tier"},
      {"empty ceiling falls back to tier member",
       [](Json& p) {
         p["rules"]["cpu-ceiling-v1"]["maximumTier"] = "";
         p["rules"]["cpu-ceiling-v1"]["tier"] = "model-extra";
       },
       "Rule cpu-ceiling-v1 names a model that is not a tier"},
      {"fallback not a tier", [](Json& p) { p["rules"]["unknown-memory-fallback-v1"]["tier"] = "x"; },
       "Rule unknown-memory-fallback-v1 names a model that is not a tier"},
      {"profile", [](Json& p) { p["profile"].erase("timeoutSeconds"); }, "Profile is incomplete"},
      {"extra profile members load", [](Json& p) { p["profile"]["threads"] = 4; }, "<loaded>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json policy = policy_document();
    c.edit(policy);
    EXPECT_EQ(load_error(catalogue, policy), c.message);
  }
}

TEST(PolicyTest, UnknownIdRaisesTheCatalogueError) {
  const artifacts::Catalogue catalogue = test_catalogue();
  Json policy = policy_document();
  policy["discovery"]["macos-arm64"] = "rt-missing";
  try {
    parse_policy(catalogue, write_pretty(policy));
    FAIL();
  } catch (const artifacts::NotInCatalogue& e) {
    EXPECT_STREQ(e.what(), "Artifact 'rt-missing' is not in catalogue cat-test-1");
  }
}

TEST(PolicyTest, MissingMembersAndBadJsonAreNotPolicyErrors) {
  const artifacts::Catalogue catalogue = test_catalogue();
  Json policy = policy_document();
  policy.erase("tiers");
  try {
    parse_policy(catalogue, write_pretty(policy));
    FAIL();
  } catch (const PolicyError&) {
    FAIL() << "a missing member is not a PolicyError";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("tiers"), std::string::npos);
  }
  EXPECT_THROW(parse_policy(catalogue, "{"), JsonError);
}

TEST(PolicyTest, IdentityIsTheExactBytes) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const std::string text = write_pretty(policy_document());
  const PlannerPolicy a = parse_policy(catalogue, text);
  const PlannerPolicy b = parse_policy(catalogue, text + "\n");
  EXPECT_EQ(a.sha256(), sha256_hex(text));
  EXPECT_NE(a.sha256(), b.sha256());
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.version(), "test-policy-1");
  EXPECT_EQ(a.rule("device-budget-v1").at("freeFraction"), 0.8);
  EXPECT_THROW(a.rule("no-such-rule"), std::invalid_argument);
}

// The shipped catalogue and policy must keep loading together; a data edit
// that breaks a reference or a check fails here first.
TEST(ShippedDataTest, CatalogueAndPolicyLoadTogether) {
  const artifacts::Catalogue catalogue = artifacts::load_catalogue();
  const PlannerPolicy policy = load_policy(catalogue);
  EXPECT_EQ(policy.sha256(),
            sha256_file(testing::source_dir() / PLANNER_POLICY_FILE).sha256);
  // Every platform the product supports has targets and a discovery runtime.
  for (const std::string platform : {"macos-arm64", "linux-x86_64", "linux-arm64", "windows-x86_64"}) {
    SCOPED_TRACE(platform);
    EXPECT_TRUE(policy.data().at("discovery").contains(platform));
    bool has_target = false;
    for (const Json& t : policy.data().at("targets")) {
      has_target |= t.at("os").get<std::string>() + "-" + t.at("arch").get<std::string>() == platform;
    }
    EXPECT_TRUE(has_target);
  }
  // Every runtime names its llama-bench entry point.
  for (const artifacts::CatalogueEntry& runtime : catalogue.of_type("RUNTIME")) {
    EXPECT_TRUE(runtime.metadata.at("entrypoints").contains("llama-bench")) << runtime.id;
  }
}

}  // namespace
}  // namespace brisvane
