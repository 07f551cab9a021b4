// The bundle entry's steps with a stand-in command line that writes run
// directories the way the methodology run does: what it prints, which
// statuses it ends with, and what goes into the result archive.
#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/portable/portable_bundle.h"
#include "brisvane_bench/portable/portable_cli.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_text;

// A stream the entry writes to and the test reads back.
class Capture {
 public:
  // Each capture is an anonymous temporary file from std::tmpfile. The destructor closes it, which
  // also removes it, and the entry writes through the raw FILE* from file().
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  // Flushes pending writes, rewinds and reads the whole file. It can be called any number of times
  // and returns everything written so far.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Holds one zip entry as read back: its path, its decompressed bytes, and whether the reader
// reported deflate compression for it.
struct Member {
  std::string name;
  std::string content;
  bool deflated = false;
};

// Reads every entry of the zip at |path| in archive order with libarchive, using 64 KiB blocks. A
// failed open is recorded through EXPECT, so the test goes on.
std::vector<Member> zip_members(const fs::path& path) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  std::vector<Member> members;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(entry);
    // After a header is read, the format name describes the current zip entry. A name containing
    // "deflation" marks the entry as deflated.
    m.deflated = std::string(archive_format_name(a)).find("deflation") != std::string::npos;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
    members.push_back(std::move(m));
  }
  archive_read_free(a);
  return members;
}

// Keeps only the names, in archive order, so ElementsAre checks both which members exist and their
// order.
std::vector<std::string> names_of(const std::vector<Member>& members) {
  std::vector<std::string> names;
  for (const Member& m : members) names.push_back(m.name);
  return names;
}

// 2026-12-15 10:15:00 UTC.
const SystemTime kNow = std::chrono::system_clock::from_time_t(1797329700);

// Each test starts from a bundle whose llama file and model match their manifests, plus one run
// directory older than the entry. The bundle manifest is written last, after every other file.
class EntryTest : public ::testing::Test {
 public:
  void SetUp() override {
    write_text(root() / "llama/llama-bench", "llama-bench binary");
    write_text(root() / "models/m3.gguf", "GGUF 3B");
    write_text(root() / "manifests/model-hashes.json",
               write_pretty(Json{{"models", {{{"filename", "m3.gguf"}, {"sha256", sha256_hex("GGUF 3B")}}}}}));
    // Comes from before the entry, so the archive must leave it out: only directories created
    // during the run belong there.
    write_text(root() / "results/20260101T000000Z-0000000a/result.json", "older run");
    write_text(root() / "bundle-manifest.json", write_pretty(create_bundle_manifest(root())));
  }

  fs::path root() const { return tmp / "bundle"; }

  // Runs the entry; the stand-in command line writes |files| (relative to
  // the root) and returns |status|.
  int entry(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> files = {},
            int status = 0) {
    PortableEnv env;
    env.bundle_root = root();
    // Records its arguments and only then writes |files|, so every listed path appears during the
    // run and counts as new to the entry.
    env.command_line = [this, files, status](const std::vector<std::string>& a) {
      calls.push_back(a);
      for (const auto& [path, text] : files) write_text(root() / path, text);
      return status;
    };
    // Fixes the clock. The archive timestamp 20261215T101500Z comes from this value, which is why
    // runs in one test share one archive path.
    env.now = [] { return kNow; };
    env.out = out.file();
    env.err = err.file();
    return portable_main(args, env);
  }

  fs::path archive() const { return root() / "results/result-bundle-20261215T101500Z.zip"; }

  TempDir tmp;
  Capture out, err;
  std::vector<std::vector<std::string>> calls;
};

// Anything but a plain run, including --help in front of run, is a usage error: status 2, usage on
// err, nothing on out, and no command line call.
TEST_F(EntryTest, WithoutRunPrintsTheUsageAndEndsWithTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"verify"}, {"--help", "run"}}) {
    EXPECT_EQ(entry(args), 2);
  }
  EXPECT_THAT(err.text(), HasSubstr("usage: brisvane-portable run"));
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(calls.empty());
}

// Only files inside the new run directories are archived, sorted by path. The loose file under
// results and the older run stay out, and the command's status 2 still produces an archive.
TEST_F(EntryTest, AnIntactBundleRunsTheMethodologyAndArchivesOnlyTheNewRunDirectories) {
  int status = entry({"run"},
                     {{"results/20261215T101000Z-bbbbbbbb/stdout.log", "second"},
                      {"results/20261215T101000Z-aaaaaaaa/result.json", "{\"first\": true}"},
                      {"results/20261215T101000Z-aaaaaaaa/raw/llama-bench.json", "[]"},
                      {"results/not-a-run.txt", "loose file"}},
                     /*status=*/2);

  EXPECT_EQ(status, 2);  // the methodology run's own status
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre("--project-root", root().string(), "run", "standard-ai-v0.1"));
  EXPECT_EQ(out.text(),
            "PASS bundle integrity (all llama files match SHA-256 manifest)\n"
            "PASS model SHA-256: m3.gguf\n"
            "result archive: " + archive().string() + "\n");
  EXPECT_EQ(err.text(), "");

  std::vector<Member> members = zip_members(archive());
  EXPECT_THAT(names_of(members), ElementsAre("results/20261215T101000Z-aaaaaaaa/raw/llama-bench.json",
                                             "results/20261215T101000Z-aaaaaaaa/result.json",
                                             "results/20261215T101000Z-bbbbbbbb/stdout.log"));
  ASSERT_EQ(members.size(), 3u);
  // Sorted paths put result.json second, after raw/llama-bench.json.
  EXPECT_EQ(members[1].content, "{\"first\": true}");
  for (const Member& m : members) EXPECT_TRUE(m.deflated) << m.name;
}

// Both runs fall in the same second, so they name the same archive. The second writes over it and
// holds only its own run, because the first run's directory existed before it started.
TEST_F(EntryTest, ASecondRunInTheSameSecondReplacesTheArchive) {
  ASSERT_EQ(entry({"run"}, {{"results/20261215T101500Z-aaaaaaaa/result.json", "first"}}), 0);
  ASSERT_EQ(entry({"run"}, {{"results/20261215T101500Z-bbbbbbbb/result.json", "second"}}), 0);

  std::vector<Member> members = zip_members(archive());
  EXPECT_THAT(names_of(members), ElementsAre("results/20261215T101500Z-bbbbbbbb/result.json"));
  // Nothing but the runs and the one archive: no temporary file is left.
  std::vector<std::string> left = regular_files_below(root(), "results");
  EXPECT_THAT(left, ElementsAre("results/20260101T000000Z-0000000a/result.json",
                                "results/20261215T101500Z-aaaaaaaa/result.json",
                                "results/20261215T101500Z-bbbbbbbb/result.json",
                                "results/result-bundle-20261215T101500Z.zip"));
}

TEST_F(EntryTest, ARunThatCreatesNoDirectoryMakesNoArchiveAndKeepsItsStatus) {
  // With no new directory, the command's status 5 is still returned, and err explains why there is
  // no archive.
  EXPECT_EQ(entry({"run"}, {}, /*status=*/5), 5);
  EXPECT_EQ(err.text(), "No benchmark result directory was produced; no archive created.\n");
  EXPECT_FALSE(fs::exists(archive()));
}

// The manifest is regenerated after results is removed, so integrity still passes and the failure
// comes from the missing directory: status 1, the model PASS line already printed, and no command
// line call.
TEST_F(EntryTest, AMissingResultsDirectoryEndsWithOneAfterTheChecksAndBeforeTheRun) {
  fs::remove_all(root() / "results");
  write_text(root() / "bundle-manifest.json", write_pretty(create_bundle_manifest(root())));
  EXPECT_EQ(entry({"run"}), 1);
  EXPECT_THAT(out.text(), HasSubstr("PASS model SHA-256: m3.gguf\n"));
  EXPECT_THAT(err.text(), ::testing::StartsWith("brisvane-portable: error: "));
  EXPECT_THAT(err.text(), HasSubstr("results"));
  EXPECT_TRUE(calls.empty());
}

// A changed manifested file and an extra file are both reported, in that order, with status 2. out
// stays empty, so the model check is never reached.
TEST_F(EntryTest, IntegrityFailuresAreAllListedAndNothingRuns) {
  write_text(root() / "llama/llama-bench", "patched");
  write_text(root() / "llama/ggml-evil.dll", "x");
  EXPECT_EQ(entry({"run"}), 2);
  EXPECT_EQ(err.text(),
            "FAIL bundle integrity: SHA-256 mismatch: llama/llama-bench\n"
            "FAIL bundle integrity: unmanifested llama file: llama/ggml-evil.dll\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(calls.empty());
}

// Failures follow manifest order, m8 then m1, on err, while m3's PASS goes to out. Nothing runs,
// and the status is 2.
TEST_F(EntryTest, ModelFailuresAreAllListedAndNothingRuns) {
  write_text(root() / "models/m8.gguf", "GGUF 8B, changed");
  write_text(root() / "manifests/model-hashes.json",
             write_pretty(Json{{"models",
                                {{{"filename", "m8.gguf"}, {"sha256", sha256_hex("GGUF 8B")}},
                                 {{"filename", "m3.gguf"}, {"sha256", sha256_hex("GGUF 3B")}},
                                 {{"filename", "m1.gguf"}, {"sha256", sha256_hex("GGUF 1B")}}}}}));
  EXPECT_EQ(entry({"run"}), 2);
  EXPECT_EQ(out.text(),
            "PASS bundle integrity (all llama files match SHA-256 manifest)\n"
            "PASS model SHA-256: m3.gguf\n");
  EXPECT_EQ(err.text(), "FAIL model hash mismatch: m8.gguf\nFAIL model absent: m1.gguf\n");
  EXPECT_TRUE(calls.empty());
}

// A model manifest that is not valid JSON fails with the MANIFEST_INVALID code and status 2.
TEST_F(EntryTest, AnUnreadableModelListStopsTheEntry) {
  write_text(root() / "manifests/model-hashes.json", "{");
  EXPECT_EQ(entry({"run"}), 2);
  EXPECT_EQ(err.text(), "FAIL model hash manifest: MANIFEST_INVALID\n");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace brisvane
