#include "brisvane_bench/core/files.h"

#include <sys/stat.h>

#include <optional>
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

TEST(Ids, ReadsRecordedTimesBack) {
  using namespace std::chrono;
  const SystemTime t = sys_days{year{2026} / 12 / 14} + hours{10} + minutes{1} + seconds{33};
  const int64_t base = duration_cast<microseconds>(t.time_since_epoch()).count();
  struct Case {
    const char* text;
    std::optional<int64_t> micros;
  };
  const Case cases[] = {
      {"2026-12-14T10:01:33+00:00", base},
      {"2026-12-14T10:01:33.000120+00:00", base + 120},
      {"2026-12-14T10:01:33.5Z", base + 500000},
      {"2026-12-14T11:31:33+01:30", base},
      {"2026-12-14T09:01:33-01:00", base},
      {"2024-02-29T00:00:00Z", duration_cast<microseconds>((sys_days{year{2024} / 2 / 29}).time_since_epoch()).count()},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2026-12-14T10:01:33", std::nullopt},          // no offset: local time of an unknown place
      {"2026-12-14 10:01:33+00:00", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T10:01:33.Z", std::nullopt},
      {"2026-12-14T10:01:33.1234567Z", std::nullopt},
      {"2026-12-14T10:01:33+0000", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"+2026-12-14T10:01:33Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_utc_iso_micros(c.text), c.micros) << c.text;
  EXPECT_EQ(parse_utc_iso_micros(utc_iso(t + microseconds{987654})), base + 987654);
}

}  // namespace
}  // namespace brisvane
