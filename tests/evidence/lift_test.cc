#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/lift.h"
#include "brisvane_bench/evidence/trace.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/evidence/run_fixtures.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

using testing::TempDir;

std::string lift_error(const fs::path& dir) {
  try {
    lift(dir);
  } catch (const SourceError& e) {
    return e.what();
  }
  return "lifted";
}

TEST(Lift, EachProtocolGoesToItsOwnAdapter) {
  TempDir tmp;
  testing::write_quick_evidence(tmp / "quick/evidence", testing::quick_files(testing::QuickShape::kPassed));
  testing::write_v01_run(tmp / "v01", testing::v01_result());
  testing::write_research_run(tmp / "research", testing::research_run());
  struct Case {
    fs::path dir;
    const char* adapter;
  };
  for (const Case& c : {Case{tmp / "quick/evidence", "quick-v1"}, Case{tmp / "v01", "standard-ai-v0.1"},
                        Case{tmp / "research", "research-v2"}}) {
    SCOPED_TRACE(c.adapter);
    const Json env = lift(c.dir, tmp.path());
    EXPECT_EQ(env["source"]["adapter"]["id"], c.adapter);
    EXPECT_EQ(env["source"]["locator"], c.dir.lexically_relative(tmp.path()).generic_string());
    EXPECT_EQ(verify_trace(env, c.dir), std::vector<std::string>{});
  }
}

TEST(Lift, RefusesDirectoriesWithoutExactlyOneProtocol) {
  struct Case {
    const char* name;
    std::optional<std::string> result;
    int matched;
  };
  const std::vector<Case> cases = {
      {"no result", std::nullopt, 0},
      {"not json", "{\"schemaVersion\": ", 0},
      {"unknown protocol", R"({"schemaVersion": "9"})", 0},
      {"two protocols", R"({"schemaVersion": "0.1", "schema_version": "2"})", 2},
      {"three protocols", R"({"schemaVersion": "0.1", "schema_version": "2", "schema": "brisvane.quick-result"})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.result) testing::write_text(tmp / "result.json", *c.result);
    EXPECT_EQ(lift_error(tmp.path()),
              tmp.path().string() + ": no unique supported source protocol (matched " + std::to_string(c.matched) + ")");
  }
  // A Quick run is lifted through its evidence/ directory, not the one above.
  TempDir tmp;
  testing::write_quick_evidence(tmp / "run/evidence", testing::quick_files(testing::QuickShape::kPassed));
  EXPECT_EQ(lift_error(tmp / "run"), (tmp / "run").string() + ": no unique supported source protocol (matched 0)");
  EXPECT_EQ(lift_error(tmp / "absent"), "Run directory not found: " + (tmp / "absent").string());
}

// A label has no source to re-read; it must still be the lifting adapter's.
TEST(Lift, ChangedAdapterLabelDoesNotVerify) {
  TempDir tmp;
  testing::write_v01_run(tmp / "v01", testing::v01_result());
  testing::write_research_run(tmp / "research", testing::research_run());
  for (const fs::path& dir : {tmp / "v01", tmp / "research"}) {
    Json env = lift(dir);
    for (const char* field : {"/workload/kind", "/measurements/kind"}) {
      Json changed = env;
      const std::string section = std::string(field).substr(1, std::string(field).find('/', 1) - 1);
      changed[section]["kind"] = "llm-everything";
      EXPECT_EQ(verify_trace(changed, dir),
                std::vector<std::string>{std::string("Adapter constant differs from the adapter's label at ") + field});
    }
  }
}

}  // namespace
}  // namespace brisvane::evidence
