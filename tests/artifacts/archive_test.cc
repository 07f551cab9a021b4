/*
 * Tests archive extraction from the outside: how member names are normalized or refused, how
 * MemberRegistry catches case-folded collisions and enforces the count and size caps, which tar
 * and zip members are refused, and how contents manifests and their full and portable digests are
 * formed. ArchiveTest writes the given bytes to a file in its temp directory and extracts them
 * into a freshly emptied "out". ExtractVerifiedTest builds one small tar.gz and computes its
 * expected digest with manifest_from_archive_bytes. Its tests then call extract_verified and
 * verify_extracted against that digest and check what is left in the final and staging
 * directories.
 */
#include "brisvane_bench/artifacts/archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/core/files.h"
#include "tests/artifacts/archive_test_builder.h"
#include "tests/support/test_support.h"

namespace brisvane::artifacts {
namespace {

using testing::dir;
using testing::file;
using testing::hardlink;
using testing::Member;
using testing::symlink;
using testing::TempDir;

// The well-known SHA-256 of the three bytes "abc". It is the expected hash of the 3-byte file
// "bin/a" in the worked examples.
const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The message of the UnsafeArchive that |fn| throws, or "" when it succeeds.
template <typename Fn>
std::string unsafe_message(Fn fn) {
  // Only UnsafeArchive is caught, so ArchiveReadError, ContentsMismatch or anything else escapes
  // and fails the test instead of being read as the empty "success" message.
  try {
    fn();
  } catch (const UnsafeArchive& e) {
    return e.what();
  }
  return "";
}

// Each test gets its own TempDir. The extract helpers reuse the fixed paths "a.<format>" and "out"
// inside it.
class ArchiveTest : public ::testing::Test {
 protected:
  // Writes |bytes| as an archive file and extracts it into a fresh "out".
  fs::path extract(const std::string& bytes, const std::string& format = "tar.gz") {
    // The file name carries the format, e.g. "a.tar.gz" or "a.zip".
    // ListingFromTheArchiveEqualsTheExtractedTree reads the archive back from this same path.
    fs::path archive = tmp_ / ("a." + format);
    testing::write_text(archive, bytes);
    fs::path out = tmp_ / "out";
    // Emptying "out" before each call lets one test extract several archives without leftovers.
    // After a refusal, "out" holds only what that one attempt left behind.
    fs::remove_all(out);
    fs::create_directory(out);
    // Any format string other than "tar.gz" is sent to extract_zip.
    if (format == "tar.gz") {
      extract_tar_gz(archive, out);
    } else {
      extract_zip(archive, out);
    }
    return out;
  }
  std::string tar_message(const std::vector<Member>& members) {
    return unsafe_message([&] { extract(testing::make_tar_gz(members)); });
  }
  std::string zip_message(const std::vector<Member>& members) {
    return unsafe_message([&] { extract(testing::make_zip(members), "zip"); });
  }
  TempDir tmp_;
};

// A hand-built manifest matching the tree of the next test gives the same digests. So the digest
// depends only on the manifest entries, not on whether they came from disk or from code.
TEST(ContentsDigestTest, WorkedExample) {
  ContentsManifest m;
  m.files.push_back({"bin/a", kAbcSha, 3, true});
  m.symlinks.push_back({"bin/b", "a"});
  EXPECT_EQ(contents_digest_full(m), "5238c8a93d2e3ad8dd16fcae57ffc8a94f351f497dcb0feb7f6978d6f2f8442f");
  EXPECT_EQ(contents_digest_portable(m), "42361f25103a9fa1733b2089e18dfbb01256c500e9cb9c29f898438fd7ec4f3a");
  // An empty manifest hashes like empty input.
  EXPECT_EQ(contents_digest_full(ContentsManifest{}), sha256_hex(""));
}

TEST_F(ArchiveTest, WorkedExampleFromAnExtractedTar) {
  fs::path out = extract(testing::make_tar_gz({file("bin/a", "abc", 0755), symlink("bin/b", "a")}));
  ContentsManifest m = contents_manifest(out);
  EXPECT_EQ(m.digest, "5238c8a93d2e3ad8dd16fcae57ffc8a94f351f497dcb0feb7f6978d6f2f8442f");
  EXPECT_EQ(contents_digest_portable(m), "42361f25103a9fa1733b2089e18dfbb01256c500e9cb9c29f898438fd7ec4f3a");
  // Pins the JSON shape: the keys are files, symlinks, digest, and each file entry has path,
  // sha256, sizeBytes, executable.
  EXPECT_EQ(write_one_line(m.to_json()),
            std::string("{\"files\": [{\"path\": \"bin/a\", \"sha256\": \"") + kAbcSha +
                "\", \"sizeBytes\": 3, \"executable\": true}], \"symlinks\": [{\"path\": \"bin/b\", \"target\": "
                "\"a\"}], \"digest\": \"5238c8a93d2e3ad8dd16fcae57ffc8a94f351f497dcb0feb7f6978d6f2f8442f\"}");
  // The relative target "a" is written as stored and is not made absolute.
  EXPECT_EQ(fs::read_symlink(out / "bin/b"), "a");
}

// '-' sorts before '/' byte by byte, so a plain string sort would list "a-b" first. Comparing
// component by component lists the directory "a" (and so "a/a", "a/b") before "a-b".
TEST_F(ArchiveTest, ManifestListsPathsComponentByComponent) {
  fs::path out = extract(testing::make_tar_gz({file("a-b", "1"), file("a/b", "2"), file("a/a", "3")}));
  ContentsManifest m = contents_manifest(out);
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].path, "a/a");
  EXPECT_EQ(m.files[1].path, "a/b");
  EXPECT_EQ(m.files[2].path, "a-b");
}

// Structural escapes (absolute paths, drive prefixes, "..") get the "path" message. Backslashes,
// empty names and NUL bytes get the "name" message, in which the name is escaped: a backslash is
// doubled and NUL is shown as \x00.
TEST(MemberNameTest, RefusedNames) {
  struct Case {
    std::string raw, message;
  } cases[] = {
      {"/etc/x", "Unsafe archive member path: '/etc/x'"},
      {"a/../b", "Unsafe archive member path: 'a/../b'"},
      {"C:/x", "Unsafe archive member path: 'C:/x'"},
      {"c:x", "Unsafe archive member path: 'c:x'"},
      {"./c:x", "Unsafe archive member path: './c:x'"},
      {"..", "Unsafe archive member path: '..'"},
      {"a\\b", "Unsafe archive member name: 'a\\\\b'"},
      {"", "Unsafe archive member name: ''"},
      {std::string("a\0b", 3), "Unsafe archive member name: 'a\\x00b'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsafe_message([&] { normalize_member_name(c.raw); }), c.message) << c.raw;
  }
}

// Normalization strips a leading "./", collapses "//" and drops a trailing "/". "./" alone becomes
// the empty name rather than being refused.
TEST(MemberNameTest, AcceptedNamesAreNormalized) {
  EXPECT_EQ(normalize_member_name("./bin/llama-bench"), "bin/llama-bench");
  EXPECT_EQ(normalize_member_name("bin//llama-bench"), "bin/llama-bench");
  EXPECT_EQ(normalize_member_name("bin/"), "bin");
  EXPECT_EQ(normalize_member_name("lib/a:b"), "lib/a:b");  // colon only matters first
  EXPECT_EQ(normalize_member_name("./"), "");
}

// Collisions are detected on case-folded names. "bin/" and "BIN/x" are still different names, and
// full folding makes "Straße" meet "STRASSE".
TEST(MemberRegistryTest, CaseFoldedCollisions) {
  MemberRegistry r;
  r.add("bin/", 0);
  r.add("BIN/x", 0);  // a directory and a file below it are different names
  r.add("Lib.so", 1);
  EXPECT_EQ(unsafe_message([&] { r.add("lib.so", 1); }),
            "Archive member collides on case-insensitive filesystems: 'lib.so'");
  r.add("Straße", 0);
  EXPECT_EQ(unsafe_message([&] { r.add("STRASSE", 0); }),
            "Archive member collides on case-insensitive filesystems: 'STRASSE'");
  r.add("Ǆ", 0);
  // Only asserts that some refusal happens for this titlecase/lowercase pair, not its wording.
  EXPECT_NE(unsafe_message([&] { r.add("ǆ", 0); }), "");
}

// Both caps are inclusive. kArchiveMaxMembers names fit, and the next one is refused. For size,
// (max - 10) + 10 reaches the cap exactly and is accepted, and one more byte trips it.
TEST(MemberRegistryTest, Caps) {
  const std::string cap = "Archive exceeds the member-count or size cap";
  MemberRegistry count;
  for (size_t i = 0; i < kArchiveMaxMembers; ++i) count.add("m" + std::to_string(i), 0);
  EXPECT_EQ(unsafe_message([&] { count.add("one-more", 0); }), cap);

  MemberRegistry size;
  size.add("a", kArchiveMaxContentBytes - 10);
  size.add("b", 10);  // exactly 4 GiB
  EXPECT_EQ(unsafe_message([&] { size.add("c", 1); }), cap);
}

TEST_F(ArchiveTest, TarCollisionAndCaps) {
  EXPECT_EQ(tar_message({file("Lib.so", "1"), file("lib.so", "2")}),
            "Archive member collides on case-insensitive filesystems: 'lib.so'");
  // A directory and a file below a differently cased spelling of it pass through the tar path as
  // well.
  EXPECT_EQ(tar_message({dir("bin"), file("BIN/x", "1")}), "");
  // Two directories folding to "bin" collide, and the message quotes the raw name with its
  // trailing slash.
  EXPECT_EQ(tar_message({dir("bin"), dir("BIN/")}), "Archive member collides on case-insensitive filesystems: 'BIN/'");

  std::vector<Member> many;
  // 5000 members extract, and a 5001st is refused.
  for (int i = 0; i < 5000; ++i) many.push_back(file("f" + std::to_string(i), ""));
  EXPECT_EQ(tar_message(many), "");
  many.push_back(file("last", ""));
  EXPECT_EQ(tar_message(many), "Archive exceeds the member-count or size cap");

  // The cap is tested on the declared size before any content is read.
  std::string huge = testing::tar_gz_declaring("big.bin", kArchiveMaxContentBytes + 1);
  EXPECT_EQ(unsafe_message([&] { extract(huge); }), "Archive exceeds the member-count or size cap");
  // Refused on the declared size alone, so no partial file is written.
  EXPECT_FALSE(fs::exists(tmp_ / "out" / "big.bin"));
}

// A symlink is accepted only when it names a regular file in its own directory. Targets in a
// sibling, a subdirectory, ".", "..", absolute paths, directories and missing names are all
// refused, as are cycles, hard links, fifos and character devices.
TEST_F(ArchiveTest, TarLinks) {
  fs::path out = extract(testing::make_tar_gz({file("libx.so.1", "x"), symlink("libx.so", "libx.so.1")}));
  EXPECT_EQ(fs::read_symlink(out / "libx.so"), "libx.so.1");

  struct Case {
    std::vector<Member> members;
    std::string message;
  } cases[] = {
      {{file("libx.so", "x"), symlink("sub/l", "../libx.so")}, "Symlink 'sub/l' -> '../libx.so' leaves its directory"},
      {{file("sub/libx.so", "x"), symlink("l", "sub/libx.so")}, "Symlink 'l' -> 'sub/libx.so' leaves its directory"},
      {{symlink("l", ".")}, "Symlink 'l' -> '.' leaves its directory"},
      {{symlink("l", "..")}, "Symlink 'l' -> '..' leaves its directory"},
      {{symlink("l", "/etc/passwd")}, "Symlink 'l' -> '/etc/passwd' leaves its directory"},
      {{dir("d"), symlink("l", "d")}, "Symlink 'l' does not resolve to a regular file in the archive"},
      {{symlink("l", "missing")}, "Symlink 'l' does not resolve to a regular file in the archive"},
      {{symlink("a", "b"), symlink("b", "a")}, "Symlink chain from 'a' is cyclic or too long"},
      {{file("x", "1"), hardlink("h", "x")}, "Refusing archive member type for 'h' (hard link/device/fifo)"},
      {{Member{"p", Member::kFifo}}, "Refusing archive member type for 'p' (hard link/device/fifo)"},
      {{Member{"c", Member::kCharDevice}}, "Refusing archive member type for 'c' (hard link/device/fifo)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tar_message(c.members), c.message) << c.message;
}

// l1 -> l2 -> ... -> l<n> -> target
std::vector<Member> chain(int links) {
  std::vector<Member> m{file("target", "t")};
  for (int i = 1; i <= links; ++i) {
    m.push_back(symlink("l" + std::to_string(i), i == links ? "target" : "l" + std::to_string(i + 1)));
  }
  return m;
}

// Sixteen hops resolve and the file reads through the whole chain. Seventeen are refused, so the
// limit is 16 links.
TEST_F(ArchiveTest, TarLinkChains) {
  EXPECT_EQ(tar_message(chain(16)), "");
  EXPECT_EQ(testing::read_text(tmp_ / "out" / "l1"), "t");
  EXPECT_EQ(tar_message(chain(17)), "Symlink chain from 'l1' is cyclic or too long");
}

TEST_F(ArchiveTest, TarRefusalWritesNoLink) {
  // The good link comes first, but links are created only once all resolve.
  EXPECT_NE(tar_message({file("f", "1"), symlink("good", "f"), symlink("bad", "missing")}), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "out" / "good")));
}

// Any execute bit, owner or group (0700, 0610), gives 0755. Everything else, even read-only 0444,
// gives 0644. The manifest's executable flag follows the same bits.
TEST_F(ArchiveTest, PermissionsFollowTheExecuteBits) {
  fs::path out = extract(testing::make_tar_gz({file("run", "#!", 0700), file("data", "d", 0600),
                                               file("ro", "r", 0444), file("gx", "g", 0610)}));
  auto mode = [&](const char* name) {
    struct stat st;
    EXPECT_EQ(::stat((out / name).c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("run"), 0755u);
  EXPECT_EQ(mode("data"), 0644u);
  EXPECT_EQ(mode("ro"), 0644u);
  EXPECT_EQ(mode("gx"), 0755u);
  ContentsManifest m = contents_manifest(out);
  for (const auto& f : m.files) {
    EXPECT_EQ(f.executable, f.path == "run" || f.path == "gx") << f.path;
  }
}

// The "bin/" directory entry adds nothing to the manifest, which lists the two files in sorted
// order. Zip refuses every symlink outright, where tar checks where it points.
TEST_F(ArchiveTest, Zip) {
  fs::path out = extract(testing::make_zip({dir("bin/"), file("bin/tool", "x", 0755), file("lib/a.so", "y", 0644)}),
                         "zip");
  ContentsManifest m = contents_manifest(out);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].path, "bin/tool");
  EXPECT_EQ(m.files[0].executable, true);
  EXPECT_EQ(m.files[1].executable, false);
  EXPECT_EQ(zip_message({file("t", "x"), symlink("l", "t")}), "Refusing symlink in zip archive: 'l'");
  EXPECT_EQ(zip_message({file("A", "x"), file("a", "y")}),
            "Archive member collides on case-insensitive filesystems: 'a'");
}

TEST_F(ArchiveTest, DamagedAndMislabelledArchives) {
  EXPECT_THROW(extract("not an archive at all"), ArchiveReadError);
  // An uncompressed tar named tar.gz is a read error, so the format string is not second-guessed
  // from the bytes.
  EXPECT_THROW(extract(testing::make_plain_tar({file("a", "1")})), ArchiveReadError);
  EXPECT_THROW(extract("not an archive at all", "zip"), ArchiveReadError);
  std::string tgz = testing::make_tar_gz({file("a", std::string(100000, 'x'))});
  // The gzip stream is cut at half its length. Any exception is accepted, since the damage may
  // surface as a read error or otherwise.
  EXPECT_ANY_THROW(extract(tgz.substr(0, tgz.size() / 2)));
}

// Each edit is undone before the next check so that each one is compared with the original tree.
// Dropping the execute bit changes only the full digest. Empty directories change neither digest.
// Content and symlink-target edits change both, and a new empty file changes the full digest.
TEST_F(ArchiveTest, DigestSensitivity) {
  fs::path out = extract(testing::make_tar_gz({file("bin/a", "abc", 0755), file("lib/b", "b"), symlink("bin/l", "a")}));
  ContentsManifest base = contents_manifest(out);
  std::string full = base.digest, portable = contents_digest_portable(base);

  fs::permissions(out / "bin/a", fs::perms::owner_exec, fs::perm_options::remove);
  EXPECT_NE(contents_manifest(out).digest, full);
  EXPECT_EQ(contents_digest_portable(contents_manifest(out)), portable);
  fs::permissions(out / "bin/a", fs::perms::owner_exec, fs::perm_options::add);

  fs::create_directories(out / "empty/dir");
  EXPECT_EQ(contents_manifest(out).digest, full);

  testing::write_text(out / "lib/b", "c");
  EXPECT_NE(contents_manifest(out).digest, full);
  EXPECT_NE(contents_digest_portable(contents_manifest(out)), portable);
  testing::write_text(out / "lib/b", "b");
  EXPECT_EQ(contents_manifest(out).digest, full);

  fs::remove(out / "bin/l");
  fs::create_symlink("b", out / "bin/l");
  EXPECT_NE(contents_manifest(out).digest, full);
  EXPECT_NE(contents_digest_portable(contents_manifest(out)), portable);
  fs::remove(out / "bin/l");
  fs::create_symlink("a", out / "bin/l");

  testing::write_text(out / "new", "");
  EXPECT_NE(contents_manifest(out).digest, full);
}

// The archive holds two files. The final directory sits two levels below "extracted", and digest_
// is computed in a scratch directory that is removed when the constructor returns.
class ExtractVerifiedTest : public ::testing::Test {
 protected:
  ExtractVerifiedTest() {
    archive_ = tmp_ / "runtime.tar.gz";
    testing::write_text(archive_, testing::make_tar_gz({file("bin/llama-bench", "elf", 0755), file("lib/l.so", "so")}));
    final_ = tmp_ / "extracted" / "ab" / "abcd";
    TempDir scratch;
    digest_ = manifest_from_archive_bytes(testing::read_text(archive_), "tar.gz", scratch.path()).digest;
  }
  // The staging directory is the final path plus ".staging-" and the process id. Tests plant
  // leftovers there and check that it is gone afterwards.
  fs::path staging() const { return fs::path(final_.string() + ".staging-" + std::to_string(::getpid())); }

  TempDir tmp_;
  fs::path archive_, final_;
  std::string digest_;
};

// The listing read from an archive must describe exactly the tree that
// extraction writes, for both formats and every kind of member kept.
TEST_F(ArchiveTest, ListingFromTheArchiveEqualsTheExtractedTree) {
  // The members cover an explicit directory, an executable, a symlink, a 3 MiB file (3 << 20 =
  // 3145728 bytes) and the "a-b" / "a/b" ordering case.
  const std::vector<Member> members = {dir("bin/"),
                                       file("bin/llama-bench", "elf", 0755),
                                       file("lib/libx.so.1", "so"),
                                       symlink("lib/libx.so", "libx.so.1"),
                                       file("lib/a-b", std::string(3 << 20, 'z')),
                                       file("lib/a/b", "")};
  for (const std::string format : {"tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    std::vector<Member> kept = members;
    // Index 3 is the symlink lib/libx.so.
    if (format == "zip") kept.erase(kept.begin() + 3);  // zips hold no links
    const std::string bytes = format == "zip" ? testing::make_zip(kept) : testing::make_tar_gz(kept);
    const fs::path out = extract(bytes, format);
    const ContentsManifest listed = archive_contents_manifest(tmp_ / ("a." + format), format);
    // Comparing pretty-printed JSON makes a mismatch show field by field.
    EXPECT_EQ(write_pretty(listed.to_json()), write_pretty(contents_manifest(out).to_json()));
  }
  // A refusal of extraction is a refusal of the listing.
  testing::write_text(tmp_ / "bad.tar.gz", testing::make_tar_gz({file("a", "1"), hardlink("b", "a")}));
  EXPECT_EQ(unsafe_message([&] { archive_contents_manifest(tmp_ / "bad.tar.gz", "tar.gz"); }),
            "Refusing archive member type for 'b' (hard link/device/fifo)");
}

// A stale file in the final tree and a leftover staging directory from an earlier run are both
// present before extraction, and neither survives it.
TEST_F(ExtractVerifiedTest, ExtractsAndReplacesAnExistingTree) {
  testing::write_text(final_ / "stale", "old");
  testing::write_text(staging() / "leftover", "crash");
  ContentsManifest m = extract_verified(archive_, "tar.gz", final_, digest_);
  EXPECT_EQ(m.digest, digest_);
  EXPECT_FALSE(fs::exists(final_ / "stale"));
  EXPECT_TRUE(fs::is_regular_file(final_ / "bin/llama-bench"));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(verify_extracted(final_, digest_).digest, digest_);
}

TEST_F(ExtractVerifiedTest, MismatchLeavesNothing) {
  try {
    extract_verified(archive_, "tar.gz", final_, std::string(64, '0'));
    FAIL();
  } catch (const ContentsMismatch& e) {
    EXPECT_STREQ(e.what(), "Extracted runtime does not match the catalogue's pinned contents");
    // No artifact id is attached when extract_verified is called directly.
    EXPECT_FALSE(e.artifact_id().has_value());
  }
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(final_));
}

TEST_F(ExtractVerifiedTest, PortableDigestAndUnsupportedFormat) {
  TempDir scratch;
  ContentsManifest m = manifest_from_archive_bytes(testing::read_text(archive_), "tar.gz", scratch.path());
  // With the flag true, the portable digest is accepted. With it false, only the full digest
  // matches.
  EXPECT_NO_THROW(extract_verified(archive_, "tar.gz", final_, contents_digest_portable(m), true));
  EXPECT_THROW(extract_verified(archive_, "tar.gz", final_, contents_digest_portable(m), false), ContentsMismatch);
  EXPECT_EQ(unsafe_message([&] { extract_verified(archive_, "tar.xz", final_, digest_); }),
            "Unsupported archive format: tar.xz");
  // The failed attempt removed the tree it was replacing only on success.
  EXPECT_TRUE(fs::exists(final_));
}

TEST_F(ExtractVerifiedTest, VerifyDetectsEdits) {
  extract_verified(archive_, "tar.gz", final_, digest_);
  testing::write_text(final_ / "lib/l.so", "patched");
  try {
    verify_extracted(final_, digest_);
    FAIL();
  } catch (const ContentsMismatch& e) {
    EXPECT_STREQ(e.what(), "Extracted runtime changed since it was verified");
  }
}

// manifest_from_archive_bytes creates scratch/"out" itself and throws when that directory already
// exists.
TEST_F(ExtractVerifiedTest, ManifestFromBytesRefusesAnExistingOut) {
  TempDir scratch;
  fs::create_directory(scratch / "out");
  EXPECT_ANY_THROW(manifest_from_archive_bytes(testing::read_text(archive_), "tar.gz", scratch.path()));
}

TEST_F(ExtractVerifiedTest, HostileArchiveLeavesNothing) {
  // The archive is replaced after digest_ was taken. The refusal of "../escape" must come first,
  // and nothing may land beside the final directory.
  testing::write_text(archive_, testing::make_tar_gz({file("ok", "1"), file("../escape", "2")}));
  EXPECT_THROW(extract_verified(archive_, "tar.gz", final_, digest_), UnsafeArchive);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(final_));
  EXPECT_FALSE(fs::exists(final_.parent_path() / "escape"));
}

}  // namespace
}  // namespace brisvane::artifacts
