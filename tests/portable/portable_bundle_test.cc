// The bundle's integrity checks on small hand-made bundles: the manifest it
// writes, every failure the bundle check reports, the model list, and
// manifests tampered with to reach files outside the bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/portable/portable_bundle.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_text;

// Passes each char through unsigned char because std::toupper is undefined for negative values
// other than EOF; used to turn hex digests to upper case.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A bundle with two llama files (one in a sub-folder), one program file,
// one model and its hash list, sealed with its own manifest; and, beside the
// bundle, files a tampered manifest could try to reach.
class Bundle {
 public:
  // Files are written, then sealed so the manifest covers them; the two outside files are written
  // after sealing and beside the bundle root, so they never enter the manifest.
  Bundle() {
    write_text(root() / "llama/llama-bench", "llama-bench binary");
    write_text(root() / "llama/lib/libggml.so", "ggml library");
    write_text(root() / "program/brisvane-portable", "entry");
    write_text(root() / "models/m3.gguf", "GGUF 3B");
    // The list carries the real digest of the model's content, so m3.gguf passes until a test
    // changes it.
    write_model_hashes(R"({"models": [{"filename": "m3.gguf", "sha256": ")" + sha256_hex("GGUF 3B") + R"("}]})");
    fs::create_directories(root() / "results");
    seal();
    write_text(tmp / "outside.bin", "secret");
    write_text(tmp / "outside.gguf", "GGUF 3B");
  }

  fs::path root() const { return tmp / "bundle"; }
  // Regenerates the manifest from the current tree, so any change made before calling it is
  // accepted as the new baseline.
  void seal() { write_text(root() / "bundle-manifest.json", write_pretty(create_bundle_manifest(root()))); }
  void write_manifest(const Json& manifest) { write_text(root() / "bundle-manifest.json", write_pretty(manifest)); }
  void write_model_hashes(const std::string& text) { write_text(root() / "manifests/model-hashes.json", text); }
  Json manifest() const { return parse_json(testing::read_text(root() / "bundle-manifest.json")); }
  // The sealed manifest with one more llama entry.
  void add_entry(const std::string& path, const std::string& sha256) {
    Json m = manifest();
    m["files"].push_back({{"path", path}, {"sha256", sha256}, {"kind", "llama-binary"}});
    write_manifest(m);
  }

  TempDir tmp;
};

// Joins the gtest fixture with Bundle, so each TEST_F body starts from a freshly sealed bundle.
class BundleTest : public ::testing::Test, public Bundle {};

TEST_F(BundleTest, ManifestListsEveryRegularFileInCharacterCodeOrderWithItsKind) {
  write_text(root() / "a-b", "1");
  write_text(root() / "a/b", "2");
  write_text(root() / "llama/bundle-manifest.json", "not the root's own");
  fs::create_symlink(tmp / "outside.bin", root() / "llama/link.so");
  // The expected rows show the kind rule: paths under llama/ are llama-binary, under program/
  // program-file, everything else bundle-file.
  Json m = create_bundle_manifest(root());

  EXPECT_EQ(m["schemaVersion"], 1);
  std::vector<std::string> rows;
  for (const Json& f : m["files"]) {
    rows.push_back(f["path"].get<std::string>() + " " + f["kind"].get<std::string>());
    // Each listed digest equals the file's own SHA-256 read from disk.
    EXPECT_EQ(f["sha256"], sha256_file(root() / f["path"].get<std::string>()).sha256);
  }
  // "a-b" before "a/b" ('-' < '/'); the root's own manifest and the link
  // are left out, the nested file of the same name is not.
  EXPECT_THAT(rows, ElementsAre("a-b bundle-file", "a/b bundle-file", "llama/bundle-manifest.json llama-binary",
                                "llama/lib/libggml.so llama-binary", "llama/llama-bench llama-binary",
                                "manifests/model-hashes.json bundle-file", "models/m3.gguf bundle-file",
                                "program/brisvane-portable program-file"));
}

// One way to alter a sealed bundle and the failures verify_bundle must return for it.
struct Tamper {
  const char* name;
  std::function<void(Bundle&)> change;
  std::vector<std::string> failures;  // exact, in order
};

TEST(BundleVerify, ReportsEveryTamperingInManifestOrder) {
  const std::vector<Tamper> cases = {
      {"intact", [](Bundle&) {}, {}},
      {"changed file",
       [](Bundle& t) { write_text(t.root() / "llama/llama-bench", "patched"); },
       {"SHA-256 mismatch: llama/llama-bench"}},
      {"removed file",
       [](Bundle& t) { fs::remove(t.root() / "llama/lib/libggml.so"); },
       {"missing: llama/lib/libggml.so"}},
      {"unlisted file while every listed one matches",
       [](Bundle& t) { write_text(t.root() / "llama/lib/extra.dll", "x"); },
       {"unmanifested llama file: llama/lib/extra.dll"}},
      {"upper-case digest in the bundle manifest (compared exactly)",
       [](Bundle& t) {
         Json m = t.manifest();
         // Digests are compared exactly, so both llama entries mismatch while the upper-cased
         // non-llama entries are not reported; libggml comes first because "lib/" sorts before
         // "llama-bench" ('i' < 'l').
         for (Json& f : m["files"]) f["sha256"] = upper(f["sha256"].get<std::string>());
         t.write_manifest(m);
       },
       {"SHA-256 mismatch: llama/lib/libggml.so", "SHA-256 mismatch: llama/llama-bench"}},
      {"listed file replaced by a link to a file outside",
       [](Bundle& t) {
         // A link in place of a listed file is reported missing rather than followed, even though
         // its target exists.
         fs::remove(t.root() / "llama/llama-bench");
         fs::create_symlink(t.tmp / "outside.bin", t.root() / "llama/llama-bench");
       },
       {"missing: llama/llama-bench"}},
      {"unlisted link",
       [](Bundle& t) { fs::create_symlink(t.tmp / "outside.bin", t.root() / "llama/evil.so"); },
       {"unmanifested llama file: llama/evil.so"}},
      {"folder replaced by a link to a copy outside",
       [](Bundle& t) {
         // A folder link both hides the listed file, reported missing, and is itself reported as
         // one unmanifested entry, llama/lib.
         fs::rename(t.root() / "llama/lib", t.tmp / "lib");
         fs::create_directory_symlink(t.tmp / "lib", t.root() / "llama/lib");
       },
       {"missing: llama/lib/libggml.so", "unmanifested llama file: llama/lib"}},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle t;  // each case starts from a freshly sealed bundle
    c.change(t);
    EXPECT_EQ(verify_bundle(t.root()), c.failures);
  }
}

// Whatever makes the manifest unusable, verification stops with one failure carrying this prefix.
TEST_F(BundleTest, AnUnusableManifestIsTheOnlyFailure) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"absent", ""},
      {"not JSON", "{\"files\": ["},
      {"not an object", "[]"},
      {"files not a list", R"({"schemaVersion": 1, "files": {}})"},
      {"entry without a digest", R"({"schemaVersion": 1, "files": [{"path": "llama/llama-bench"}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The absent case is keyed by empty text and removes the file; the others overwrite the
    // manifest, so the shared bundle needs no reset between cases.
    if (text.empty()) {
      fs::remove(root() / "bundle-manifest.json");
    } else {
      write_text(root() / "bundle-manifest.json", text);
    }
    std::vector<std::string> failures = verify_bundle(root());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], ::testing::StartsWith("bundle manifest unavailable or invalid: "));
  }
}

// Without llama entries the single failure is reported even though llama/unlisted would otherwise
// be unmanifested, so this check ends verification.
TEST_F(BundleTest, AManifestWithoutLlamaEntriesFailsAlone) {
  Json m = manifest();
  Json kept = Json::array();
  for (const Json& f : m["files"]) {
    if (f["kind"] != "llama-binary") kept.push_back(f);
  }
  m["files"] = kept;
  write_manifest(m);
  write_text(root() / "llama/unlisted", "x");
  EXPECT_THAT(verify_bundle(root()), ElementsAre("bundle manifest contains no llama binaries"));
}

// Each entry names, by a trick, the file beside the bundle with its true
// digest: following the path would match, so "missing" shows it was refused.
TEST_F(BundleTest, ManifestPathsThatLeaveTheBundleAreNeverOpened) {
  // The planted digest is the true one for the outside file, so only refusing the path can yield
  // "missing".
  const std::string digest = sha256_hex("secret");
  for (const std::string path : {"llama/../../outside.bin", "llama/lib/../../../outside.bin",
                                 "llama/..\\..\\outside.bin", "llama/.. /../outside.bin",
                                 "llama/C:/outside.bin", "llama//../outside.bin", "llama/./../../outside.bin"}) {
    SCOPED_TRACE(path);
    // Resealing drops the entry planted in the previous pass, so exactly one escaping entry is
    // present each time.
    seal();
    add_entry(path, digest);
    EXPECT_THAT(verify_bundle(root()), ElementsAre("missing: " + path));
  }
}

TEST(BundlePaths, ContainedRelativePaths) {
  for (const char* ok : {"llama/llama-bench", "a", "llama/lib/libggml-cuda.so", "x..y", ".hidden"}) {
    EXPECT_TRUE(is_contained_relative_path(ok)) << ok;
  }
  // Refused forms include empty, absolute, parent steps, "." segments, empty segments, a trailing
  // slash, drive letters, backslashes, colons, and segments ending in a space or dot.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", "a//b", "a/", "C:/x", "C:x",
                          "a\\..\\b", "\\\\server\\share", "a/b:stream", "a/.. /b", "a/...", "a/b."}) {
    EXPECT_FALSE(is_contained_relative_path(bad)) << bad;
  }
  // A string_view of length 3 keeps the embedded NUL inside the path, which is refused.
  EXPECT_FALSE(is_contained_relative_path(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_plain_file_name("m.gguf"));
  EXPECT_FALSE(is_plain_file_name("sub/m.gguf"));
}

// Models are reported in list order; an upper-case digest still passes here, unlike in the bundle
// manifest, and a folder bearing a model name counts as ABSENT, not a mismatch.
TEST_F(BundleTest, ModelsAreCheckedInListOrderWithCaseInsensitiveDigests) {
  write_text(root() / "models/m8.gguf", "GGUF 8B");
  write_text(root() / "models/changed.gguf", "GGUF changed");
  fs::create_directories(root() / "models/folder.gguf");
  Json list = {{"models",
                {{{"filename", "m8.gguf"}, {"sha256", upper(sha256_hex("GGUF 8B"))}},
                 {{"filename", "gone.gguf"}, {"sha256", sha256_hex("x")}},
                 {{"filename", "changed.gguf"}, {"sha256", sha256_hex("GGUF original")}},
                 {{"filename", "folder.gguf"}, {"sha256", sha256_hex("x")}},
                 {{"filename", "m3.gguf"}, {"sha256", sha256_hex("GGUF 3B")}}}}};
  write_model_hashes(write_pretty(list));
  EXPECT_THAT(verify_models(root()),
              ElementsAre(ModelCheck{"m8.gguf", "PASS"}, ModelCheck{"gone.gguf", "ABSENT"},
                          ModelCheck{"changed.gguf", "HASH_MISMATCH"}, ModelCheck{"folder.gguf", "ABSENT"},
                          ModelCheck{"m3.gguf", "PASS"}));
}

// Missing file, bad JSON, wrong shapes, an entry without a digest and a non-string filename all
// collapse into one pair named after the hash list.
TEST_F(BundleTest, AnUnusableModelListIsOneManifestInvalidPair) {
  for (const char* text : {"", "not json", "[]", R"({"models": {}})", R"({"models": [{"filename": "m3.gguf"}]})",
                           R"({"models": [{"filename": 3, "sha256": "00"}]})"}) {
    SCOPED_TRACE(text);
    // An empty text marks the case that removes the hash list instead of writing it.
    if (*text == '\0') {
      fs::remove(root() / "manifests/model-hashes.json");
    } else {
      write_model_hashes(text);
    }
    EXPECT_THAT(verify_models(root()), ElementsAre(ModelCheck{"model-hashes.json", "MANIFEST_INVALID"}));
  }
}

// The names point at a model beside the bundle with its true digest:
// opening it would pass, so "ABSENT" shows it was refused.
TEST_F(BundleTest, ModelNamesThatAreNotPlainFileNamesAreNeverOpened) {
  // Each name carries the outside model's true digest, so a pass would mean it was opened; the
  // absolute name is built at run time from the temp folder.
  const std::string digest = sha256_hex("GGUF 3B");
  const std::string absolute = (tmp / "outside.gguf").string();
  for (const std::string& name : {std::string("../../outside.gguf"), std::string("..\\..\\outside.gguf"), absolute,
                                 std::string("sub/../../../outside.gguf"), std::string(".."), std::string("")}) {
    SCOPED_TRACE(name);
    write_model_hashes(write_pretty(Json{{"models", {{{"filename", name}, {"sha256", digest}}}}}));
    EXPECT_THAT(verify_models(root()), ElementsAre(ModelCheck{name, "ABSENT"}));
  }
}

}  // namespace
}  // namespace brisvane
