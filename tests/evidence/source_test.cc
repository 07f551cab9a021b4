/*
 * Tests ReadOnlyRunDirectory, the seal check and the base envelope, each against files built in a
 * fresh TempDir. Errors are compared as exact texts through source_error, which turns a thrown
 * SourceError into a string. The directory tests cover containment of names, strict JSON loading,
 * keeping the bytes first read, the order of listed names and symlinked run directories.
 * verify_seal is checked before sealing, right after it, and after files change.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/source.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane::evidence {
namespace {

using testing::TempDir;
using testing::write_text;

// Returns "(no error)" when f completes, so a missing throw shows up as a string mismatch;
// exceptions of any other type propagate and fail the test.
std::string source_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const SourceError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ReadOnlyRunDirectory, RejectsNamesThatEscape) {
  TempDir tmp;
  write_text(tmp / "outside.json", "{}");
  write_text(tmp / "run/result.json", "{}");
  fs::create_symlink(tmp / "outside.json", tmp / "run/link.json");
  ReadOnlyRunDirectory run(tmp / "run");
  // Four ways out: climbing to the parent, an absolute path, a symlink that points outside, and a
  // path that goes down and then climbs past the root. exists must throw for each rather than
  // return false.
  for (const std::string name : {"../outside.json", "/etc/hostname", "link.json", "sub/../../outside.json"}) {
    EXPECT_EQ(source_error([&] { run.read_bytes(name); }), "Path escapes run directory: " + name);
    EXPECT_EQ(source_error([&] { run.exists(name); }), "Path escapes run directory: " + name);
  }
  // A ".." that stays inside the run directory is accepted.
  EXPECT_TRUE(run.exists("sub/../result.json"));
  EXPECT_EQ(source_error([&] { run.read_bytes("absent.json"); }), "Missing source file: absent.json");
  EXPECT_EQ(source_error([&] { ReadOnlyRunDirectory(tmp / "nope"); }),
            "Run directory not found: " + (tmp / "nope").string());
}

TEST(ReadOnlyRunDirectory, StrictJsonLoading) {
  TempDir tmp;
  write_text(tmp / "nan.json", R"({"a": NaN})");
  write_text(tmp / "inf.json", R"({"a": -Infinity})");
  write_text(tmp / "big.json", R"({"a": 1e999})");
  write_text(tmp / "bom.json", "\xEF\xBB\xBF{}");
  write_text(tmp / "latin1.json", "{\"a\": \"\xE9\"}");
  ReadOnlyRunDirectory run(tmp.path());
  EXPECT_EQ(source_error([&] { run.load_json("nan.json"); }), "Non-finite JSON constant in source evidence: NaN");
  EXPECT_EQ(source_error([&] { run.load_json("inf.json"); }),
            "Non-finite JSON constant in source evidence: -Infinity");
  EXPECT_EQ(source_error([&] { run.load_json("big.json"); }), "Non-finite number in source evidence");
  // The byte-order mark and Latin-1 cases check only the message prefix, since the parser's own
  // detail follows it.
  EXPECT_EQ(source_error([&] { run.load_json("bom.json"); }).rfind("bom.json is not valid UTF-8 JSON: ", 0), 0u);
  EXPECT_EQ(source_error([&] { run.load_json("latin1.json"); }).rfind("latin1.json is not valid UTF-8 JSON: ", 0),
            0u);
}

// describe reports the bytes this instance first loaded, not what is on disk now: 8 bytes for
// {"a": 1}. A new instance sees the rewritten file.
TEST(ReadOnlyRunDirectory, DescribesWhatWasRead) {
  TempDir tmp;
  write_text(tmp / "r.json", R"({"a": 1})");
  ReadOnlyRunDirectory run(tmp.path());
  run.load_json("r.json");
  write_text(tmp / "r.json", R"({"a": 2, "b": 3})");
  const SourceFile f = run.describe("r.json");
  EXPECT_EQ(f.sha256, sha256_hex(R"({"a": 1})"));
  EXPECT_EQ(f.size_bytes, 8u);
  ReadOnlyRunDirectory fresh(tmp.path());
  EXPECT_EQ(fresh.describe("r.json").sha256, sha256_hex(R"({"a": 2, "b": 3})"));
}

// Names are compared one path component at a time. Whole-string order would put "a-b" before
// "a/b", because '-' (0x2D) sorts before '/' (0x2F); by component, "a" < "a-b", so both "a/..."
// names come first. "ä", whose UTF-8 bytes are above 0x7F, comes last, and the empty directory
// adds no name.
TEST(ReadOnlyRunDirectory, FileNamesSortByComponent) {
  TempDir tmp;
  for (const char* n : {"a-b", "a/b", "a/a/z", "B", "ä"}) write_text(tmp / n, "x");
  fs::create_directories(tmp / "empty");
  ReadOnlyRunDirectory run(tmp.path());
  EXPECT_EQ(run.file_names(), (std::vector<std::string>{"B", "a/a/z", "a/b", "a-b", "ä"}));
}

// The symlink is resolved on opening. The locator is the run's path relative to the locator root
// ("r1"); a root that does not contain the run, or no root at all, leaves the key out.
TEST(ReadOnlyRunDirectory, SymlinkedRunIsUsedUnderItsResolvedPath) {
  TempDir tmp;
  write_text(tmp / "runs/r1/result.json", "{}");
  fs::create_symlink(tmp / "runs/r1", tmp / "alias");
  ReadOnlyRunDirectory run(tmp / "alias");
  EXPECT_EQ(run.path(), tmp / "runs/r1");
  SourceInfo info{"brisvane-quick-v1", "1.0.0", "r1", "quick-v1", "1.0.0", Json::object(), tmp / "runs"};
  EXPECT_EQ(source_section(run, info)["locator"], "r1");
  info.locator_root = tmp / "elsewhere";
  fs::create_directories(tmp / "elsewhere");
  EXPECT_FALSE(source_section(run, info).contains("locator"));
  info.locator_root.reset();
  EXPECT_FALSE(source_section(run, info).contains("locator"));
}

// Moves through the three outcomes: no hashes file gives MISSING, a fresh seal gives VERIFIED with
// nothing unsealed, and one edited, one deleted and one added file each land in their own list
// under MISMATCH. A new directory object is opened for each check.
TEST(VerifySeal, ReportsEveryKindOfChange) {
  TempDir tmp;
  write_text(tmp / "a.json", "{}");
  write_text(tmp / "b.log", "b");
  write_text(tmp / "c.log", "c");
  {
    ReadOnlyRunDirectory run(tmp.path());
    EXPECT_EQ(write_one_line(verify_seal(run)),
              R"({"kind": "artifact-hashes", "file": "artifact-hashes.json", "status": "MISSING"})");
  }
  testing::seal(tmp.path());
  {
    ReadOnlyRunDirectory run(tmp.path());
    const Json seal = verify_seal(run);
    EXPECT_EQ(seal["status"], "VERIFIED");
    EXPECT_EQ(seal["unsealed"], Json::array());
  }
  write_text(tmp / "b.log", "changed");
  fs::remove(tmp / "c.log");
  write_text(tmp / "z/new.txt", "new");
  ReadOnlyRunDirectory run(tmp.path());
  EXPECT_EQ(write_one_line(verify_seal(run)),
            R"({"kind": "artifact-hashes", "file": "artifact-hashes.json", "status": "MISMATCH", )"
            R"("mismatched": ["b.log"], "missing": ["c.log"], "unsealed": ["z/new.txt"]})");
}

// Only "local" and "upload-safe" are accepted; any other representation throws ValueError with the
// name in its message.
TEST(Envelope, BaseEnvelopeKnowsTwoRepresentations) {
  EXPECT_EQ(write_one_line(base_envelope("local")),
            R"({"envelope": {"schema": "brisvane.evidence-envelope", "version": "1.1.0", "representation": "local"}})");
  EXPECT_NO_THROW(base_envelope("upload-safe"));
  try {
    base_envelope("remote");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown representation: remote");
  }
}

}  // namespace
}  // namespace brisvane::evidence
