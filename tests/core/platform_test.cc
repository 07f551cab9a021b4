/*
 * Checks the platform layer against references it cannot share code with: the UTC breakdown
 * against gmtime_r, UTF-8 and UTF-16 conversion against fixed pairs, and file operations against a
 * real temporary directory. The Windows error and home-directory helpers take plain numbers and a
 * lookup function, so they run on any host. File tests turn a thrown FileError into its errno
 * through error_of, so each refusal is compared as a number.
 */
#include "brisvane_bench/core/platform.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brisvane::platform {
namespace {

using testing::TempDir;

// gmtime_r is the reference: the breakdown replaces it where it does not
// exist, so the two must agree wherever both work.
void expect_matches_gmtime(std::int64_t s) {
  std::time_t tt = static_cast<std::time_t>(s);
  std::tm ref{};
  // ASSERT inside a void helper leaves only this helper on failure, so the caller's loop goes on
  // with the next second.
  ASSERT_NE(gmtime_r(&tt, &ref), nullptr) << s;
  UtcTime t = utc_time(s);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted before comparing; 1900LL keeps
  // the sum in long long.
  EXPECT_EQ(t.year, ref.tm_year + 1900LL) << s;
  EXPECT_EQ(t.month, ref.tm_mon + 1) << s;
  EXPECT_EQ(t.day, ref.tm_mday) << s;
  EXPECT_EQ(t.hour, ref.tm_hour) << s;
  EXPECT_EQ(t.minute, ref.tm_min) << s;
  EXPECT_EQ(t.second, ref.tm_sec) << s;
}

TEST(UtcTime, AgreesWithGmtimeAtEdgesAndAcrossCenturies) {
  const std::int64_t edges[] = {
      0, -1, 59, 60, 86399, 86400, -86400, -86401,
      951782400,    // 2000-02-29, a leap day of a year divisible by 400
      4107456000,   // 2100-02-28 23:59:59 + 1 s is 1 March: 2100 is no leap year
      4107455999,
      1797076893,   // 2026-12-14T10:01:33
      -2208988800,  // 1900-01-01
      -62135596800, // 0001-01-01
      253402300799, // 9999-12-31T23:59:59
  };
  // -86400 and -86401 sit on each side of a midnight before the epoch, and 86399 and 86400 on each
  // side of the first one after it.
  for (std::int64_t s : edges) expect_matches_gmtime(s);
  // A fixed seed gives the same 20000 seconds in every run, so a failure reproduces; the range
  // matches the first and last fixed edges.
  std::mt19937_64 rng(20261214);
  std::uniform_int_distribution<std::int64_t> any(-62135596800, 253402300799);
  for (int i = 0; i < 20000; ++i) expect_matches_gmtime(any(rng));
}

TEST(UtcTime, ExtremesNeitherWrapNorLeaveTheirRanges) {
  for (std::int64_t s : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
    UtcTime t = utc_time(s);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31) << s;
    EXPECT_TRUE(t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60);
    // A positive second must give a year above 0 and a negative extreme one at or below 0, so an
    // overflow that flips the sign fails here.
    EXPECT_EQ(t.year > 0, s > 0) << s;
  }
}

TEST(Utf16, RoundTripsAndReplacesWhatIsNotText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\Users\\ana", u"C:\\Users\\ana"},
      {"J\xC3\xBCrgen", u"J\u00FCrgen"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
  // Invalid input is replaced, not rejected; per the expected strings, each bad byte of these
  // inputs becomes its own U+FFFD, e.g. the two-byte overlong form gives two.
  const std::map<std::string, std::u16string> invalid = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE6\x97", u"\uFFFD\uFFFD"},          // cut short
  };
  for (const auto& [bytes, expected] : invalid) EXPECT_EQ(utf8_to_utf16(bytes), expected);
  // A lone surrogate, high or low, becomes the three-byte replacement character and the text after
  // it is kept.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(PathText, NonAsciiNamesSurviveTheTripThroughUtf8) {
  TempDir dir;
  const std::string name = "r\xC3\xA9sultat-\xE6\x97\xA5.json";
  // The file is really written, so the name goes through the file system and not only through
  // fs::path.
  fs::path p = dir.path() / path_from_utf8(name);
  write_atomic(p, "{}");
  EXPECT_EQ(path_to_utf8(p.filename()), name);
  EXPECT_EQ(generic_path_to_utf8(fs::path("a") / path_from_utf8(name)), "a/" + name);
  EXPECT_EQ(read_file(p), "{}");
}

TEST(WindowsErrors, MapToTheErrnoCallersTest) {
  // 0 and an unknown code both fall back to EIO.
  const std::map<unsigned long, int> cases = {
      {2, ENOENT}, {3, ENOENT}, {5, EACCES}, {32, EACCES}, {80, EEXIST}, {183, EEXIST},
      {112, ENOSPC}, {145, ENOTEMPTY}, {1921, ELOOP}, {0, EIO}, {999999, EIO},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(errno_from_windows_error(code), expected) << code;
}

TEST(WindowsHome, ProfileFirstThenDriveAndPath) {
  using Env = std::map<std::string, std::string>;
  // USERPROFILE wins when set and not empty; otherwise HOMEDRIVE and HOMEPATH are joined only when
  // both exist, and with either missing the result is empty.
  const std::pair<Env, std::string> cases[] = {
      {{{"USERPROFILE", "C:\\Users\\ana"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\ana"}}, "C:\\Users\\ana"},
      {{{"USERPROFILE", ""}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home\\ana"}}, "D:\\home\\ana"},
      {{{"HOMEDRIVE", "D:"}}, ""},
      {{{"HOMEPATH", "\\ana"}}, ""},
      {{}, ""},
  };
  for (const auto& [env, expected] : cases) {
    // Absent names give nullopt, so an absent variable differs from the empty USERPROFILE of the
    // second case.
    auto lookup = [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(windows_home_from_environment(lookup), expected);
  }
}

// Returns the errno carried by a FileError, or 0 when the action did not throw; other exceptions
// propagate and fail the test.
int error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const FileError& e) {
    return e.error_number();
  }
  return 0;
}

TEST(OpenFile, NoFollowAndExclusiveRefuseLinks) {
  TempDir dir;
  write_atomic(dir / "real", "secret");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // kReadNoFollow refuses a link as the last component with ELOOP, while kRead follows it and
  // reads the six bytes of the target.
  EXPECT_EQ(error_of([&] { open_file(dir / "link", OpenMode::kReadNoFollow); }), ELOOP);
  char buf[16];
  EXPECT_EQ(open_file(dir / "link", OpenMode::kRead).read(buf, sizeof buf), 6u);
  EXPECT_EQ(error_of([&] { open_file(dir / "real", OpenMode::kCreateExclusive); }), EEXIST);
  // A dangling link must not be a way to create a file elsewhere.
  EXPECT_EQ(error_of([&] { open_file(dir / "dangling", OpenMode::kCreateExclusive); }), EEXIST);
  // The target must still not exist, proving the refusal came before anything was created through
  // the link.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(error_of([&] { open_file(dir / "missing", OpenMode::kRead); }), ENOENT);
}

TEST(OpenFile, WritesFlushesAndSetsExactModes) {
  TempDir dir;
  File f = open_file(dir / "new", OpenMode::kCreateExclusive, 0600);
  f.write_all("abc");
  f.set_posix_mode(0751);
  f.sync();
  f.close();
  EXPECT_FALSE(f.is_open());
  f.close();  // closing twice does nothing
  EXPECT_EQ(read_file(dir / "new"), "abc");
  // The whole permission set is compared, so any bit left from the 0600 creation mode or added
  // elsewhere fails.
  EXPECT_EQ(fs::status(dir / "new").permissions(), static_cast<fs::perms>(0751));
}

TEST(Renames, ReplaceOverwritesAndMoveToNewNameNeverDoes) {
  TempDir dir;
  write_atomic(dir / "a", "A");
  write_atomic(dir / "b", "B");
  EXPECT_EQ(error_of([&] { move_to_new_name(dir / "a", dir / "b"); }), EEXIST);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");
  move_to_new_name(dir / "a", dir / "c");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "A");
  // Unlike move_to_new_name, replace_file overwrites the existing target and removes the source.
  replace_file(dir / "c", dir / "b");
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_EQ(read_file(dir / "b"), "A");
  EXPECT_EQ(error_of([&] { replace_file(dir / "gone", dir / "b"); }), ENOENT);
}

TEST(Identity, UserAndHomeComeFromTheSystem) {
  EXPECT_EQ(process_id(), static_cast<unsigned long>(::getpid()));
  EXPECT_FALSE(user_name().empty());
  EXPECT_FALSE(host_name().empty());
  // HOME is compared only when set and not empty, as home_directory may answer from elsewhere
  // otherwise.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    EXPECT_EQ(home_directory(), fs::path(home));
  }
  EXPECT_EQ(environment_variable("BRISVANE_SURELY_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace brisvane::platform
