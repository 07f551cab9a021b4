/*
 * Tests two parts of a Quick run's evidence: the initial result record, which must match a stored
 * fixture byte for byte and keep each member in its place when members are replaced, and
 * seal_directory, which hashes every regular file under a directory, writes the path-to-digest map
 * to artifact-hashes.json with a trailing newline, and refuses to seal the same directory twice.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/quick/quick_run.h"
#include "brisvane_bench/quick/result_record.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::TempDir;

// Relies on Json objects iterating in insertion order, which the member-order checks below depend
// on.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(QuickResultRecordTest, InitialRecordIsInTheFormatsOrder) {
  Json r = initial_quick_result("20261214T100133Z-3f9a0c1e", "2026-12-14T10:01:33+00:00");
  EXPECT_EQ(write_pretty(r), read_file(testing::fixture("quick/initial-result.json")));
}

// Assigning over existing members, nested ones included, updates them in place without moving them
// to the end; offload is the ninth member of execution.
TEST(QuickResultRecordTest, ReplacingMembersKeepsTheirPlace) {
  Json r = initial_quick_result("id", "t");
  std::vector<std::string> before = keys(r);
  r["measurements"] = Json::object({{"x", 1}});
  r["outcome"] = {{"status", "PASS"}, {"failure", nullptr}};
  r["hardware"] = Json::object();
  r["execution"]["offload"] = {{"layersOffloaded", 1}};
  EXPECT_EQ(keys(r), before);
  EXPECT_EQ(keys(r["execution"])[8], "offload");
}

class SealTest : public ::testing::Test {
 protected:
  // Creates parent directories first so nested paths such as "a/z.txt" can be written.
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_.path() / rel).parent_path());
    testing::write_text(dir_.path() / rel, text);
  }
  TempDir dir_;
};

// The empty directory and the symlink produce no entries. Sorting compares path components, and
// uppercase sorts before lowercase, with the multi-byte "é" after all ASCII names.
TEST_F(SealTest, ListsFilesByPathComponentsAndRehashes) {
  file("b.log", "b");
  file("a-b.json", "ab");
  file("a/z.txt", "z");
  file("A.txt", "upper");
  file("é.txt", "accent");
  fs::create_directories(dir_.path() / "empty");
  fs::create_symlink(dir_.path() / "b.log", dir_.path() / "link.log");
  Json seal = seal_directory(dir_.path());
  // "a/z.txt" sorts before "a-b.json" because its first component "a" does.
  EXPECT_EQ(keys(seal), (std::vector<std::string>{"A.txt", "a/z.txt", "a-b.json", "b.log", "é.txt"}));
  EXPECT_EQ(seal["a/z.txt"], sha256_hex("z"));
  std::string text = read_file(dir_.path() / "artifact-hashes.json");
  EXPECT_EQ(parse_json(text), seal);
  EXPECT_NE(text.find("\"é.txt\""), std::string::npos);  // kept, not escaped
  EXPECT_EQ(text.back(), '\n');
}

// The second call throws std::invalid_argument and leaves the first seal file unchanged, so
// late.json stays out of the seal.
TEST_F(SealTest, SealingTwiceIsRefusedAndKeepsTheFirstSeal) {
  file("result.json", "{}\n");
  seal_directory(dir_.path());
  std::string first = read_file(dir_.path() / "artifact-hashes.json");
  file("late.json", "{}\n");
  try {
    seal_directory(dir_.path());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Evidence directory is already sealed");
  }
  EXPECT_EQ(read_file(dir_.path() / "artifact-hashes.json"), first);
}

// An empty directory still gets a seal file, holding "{}" and a newline.
TEST_F(SealTest, EmptyDirectoryGivesAnEmptySeal) {
  EXPECT_EQ(seal_directory(dir_.path()), Json::object());
  EXPECT_EQ(read_file(dir_.path() / "artifact-hashes.json"), "{}\n");
}

}  // namespace
}  // namespace brisvane
