/*
 * Tests the pure path functions. These map platform spellings to canonical names and choose the
 * default cache and runs roots from the platform, environment and home directory. They also build
 * the content-addressed layout under a cache root and reject malformed digests and unsafe file
 * names. Every check compares strings, so Windows cases use Windows syntax on any host.
 */
#include "brisvane_bench/artifacts/paths.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brisvane::artifacts {
namespace {

// A well-formed digest has 64 lowercase hex characters; its first two, "ab", become the shard
// directory in every layout path below.
const std::string kSha = "ab" + std::string(62, '0');

TEST(NormalizePlatform, MapsKnownNamesAndRefusesOthers) {
  struct Case { const char* in; const char* out; };
  // Several spellings of each system fold to one of three canonical names: linux, macos or
  // windows.
  for (Case c : {Case{"Linux", "linux"}, {"linux2", "linux"}, {"Darwin", "macos"}, {"macOS", "macos"},
                 {"Windows", "windows"}, {"win32", "windows"}, {"cygwin", "windows"}}) {
    EXPECT_EQ(normalize_platform(c.in), c.out) << c.in;
  }
  try {
    // Any other name throws invalid_argument, and the message includes the input as given.
    normalize_platform("FreeBSD");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported platform: FreeBSD");
  }
}

TEST(DefaultRoots, FollowEachPlatformsConvention) {
  struct Case {
    const char* platform;
    Environment env;
    const char* home;
    const char* cache;
    const char* runs;
  };
  // Each case gives a platform, an environment, a home directory, the expected cache root and the
  // expected runs root. The second case shows that a trailing slash on XDG_DATA_HOME is dropped.
  // The last one shows that a cache override leaves the runs root at its default.
  const Case cases[] = {
      {"linux", {}, "/home/u", "/home/u/.cache/brisvane/benchmark-cache",
       "/home/u/.local/share/brisvane/benchmark-runs"},
      {"linux", {{"XDG_CACHE_HOME", "/x/c"}, {"XDG_DATA_HOME", "/x/d/"}}, "/home/u",
       "/x/c/brisvane/benchmark-cache", "/x/d/brisvane/benchmark-runs"},
      {"Darwin", {}, "/Users/u", "/Users/u/Library/Caches/Brisvane/benchmark-cache",
       "/Users/u/Library/Application Support/Brisvane/benchmark-runs"},
      // Windows syntax whatever the host.
      {"win32", {}, "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\Brisvane\\benchmark-cache",
       "C:\\Users\\u\\AppData\\Local\\Brisvane\\benchmark-runs"},
      {"windows", {{"LOCALAPPDATA", "D:\\Local"}}, "C:\\Users\\u", "D:\\Local\\Brisvane\\benchmark-cache",
       "D:\\Local\\Brisvane\\benchmark-runs"},
      // Empty variables count as unset.
      {"linux", {{"BRISVANE_BENCH_CACHE", ""}, {"BRISVANE_BENCH_RUNS", ""}, {"XDG_CACHE_HOME", ""}}, "/h",
       "/h/.cache/brisvane/benchmark-cache", "/h/.local/share/brisvane/benchmark-runs"},
      // An override is the root itself, verbatim.
      {"windows", {{"BRISVANE_BENCH_CACHE", "E:\\c"}, {"BRISVANE_BENCH_RUNS", "E:\\r"}}, "C:\\Users\\u",
       "E:\\c", "E:\\r"},
      {"macos", {{"BRISVANE_BENCH_CACHE", "/tmp/c/"}}, "/Users/u", "/tmp/c/",
       "/Users/u/Library/Application Support/Brisvane/benchmark-runs"},
  };
  for (const Case& c : cases) {
    // The platform is passed raw ("Darwin", "win32"), so the root functions normalise it
    // themselves.
    EXPECT_EQ(default_cache_root(c.platform, c.env, c.home), c.cache) << c.platform;
    EXPECT_EQ(default_runs_root(c.platform, c.env, c.home), c.runs) << c.platform;
  }
  // An unsupported platform throws here as it does in normalize_platform.
  EXPECT_THROW(default_cache_root("plan9", {}, "/h"), std::invalid_argument);
}

TEST(LayoutPaths, AreContentAddressed) {
  fs::path root = "/cache";
  // The artifact type is lower-cased in the path, so "MODEL" becomes "model", and the digest's
  // first two characters form the shard level.
  EXPECT_EQ(verified_file_path(root, "MODEL", kSha, "m.gguf"), "/cache/verified/model/ab/" + kSha + "/m.gguf");
  EXPECT_EQ(provenance_path(root, "RUNTIME", kSha), "/cache/verified/runtime/ab/" + kSha + "/acquisition.json");
  EXPECT_EQ(partial_path(root, kSha), "/cache/partial/ab/" + kSha + ".part");
  EXPECT_EQ(lock_path(root, kSha), "/cache/locks/ab/" + kSha + ".lock");
  EXPECT_EQ(extracted_dir(root, kSha), "/cache/extracted/ab/" + kSha);
}

TEST(LayoutPaths, RefuseMalformedDigestsAndUnsafeNames) {
  // The bad digests are: uppercase hex, 63 and 65 characters, a non-hex letter, empty, and a
  // traversal prefix inside an otherwise valid length.
  std::string upper = kSha, letter_g(64, 'a'), dots(64, 'a');
  upper[0] = 'A';
  letter_g[63] = 'g';
  dots.replace(0, 3, "../");
  // Every layout function must refuse each of these before it forms a path.
  const std::string bad[] = {upper, std::string(63, 'a'), std::string(65, 'a'), letter_g, "", dots};
  for (const std::string& digest : bad) {
    EXPECT_THROW(verified_file_path("/c", "model", digest, "m.gguf"), std::invalid_argument) << digest;
    EXPECT_THROW(provenance_path("/c", "model", digest), std::invalid_argument);
    EXPECT_THROW(partial_path("/c", digest), std::invalid_argument);
    EXPECT_THROW(lock_path("/c", digest), std::invalid_argument);
    EXPECT_THROW(extracted_dir("/c", digest), std::invalid_argument);
  }
  try {
    lock_path("/c", "abc");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message quotes the rejected digest in single quotes.
    EXPECT_STREQ(e.what(), "Not a SHA-256 digest: 'abc'");
  }
  // The rejected file names are a traversal, a separator, a Windows reserved device name and a
  // trailing dot.
  for (const char* name : {"../x", "a/b", "CON", "x."}) {
    EXPECT_THROW(verified_file_path("/c", "model", kSha, name), std::invalid_argument) << name;
  }
}

}  // namespace
}  // namespace brisvane::artifacts
