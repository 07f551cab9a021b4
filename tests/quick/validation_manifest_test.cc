// Validation manifests built from real Quick runs, committed, verified, and
// verified again after each kind of tampering.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/quick/validation_manifest.h"
#include "tests/quick/real_quick_runs.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using quick_test::copy_run;
using quick_test::edit_json;
using quick_test::keys;
using quick_test::read_json;
using quick_test::real_quick_runs;
using Problems = std::vector<std::string>;
namespace vm = validation_manifest;

// The manifest is built from the raw run directory: a digest and size for each file directly in
// evidence/ (artifact-hashes.json itself included, sorted by name), the seal file's digest and
// status, the upload-safe envelope's digest, the verification results and a set of facts.
TEST(ValidationManifestTest, BuildsFromTheRawRun) {
  const fs::path run = real_quick_runs().pass_a;
  const Json m = vm::build_manifest(run);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"schema", "version", "derived", "note", "runId", "rawEvidence",
                                               "uploadSafeEnvelope", "verification", "facts"}));
  EXPECT_EQ(m["schema"], "brisvane.validation-run-manifest");
  EXPECT_EQ(m["derived"], true);
  EXPECT_EQ(m["runId"], run.filename().string());

  // Every file directly in evidence/, by name, with its digest and size.
  std::vector<std::string> names;
  // Each recorded digest and size is recomputed from disk with sha256_file, so a manifest that
  // merely copied the seal's entries would fail here.
  for (const Json& f : m["rawEvidence"]["files"]) {
    names.push_back(f["name"]);
    const FileDigest d = sha256_file(run / "evidence" / f["name"].get<std::string>());
    EXPECT_EQ(f["sha256"], d.sha256);
    EXPECT_EQ(f["sizeBytes"], d.size);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"artifact-hashes.json", "classification.json", "devices.log",
                                             "plan-discovery.json", "plan.json", "result.json", "stderr.log",
                                             "stdout.log"}));
  EXPECT_EQ(write_one_line(m["rawEvidence"]["seal"]),
            write_one_line(Json::object({{"file", "artifact-hashes.json"},
                                         {"sha256", sha256_file(run / "evidence" / "artifact-hashes.json").sha256},
                                         {"status", "VERIFIED"}})));
  EXPECT_EQ(m["uploadSafeEnvelope"]["sha256"], sha256_file(run / "envelope.upload-safe.json").sha256);
  EXPECT_EQ(write_one_line(m["verification"]),
            R"({"tool": "brisvane_bench.evidence", "seal": "VERIFIED", "localEnvelopeTrace": true, )"
            R"("uploadSafeSchema": true, "uploadSafeTrace": true, "uploadSafePrivacyScan": "clean"})");

  const Json result = read_json(run / "evidence" / "result.json");
  const Json plan = read_json(run / "evidence" / "plan.json");
  const Json& f = m["facts"];
  EXPECT_EQ(keys(f), (std::vector<std::string>{"outcome", "offload", "target", "device", "catalogue", "runtime",
                                               "model", "promptTokensPerSecond", "generationTokensPerSecond",
                                               "canRun", "usable", "classifierPolicy", "planId", "decisionId"}));
  EXPECT_EQ(f["outcome"], "PASS");
  // The CPU target has no device, so deviceId, vendor and device are null here, while the
  // repeatability record reports "UNKNOWN".
  EXPECT_EQ(write_one_line(f["target"]),
            R"({"id": "linux-x86_64-cpu", "backend": "cpu", "deviceId": null, "vendor": null})");
  EXPECT_EQ(f["device"], nullptr);
  EXPECT_EQ(f["catalogue"], plan["catalogue"]);
  EXPECT_EQ(f["model"]["id"], "qwen2.5-0.5b-instruct-q4_k_m");
  EXPECT_EQ(f["model"]["sha256"], result["artifacts"]["model"]["verification"]["sha256"]);
  EXPECT_EQ(keys(f["promptTokensPerSecond"]), (std::vector<std::string>{"unit", "mean", "stddev", "samples"}));
  EXPECT_EQ(f["decisionId"], plan["decisionId"]);

  // Nothing of the building machine goes in: building twice gives the
  // same bytes.
  EXPECT_EQ(write_pretty(vm::build_manifest(run), true), write_pretty(m, true));
}

// A failed run is committed the same way as a passing one: write_committed returns
// published/<runId>, copies the envelope byte for byte and writes the manifest as ASCII-escaped
// pretty JSON with two-space indentation and a trailing newline.
TEST(ValidationManifestTest, CommittedPairVerifiesAloneAndAgainstTheRawRun) {
  testing::TempDir tmp;
  const fs::path run = real_quick_runs().out_of_memory;  // a failed run publishes just the same
  const fs::path committed = vm::write_committed(run, tmp / "published");
  EXPECT_EQ(committed, tmp / "published" / run.filename());
  EXPECT_EQ(read_file(committed / "envelope.upload-safe.json"), read_file(run / "envelope.upload-safe.json"));
  const std::string text = read_file(committed / "validation-manifest.json");
  EXPECT_EQ(text, write_json(vm::build_manifest(run), pretty_style(/*ensure_ascii=*/true)));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');

  // verify_manifest checks the committed pair on its own; given the raw run as well, it also
  // rebuilds the manifest and compares the two.
  EXPECT_EQ(vm::verify_manifest(committed), Problems{});
  EXPECT_EQ(vm::verify_manifest(committed, run), Problems{});
  // Writing again replaces the pair with identical bytes.
  vm::write_committed(run, tmp / "published");
  EXPECT_EQ(read_file(committed / "validation-manifest.json"), text);
  // Member order does not matter to the comparison with the raw run.
  edit_json(committed / "validation-manifest.json", [](Json& m) {
    Json reversed = Json::object();
    for (auto it = m["facts"].rbegin(); it != m["facts"].rend(); ++it) reversed[it.key()] = it.value();
    m["facts"] = reversed;
  });
  EXPECT_EQ(vm::verify_manifest(committed, run), Problems{});
}

// Each case tampers with a fresh committed pair and lists the exact problems verify_manifest must
// return, in order. Some checks need only the pair, while others need the raw run.
TEST(ValidationManifestTest, EveryTamperingIsFound) {
  const auto& runs = real_quick_runs();
  struct Case {
    const char* name;
    // Changes the committed pair (or the raw copy); returns whether to
    // verify against the raw copy.
    std::function<bool(const fs::path& committed, const fs::path& raw)> tamper;
    Problems problems;
  };
  const Case cases[] = {
      {"one byte of the envelope's white space",
       [](const fs::path& c, const fs::path&) {
         // One extra space keeps the envelope's content equal but changes its digest, so only the
         // digest check fires.
         std::string bytes = read_file(c / "envelope.upload-safe.json");
         bytes.insert(1, " ");
         testing::write_text(c / "envelope.upload-safe.json", bytes);
         return false;
       },
       {"upload-safe envelope differs from the one the manifest recorded"}},
      {"the envelope's outcome rewritten",
       [](const fs::path& c, const fs::path&) {
         edit_json(c / "envelope.upload-safe.json", [](Json& e) { e["outcome"]["sourceStatus"] = "CRASH"; });
         return false;
       },
       {"upload-safe envelope differs from the one the manifest recorded",
        "derived facts disagree with the upload-safe envelope"}},
      {"the envelope carries a local path",
       [](const fs::path& c, const fs::path&) {
         // A local filesystem path in the envelope fails the schema and privacy check, besides
         // changing its digest.
         edit_json(c / "envelope.upload-safe.json", [](Json& e) { e["model"]["id"] = "/home/alice/model.gguf"; });
         return false;
       },
       {"upload-safe envelope differs from the one the manifest recorded",
        "upload-safe envelope is not schema-valid and privacy-clean"}},
      {"the manifest copied from another run",
       [&](const fs::path& c, const fs::path&) {
         fs::remove(c / "validation-manifest.json");
         // The manifest of pass_b, whose evidence files differ from pass_a's, does not match the
         // envelope's list of raw files.
         testing::write_text(c / "validation-manifest.json", write_pretty(vm::build_manifest(runs.pass_b), true));
         return false;
       },
       {"upload-safe envelope differs from the one the manifest recorded",
        "upload-safe envelope and manifest describe different raw files"}},
      {"a recorded verification flipped",
       [](const fs::path& c, const fs::path&) {
         edit_json(c / "validation-manifest.json", [](Json& m) { m["verification"]["uploadSafeTrace"] = false; });
         return false;
       },
       {"a recorded verification failed"}},
      {"not derived",
       [](const fs::path& c, const fs::path&) {
         edit_json(c / "validation-manifest.json", [](Json& m) { m["derived"] = false; });
         return false;
       },
       {"not a derived validation manifest"}},
      {"the raw evidence altered after committing",
       [](const fs::path&, const fs::path& raw) {
         // Editing a sealed file in the raw copy breaks both the rawEvidence digests and the
         // recorded seal verification when the manifest is rebuilt from the raw run.
         testing::write_text(raw / "evidence" / "stdout.log", "edited\n");
         return true;
       },
       {"rawEvidence does not match the raw run", "verification does not match the raw run"}},
      {"a fact edited in the manifest",
       [](const fs::path& c, const fs::path&) {
         // The offload edit is caught only by the comparison with the raw run; the pair checks
         // report nothing for it.
         edit_json(c / "validation-manifest.json", [](Json& m) { m["facts"]["offload"] = "edited"; });
         return true;
       },
       {"facts does not match the raw run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    // A fresh temp directory and raw copy per case keep one case's tampering from reaching the
    // next.
    const fs::path raw = copy_run(runs.pass_a, tmp / "raw");
    const fs::path committed = vm::write_committed(raw, tmp / "published");
    const bool with_raw = c.tamper(committed, raw);
    EXPECT_EQ(vm::verify_manifest(committed, with_raw ? std::optional<fs::path>(raw) : std::nullopt), c.problems);
  }
}

// The edit comes after sealing but before building, so the manifest records the seal as MISMATCH,
// and the envelope written earlier no longer re-derives from the evidence.
TEST(ValidationManifestTest, EvidenceEditedAfterSealingIsNotVerified) {
  testing::TempDir tmp;
  const fs::path raw = copy_run(real_quick_runs().pass_a, tmp / "raw");
  testing::write_text(raw / "evidence" / "devices.log", "edited after sealing\n");
  const Json m = vm::build_manifest(raw);
  EXPECT_EQ(m["rawEvidence"]["seal"]["status"], "MISMATCH");
  EXPECT_EQ(m["verification"]["seal"], "MISMATCH");
  // The envelope written before the edit no longer re-derives either.
  EXPECT_EQ(m["verification"]["uploadSafeTrace"], false);
  const fs::path committed = vm::write_committed(raw, tmp / "published");
  const Problems problems = vm::verify_manifest(committed);
  // The envelope lists the file's old digest; the manifest its new one.
  EXPECT_EQ(problems, (Problems{"upload-safe envelope and manifest describe different raw files", "seal not verified",
                                "a recorded verification failed"}));
}

// A null model hash in the facts must agree with "UNKNOWN" in the envelope. The envelope is
// rewritten and its recorded digest updated so that only the facts comparison is tested.
TEST(ValidationManifestTest, NoModelMatchesUnknownModelHash) {
  testing::TempDir tmp;
  const fs::path raw = copy_run(real_quick_runs().pass_a, tmp / "raw");
  const fs::path committed = vm::write_committed(raw, tmp / "published");
  // As a run that acquired no model records it: null in the facts,
  // "UNKNOWN" in the envelope.
  edit_json(committed / "validation-manifest.json", [](Json& m) { m["facts"]["model"]["sha256"] = nullptr; });
  Json envelope = read_json(committed / "envelope.upload-safe.json");
  envelope["model"]["sha256"] = "UNKNOWN";
  const std::string bytes = write_pretty(envelope);
  fs::remove(committed / "envelope.upload-safe.json");
  testing::write_text(committed / "envelope.upload-safe.json", bytes);
  edit_json(committed / "validation-manifest.json",
            [&](Json& m) { m["uploadSafeEnvelope"]["sha256"] = sha256_hex(bytes); });
  const Problems problems = vm::verify_manifest(committed);
  for (const std::string& p : problems) EXPECT_NE(p, "derived facts disagree with the upload-safe envelope");
  // A recorded hash against "UNKNOWN" does disagree.
  edit_json(committed / "validation-manifest.json",
            [](Json& m) { m["facts"]["model"]["sha256"] = std::string(64, 'a'); });
  const Problems after = vm::verify_manifest(committed);
  EXPECT_NE(std::find(after.begin(), after.end(), "derived facts disagree with the upload-safe envelope"), after.end());
}

TEST(ValidationManifestTest, UnreadableInputIsAnError) {
  testing::TempDir tmp;
  const fs::path raw = copy_run(real_quick_runs().pass_a, tmp / "raw");
  const fs::path committed = vm::write_committed(raw, tmp / "published");

  const fs::path no_plan = copy_run(raw, tmp / "no-plan");
  fs::remove(no_plan / "evidence" / "plan.json");
  // A run without plan.json cannot be built, and write_committed throws before creating its output
  // directory.
  EXPECT_THROW(vm::build_manifest(no_plan), SourceError);
  EXPECT_THROW(vm::write_committed(no_plan, tmp / "other"), SourceError);
  EXPECT_FALSE(fs::exists(tmp / "other"));

  edit_json(committed / "validation-manifest.json", [](Json& m) { m.erase("facts"); });
  try {
    vm::verify_manifest(committed);
    ADD_FAILURE() << "verified a manifest without facts";
  } catch (const SourceError& e) {
    // A manifest without facts throws, naming the first pointer it needs, instead of returning a
    // problem list.
    EXPECT_EQ(std::string(e.what()), "validation-manifest.json lacks /facts/outcome");
  }
  fs::remove(committed / "validation-manifest.json");
  EXPECT_THROW(vm::verify_manifest(committed), SourceError);
}

}  // namespace
}  // namespace brisvane
