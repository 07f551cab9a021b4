/*
 * Exercises parse_policy against a small test catalogue: each test takes the fixture's valid
 * policy JSON, edits one member, serialises it with write_pretty and checks what loading gives.
 * Table-driven cases go through load_error, which turns a PolicyError into its message and a
 * successful load into a marker string, so each edit compares against one string. Other tests pin
 * down the errors that are not PolicyError (a missing member, an unknown artifact id, broken
 * JSON), that a policy's digest is taken over its exact text, and that the shipped catalogue and
 * policy load together.
 */
#include "brisvane_bench/planner/policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/core/files.h"
#include "tests/planner/planner_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using planner_test::policy_document;
using planner_test::test_catalogue;

// Returns the PolicyError message, or "<loaded>" when parsing succeeds; any other exception type
// is not caught here and propagates out of the test, so a case that expects a message fails if the
// loader throws something else.
std::string load_error(const artifacts::Catalogue& catalogue, const Json& policy) {
  try {
    parse_policy(catalogue, write_pretty(policy));
  } catch (const PolicyError& e) {
    return e.what();
  }
  return "<loaded>";
}

// Each case starts from an unedited copy of the fixture document and breaks exactly one member, so
// the message identifies the check that refused it; the last case shows unknown members inside
// profile are accepted.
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
         // The empty maximumTier is not what gets refused: the expected message is the one a bad
         // tier member gives, so an empty ceiling makes the check read tier instead.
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
    // A fresh document per case, so one case's edit never carries into the next.
    Json policy = policy_document();
    c.edit(policy);
    EXPECT_EQ(load_error(catalogue, policy), c.message);
  }
}

// Values that would only fail (or wrap) in the middle of a run fail at load,
// naming the member.
TEST(PolicyTest, RefusesValuesARunCannotUse) {
  const artifacts::Catalogue catalogue = test_catalogue();
  // Messages are assembled from shared fragments so each case only supplies the member path and
  // the bound, e.g. repetitions expects "... must be an integer of at least 1" while nPrompt, nGen
  // and gpuLayers take 0.
  const std::string integer = " must be an integer of at least ";
  const std::string fraction = " must be a number above 0 and at most 1";
  const std::string timeout = "Planner policy member profile.timeoutSeconds must be a number above 0";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Quoted numbers, fractions and negatives all give the same integer message; nGen at the largest
  // unsigned 64-bit value is refused with that lower-bound message, while reserveBytes at
  // INT64_MAX still loads, and fractions must lie in (0, 1], so 0 and 2.0 are both refused.
  const std::vector<Case> cases = {
      {"repetitions string", [](Json& p) { p["profile"]["repetitions"] = "3"; },
       "Planner policy member profile.repetitions" + integer + "1"},
      {"repetitions 0", [](Json& p) { p["profile"]["repetitions"] = 0; },
       "Planner policy member profile.repetitions" + integer + "1"},
      {"repetitions -3", [](Json& p) { p["profile"]["repetitions"] = -3; },
       "Planner policy member profile.repetitions" + integer + "1"},
      {"repetitions 3.5", [](Json& p) { p["profile"]["repetitions"] = 3.5; },
       "Planner policy member profile.repetitions" + integer + "1"},
      {"nPrompt negative", [](Json& p) { p["profile"]["nPrompt"] = -1; },
       "Planner policy member profile.nPrompt" + integer + "0"},
      {"nGen 2^64", [](Json& p) { p["profile"]["nGen"] = 18446744073709551615ULL; },
       "Planner policy member profile.nGen" + integer + "0"},
      {"timeout string", [](Json& p) { p["profile"]["timeoutSeconds"] = "600"; }, timeout},
      {"timeout negative", [](Json& p) { p["profile"]["timeoutSeconds"] = -5; }, timeout},
      {"timeout zero", [](Json& p) { p["profile"]["timeoutSeconds"] = 0.0; }, timeout},
      {"gpuLayers -1", [](Json& p) { p["targets"][1]["gpuLayers"] = -1; },
       "Planner policy member target.gpuLayers" + integer + "0"},
      {"gpuLayers string", [](Json& p) { p["targets"][1]["gpuLayers"] = "99"; },
       "Planner policy member target.gpuLayers" + integer + "0"},
      {"budget string", [](Json& p) { p["tiers"][1]["minimumBudgetBytes"] = "4294967296"; },
       "Planner policy member tier.minimumBudgetBytes" + integer + "0"},
      {"installedFraction 2.0", [](Json& p) { p["rules"]["system-budget-v1"]["installedFraction"] = 2.0; },
       "Planner policy member rules.system-budget-v1.installedFraction" + fraction},
      {"installedFraction string", [](Json& p) { p["rules"]["system-budget-v1"]["installedFraction"] = "0.5"; },
       "Planner policy member rules.system-budget-v1.installedFraction" + fraction},
      {"freeFraction 0", [](Json& p) { p["rules"]["device-budget-v1"]["freeFraction"] = 0; },
       "Planner policy member rules.device-budget-v1.freeFraction" + fraction},
      {"reserve negative", [](Json& p) { p["rules"]["disk-reserve-v1"]["reserveBytes"] = -1; },
       "Planner policy member rules.disk-reserve-v1.reserveBytes" + integer + "0"},
      {"reserve fractional", [](Json& p) { p["rules"]["disk-reserve-v1"]["reserveBytes"] = 1000.5; },
       "Planner policy member rules.disk-reserve-v1.reserveBytes" + integer + "0"},
      {"reserve at the edge loads", [](Json& p) { p["rules"]["disk-reserve-v1"]["reserveBytes"] = INT64_MAX; },
       "<loaded>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json policy = policy_document();
    c.edit(policy);
    EXPECT_EQ(load_error(catalogue, policy), c.message);
  }
}

// Dropping the disk-reserve rule is reported as std::invalid_argument naming the full member path,
// so the rule is required rather than optional.
TEST(PolicyTest, MissingDiskReserveAndRuntimesWithoutTheBenchmarkFailAtLoad) {
  Json policy = policy_document();
  policy["rules"].erase("disk-reserve-v1");
  try {
    parse_policy(test_catalogue(), write_pretty(policy));
    FAIL() << "loaded without the disk reserve";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Planner policy is missing member rules.disk-reserve-v1");
  }

  // One runtime is referenced by a target and the other by discovery; giving each only a
  // llama-server entry point shows that both kinds of reference require llama-bench.
  for (const char* id : {"rt-linux-cuda", "rt-linux-cpu"}) {  // a target's, a discovery runtime
    SCOPED_TRACE(id);
    // A fresh catalogue document per id, so exactly one runtime lacks llama-bench in each pass,
    // while the policy itself stays unedited.
    Json doc = planner_test::catalogue_document();
    for (Json& entry : doc["artifacts"]) {
      if (entry["id"] == id) entry["runtime"]["entrypoints"] = {{"llama-server", "bin/llama-server"}};
    }
    const artifacts::Catalogue catalogue = artifacts::parse_catalogue(write_pretty(doc));
    EXPECT_EQ(load_error(catalogue, policy_document()), std::string(id) + ": runtime has no llama-bench entry point");
  }
}

// An id missing from the catalogue surfaces as the catalogue's NotInCatalogue, whose message
// carries both the artifact id and the catalogue id.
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

// The PolicyError handler comes before std::invalid_argument so that, should PolicyError derive
// from it, a missing member thrown as PolicyError lands in the first handler and fails the test.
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
  // Truncated JSON raises JsonError rather than any policy error.
  EXPECT_THROW(parse_policy(catalogue, "{"), JsonError);
}

// Parsing the same text with one trailing newline gives equal data but a different digest, so
// sha256() hashes the raw bytes, not the parsed structure.
TEST(PolicyTest, IdentityIsTheExactBytes) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const std::string text = write_pretty(policy_document());
  const PlannerPolicy a = parse_policy(catalogue, text);
  const PlannerPolicy b = parse_policy(catalogue, text + "\n");
  EXPECT_EQ(a.sha256(), sha256_hex(text));
  EXPECT_NE(a.sha256(), b.sha256());
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.version(), "test-policy-1");
  // rule() returns the named rule object; an unknown rule name throws std::invalid_argument.
  EXPECT_EQ(a.rule("device-budget-v1").at("freeFraction"), 0.8);
  EXPECT_THROW(a.rule("no-such-rule"), std::invalid_argument);
}

// The shipped catalogue and policy must keep loading together; a data edit
// that breaks a reference or a check fails here first.
TEST(ShippedDataTest, CatalogueAndPolicyLoadTogether) {
  // Loads the shipped catalogue and policy files; the policy digest must equal the digest of the
  // file on disk under the source folder.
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
      // A target matches when its os and arch joined by a hyphen equal the platform, e.g. os linux
      // and arch arm64 give linux-arm64; the |= keeps the flag set once any target matches.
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
