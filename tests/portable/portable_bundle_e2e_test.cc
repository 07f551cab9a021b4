// A bundle laid out by make-portable-bundle from this build, with the
// stand-in llama-bench as the bundle's llama.cpp, run through its real entry
// from another working folder; then tampered with and refused.
#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/portable/portable_bundle.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChildResult;
using testing::TempDir;
using testing::write_text;

// Reads every entry of a zip through libarchive into a map from entry path to content, appending
// in 4096-byte chunks; a failed open is recorded as a test failure but reading continues and
// yields an empty map, and two entries with the same path would be joined into one string.
std::map<std::string, std::string> zip_contents(const fs::path& path) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  std::map<std::string, std::string> contents;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string& text = contents[archive_entry_pathname(entry)];
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  return contents;
}

// Only direct sub-folder names are collected; files are ignored, which lets a run's new result
// folders be told apart from those already present by set difference.
std::set<std::string> folders_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) names.insert(e.path().filename().string());
  }
  return names;
}

// Each test gets its own TempDir holding a llama.cpp release folder, two model files and empty
// bin, home and elsewhere folders; the bundle is built inside the same TempDir.
class PortableBundleE2E : public ::testing::Test {
 public:
  void SetUp() override {
    // llama.cpp as a release folder holds it: the program, a library and,
    // for the stand-in, its settings (one CUDA device).
    fs::create_directories(tmp / "llama.cpp/lib");
    fs::copy_file(testing::test_program("fake-llama-bench"), tmp / "llama.cpp/llama-bench");
    write_text(tmp / "llama.cpp/fake-llama-bench.json", R"({"devices": "cuda"})");
    write_text(tmp / "llama.cpp/lib/libggml-base.so", "ggml");
    write_text(tmp / "models/Llama-3B-Q4.gguf", "GGUF 3B weights");
    write_text(tmp / "models/Llama-8B-Q4.gguf", "GGUF 8B weights");
    // bin stays empty so the entry's PATH holds no llama-bench; home and elsewhere become the
    // child's HOME and working folder.
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "elsewhere");
  }

  fs::path bundle() const { return tmp / "bundle"; }

  // Runs the tool with each model given as id=path, a PATH of system folders only and the temp
  // folder as working folder; the status and output are returned to the caller, not checked here.
  ChildResult make_bundle() {
    return testing::run_child({(testing::binary_dir() / "make-portable-bundle").string(), "--out", bundle().string(),
                               "--llama", (tmp / "llama.cpp").string(), "--model",
                               "llm-3b-q4=" + (tmp / "models/Llama-3B-Q4.gguf").string(), "--model",
                               "llm-8b-q4=" + (tmp / "models/Llama-8B-Q4.gguf").string()},
                              {{"PATH", "/usr/bin:/bin"}}, tmp.path(), tmp / "scratch");
  }

  // The entry as an operator starts it: from some other folder, with a
  // search path that holds no llama-bench.
  ChildResult entry() {
    // Starts the bundle's program with the run command and HOME pointed at the empty home folder.
    return testing::run_child({(bundle() / "program/brisvane-portable").string(), "run"},
                              {{"PATH", (tmp / "bin").string()}, {"HOME", (tmp / "home").string()}},
                              tmp / "elsewhere", tmp / "scratch");
  }

  TempDir tmp;
};

TEST_F(PortableBundleE2E, BuiltVerifiedRunArchivedThenTamperedAndRefused) {
  ChildResult made = make_bundle();
  ASSERT_EQ(made.status, 0) << made.err;
  // A freshly built bundle reports no integrity failures and both models pass in the order given
  // to the tool.
  EXPECT_TRUE(verify_bundle(bundle()).empty());
  EXPECT_THAT(verify_models(bundle()),
              ElementsAre(ModelCheck{"Llama-3B-Q4.gguf", "PASS"}, ModelCheck{"Llama-8B-Q4.gguf", "PASS"}));
  // The manifest kinds show where the tool put things: the llama.cpp lib folder appears under
  // llama/lib as llama-binary, the entry as program-file, and schema and hash lists as
  // bundle-file.
  Json manifest = parse_json(testing::read_text(bundle() / "bundle-manifest.json"));
  std::map<std::string, std::string> kinds;
  for (const Json& f : manifest["files"]) kinds[f["path"].get<std::string>()] = f["kind"].get<std::string>();
  EXPECT_EQ(kinds["program/brisvane-portable"], "program-file");
  EXPECT_EQ(kinds["llama/lib/libggml-base.so"], "llama-binary");
  EXPECT_EQ(kinds["schema/result.schema.json"], "bundle-file");
  EXPECT_EQ(kinds["manifests/model-hashes.json"], "bundle-file");
  EXPECT_TRUE(fs::is_empty(bundle() / "results"));

  // An earlier run's directory, which must stay out of the archive.
  write_text(bundle() / "results/20200101T000000Z-0123abcd/result.json", "{}");
  // Snapshot of result folders before the run, so the run's own folders can be found afterwards.
  const std::set<std::string> before = folders_in(bundle() / "results");

  ChildResult run = entry();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, StartsWith("PASS bundle integrity (all llama files match SHA-256 manifest)\n"
                                  "PASS model SHA-256: Llama-3B-Q4.gguf\n"
                                  "PASS model SHA-256: Llama-8B-Q4.gguf\n"));
  std::set<std::string> created;
  for (const std::string& name : folders_in(bundle() / "results")) {
    if (!before.count(name)) created.insert(name);
  }
  ASSERT_EQ(created.size(), 2u);  // one per model class

  const std::string marker = "result archive: ";
  size_t at = run.out.find(marker);
  ASSERT_NE(at, std::string::npos) << run.out;
  // The archive path is the text from the end of the marker up to the next newline, e.g. "result
  // archive: /t/bundle/results/r.zip\n" yields /t/bundle/results/r.zip.
  fs::path archive = run.out.substr(at + marker.size(), run.out.find('\n', at) - at - marker.size());
  EXPECT_EQ(archive.parent_path(), bundle() / "results");
  EXPECT_THAT(archive.filename().string(), ::testing::MatchesRegex("result-bundle-[0-9]{8}T[0-9]{6}Z\\.zip"));

  std::map<std::string, std::string> contents = zip_contents(archive);
  std::set<std::string> archived_dirs;
  for (const auto& [name, text] : contents) {
    ASSERT_THAT(name, StartsWith("results/"));
    // Every entry starts with "results/", 8 characters, so the folder name is the text from index
    // 8 up to the next slash.
    archived_dirs.insert(name.substr(8, name.find('/', 8) - 8));
  }
  // The archive holds exactly this run's folders; the earlier run's folder written above is left
  // out.
  EXPECT_EQ(archived_dirs, created);
  for (const std::string& dir : created) {
    // The run used the bundle's llama-bench and the bundle's model.
    Json result = parse_json(contents.at("results/" + dir + "/result.json"));
    EXPECT_NE(result["status"], "NOT_TESTED") << write_pretty(result["failure"]);
    // The recorded command uses the bundle's own llama-bench, since the child's PATH offers none.
    EXPECT_EQ(result["benchmark"]["command"][0], (bundle() / "llama/llama-bench").string());
    EXPECT_THAT(result["benchmark"]["model"]["path"].get<std::string>(), StartsWith("models/Llama-"));
    EXPECT_TRUE(contents.count("results/" + dir + "/stdout.log"));
  }

  // Tampered: a file slipped into llama/.
  const size_t runs_after_first = folders_in(bundle() / "results").size();
  write_text(bundle() / "llama/ggml-extra.so", "injected");
  ChildResult refused = entry();
  // An extra file under llama/ exits with status 2, writes only the failure to stderr and prints
  // nothing on stdout, so no model check runs.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "FAIL bundle integrity: unmanifested llama file: llama/ggml-extra.so\n");
  EXPECT_EQ(refused.out, "");

  // Tampered: a model changed.
  fs::remove(bundle() / "llama/ggml-extra.so");
  // Appending one byte changes the second model's digest while the bundle check and the first
  // model still pass, as the stdout lines before the failure show.
  std::ofstream(bundle() / "models/Llama-8B-Q4.gguf", std::ios::app) << "!";
  refused = entry();
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out,
            "PASS bundle integrity (all llama files match SHA-256 manifest)\n"
            "PASS model SHA-256: Llama-3B-Q4.gguf\n");
  EXPECT_EQ(refused.err, "FAIL model hash mismatch: Llama-8B-Q4.gguf\n");
  // Neither refused run added a result folder.
  EXPECT_EQ(folders_in(bundle() / "results").size(), runs_after_first);
}

// The tool exits 1 on a non-empty output folder and leaves the existing file as it was.
TEST_F(PortableBundleE2E, TheToolRefusesAFolderThatIsNotEmpty) {
  write_text(bundle() / "keep.txt", "mine");
  ChildResult made = make_bundle();
  EXPECT_EQ(made.status, 1);
  EXPECT_THAT(made.err, HasSubstr("is not empty"));
  EXPECT_EQ(testing::read_text(bundle() / "keep.txt"), "mine");
}

}  // namespace
}  // namespace brisvane
