/*
 * Tests how methodology and model-class manifests, the local model path map and home expansion,
 * manifest id listing and model file identity are read. Methodology cases start from
 * methodology_doc, change one part, write the result into a TempDir and call load_methodology.
 * error_of turns any ManifestError into its message, so the expected text can be compared in full
 * or by prefix. Model paths resolve against a separate temporary home folder, so tilde expansion
 * never touches the real home.
 */
#include "brisvane_bench/workloads/llm/manifest.h"

#include <gtest/gtest.h>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/workloads/llm/model_identity.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::TempDir;
using testing::write_text;

// A methodology document that holds every required field. Error cases copy it and change one
// member. Its modelClasses order is b then a, which is not sorted, so LoadsEveryMember can show
// that the loader keeps the file's order.
Json methodology_doc() {
  return {{"methodologyId", "m1"},       {"workload", "llm-inference"},  {"engine", "llama-bench"},
          {"context", 8192},             {"promptTokensPerTest", 512},   {"generationTokensPerTest", 128},
          {"repetitions", 3},            {"timeoutSeconds", 600},        {"requireAccelerator", true},
          {"modelClasses", {"b", "a"}}};
}

// Any exception other than ManifestError escapes and fails the test. A normal return gives "(no
// error)", so a missing error shows up in the comparison instead of passing silently.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ManifestError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Manifests, LoadsTheShippedMethodologyAndItsClasses) {
  // Reads the manifests shipped in the source tree, so renaming standard-ai-v0.1 or any class file
  // it lists breaks this test.
  fs::path dir = testing::source_dir() / "manifests";
  Methodology m = load_methodology("standard-ai-v0.1", dir);
  EXPECT_EQ(m.methodology_id, "standard-ai-v0.1");
  ASSERT_FALSE(m.model_classes.empty());
  // Each class file must report the same modelClassId as the id it was loaded by.
  for (const std::string& id : m.model_classes) EXPECT_EQ(load_model_class(id, dir).model_class_id, id);
  // The example map names exactly the methodology's classes.
  Json example = parse_json(read_file(testing::source_dir() / "models.local.json.example"));
  std::vector<std::string> configured;
  // The vector comparison below is order-sensitive, so the example map must list the classes in
  // the methodology's order.
  for (const auto& [id, path] : example["modelPaths"].items()) configured.push_back(id);
  EXPECT_EQ(configured, m.model_classes);
}

TEST(Manifests, LoadsEveryMember) {
  TempDir dir;
  // The loader finds a manifest as "<id>.json" in the folder, as the absent case below shows with
  // dir/absent.json.
  write_text(dir / "m1.json", write_pretty(methodology_doc()));
  Methodology m = load_methodology("m1", dir.path());
  EXPECT_EQ(m.context, 8192);
  EXPECT_EQ(m.prompt_tokens_per_test, 512);
  EXPECT_EQ(m.generation_tokens_per_test, 128);
  EXPECT_EQ(m.repetitions, 3);
  EXPECT_EQ(m.timeout_seconds, 600);
  EXPECT_TRUE(m.require_accelerator);
  EXPECT_EQ(m.model_classes, (std::vector<std::string>{"b", "a"}));
}

TEST(Manifests, Errors) {
  TempDir dir;
  // Used only for the not_json case, whose message starts with this full path. Field errors use
  // the short manifests/m1.json form.
  const std::string path = (dir / "m1.json").string();
  // Each case either changes a fresh copy of methodology_doc or, when change is null, writes raw
  // verbatim.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // nullptr: write the raw text instead
    const char* raw;
    std::string message;
  } cases[] = {
      {"missing_flag", [](Json& d) { d.erase("requireAccelerator"); }, nullptr,
       "manifests/m1.json is missing required field 'requireAccelerator'"},
      {"first_missing_reported", [](Json& d) { d.erase("modelClasses"); d.erase("engine"); }, nullptr,
       "manifests/m1.json is missing required field 'engine'"},
      {"wrong_type", [](Json& d) { d["context"] = "8192"; }, nullptr,
       "manifests/m1.json field 'context' must be an integer"},
      {"float_count", [](Json& d) { d["repetitions"] = 3.0; }, nullptr,
       "manifests/m1.json field 'repetitions' must be an integer"},
      {"huge_count", [](Json& d) { d["timeoutSeconds"] = 18446744073709551615ull; }, nullptr,
       "manifests/m1.json field 'timeoutSeconds' must be an integer"},
      {"class_not_text", [](Json& d) { d["modelClasses"] = {"a", 1}; }, nullptr,
       "manifests/m1.json field 'modelClasses' must be an array of strings"},
      {"not_object", nullptr, "[1]", "manifests/m1.json must hold a JSON object"},
      {"not_json", nullptr, "{\"methodologyId\": ", path + " is not valid JSON: "},
  };
  // first_missing_reported erases modelClasses and engine but expects only 'engine', so fields are
  // checked in a fixed order with engine first. huge_count uses the largest unsigned 64-bit value,
  // which must fail the integer check just as "8192" and 3.0 do.
  for (const Case& c : cases) {
    if (c.change) {
      Json d = methodology_doc();
      c.change(d);
      write_text(dir / "m1.json", write_pretty(d));
    } else {
      write_text(dir / "m1.json", c.raw);
    }
    std::string message = error_of([&] { load_methodology("m1", dir.path()); });
    // Raw-text errors can end with parser detail, so every case is compared by prefix. Only the
    // changed-document cases are also compared in full.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
    if (c.change) {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
  EXPECT_EQ(error_of([&] { load_methodology("absent", dir.path()); }),
            "Expected manifest file not found: " + (dir / "absent.json").string());
  // A folder named dir.json is reported as not found, so only a regular file counts as a manifest.
  fs::create_directories(dir / "dir.json");
  EXPECT_EQ(error_of([&] { load_model_class("dir", dir.path()); }),
            "Expected manifest file not found: " + (dir / "dir.json").string());
  // With modelClassId and approxParams present, the first required model-class field that is
  // missing is quantizationClass.
  write_text(dir / "c.json", R"({"modelClassId": "c", "approxParams": "8B"})");
  EXPECT_EQ(error_of([&] { load_model_class("c", dir.path()); }),
            "manifests/c.json is missing required field 'quantizationClass'");
}

TEST(ModelPaths, LoadsResolvesAndExplains) {
  TempDir project;
  TempDir home;
  // A missing models.local.json gives an empty map, not an error.
  EXPECT_TRUE(load_models_local(project.path()).empty());  // no file

  // A file without modelPaths is also empty, and resolving any class then gives the unconfigured
  // message.
  write_text(project / "models.local.json", R"({"other": 1})");
  ModelPaths none = load_models_local(project.path());
  EXPECT_TRUE(none.empty());
  const std::string unconfigured =
      "No local model path configured for model class 'llm-8b'. Copy models.local.json.example to "
      "models.local.json and set modelPaths[\"llm-8b\"] to an existing .gguf file on this machine. "
      "Brisvane Vesk never downloads models automatically.";
  EXPECT_EQ(error_of([&] { resolve_model_path("llm-8b", none, home.path()); }), unconfigured);

  write_text(home / "models/a.gguf", "GGUF");
  // The entries are: z, a tilde path that exists; llm-8b, an empty string; gone, a tilde path to a
  // missing file; and abs, an absolute path to the same file as z.
  write_text(project / "models.local.json",
             R"({"modelPaths": {"z": "~/models/a.gguf", "llm-8b": "", "gone": "~/models/b.gguf", "abs": ")" +
                 (home / "models/a.gguf").string() + R"("}})");
  ModelPaths paths = load_models_local(project.path());
  ASSERT_EQ(paths.size(), 4u);
  // z sorts last by name but comes first, which shows ModelPaths keeps insertion order.
  EXPECT_EQ(paths[0].first, "z");  // the file's order
  EXPECT_EQ(resolve_model_path("z", paths, home.path()), home / "models/a.gguf");
  EXPECT_EQ(resolve_model_path("abs", paths, home.path()), home / "models/a.gguf");
  // An empty path string is treated like no entry at all.
  EXPECT_EQ(error_of([&] { resolve_model_path("llm-8b", paths, home.path()); }), unconfigured);
  // The missing-file message quotes the path after tilde expansion, not the raw "~/models/b.gguf".
  EXPECT_EQ(error_of([&] { resolve_model_path("gone", paths, home.path()); }),
            "models.local.json points model class 'gone' at '" + (home / "models/b.gguf").string() +
                "', but that file does not exist on this machine.");

  const std::string file = (project / "models.local.json").string();
  struct Bad {
    const char* text;
    std::string message;
  } bad[] = {
      {"{", file + " is not valid JSON: "},
      {"[]", file + " must hold a JSON object"},
      {R"({"modelPaths": []})", file + ": modelPaths must map model-class ids to file paths"},
      {R"({"modelPaths": {"a": 1}})", file + ": modelPaths[\"a\"] must be a file path string"},
  };
  // Parse errors can append parser detail, so only the prefix is fixed.
  for (const Bad& b : bad) {
    write_text(project / "models.local.json", b.text);
    std::string message = error_of([&] { load_models_local(project.path()); });
    EXPECT_EQ(message.substr(0, b.message.size()), b.message) << b.text;
  }
}

// Only "~" alone or a "~/" prefix is replaced by home. "~other" and a tilde later in the path stay
// literal.
TEST(ModelPaths, ExpandsOnlyALeadingTilde) {
  const fs::path home = "/home/op";
  EXPECT_EQ(expand_home("~", home), home);
  EXPECT_EQ(expand_home("~/m.gguf", home), home / "m.gguf");
  EXPECT_EQ(expand_home("~other/m.gguf", home), fs::path("~other/m.gguf"));
  EXPECT_EQ(expand_home("/x/~/m.gguf", home), fs::path("/x/~/m.gguf"));
}

TEST(ManifestIds, JsonFilesOnlySorted) {
  TempDir dir;
  write_text(dir / "b.json", "{}");
  write_text(dir / "a.json", "{}");
  write_text(dir / "notes.txt", "");
  fs::create_directories(dir / "c.json");
  // Only regular files ending in .json count, their ids lose the extension and come back sorted.
  // notes.txt and the folder c.json are left out.
  EXPECT_EQ(list_manifest_ids(dir.path()), (std::vector<std::string>{"a", "b"}));
  // A folder that does not exist lists nothing instead of throwing.
  EXPECT_TRUE(list_manifest_ids(dir / "absent").empty());
}

TEST(ModelIdentity, SizeAndDigestOfTheBytes) {
  TempDir dir;
  write_text(dir / "empty.gguf", "");
  // filename is the leaf name only, while path is the full path string.
  ModelFile empty = identify_model_file(dir / "empty.gguf");
  EXPECT_EQ(empty.size_bytes, 0u);
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.filename, "empty.gguf");
  EXPECT_EQ(empty.path, (dir / "empty.gguf").string());

  // Longer than one piece, so pieces are joined in order.
  std::string bytes;
  // The byte values cycle with period 251, so joining pieces out of order would change the digest.
  // The size is 3 MiB plus 7 bytes.
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) bytes.push_back(static_cast<char>(i * 31 % 251));
  write_text(dir / "m.gguf", bytes);
  ModelFile m = identify_model_file(dir / "m.gguf");
  EXPECT_EQ(m.size_bytes, bytes.size());
  // The expected value digests the whole string at once, so piecewise hashing must agree with it.
  EXPECT_EQ(m.sha256, sha256_hex(bytes));
  EXPECT_ANY_THROW(identify_model_file(dir / "absent.gguf"));
}

}  // namespace
}  // namespace brisvane
