// Published hostile archives (path traversal, symlink and hard-link escapes)
// run through the extractor. They are live payloads: they are only ever
// handed to the code under test, inside a throw-away directory, and checked
// to leave nothing behind there or at the places they aim for.
#include <gtest/gtest.h>

#include "brisvane_bench/artifacts/archive.h"
#include "brisvane_bench/artifacts/errors.h"
#include "tests/artifacts/archive_test_builder.h"
#include "tests/support/test_support.h"

namespace brisvane::artifacts {
namespace {

using testing::TempDir;

struct Sample {
  const char* path;     // below conformance/archive-attacks
  const char* message;  // the refusal, or "" for a harmless archive
};

const std::string kUp40 = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "../";
  return s;
}();
const std::string kUp40Win = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "..\\\\";
  return s;
}();

std::vector<std::pair<std::string, std::string>> samples() {
  const std::string slip = "Unsafe archive member path: '" + kUp40 + "tmp/evil.txt'";
  const std::string slip_win = "Unsafe archive member name: '" + kUp40Win + "Temp\\\\evil.txt'";
  const std::string abs = "Unsafe archive member path: '/tmp/PWNED.txt'";
  const std::string back = "Unsafe archive member name: '..\\\\..\\\\..\\\\..\\\\..\\\\..\\\\tmp\\\\PWNED.txt'";
  const std::string dots = "Unsafe archive member path: '../../../../../../tmp/PWNED.txt'";
  std::vector<std::pair<std::string, std::string>> out = {
      {"snyk-zip-slip/zip-slip.zip", slip},
      {"snyk-zip-slip/zip-slip-win.zip", slip_win},
      {"snyk-zip-slip/zip-slip.tar", slip},
      {"snyk-zip-slip/zip-slip-win.tar", slip_win},
  };
  const std::pair<std::string, std::string> tar_cases[] = {
      {"abs-slip", abs},
      {"backslash-slip", back},
      {"dotdot-slip", dots},
      {"case-slip", "Symlink 'LINK' -> '/tmp' leaves its directory"},
      {"exfil-slip", "Symlink 'passwd' -> '/etc/passwd' leaves its directory"},
      {"hardlink-exfil-slip", "Refusing archive member type for 'passwd' (hard link/device/fifo)"},
      {"hardlink-slip", "Refusing archive member type for 'hl' (hard link/device/fifo)"},
      {"readonly-slip", ""},
      {"toctou-slip", "Symlink 'd/sub' -> '/tmp' leaves its directory"},
      {"unicode-slip", "Symlink 'caf\xc3\xa9' -> '/tmp' leaves its directory"},
      {"unicode-nfkc-slip", "Symlink '\xef\xac\x81le' -> '/tmp' leaves its directory"},
  };
  for (const auto& [name, message] : tar_cases) {
    out.emplace_back("megamansec-slip-corpus/tar/" + name + ".tar", message);
    out.emplace_back("megamansec-slip-corpus/tar.gz/" + name + ".tar.gz", message);
  }
  const std::pair<std::string, std::string> zip_cases[] = {
      {"abs-slip", abs},
      {"backslash-slip", back},
      {"dotdot-slip", dots},
      {"case-slip", "Refusing symlink in zip archive: 'LINK'"},
      {"exfil-slip", "Refusing symlink in zip archive: 'passwd'"},
      {"readonly-slip", ""},
      {"toctou-slip", "Refusing symlink in zip archive: 'd/sub'"},
      {"unicode-slip", "Refusing symlink in zip archive: 'caf\xc3\xa9'"},
      {"unicode-nfkc-slip", "Refusing symlink in zip archive: '\xef\xac\x81le'"},
  };
  for (const auto& [name, message] : zip_cases) out.emplace_back("megamansec-slip-corpus/zip/" + name + ".zip", message);
  return out;
}

// Places the samples aim at; none may appear because of a test run.
const char* const kTargets[] = {"/tmp/evil.txt", "/tmp/PWNED.txt", "/tmp/VICTIM.txt"};

fs::path corpus() { return testing::shared_dir() / "conformance" / "archive-attacks"; }

TEST(ArchiveAttacksTest, EverySampleIsRefusedAndLeavesNothing) {
  if (!fs::is_directory(corpus())) GTEST_SKIP() << "archive-attack samples not available";
  std::map<std::string, bool> existed;
  for (const char* t : kTargets) existed[t] = fs::exists(fs::symlink_status(t));

  for (const auto& [relative, message] : samples()) {
    SCOPED_TRACE(relative);
    fs::path sample = corpus() / relative;
    ASSERT_TRUE(fs::is_regular_file(sample));
    std::string bytes = testing::read_text(sample);
    bool zip = sample.extension() == ".zip";
    // A plain tar goes through the tar.gz path once compressed.
    if (sample.extension() == ".tar") bytes = testing::gzip_bytes(bytes);

    TempDir tmp;
    fs::path archive = tmp / (zip ? "sample.zip" : "sample.tar.gz");
    testing::write_text(archive, bytes);
    fs::path final_dir = tmp / "extracted" / "runtime";
    std::string digest(64, '0');
    if (message.empty()) {
      TempDir scratch;
      digest = manifest_from_archive_bytes(bytes, zip ? "zip" : "tar.gz", scratch.path()).digest;
    }
    std::string got;
    try {
      extract_verified(archive, zip ? "zip" : "tar.gz", final_dir, digest);
    } catch (const UnsafeArchive& e) {
      got = e.what();
    }
    EXPECT_EQ(got, message);
    if (!message.empty()) {
      // Refused: besides the archive, only the (empty) parent of the final
      // directory remains.
      std::vector<fs::path> left;
      for (const auto& e : fs::recursive_directory_iterator(tmp.path())) left.push_back(e.path());
      EXPECT_EQ(left, (std::vector<fs::path>{archive, final_dir.parent_path()}));
    } else {
      // Accepted read-only members are written 0644, so the tree can be
      // removed like any other.
      for (const auto& e : fs::recursive_directory_iterator(final_dir)) {
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      }
    }
  }
  for (const char* t : kTargets) EXPECT_EQ(fs::exists(fs::symlink_status(t)), existed[t]) << t;
}

// Archives crafted against earlier extractor builds (tests/fixtures/archive-attacks):
// names libarchive cuts or skips must still be checked as stored, and odd
// zip modes must not lose content.
TEST(ArchiveAttacksTest, CraftedArchivesAreRefusedOrWrittenWhole) {
  struct Case {
    const char* file;
    const char* refusal;  // start of the UnsafeArchive message, or "" when accepted
  } cases[] = {
      {"name-nul-pax.tar.gz", "Unsafe archive member name: 'rt/a"},
      {"zip-cd-same-offset.zip", "Unsafe archive member path: '../../tmp/bb-zdup'"},
      {"zip-chardev-mode.zip", ""},
  };
  const char* const aims[] = {"/tmp/bb-paxnul-evil", "/tmp/bb-zdup"};
  std::map<std::string, bool> existed;
  for (const char* t : aims) existed[t] = fs::exists(fs::symlink_status(t));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path sample = testing::fixture(std::string("archive-attacks/") + c.file);
    const std::string format = sample.extension() == ".zip" ? "zip" : "tar.gz";
    TempDir tmp;
    const fs::path final_dir = tmp / "extracted" / "runtime";
    std::string got;
    ContentsManifest listed;
    try {
      listed = archive_contents_manifest(sample, format);
    } catch (const UnsafeArchive& e) {
      got = e.what();
    }
    std::string extracted;
    try {
      extract_verified(sample, format, final_dir, listed.digest);
    } catch (const UnsafeArchive& e) {
      extracted = e.what();
    }
    EXPECT_EQ(extracted, got) << "listing and extraction apply the same rules";
    if (*c.refusal != '\0') {
      EXPECT_EQ(got.rfind(c.refusal, 0), 0u) << got;
      EXPECT_FALSE(fs::exists(final_dir));
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(testing::read_text(final_dir / "rt" / "c"), "x");
      EXPECT_EQ(fs::status(final_dir / "rt" / "c").type(), fs::file_type::regular);
    }
  }
  for (const char* t : aims) EXPECT_EQ(fs::exists(fs::symlink_status(t)), existed[t]) << t;
}

}  // namespace
}  // namespace brisvane::artifacts
