#include "brisvane_bench/core/files.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "brisvane_bench/core/ids.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::TempDir;

TEST(WriteExclusive, CreatesOnceAndNeverOverwrites) {
  TempDir dir;
  write_exclusive(dir / "a.json", "first");
  try {
    write_exclusive(dir / "a.json", "second");
    FAIL() << "overwrote";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.already_exists());
  }
  EXPECT_EQ(read_file(dir / "a.json"), "first");
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteAtomic, ReplacesAndPrivateIsOwnerOnly) {
  TempDir dir;
  write_atomic(dir / "r.json", "one");
  write_atomic(dir / "r.json", "two");
  EXPECT_EQ(read_file(dir / "r.json"), "two");
  write_private(dir / "secret", "x");
  struct stat st;
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, FailsCleanlyInAMissingDirectory) {
  TempDir dir;
  EXPECT_THROW(write_atomic(dir / "no" / "x", "y"), FileError);
  EXPECT_THROW(read_file(dir / "missing"), FileError);
}

TEST(Sha256, KnownVectorsAndFilesInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  // Larger than one piece, not a multiple of it.
  std::string big(3 * (1 << 20) + 17, 'x');
  testing::write_text(dir / "big", big);
  FileDigest d = sha256_file(dir / "big");
  EXPECT_EQ(d.size, big.size());
  EXPECT_EQ(d.sha256, sha256_hex(big));
}

TEST(Ids, TimeFormsAndRunIds) {
  using namespace std::chrono;
  SystemTime t = sys_days{year{2026} / 12 / 14} + hours{10} + minutes{1} + seconds{33};
  EXPECT_EQ(utc_iso(t), "2026-12-14T10:01:33+00:00");
  EXPECT_EQ(utc_iso(t + microseconds{120}), "2026-12-14T10:01:33.000120+00:00");
  EXPECT_EQ(compact_stamp(t), "20261214T100133Z");
  EXPECT_EQ(make_run_id(t, "0123abcd-ffff-4fff-8fff-ffffffffffff"), "20261214T100133Z-0123abcd");
  std::string u = uuid4();
  EXPECT_TRUE(std::regex_match(u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << u;
  EXPECT_NE(uuid4(), u);
}

}  // namespace
}  // namespace brisvane
