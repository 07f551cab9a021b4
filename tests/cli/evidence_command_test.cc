// The evidence command through the real binary: lifting every protocol,
// the tamper battery of verify, every refusal, and the report.
#include <gtest/gtest.h>

#include <filesystem>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/process.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/evidence/run_fixtures.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Words = std::vector<std::string>;

// Runs the built brisvane-bench with the given words and a 60-second limit. Every test here goes
// through it, so stdout, stderr and status come from a real process.
ProcessResult cli(const Words& args) {
  Words argv = {(testing::binary_dir() / "brisvane-bench").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout_seconds = 60;
  return system_process_runner().run(argv, options);
}

// A run with no exit code maps to -1000. That value lies outside the 0, 1 and 2 the tests expect,
// so such a run fails every status check.
int status(const ProcessResult& r) { return r.exit_code.value_or(-1000); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every regular file below |dir| with its bytes, to show nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to dir in forward-slash form. Two snapshots are equal only if the same
  // files hold the same bytes; directories themselves are not recorded.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().lexically_relative(dir).generic_string()] = read_file(e.path());
  }
  return files;
}

// A lifted run: its directory, and the envelope file written beside it.
struct Lifted {
  // Source run directory given to lift.
  fs::path run;
  // Where the envelope was written; verify overwrites this file with each tampered version.
  fs::path envelope;
  // The envelope as lifted, parsed from the file, used as the untouched baseline.
  Json body;
};

// Lifts into tmp/envelope.json with tmp as the project root. Because --output is given, the
// command must exit 0 and print nothing on stdout.
Lifted lift_with_binary(const TempDir& tmp, const fs::path& run) {
  const fs::path out = tmp / "envelope.json";
  const ProcessResult r = cli({"--project-root", tmp.path().string(), "evidence", "lift", run.string(), "--output",
                               out.string()});
  EXPECT_EQ(status(r), 0) << r.err;
  EXPECT_EQ(r.out, "");
  return {run, out, parse_json(read_file(out))};
}

// Writes the given envelope over l.envelope, then verifies it against the run. Each call replaces
// the file's previous contents, so one path serves every tampered copy.
ProcessResult verify(const Lifted& l, const Json& envelope) {
  write_atomic(l.envelope, write_pretty(envelope));
  return cli({"evidence", "verify", l.envelope.string(), l.run.string()});
}

// A different value of the same kind, so only the trace can tell.
Json tampered(const Json& value) {
  // Examples: "a" becomes "ax", 3 becomes 4, 1.5 becomes 2.0, true becomes false, null becomes
  // "x", an array gains an "x" element, and an object gains tampered: true.
  if (value.is_string()) return value.get<std::string>() + "x";
  if (value.is_number_integer()) return value.get<int64_t>() + 1;
  if (value.is_number_float()) return value.get<double>() + 0.5;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_null()) return "x";
  if (value.is_array()) {
    Json out = value;
    out.push_back("x");
    return out;
  }
  Json out = value;
  out["tampered"] = true;
  return out;
}

// The untouched envelope must verify first. Each tamper is then applied to a fresh copy of the
// original, and every source file is restored after its own checks, so each INVALID result comes
// from exactly one change. The final snapshot and verify confirm the battery left the run as it
// found it.
void run_tamper_battery(const TempDir& tmp, const fs::path& run) {
  const Lifted l = lift_with_binary(tmp, run);
  const Json original = l.body;
  const auto before = snapshot(run);

  ProcessResult ok = verify(l, original);
  EXPECT_EQ(status(ok), 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "VERIFIED: " + l.envelope.string() +
                        " matches its source evidence byte-for-byte and field-for-field.\n");

  // Every rejection must exit 1 and start stdout with "INVALID: <envelope path>" on its own line.
  // The field or file that was changed must also appear somewhere in the report.
  auto expect_invalid = [&](const Json& envelope, const std::string& named, const std::string& what) {
    SCOPED_TRACE(what);
    const ProcessResult r = verify(l, envelope);
    EXPECT_EQ(status(r), 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("INVALID: " + l.envelope.string() + "\n", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, named)) << "expected " << named << " in\n" << r.out;
  };

  // One value of each traced field.
  for (const Json& entry : original["trace"]) {
    const std::string field = entry["field"];
    Json env = original;
    // resolve_pointer hands back a const reference into env. The cast lets the test overwrite that
    // member in place, and the same pointer string is what the report must name.
    Json& slot = const_cast<Json&>(evidence::resolve_pointer(env, field));
    slot = tampered(slot);
    expect_invalid(env, field, "value of " + field);
  }
  // A member nobody traced.
  Json added = original;
  // A member that no trace entry covers must be reported as untraced, even though its value looks
  // plausible.
  added["model"]["addedByHand"] = "fast";
  expect_invalid(added, "Untraced (possibly invented) field: /model/addedByHand", "added member");
  // Each trace entry dropped.
  for (size_t i = 0; i < original["trace"].size(); ++i) {
    Json env = original;
    const std::string field = env["trace"][i]["field"];
    // Dropping one trace entry leaves its field untraced, so the report must name that field.
    env["trace"].erase(i);
    expect_invalid(env, field, "dropped entry for " + field);
  }
  // Two entries exchange their provenance.
  Json swapped = original;
  Json& trace = swapped["trace"];
  // Exchanging only the "from" parts makes the first field claim the second field's source, so its
  // value no longer matches. trace[0]["field"] is read after the swap and is unchanged by it.
  std::swap(trace[0]["from"], trace[1]["from"]);
  expect_invalid(swapped, "Value differs from source at " + trace[0]["field"].get<std::string>(), "swapped entries");

  // One byte of each source file, then each file renamed.
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    std::string changed = bytes;
    // The middle byte becomes 'A', or 'B' if it already is 'A'. The length stays the same and only
    // the content differs, so only a content comparison catches it.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    // The file is removed first, so write_exclusive creates it fresh with the changed bytes.
    fs::remove(run / name);
    write_exclusive(run / name, changed);
    expect_invalid(original, "Source file changed since lifting: " + name, "byte of " + name);
    fs::remove(run / name);
    write_exclusive(run / name, bytes);
    // Renaming keeps the bytes but moves them off the expected name, which verify must report as a
    // missing source file. Renaming back restores the run before the next file is tested.
    fs::rename(run / name, run / (name + ".renamed"));
    expect_invalid(original, "Missing source file: " + name, "renamed " + name);
    fs::rename(run / (name + ".renamed"), run / name);
  }
  // With every file restored, the run must match the first snapshot byte for byte and verify
  // cleanly again.
  EXPECT_EQ(snapshot(run), before);
  EXPECT_EQ(status(verify(l, original)), 0);
}

// Runs the battery on a quick-protocol evidence directory whose result passed.
TEST(EvidenceTamper, QuickRun) {
  TempDir tmp;
  testing::write_quick_evidence(tmp / "run/evidence", testing::quick_files(testing::QuickShape::kPassed));
  run_tamper_battery(tmp, tmp / "run/evidence");
}

TEST(EvidenceTamper, MethodologyRun) {
  TempDir tmp;
  // Runs the battery on a v0.1 run stored under results/.
  testing::write_v01_run(tmp / "results/20261214T100133Z-1a2b3c4d", testing::v01_result());
  run_tamper_battery(tmp, tmp / "results/20261214T100133Z-1a2b3c4d");
}

// Each source kind is lifted twice, as a local envelope and as an upload-safe one, printed to
// stdout. The printed text must then verify against its run.
TEST(EvidenceLift, EveryProtocolLiftsAndVerifiesThroughTheBinary) {
  TempDir tmp;
  struct Case {
    const char* name;
    fs::path run;
  };
  testing::write_quick_evidence(tmp / "quick/evidence", testing::quick_files(testing::QuickShape::kRefusedAtDiscovery));
  testing::write_v01_run(tmp / "results/passed", testing::v01_result());
  testing::write_v01_run(tmp / "results/not-tested", testing::v01_not_tested_result());
  testing::write_research_run(tmp / "research/runs/no-gpus", testing::research_run(0));
  for (const Case& c : {Case{"quick", tmp / "quick/evidence"}, Case{"v0.1", tmp / "results/passed"},
                        Case{"v0.1 not tested", tmp / "results/not-tested"},
                        Case{"research without gpus", tmp / "research/runs/no-gpus"}}) {
    for (bool safe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (safe ? " upload-safe" : " local"));
      Words args = {"--project-root", tmp.path().string(), "evidence", "lift", c.run.string()};
      if (safe) args.push_back("--upload-safe");
      const ProcessResult lifted = cli(args);
      ASSERT_EQ(status(lifted), 0) << lifted.err;
      const Json env = parse_json(lifted.out);
      // Stdout must equal write_pretty of its own parse, which ties the printed form to that one
      // format.
      EXPECT_EQ(lifted.out, write_pretty(env));
      EXPECT_EQ(env["envelope"]["representation"], safe ? "upload-safe" : "local");
      // Only local envelopes are checked for a locator relative to the project root.
      if (!safe) {
        EXPECT_EQ(env["source"]["locator"], c.run.lexically_relative(tmp.path()).generic_string());
      }
      write_atomic(tmp / "e.json", lifted.out);
      const ProcessResult verified = cli({"evidence", "verify", (tmp / "e.json").string(), c.run.string()});
      EXPECT_EQ(status(verified), 0) << verified.out << verified.err;
    }
  }
}

// The research root holds a review of this run's result.json, matched by its SHA-256, that marks
// it invalidated. A lift with no root option still picks the review up. Verify, however, fails
// with status 1 until --research-root points at the registry.
TEST(EvidenceLift, ResearchRegistryIsFoundAndNeededToVerify) {
  TempDir tmp;
  const fs::path root = tmp / "research";
  const fs::path run = root / "runs/r7";
  testing::write_research_run(run, testing::research_run());
  testing::write_research_root(
      root, Json::array({testing::review("runs/r7/result.json", sha256_file(run / "result.json").sha256,
                                         "invalidated", "fan failure")}));
  const ProcessResult lifted = cli({"evidence", "lift", run.string(), "--output", (tmp / "e.json").string()});
  ASSERT_EQ(status(lifted), 0) << lifted.err;
  EXPECT_EQ(parse_json(read_file(tmp / "e.json"))["outcome"]["state"], "INVALIDATED");
  const ProcessResult without = cli({"evidence", "verify", (tmp / "e.json").string(), run.string()});
  EXPECT_EQ(status(without), 1);
  EXPECT_TRUE(has(without.out, "  - trace: External source result-reviews.json needs external_root to verify\n"))
      << without.out;
  const ProcessResult with =
      cli({"evidence", "verify", (tmp / "e.json").string(), run.string(), "--research-root", root.string()});
  EXPECT_EQ(status(with), 0) << with.out;
}

// Every output path here ends up inside the run: directly, as the run itself, through a directory
// link, through a file link into the run, or through "..". Each must exit 2 with the refusal
// message, not a parse error from the unreadable result.json, and leave the run unchanged.
TEST(EvidenceLift, RefusesOutputInsideTheRunBeforeReadingIt) {
  TempDir tmp;
  const fs::path run = tmp / "run";
  testing::write_v01_run(run, testing::v01_result());
  fs::remove(run / "result.json");
  write_exclusive(run / "result.json", "not json at all");  // never read
  fs::create_directory_symlink(run, tmp / "link-to-run");
  fs::create_symlink(run / "planted.json", tmp / "planted-link.json");
  const auto before = snapshot(run);
  for (const fs::path& out : {run / "envelope.json", run, tmp / "link-to-run/envelope.json",
                              tmp / "planted-link.json", run / "sub/../x.json"}) {
    SCOPED_TRACE(out.string());
    const ProcessResult r = cli({"evidence", "lift", run.string(), "--output", out.string()});
    EXPECT_EQ(status(r), 2);
    EXPECT_EQ(r.err, "error: refusing to write an envelope inside the source run directory\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(snapshot(run), before);
}

TEST(EvidenceLift, UnusableRunsFailWithStatusTwoAndWriteNothing) {
  TempDir tmp;
  // "two" carries both version keys and matches two protocols, while "none" matches none. "quick"
  // is the parent of an evidence directory rather than the directory itself, so it also matches
  // none.
  testing::write_text(tmp / "two/result.json", R"({"schemaVersion": "0.1", "schema_version": "2"})");
  testing::write_text(tmp / "none/result.json", R"({"schemaVersion": "7"})");
  testing::write_quick_evidence(tmp / "quick/evidence", testing::quick_files(testing::QuickShape::kPassed));
  // An existing output file, used to show that a failed lift leaves it whole.
  testing::write_text(tmp / "out.json", "previous\n");
  struct Case {
    fs::path run;
    std::string err;
  };
  const std::vector<Case> cases = {
      {tmp / "two", "error: " + (tmp / "two").string() + ": no unique supported source protocol (matched 2)\n"},
      {tmp / "none", "error: " + (tmp / "none").string() + ": no unique supported source protocol (matched 0)\n"},
      {tmp / "quick", "error: " + (tmp / "quick").string() + ": no unique supported source protocol (matched 0)\n"},
      {tmp / "absent", "error: Run directory not found: " + (tmp / "absent").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.string());
    // Each unusable run is tried against an existing output and a new one.
    for (const fs::path& out : {tmp / "out.json", tmp / "new.json"}) {
      const ProcessResult r = cli({"evidence", "lift", c.run.string(), "--output", out.string()});
      EXPECT_EQ(status(r), 2);
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A failed command leaves the previous file whole and creates nothing.
  EXPECT_EQ(read_file(tmp / "out.json"), "previous\n");
  EXPECT_FALSE(fs::exists(tmp / "new.json"));
  // The temp directory must hold only what the test created: no new.json, no "absent" directory
  // and no leftover temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"none", "out.json", "quick", "two"}));
}

// A faithful lift of a run whose result breaks the envelope's rules is not
// written: the run id must be text.
TEST(EvidenceLift, SchemaInvalidEnvelopeIsReportedAndNotWritten) {
  TempDir tmp;
  testing::ResearchRun run = testing::research_run();
  // A number where the envelope needs text. The lift copies it faithfully, schema validation fails
  // with status 1 naming source/runId, and no file is written.
  run.result["evidence"]["run_id"] = 7;
  testing::write_research_run(tmp / "run", run);
  const ProcessResult r = cli({"evidence", "lift", (tmp / "run").string(), "--output", (tmp / "e.json").string()});
  EXPECT_EQ(status(r), 1);
  EXPECT_EQ(r.err.rfind("INVALID envelope:\n  - source/runId: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(tmp / "e.json"));
}

TEST(EvidenceLift, UploadSafeRefusesThisMachinesUserName) {
  // The identifiers the privacy check looks for on this machine; with none there is nothing to
  // plant, so the test is skipped.
  const auto ids = evidence::default_known_identifiers();
  if (ids.empty()) GTEST_SKIP() << "this machine has no user or host name to plant";
  TempDir tmp;
  testing::QuickFiles files = testing::quick_files(testing::QuickShape::kInternalError);
  // Plants the first known identifier in a free-text message. The upload-safe lift must refuse
  // with exactly one finding at that JSON pointer and write no file.
  files.result["outcome"]["failure"]["message"] = "permission denied for " + ids.front();
  testing::write_quick_evidence(tmp / "run/evidence", files);
  const ProcessResult r =
      cli({"evidence", "lift", (tmp / "run/evidence").string(), "--upload-safe", "--output", (tmp / "o.json").string()});
  EXPECT_EQ(status(r), 1);
  EXPECT_EQ(r.err, "REFUSED: Upload-safe check failed (1 finding(s)): known-identifier at /outcome/failure/message\n");
  EXPECT_FALSE(fs::exists(tmp / "o.json"));
}

TEST(EvidenceVerify, UnreadableEnvelopesAndRunsFailWithStatusTwo) {
  TempDir tmp;
  testing::write_v01_run(tmp / "run", testing::v01_result());
  // broken.json is cut-off JSON and list.json is valid JSON that is not an object; both must be
  // reported as unreadable envelopes.
  testing::write_text(tmp / "broken.json", "{\"envelope\": ");
  testing::write_text(tmp / "list.json", "[1, 2]");
  // Without --output the envelope goes to stdout; it becomes the well-formed envelope for the
  // missing-run case.
  const ProcessResult lifted = cli({"evidence", "lift", (tmp / "run").string()});
  testing::write_text(tmp / "good.json", lifted.out);
  struct Case {
    fs::path envelope, run;
    std::string err;
  };
  const std::vector<Case> cases = {
      {tmp / "missing.json", tmp / "run", "error: could not read/parse " + (tmp / "missing.json").string() + ": "},
      {tmp / "broken.json", tmp / "run", "error: could not read/parse " + (tmp / "broken.json").string() + ": "},
      {tmp / "list.json", tmp / "run", "error: could not read/parse " + (tmp / "list.json").string() + ": "},
      {tmp / "good.json", tmp / "gone", "error: Run directory not found: " + (tmp / "gone").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope.string());
    const ProcessResult r = cli({"evidence", "verify", c.envelope.string(), c.run.string()});
    EXPECT_EQ(status(r), 2);
    // rfind at position 0 checks only a prefix, since the parser's own error text follows it.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(EvidenceVerify, UploadSafeEnvelopesAreScannedAgain) {
  TempDir tmp;
  testing::write_v01_run(tmp / "run", testing::v01_result());
  const ProcessResult safe = cli({"evidence", "lift", (tmp / "run").string(), "--upload-safe"});
  ASSERT_EQ(status(safe), 0) << safe.err;
  Json env = parse_json(safe.out);
  // A local envelope holds the model's path and is not scanned...
  const ProcessResult local = cli({"evidence", "lift", (tmp / "run").string(), "--output", (tmp / "l.json").string()});
  ASSERT_EQ(status(local), 0);
  EXPECT_EQ(status(cli({"evidence", "verify", (tmp / "l.json").string(), (tmp / "run").string()})), 0);
  // ...an upload-safe one is, and a planted address is reported.
  env["outcome"]["failure"] = Json::object({{"classification", "CRASH"}, {"message", "peer 10.1.2.3 went away"}});
  testing::write_text(tmp / "s.json", write_pretty(env));
  const ProcessResult r = cli({"evidence", "verify", (tmp / "s.json").string(), (tmp / "run").string()});
  EXPECT_EQ(status(r), 1);
  EXPECT_TRUE(has(r.out, "  - privacy: ipv4-address at /outcome/failure/message\n")) << r.out;
}

TEST(EvidenceReport, WritesThePreviewAndRefusesRunsAndLocalEnvelopes) {
  TempDir tmp;
  testing::write_quick_evidence(tmp / "run/evidence", testing::quick_files(testing::QuickShape::kPassed));
  const fs::path evidence = tmp / "run/evidence";
  ASSERT_EQ(status(cli({"evidence", "lift", evidence.string(), "--upload-safe", "--output",
                        (tmp / "safe.json").string()})), 0);
  ASSERT_EQ(status(cli({"evidence", "lift", evidence.string(), "--output", (tmp / "local.json").string()})), 0);
  fs::create_directories(tmp / "reports");
  // A link from reports/ into the evidence directory, so a path that looks like it is outside the
  // run still lands inside it.
  fs::create_directory_symlink(evidence, tmp / "reports/into-evidence");

  const std::string safe = (tmp / "safe.json").string();
  struct Case {
    std::string envelope;
    fs::path output;
    std::string err;
  };
  // Three outputs reach into the run or evidence directory, one envelope is local and one does not
  // exist. Each case must exit 2 and create no file.
  const std::vector<Case> cases = {
      {safe, evidence / "r.html", "error: refusing to write a report inside a run or evidence directory\n"},
      {safe, tmp / "run/r.html", "error: refusing to write a report inside a run or evidence directory\n"},
      {safe, tmp / "reports/into-evidence/r.html",
       "error: refusing to write a report inside a run or evidence directory\n"},
      {(tmp / "local.json").string(), tmp / "reports/r.html",
       "error: only the upload-safe representation can be rendered\n"},
      {(tmp / "absent.json").string(), tmp / "reports/r.html", "error: could not read/parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    const ProcessResult r = cli({"evidence", "report", c.envelope, "--output", c.output.string()});
    EXPECT_EQ(status(r), 2);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(c.output));
  }
  const fs::path html = tmp / "reports/r.html";
  // The one accepted case: an upload-safe envelope rendered to a directory outside the run.
  const ProcessResult r = cli({"evidence", "report", safe, "--output", html.string()});
  EXPECT_EQ(status(r), 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + html.string() + " (developer preview)\n");
  EXPECT_TRUE(has(read_file(html), "<title>Quick result (dev)</title>"));
}

}  // namespace
}  // namespace brisvane
