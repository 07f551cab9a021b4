#include <functional>

#include <gtest/gtest.h>

#include "brisvane_bench/evidence/adapters/quick.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

std::vector<std::string> schema_errors(const Json& envelope) {
  return validate_envelope(envelope,
                           load_envelope_schema(testing::source_dir() / "schema/evidence-envelope-v1.schema.json"));
}

class EnvelopeSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_quick_evidence(tmp_ / "evidence", testing::quick_files(testing::QuickShape::kCpuFallback));
    local_ = quick::lift(tmp_ / "evidence");
    safe_ = to_upload_safe(local_, std::vector<std::string>{});
  }
  testing::TempDir tmp_;
  Json local_, safe_;
};

TEST_F(EnvelopeSchema, CatchesMalformedEnvelopes) {
  const struct {
    const char* what;
    bool upload_safe;
    std::function<void(Json&)> edit;
    const char* path;  // where the first error is reported
  } cases[] = {
      {"header version", false, [](Json& e) { e["envelope"]["version"] = "1.0.0"; }, "envelope/version"},
      {"representation", false, [](Json& e) { e["envelope"]["representation"] = "remote"; }, "envelope/representation"},
      {"file digest", false, [](Json& e) { e["source"]["files"][0]["sha256"] = "ABC"; }, "source/files/0/sha256"},
      {"file size", false, [](Json& e) { e["source"]["files"][1]["sizeBytes"] = 1.5; }, "source/files/1/sizeBytes"},
      {"seal status", false, [](Json& e) { e["source"]["seal"]["status"] = "OK"; }, "source/seal"},
      {"trace transform", false, [](Json& e) { e["trace"][0]["transform"] = "guess"; }, "trace/0/transform"},
      {"trace note", false, [](Json& e) { e["trace"][0]["note"] = "why"; }, "trace/0"},
      {"unrecorded without note", false,
       [](Json& e) {
         for (auto& t : e["trace"]) {
           if (t["transform"] == "unrecorded") t.erase("note");
         }
       },
       "trace/"},
      {"unknown section", false, [](Json& e) { e["extra"] = Json::object(); }, "<root>"},
      {"privacy in local", false, [](Json& e) { e["privacy"] = Json::object(); }, "<root>"},
      {"no privacy", true, [](Json& e) { e.erase("privacy"); }, "<root>"},
      {"privacy policy", true, [](Json& e) { e["privacy"]["policy"] = "none"; }, "privacy/policy"},
      {"removed field", true, [](Json& e) { e["privacy"]["removedFields"].push_back(3); }, "privacy/removedFields/"},
  };
  for (const auto& c : cases) {
    Json env = c.upload_safe ? safe_ : local_;
    c.edit(env);
    const auto errors = schema_errors(env);
    ASSERT_FALSE(errors.empty()) << c.what;
    bool found = false;
    for (const auto& e : errors) found = found || e.rfind(c.path, 0) == 0;
    EXPECT_TRUE(found) << c.what << ": " << errors[0];
  }
}

TEST_F(EnvelopeSchema, AcceptsWhatTheBuildersProduce) {
  EXPECT_EQ(schema_errors(local_), std::vector<std::string>{});
  EXPECT_EQ(schema_errors(safe_), std::vector<std::string>{});
}

}  // namespace
}  // namespace brisvane::evidence
