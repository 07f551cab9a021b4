// End-to-end runs of the built `brisvane-bench quick`.
//
// Each case copies the program into <tmp>/prefix/bin next to a data root in
// <tmp>/prefix/share/brisvane-bench, exactly as an installed tree is laid
// out, and runs it as a child process against a loopback HTTPS mirror. The
// data root holds a catalogue and a planner policy that point at the mirror;
// the runtime archive carries the stand-in llama-bench with a settings file
// that chooses its behaviour. Nothing in the product knows it is under test:
// the child trusts the mirror's authority through SSL_CERT_FILE and finds
// its data next to its own executable.
//
// With BB_KEEP_PREFIX set, KeepPrefixForBenchmark leaves a prefix with a
// filled cache in that directory for bench/quick_overhead.sh.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brisvane_bench/app/benchmark_controller.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "tests/support/quick_mirror.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

extern char** environ;

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using testing::kQuickCpuTarget;
using testing::kQuickModelId;
using testing::kQuickRuntimeId;
constexpr const char* kRuntimeId = kQuickRuntimeId;
constexpr const char* kModelId = kQuickModelId;
constexpr const char* kCpuTarget = kQuickCpuTarget;

// ---- The child process ----

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The test's environment without anything that could steer the child past
// the options it is given: proxies, the roots' variables, the stand-in's
// own variables and other trust stores. |extra| is added on top.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  static const std::set<std::string> dropped = {
      "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
      "no_proxy",   "NO_PROXY",    "SSL_CERT_DIR", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "HOME"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (dropped.count(name) || name.rfind("BRISVANE_BENCH_", 0) == 0 || name.rfind("FAKE_LLAMA_BENCH_", 0) == 0 ||
        extra.count(name)) {
      continue;
    }
    env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Runs |argv| with |env|, standard input from /dev/null and both outputs
// captured through files in |scratch|. Kills the child after 60 seconds.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path out = scratch / "child.stdout", err = scratch / "child.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ChildResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// ---- Files of a run ----

// Names of the entries directly in |dir|, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Relative path -> SHA-256 of every regular file below |dir|.
std::map<std::string, std::string> hash_tree(const fs::path& dir) {
  std::map<std::string, std::string> hashes;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    hashes[e.path().lexically_relative(dir).generic_string()] = sha256_hex(read_file(e.path()));
  }
  return hashes;
}

Json read_json(const fs::path& path) { return parse_json(read_file(path)); }

// The progress events of standard error, one JSON object per line.
std::vector<Json> progress_events(const std::string& err) {
  std::vector<Json> events;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "unterminated progress line";
    if (end == std::string::npos) break;
    events.push_back(parse_json(err.substr(pos, end - pos)));
    pos = end + 1;
  }
  return events;
}

std::string login_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

// ---- The fixture ----

class QuickE2eTest : public ::testing::Test {
 protected:
  QuickE2eTest() : tls_(testing::make_test_tls(tmp_ / "tls")), mirror_(tls_) {}

  // Builds the installed tree under |base| (default: the test's own
  // directory): the program, the shared data, a runtime archive carrying
  // the stand-in with |stand_in| as its settings, and the model, both
  // served by the mirror.
  void install(const Json& stand_in = Json::object(), fs::path base = {}) {
    base_ = base.empty() ? tmp_.path() : base;
    const fs::path prefix = base_ / "prefix";
    const fs::path share = prefix / "share" / "brisvane-bench";
    fs::create_directories(prefix / "bin");
    fs::create_directories(share / "catalogue");
    fs::create_directories(share / "policies");
    program_ = prefix / "bin" / "brisvane-bench";
    fs::copy_file(testing::binary_dir() / "brisvane-bench", program_);
    fs::copy(testing::source_dir() / "schema", share / "schema", fs::copy_options::recursive);
    for (const char* policy : {"capability-normalization-v1.json", "quick-classifier-v1.json"}) {
      fs::copy_file(testing::source_dir() / "policies" / policy, share / "policies" / policy);
    }
    catalogue_ = test_catalogue(stand_in);
    policy_ = test_policy();
    write_data();
  }

  // Writes the catalogue and policy members into the data root (again).
  void write_data() {
    const fs::path share = base_ / "prefix" / "share" / "brisvane-bench";
    fs::remove(share / "catalogue" / "artifacts-v1.json");
    fs::remove(share / "policies" / "quick-planner-v1.json");
    write_text(share / "catalogue" / "artifacts-v1.json", write_pretty(catalogue_));
    write_text(share / "policies" / "quick-planner-v1.json", write_pretty(policy_));
  }

  // The shipped catalogue pinned to the mirror's files.
  Json test_catalogue(const Json& stand_in) {
    testing::PinnedQuickCatalogue pinned =
        testing::pin_quick_catalogue(mirror_, stand_in, tmp_ / ("scratch-" + std::to_string(++archives_)));
    entrypoint_ = pinned.entrypoint;
    model_ = pinned.model;
    return pinned.catalogue;
  }

  static Json test_policy() { return testing::quick_test_policy(); }

  fs::path cache() const { return base_ / "cache"; }
  fs::path runs() const { return base_ / "runs"; }

  // `brisvane-bench quick` with |args| after the command, the mirror's
  // authority trusted and HOME inside the test directory.
  ChildResult quick(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {program_.string(), "quick"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("SSL_CERT_FILE", tls_.ca_cert.string());
    env.emplace("HOME", (tmp_ / "home").string());
    return run_child(argv, child_environment(env), tmp_ / ("child-" + std::to_string(++children_)));
  }

  // `brisvane-bench evidence` with |args| after the command.
  ChildResult evidence(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_.string(), "evidence"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, child_environment({}), tmp_ / ("child-" + std::to_string(++children_)));
  }

  // The envelopes the run wrote verify against its evidence, and lifting the
  // evidence again through the command gives one that verifies too.
  void expect_envelopes_verify(const fs::path& run) {
    for (const char* name : {"envelope.local.json", "envelope.upload-safe.json"}) {
      if (!fs::exists(run / name)) continue;
      ChildResult r = evidence({"verify", (run / name).string(), (run / "evidence").string()});
      EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    }
    for (bool safe : {false, true}) {
      const fs::path out = tmp_ / (safe ? "relifted.upload-safe.json" : "relifted.local.json");
      std::vector<std::string> args = {"lift", (run / "evidence").string(), "--output", out.string()};
      if (safe) args.push_back("--upload-safe");
      ChildResult lifted = evidence(args);
      ASSERT_EQ(lifted.status, 0) << lifted.err;
      ChildResult r = evidence({"verify", out.string(), (run / "evidence").string()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }

  // quick with the test's own cache and runs roots.
  ChildResult quick_here(std::vector<std::string> args) {
    args.insert(args.begin(), {"--cache-dir", cache().string(), "--runs-dir", runs().string()});
    return quick(args);
  }

  // The only run directory below |root|.
  static fs::path only_run(const fs::path& root) {
    std::vector<std::string> names = entries(root);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : root / names.front();
  }

  TempDir tmp_;
  testing::TestTls tls_;
  testing::ArtifactMirror mirror_;
  fs::path base_;
  fs::path program_;
  Json catalogue_;
  Json policy_;
  std::string entrypoint_;
  std::string model_;
  int archives_ = 0;
  int children_ = 0;
};

std::vector<std::string> stages(const std::vector<Json>& events) {
  std::vector<std::string> names;
  for (const Json& e : events) {
    if (names.empty() || names.back() != e["stage"] || e["stage"] != "downloading") names.push_back(e["stage"]);
  }
  return names;
}

TEST_F(QuickE2eTest, FullRunLeavesSealedCompleteRunDirectory) {
  install();
  ChildResult r = quick_here({"--json", "--progress"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The run directory: the sealed evidence and both envelopes beside it.
  const fs::path run = only_run(runs());
  EXPECT_EQ(entries(run), (std::vector<std::string>{"envelope.local.json", "envelope.upload-safe.json", "evidence"}));
  const fs::path evidence = run / "evidence";
  EXPECT_EQ(entries(evidence),
            (std::vector<std::string>{"artifact-hashes.json", "classification.json", "devices.log",
                                      "plan-discovery.json", "plan.json", "result.json", "stderr.log",
                                      "stdout.log"}));
  const std::map<std::string, std::string> before = hash_tree(evidence);

  // The summary, member by member and in order.
  const Json summary = parse_json(r.out);
  const Json result = read_json(evidence / "result.json");
  const Json classification = read_json(evidence / "classification.json");
  const Json plan = read_json(evidence / "plan.json");
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runDirectory", "outcome", "planId", "model", "runtime", "measurements",
                                            "canRun", "usable", "classifierPolicy", "uploadSafe"}));
  EXPECT_EQ(summary["runDirectory"], run.string());
  EXPECT_EQ(summary["outcome"], parse_json(R"({"status": "PASS", "failure": null})"));
  EXPECT_EQ(summary["planId"], plan["planId"]);
  EXPECT_TRUE(summary["planId"].is_string());
  EXPECT_EQ(summary["model"], kModelId);
  EXPECT_EQ(summary["runtime"], kRuntimeId);
  // One repetition of the stand-in: 2000 tokens/s for the prompt, 50 for
  // generation.
  EXPECT_EQ(summary["measurements"],
            parse_json(R"({"promptTokensPerSecond": 2000.0, "generationTokensPerSecond": 50.0})"));
  EXPECT_EQ(summary["canRun"], classification["canRun"]["verdict"]);
  EXPECT_EQ(summary["usable"], classification["usable"]["verdict"]);
  EXPECT_EQ(summary["classifierPolicy"], "quick-classifier-v1");
  EXPECT_EQ(summary["uploadSafe"], "READY");
  EXPECT_EQ(r.out, write_pretty(summary, /*ensure_ascii=*/true));

  // What ran: the CPU target with the policy's small profile.
  EXPECT_EQ(plan["status"], "PLANNED");
  const Json command = result["execution"]["command"];
  ASSERT_TRUE(command.is_array()) << write_pretty(result["execution"]);
  const std::string program = command.front().get<std::string>();
  EXPECT_EQ(program.rfind(cache().string() + "/", 0), 0u) << program;
  EXPECT_EQ(program.substr(program.size() - entrypoint_.size()), entrypoint_);
  EXPECT_EQ(command[command.size() - 2], "-ngl");
  EXPECT_EQ(command.back(), "0");
  EXPECT_EQ(result["outcome"]["status"], "PASS");

  // Progress: every stage once, in order; downloads of the runtime after
  // "preparing-runtime" and of the model after "acquiring-model".
  const std::vector<Json> events = progress_events(r.err);
  EXPECT_EQ(stages(events),
            (std::vector<std::string>{"detecting-hardware", "preparing-runtime", "downloading", "listing-devices",
                                      "planned", "acquiring-model", "downloading", "benchmarking", "sealing",
                                      "done"}));
  std::map<std::string, int64_t> last_done;
  for (const Json& e : events) {
    EXPECT_EQ(e.begin().key(), "event");
    EXPECT_EQ(e["event"], "progress");
    if (e["stage"] != "downloading") continue;
    const std::string id = e["artifactId"];
    const Json& entry = id == kModelId ? catalogue_["artifacts"][0] : catalogue_["artifacts"][1];
    EXPECT_EQ(e["totalBytes"], entry["file"]["sizeBytes"]);
    EXPECT_GT(e["doneBytes"].get<int64_t>(), last_done[id]) << write_one_line(e);
    last_done[id] = e["doneBytes"];
  }
  EXPECT_EQ(last_done[kModelId], static_cast<int64_t>(model_.size()));
  EXPECT_EQ(last_done[kRuntimeId], catalogue_["artifacts"][1]["file"]["sizeBytes"].get<int64_t>());
  const auto find_stage = [&](const std::string& stage) {
    for (const Json& e : events) {
      if (e["stage"] == stage) return e;
    }
    return Json();
  };
  EXPECT_EQ(write_one_line(find_stage("preparing-runtime")),
            std::string(R"({"event": "progress", "stage": "preparing-runtime", "artifactId": ")") + kRuntimeId + "\"}");
  EXPECT_EQ(write_one_line(find_stage("planned")),
            std::string(R"({"event": "progress", "stage": "planned", "target": ")") + kCpuTarget +
                R"(", "device": null, "model": ")" + kModelId + R"(", "modelBytes": 262144})");
  EXPECT_EQ(write_one_line(find_stage("acquiring-model")),
            std::string(R"({"event": "progress", "stage": "acquiring-model", "artifactId": ")") + kModelId +
                R"(", "sizeBytes": 262144})");
  EXPECT_EQ(write_one_line(find_stage("benchmarking")),
            R"({"event": "progress", "stage": "benchmarking", "repetitions": 1, "timeoutSeconds": 60})");
  EXPECT_EQ(write_one_line(events.back()),
            R"({"event": "progress", "stage": "done", "outcome": "PASS", "uploadSafe": true})");

  // The seal lists every other evidence file with its digest, in order.
  const Json seal = read_json(evidence / "artifact-hashes.json");
  std::vector<std::string> sealed;
  for (const auto& [name, digest] : seal.items()) {
    sealed.push_back(name);
    EXPECT_EQ(digest, sha256_hex(read_file(evidence / name))) << name;
  }
  std::vector<std::string> expected_sealed;
  for (const auto& [name, digest] : before) {
    if (name != "artifact-hashes.json") expected_sealed.push_back(name);
  }
  EXPECT_EQ(sealed, expected_sealed);

  // The envelopes: the upload-safe one never carries this machine's paths.
  const std::string upload_safe = read_text(run / "envelope.upload-safe.json");
  EXPECT_NO_THROW(parse_json(upload_safe));
  EXPECT_NO_THROW(read_json(run / "envelope.local.json"));
  EXPECT_EQ(upload_safe.find(tmp_.path().string()), std::string::npos);
  expect_envelopes_verify(run);

  // Reading everything changed nothing.
  EXPECT_EQ(hash_tree(evidence), before);
}

TEST_F(QuickE2eTest, InterruptedDownloadResumesInTheNextRun) {
  install();
  const std::string model_file = catalogue_["artifacts"][0]["file"]["filename"];
  mirror_.break_next(model_file, 100000);
  ChildResult first = quick_here({"--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Json summary = parse_json(first.out);
  EXPECT_EQ(summary["outcome"]["status"], "ARTIFACT_FAILURE");
  EXPECT_EQ(summary["outcome"]["failure"]["classification"], "DOWNLOAD_FAILED");
  EXPECT_EQ(summary["model"], nullptr);
  EXPECT_EQ(summary["runtime"], kRuntimeId);
  EXPECT_EQ(first.err, "");

  ChildResult second = quick_here({"--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(parse_json(second.out)["outcome"]["status"], "PASS");
  // The second run asked only for the rest of the model.
  std::vector<std::string> model_requests;
  for (const std::string& request : mirror_.requests()) {
    if (request.rfind(model_file + " ", 0) == 0) model_requests.push_back(request.substr(model_file.size() + 1));
  }
  ASSERT_EQ(model_requests.size(), 2u);
  EXPECT_EQ(model_requests[0], "");
  ASSERT_EQ(model_requests[1].rfind("bytes=", 0), 0u) << model_requests[1];
  const unsigned long resumed_from = std::stoul(model_requests[1].substr(6));
  EXPECT_GT(resumed_from, 0u);
  EXPECT_LE(resumed_from, 100000u);
}

// A catalogue that pins no contents digest (as the shipped one, built
// without network access) still reaches the benchmark; the evidence says the
// digest came from the verified archive, not from a pin.
TEST_F(QuickE2eTest, UnpinnedContentsDigestIsDerivedFromTheVerifiedArchive) {
  install();
  catalogue_["artifacts"][1]["runtime"]["archive"]["contentsSha256"] = nullptr;
  write_data();
  for (int round = 0; round < 2; ++round) {  // extracted, then verified in place
    SCOPED_TRACE(round);
    ChildResult r = quick_here({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(r.out)["outcome"]["status"], "PASS");
  }
  for (const std::string& name : entries(runs())) {
    const Json result = read_json(runs() / name / "evidence" / "result.json");
    EXPECT_EQ(result["artifacts"]["runtime"]["contentsDigestSource"], "derived from the verified archive");
    EXPECT_EQ(result["execution"]["attempted"], true);
  }
}

TEST_F(QuickE2eTest, OfflineWithEmptyCacheIsAnArtifactFailure) {
  install();
  ChildResult r = quick_here({"--json", "--offline"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json summary = parse_json(r.out);
  EXPECT_EQ(summary["outcome"]["status"], "ARTIFACT_FAILURE");
  EXPECT_EQ(summary["outcome"]["failure"]["classification"], "OFFLINE_UNAVAILABLE");
  EXPECT_EQ(summary["runtime"], nullptr);
  EXPECT_EQ(summary["uploadSafe"], "READY");
  EXPECT_TRUE(mirror_.requests().empty());
  const fs::path run = only_run(runs());
  EXPECT_EQ(entries(run / "evidence"), (std::vector<std::string>{"artifact-hashes.json", "classification.json",
                                                                  "plan-discovery.json", "result.json"}));
  expect_envelopes_verify(run);
}

TEST_F(QuickE2eTest, SecondRunIsServedFromTheCacheWithoutNetwork) {
  install();
  // The roots come from the environment this time.
  const std::map<std::string, std::string> roots = {{"BRISVANE_BENCH_CACHE", cache().string()},
                                                    {"BRISVANE_BENCH_RUNS", runs().string()}};
  ChildResult first = quick({"--json"}, roots);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(parse_json(first.out)["outcome"]["status"], "PASS");
  const size_t requests = mirror_.requests().size();
  EXPECT_EQ(requests, 2u);

  ChildResult second = quick({"--json"}, roots);
  ASSERT_EQ(second.status, 0) << second.err;
  const Json summary = parse_json(second.out);
  EXPECT_EQ(summary["outcome"]["status"], "PASS");
  EXPECT_EQ(summary["model"], kModelId);
  EXPECT_EQ(mirror_.requests().size(), requests);
  EXPECT_EQ(entries(runs()).size(), 2u);
}

TEST_F(QuickE2eTest, MachineNameInFailureMessageRefusesUploadSafeForm) {
  const std::string user = login_name();
  if (user.size() < 3) GTEST_SKIP() << "login name too short to be recognised";
  // A device listing that fails like a loader missing a library named
  // after the user: the library's name reaches the failure message.
  install({{"list_mode", "fail"},
           {"stderr_extra", "llama-bench: error while loading shared libraries: lib-" + user +
                                ".so: cannot open shared object file: No such file or directory"}});
  ChildResult r = quick_here({"--json", "--progress"});
  EXPECT_EQ(r.status, 3) << r.err;

  const fs::path run = only_run(runs());
  EXPECT_EQ(entries(run), (std::vector<std::string>{"envelope.local.json", "evidence", "upload-safe.refused.json"}));
  EXPECT_EQ(entries(run / "evidence"),
            (std::vector<std::string>{"artifact-hashes.json", "classification.json", "devices.log",
                                      "plan-discovery.json", "result.json"}));
  const Json summary = parse_json(r.out);
  EXPECT_EQ(summary["outcome"]["status"], "RUNTIME_UNAVAILABLE");
  EXPECT_EQ(summary["outcome"]["failure"]["message"],
            "The benchmark runtime could not start: the system library lib-" + user + ".so is missing.");
  EXPECT_EQ(summary["uploadSafe"], "REFUSED");

  const Json refused = read_json(run / "upload-safe.refused.json");
  EXPECT_EQ(refused["refused"], true);
  ASSERT_FALSE(refused["findings"].empty());
  bool names_message = false;
  for (const Json& finding : refused["findings"]) {
    EXPECT_EQ(finding["rule"], "known-identifier");
    names_message = names_message || finding["field"] == "/outcome/failure/message";
  }
  EXPECT_TRUE(names_message) << write_pretty(refused);
  const std::vector<Json> events = progress_events(r.err);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(write_one_line(events.back()),
            R"({"event": "progress", "stage": "done", "outcome": "RUNTIME_UNAVAILABLE", "uploadSafe": false})");
}

TEST_F(QuickE2eTest, RefusedPlanPrintsItsReasons) {
  install();
  // No machine has the memory this tier asks for.
  policy_["tiers"][0]["minimumBudgetBytes"] = int64_t{1} << 62;
  write_data();
  ChildResult r = quick_here({});
  ASSERT_EQ(r.status, 0) << r.err;

  const fs::path run = only_run(runs());
  const Json plan = read_json(run / "evidence" / "plan.json");
  const Json classification = read_json(run / "evidence" / "classification.json");
  ASSERT_EQ(plan["status"], "REFUSED");
  ASSERT_FALSE(plan["reasons"].empty());
  std::string expected;
  for (const Json& reason : plan["reasons"]) {
    expected += "  [" + reason["kind"].get<std::string>() + "] " + reason["statement"].get<std::string>() + "\n";
  }
  const Json result = read_json(run / "evidence" / "result.json");
  expected += "Outcome:      PLAN_REFUSED (" + result["outcome"]["failure"]["message"].get<std::string>() + ")\n";
  expected += "Model:        None\nRuntime:      None\n";
  expected += "promptTokensPerSecond: UNKNOWN\ngenerationTokensPerSecond: UNKNOWN\n";
  expected += "CAN RUN:      " + classification["canRun"]["verdict"].get<std::string>() +
              "   USABLE: " + classification["usable"]["verdict"].get<std::string>() + "   (quick-classifier-v1)\n";
  expected += "Upload-safe:  READY\nEvidence:     " + run.string() + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(result["outcome"]["status"], "PLAN_REFUSED");
  EXPECT_EQ(r.err, "");
}

// A data root that cannot be loaded ends the command before any run.
struct BrokenDataCase {
  const char* name;
  void (*breaks)(Json& catalogue, Json& policy);
  const char* message;  // part of the description on standard error
};

void PrintTo(const BrokenDataCase& c, std::ostream* os) { *os << c.name; }

class BrokenDataTest : public QuickE2eTest, public ::testing::WithParamInterface<BrokenDataCase> {};

TEST_P(BrokenDataTest, EndsWithStatusOneAndNoSummary) {
  install();
  GetParam().breaks(catalogue_, policy_);
  write_data();
  ChildResult r = quick_here({"--json", "--progress"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(runs()) && !fs::is_empty(runs()));
  EXPECT_TRUE(mirror_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Data, BrokenDataTest,
    ::testing::Values(
        BrokenDataCase{"CatalogueSchema", [](Json& c, Json&) { c["artifacts"][0]["file"].erase("sha256"); },
                       "Catalogue schema violation"},
        BrokenDataCase{"CatalogueHost",
                       [](Json& c, Json&) { c["allowedSourceHosts"] = {"mirror.example.org"}; },
                       "source URL is not HTTPS on an allowlisted host"},
        BrokenDataCase{"PolicyNamesUnknownModel",
                       [](Json&, Json& p) { p["tiers"][0]["model"] = "no-such-model"; }, "no-such-model"},
        BrokenDataCase{"PolicyRepetitionsText", [](Json&, Json& p) { p["profile"]["repetitions"] = "3"; },
                       "profile.repetitions"},
        BrokenDataCase{"PolicyWithoutDiskReserve", [](Json&, Json& p) { p["rules"].erase("disk-reserve-v1"); },
                       "rules.disk-reserve-v1"},
        BrokenDataCase{"PolicyInstalledFractionTwo",
                       [](Json&, Json& p) { p["rules"]["system-budget-v1"]["installedFraction"] = 2.0; },
                       "rules.system-budget-v1.installedFraction"},
        BrokenDataCase{"CatalogueSizeBeyondInt64",
                       [](Json& c, Json&) { c["artifacts"][0]["file"]["sizeBytes"] = 9223372036854775808ULL; },
                       "file.sizeBytes is not an integer below 2^63"},
        BrokenDataCase{"RuntimeWithoutTheBenchmark",
                       [](Json& c, Json&) { c["artifacts"][1]["runtime"]["entrypoints"].erase("llama-bench"); },
                       "runtime has no llama-bench entry point"}),
    [](const ::testing::TestParamInfo<BrokenDataCase>& info) { return std::string(info.param.name); });

// Relative roots are resolved once, at the start, so the recorded command
// and run directory name the same files wherever they are read again.
TEST_F(QuickE2eTest, RelativeRootsAreRecordedAbsolute) {
  install();
  const fs::path before = fs::current_path();
  fs::current_path(base_);
  ChildResult r = quick({"--json", "--cache-dir", "cache", "--runs-dir", "runs"});
  fs::current_path(before);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json summary = parse_json(r.out);
  const fs::path run = only_run(runs());
  const fs::path recorded = summary["runDirectory"].get<std::string>();
  EXPECT_TRUE(recorded.is_absolute()) << recorded;
  EXPECT_TRUE(fs::equivalent(recorded, run)) << recorded;
  const Json command = read_json(run / "evidence" / "result.json")["execution"]["command"];
  ASSERT_TRUE(command.is_array() && !command.empty()) << command;
  const fs::path entry_point = command[0].get<std::string>();
  EXPECT_TRUE(entry_point.is_absolute()) << entry_point;
  EXPECT_TRUE(fs::exists(entry_point)) << entry_point;
}

// Every other rules file of the data root, missing or broken, ends the
// command the same way: before a run directory exists, never as a recorded
// benchmark outcome.
struct BrokenRulesFileCase {
  const char* name;
  const char* file;                  // below the data root
  std::optional<std::string> text;   // absent: the file is removed
  const char* message;               // part of the description on standard error
};

void PrintTo(const BrokenRulesFileCase& c, std::ostream* os) { *os << c.name; }

class BrokenRulesFileTest : public QuickE2eTest,
                            public ::testing::WithParamInterface<BrokenRulesFileCase> {};

TEST_P(BrokenRulesFileTest, EndsWithStatusOneBeforeAnyRunDirectory) {
  install();
  const BrokenRulesFileCase& c = GetParam();
  const fs::path file = base_ / "prefix" / "share" / "brisvane-bench" / c.file;
  fs::remove(file);
  if (c.text) write_text(file, *c.text);
  ChildResult r = quick_here({"--json", "--progress"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"progress\""), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(runs()) && !fs::is_empty(runs()));
  EXPECT_TRUE(mirror_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenRulesFileTest,
    ::testing::Values(
        BrokenRulesFileCase{"ClassifierPolicyMissing", "policies/quick-classifier-v1.json", std::nullopt,
                            "quick-classifier-v1.json"},
        BrokenRulesFileCase{"ClassifierPolicyNotJson", "policies/quick-classifier-v1.json",
                            std::string("{\"version\": "), "not valid JSON"},
        BrokenRulesFileCase{"NormalizationTableMissing", "policies/capability-normalization-v1.json",
                            std::nullopt, "capability-normalization-v1.json"},
        BrokenRulesFileCase{"NormalizationTableWithoutVendors", "policies/capability-normalization-v1.json",
                            std::string(R"({"version": "v", "os": {"exact": {}, "prefixes": {}},
                                         "arch": {"exact": {}, "prefixes": {}}})"),
                            "lacks member 'vendor'"},
        BrokenRulesFileCase{"EnvelopeSchemaNotJson", "schema/evidence-envelope-v1.schema.json",
                            std::string("{"), "evidence-envelope-v1.schema.json"},
        BrokenRulesFileCase{"CatalogueSchemaMissing", "schema/artifact-catalogue-v1.schema.json",
                            std::nullopt, "artifact-catalogue-v1.schema.json"}),
    [](const ::testing::TestParamInfo<BrokenRulesFileCase>& info) { return std::string(info.param.name); });

// Leaves a prefix with a filled cache in $BB_KEEP_PREFIX for
// bench/quick_overhead.sh; skipped otherwise.
TEST_F(QuickE2eTest, KeepPrefixForBenchmark) {
  const char* keep = std::getenv("BB_KEEP_PREFIX");
  if (keep == nullptr || *keep == '\0') GTEST_SKIP() << "BB_KEEP_PREFIX is not set";
  fs::create_directories(keep);
  ASSERT_TRUE(fs::is_empty(keep)) << keep << " must be empty";
  install(Json::object(), fs::absolute(keep));
  ChildResult r = quick_here({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["outcome"]["status"], "PASS");
}

// The desktop app follows the same run through its controller: the
// installed desktop executable in its command-line mode as a real child,
// with the controller's environment choosing the roots.
TEST_F(QuickE2eTest, DesktopControllerFollowsARealRun) {
  install();
  const fs::path app = base_ / "prefix" / "bin" / "BrisvaneBenchmark";
  fs::copy_file(testing::binary_dir() / "BrisvaneBenchmark", app);
  std::map<std::string, std::string> env;
  for (const std::string& entry : child_environment({{"SSL_CERT_FILE", tls_.ca_cert.string()},
                                                     {"HOME", (tmp_ / "home").string()},
                                                     {"BRISVANE_BENCH_CACHE", cache().string()},
                                                     {"BRISVANE_BENCH_RUNS", runs().string()}})) {
    env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  }
  ControllerOptions options;
  options.platform = "Linux";
  options.env = env;
  options.home = (tmp_ / "home").string();
  options.server = "https://bench.example";
  options.core_command_prefix = {app.string(), "--cli"};
  BenchmarkController controller(std::move(options));
  ASSERT_EQ(controller.cache_root(), cache().string());
  ASSERT_EQ(controller.runs_root(), runs().string());

  std::vector<Json> events;
  const RunResult result = controller.run_benchmark([&](const Json& e) { events.push_back(e); });
  std::string diagnostics;
  for (const std::string& line : result.diagnostics) diagnostics += line + "\n";
  ASSERT_TRUE(result.ok) << result.error.value_or("") << "\n" << diagnostics;
  EXPECT_FALSE(result.error);
  EXPECT_EQ(diagnostics, "");

  const fs::path run = only_run(runs());
  ASSERT_TRUE(result.summary);
  EXPECT_EQ((*result.summary)["runDirectory"], run.string());
  EXPECT_EQ((*result.summary)["model"], kModelId);
  EXPECT_EQ((*result.summary)["uploadSafe"], "READY");

  // Every progress line arrived, without its "event" member, in order.
  ASSERT_FALSE(events.empty());
  for (const Json& e : events) EXPECT_FALSE(e.contains("event")) << write_one_line(e);
  std::vector<std::string> names;
  for (const Json& e : events) {
    if (names.empty() || names.back() != e["stage"] || e["stage"] != "downloading") names.push_back(e["stage"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"detecting-hardware", "preparing-runtime", "downloading",
                                             "listing-devices", "planned", "acquiring-model", "downloading",
                                             "benchmarking", "sealing", "done"}));
  EXPECT_EQ(BenchmarkController::describe(events.back()), "Finished.");

  // The run waits for upload until a receipt lies beside it.
  const std::optional<Json> waiting = controller.latest_run_summary();
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["runDirectory"], run.string());
  EXPECT_EQ((*waiting)["canRun"], (*result.summary)["canRun"]);
  EXPECT_EQ((*waiting)["usable"], (*result.summary)["usable"]);
  EXPECT_EQ((*waiting)["measurements"], (*result.summary)["measurements"]);
  write_text(run / "upload-receipt.json", "{}");
  EXPECT_FALSE(controller.latest_run_summary());
}

}  // namespace
}  // namespace brisvane
