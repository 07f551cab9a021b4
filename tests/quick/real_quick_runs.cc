/*
 * Builds four Quick runs once per test process against an artifact mirror served over test TLS,
 * and gives tests their run directories plus helpers to copy and edit them. real_quick_runs
 * creates a Maker on first use and keeps it until exit; if construction throws, the message is
 * stored and later calls throw with it. The runs differ in their reported free disk, one runs the
 * fake benchmark in oom mode and one uses three repetitions. copy_run yields a writable copy so
 * edits leave the shared runs untouched.
 */
#include "tests/quick/real_quick_runs.h"

#include <memory>
#include <stdexcept>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/artifacts/store.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "tests/quick/quick_fakes.h"
#include "tests/support/quick_mirror.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane::quick_test {
namespace {

namespace fs = std::filesystem;

// Lives until the process ends, so the runs stay readable for every test.
struct Maker {
  testing::TempDir tmp;
  RealQuickRuns runs;

  Maker() {
    const testing::TestTls tls = testing::make_test_tls(tmp / "tls");
    testing::ArtifactMirror mirror(tls);
    testing::ScopedEnv trust("SSL_CERT_FILE", tls.ca_cert.string());
    // Holds FAKE_LLAMA_BENCH_MODE at no value for the whole construction; only the oom block below
    // overrides it.
    testing::ScopedEnv mode("FAKE_LLAMA_BENCH_MODE", std::nullopt);

    const testing::PinnedQuickCatalogue pinned = testing::pin_quick_catalogue(mirror, Json::object(), tmp / "scratch");
    const artifacts::Catalogue catalogue = artifacts::parse_catalogue(write_pretty(pinned.catalogue));
    artifacts::ArtifactStore store(tmp / "cache", catalogue);
    Json policy_doc = testing::quick_test_policy();
    const PlannerPolicy policy = parse_policy(catalogue, write_pretty(policy_doc));
    // policy is parsed before repetitions is changed, so it keeps the document's own count and
    // only three_repetitions gets 3.
    policy_doc["profile"]["repetitions"] = 3;
    const PlannerPolicy three_repetitions = parse_policy(catalogue, write_pretty(policy_doc));

    const auto run = [&](int64_t free_disk, const PlannerPolicy& p) {
      QuickDeps deps;
      deps.artifacts = &store;
      deps.probe = [] { return cpu_hardware(); };
      deps.disk_root = tmp.path();
      // free_disk is captured by value, so each run reports its own fixed amount.
      deps.free_disk = [free_disk](const fs::path&) { return free_disk; };
      // Copies the three fields of the written envelopes into the EnvelopeResult the Quick run
      // takes.
      deps.write_envelopes = [](const fs::path& run_dir) {
        evidence::RunEnvelopes written = evidence::write_run_envelopes(run_dir);
        EnvelopeResult result;
        result.envelope_local = written.envelope_local;
        result.envelope_upload_safe = written.envelope_upload_safe;
        result.privacy_findings = written.privacy_findings;
        return result;
      };
      QuickOutcome out = run_quick(tmp / "runs", std::move(deps), catalogue, p);
      // A run without an upload-safe envelope throws, and real_quick_runs then stores that
      // message.
      if (!fs::exists(out.run_dir / evidence::UPLOAD_SAFE_ENVELOPE_FILE)) {
        throw std::runtime_error("the run wrote no upload-safe envelope: " + out.run_dir.string());
      }
      return out.run_dir;
    };
    runs.pass_a = run(int64_t{400000000000}, policy);
    runs.pass_b = run(int64_t{410000000000}, policy);
    {
      // The oom mode lasts only for this block, so the last run goes back to the unset mode.
      testing::ScopedEnv oom("FAKE_LLAMA_BENCH_MODE", "oom");
      runs.out_of_memory = run(int64_t{420000000000}, policy);
    }
    runs.other_profile = run(int64_t{430000000000}, three_repetitions);
  }
};

}  // namespace

const RealQuickRuns& real_quick_runs() {
  // Function statics make construction happen on the first call; afterwards either maker or the
  // stored failure text decides the result.
  static std::unique_ptr<Maker> maker;
  static std::string failure;
  if (!maker && failure.empty()) {
    try {
      maker = std::make_unique<Maker>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!maker) throw std::runtime_error("cannot make the Quick runs: " + failure);
  return maker->runs;
}

fs::path copy_run(const fs::path& run, const fs::path& dir) {
  const fs::path copy = dir / run.filename();
  fs::create_directories(dir);
  fs::copy(run, copy, fs::copy_options::recursive);
  // Adds owner write permission to every copied entry, so the copy can be edited even if the
  // originals are not writable.
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  return copy;
}

Json read_json(const fs::path& path) { return parse_json(read_file(path)); }

void edit_json(const fs::path& path, const std::function<void(Json&)>& edit) {
  Json doc = read_json(path);
  edit(doc);
  // The old file is removed first and the edited document written in its place, pretty-printed.
  fs::remove(path);
  testing::write_text(path, write_pretty(doc));
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  // Keys come out in the JSON library's iteration order for the object.
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

}  // namespace brisvane::quick_test
