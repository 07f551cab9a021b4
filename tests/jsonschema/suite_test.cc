// Runs the official JSON Schema Test Suite (draft 2020-12) copied under
// tests/fixtures/json-schema-test-suite. Every file runs; a case may only be
// skipped through kSkipped below, with its reason. The optional files run too:
// their failures are tolerated only when listed in kKnownOptionalFailures.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "brisvane_bench/jsonschema/validator.h"
#include "tests/support/test_support.h"

namespace brisvane::jsonschema {
namespace {

namespace fs = std::filesystem;

struct CaseId {
  const char* file;
  const char* group;
  const char* test;  // nullptr: the whole group
  const char* reason;
};

// Required cases that are skipped, with the reason. None at present; the
// all-null entry only keeps the array non-empty.
const CaseId kSkipped[] = {
    {nullptr, nullptr, nullptr, nullptr},
};

// Optional cases this validator is known to fail, with the reason. None at
// present; the all-null entry only keeps the array non-empty.
const CaseId kKnownOptionalFailures[] = {
    {nullptr, nullptr, nullptr, nullptr},
};

fs::path suite_dir() { return testing::fixture("json-schema-test-suite"); }

Json read_json(const fs::path& path) { return parse_json(testing::read_text(path)); }

// http://localhost:1234/<path> is served from remotes/<path>.
const Registry& remotes() {
  static const Registry registry = [] {
    Registry out;
    fs::path root = suite_dir() / "remotes";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string relative = fs::relative(entry.path(), root).generic_string();
      out["http://localhost:1234/" + relative] = read_json(entry.path());
    }
    return out;
  }();
  return registry;
}

const CaseId* find_case(const CaseId* begin, const CaseId* end, const std::string& file,
                        const std::string& group, const std::string& test) {
  for (const CaseId* c = begin; c != end; ++c) {
    if (c->file && file == c->file && group == c->group && (!c->test || test == c->test)) return c;
  }
  return nullptr;
}

std::vector<std::string> suite_files() {
  std::vector<std::string> out;
  fs::path root = suite_dir() / "draft2020-12";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".json") out.push_back(fs::relative(entry.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SuiteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SuiteTest, File) {
  const std::string file = GetParam();
  const bool optional = file.rfind("optional/", 0) == 0;
  Json groups = read_json(suite_dir() / "draft2020-12" / file);
  int passed = 0, total = 0, skipped = 0, known = 0;
  for (const Json& group : groups) {
    const std::string gdesc = group.at("description").get<std::string>();
    std::optional<Schema> schema;
    std::string compile_error;
    try {
      schema.emplace(Schema::compile(group.at("schema"), remotes()));
    } catch (const SchemaError& e) {
      compile_error = e.what();
    }
    for (const Json& test : group.at("tests")) {
      const std::string tdesc = test.at("description").get<std::string>();
      ++total;
      if (find_case(std::begin(kSkipped), std::end(kSkipped), file, gdesc, tdesc)) {
        ++skipped;
        continue;
      }
      bool ok = schema && schema->is_valid(test.at("data")) == test.at("valid").get<bool>();
      // The error list must agree with is_valid.
      if (schema) ok = ok && schema->validate(test.at("data")).empty() == test.at("valid").get<bool>();
      if (ok) {
        ++passed;
        continue;
      }
      if (optional && find_case(std::begin(kKnownOptionalFailures), std::end(kKnownOptionalFailures),
                                file, gdesc, tdesc)) {
        ++known;
        continue;
      }
      ADD_FAILURE() << file << " / " << gdesc << " / " << tdesc
                    << (compile_error.empty() ? "" : " (schema failed to compile: " + compile_error + ")");
    }
  }
  std::cout << "[ suite    ] " << file << ": " << passed << "/" << total << " passed";
  if (skipped) std::cout << ", " << skipped << " skipped";
  if (known) std::cout << ", " << known << " known failures";
  std::cout << "\n";
  RecordProperty("passed", passed);
  RecordProperty("total", total);
}

INSTANTIATE_TEST_SUITE_P(Draft202012, SuiteTest, ::testing::ValuesIn(suite_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param.substr(0, info.param.size() - 5)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace brisvane::jsonschema
