/*
 * Drives run_quick end to end with every outside effect replaced by fixture lambdas and a scripted
 * artifact provider, then checks the evidence directory, result.json, classification.json, the
 * seal and the progress events the run leaves behind. The fixture fixes the clock, the run id and
 * monotonic time, so paths and timings are exact. It answers the device listing and --version
 * calls from TextRun fields and serves the benchmark from recorded llama-bench captures, which can
 * be rewritten to name the Vulkan backend. Each test changes one input, such as hardware, free
 * disk, a failing artifact id or the interrupt flag, and checks the outcome status, the evidence
 * files that exist and the stages reported.
 */
#include "brisvane_bench/quick/quick_run.h"

#include <csignal>

#include <gtest/gtest.h>

#include "brisvane_bench/classify/quick_classifier.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/quick/interrupt.h"
#include "tests/quick/quick_fakes.h"

namespace brisvane {
namespace {

using quick_test::FakeProvider;
using testing::TempDir;

// Lists only the entries directly inside |dir|, without recursing, and sorts them so that
// comparisons do not depend on directory iteration order.
std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns keys in the object's own iteration order, so comparing them with a list also checks
// their order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class QuickRunTest : public ::testing::Test {
 protected:
  // Wires every QuickDeps member to fixture state. Tests change that state, or replace a member,
  // before calling run().
  QuickRunTest()
      : provider_(tmp_ / "cache"),
        catalogue_(planner_test::test_catalogue()),
        policy_(planner_test::test_policy(catalogue_)) {
    deps_.artifacts = &provider_;
    deps_.probe = [this] {
      if (probe_fails_) throw std::runtime_error("probe exploded");
      return hardware_;
    };
    deps_.disk_root = tmp_.path();
    // Records each query path. The first query is answered with 500000000000 bytes and every later
    // one with free_at_check_, so only the later queries can decide the disk outcome.
    deps_.free_disk = [this](const fs::path& p) {
      disk_queries_.push_back(p);
      return disk_queries_.size() == 1 ? int64_t{500000000000} : free_at_check_;
    };
    // The first call gives the start time, 10:01:33.123456, and every later call gives 10:02:00,
    // which becomes finishedAt. The run id callback checks that the start is formatted with
    // microseconds and an offset.
    deps_.clock = [this] {
      using namespace std::chrono;
      const sys_days day = year{2026} / 12 / 14;
      return ++clock_calls_ == 1 ? SystemTime(day + 10h + 1min + 33s + 123456us)
                                 : SystemTime(day + 10h + 2min);
    };
    deps_.new_run_id = [](const std::string& started) {
      EXPECT_EQ(started, "2026-12-14T10:01:33.123456+00:00");
      return std::string("20261214T100133Z-3f9a0c1e");
    };
    // Each reading advances by 1.23456 from 100. Two consecutive readings therefore differ by
    // 1.23456, which result.json records rounded as wallSeconds 1.235.
    deps_.monotonic_seconds = [this] { return (mono_ += 1.23456); };
    deps_.progress = [this](const Json& e) { events_.push_back(e); };
    // argv[1] picks the answer: --list-devices gets listing_, and anything else (here --version)
    // gets version_. The timeout goes into the same list as the benchmark's, in call order.
    deps_.run_text = [this](const std::vector<std::string>& argv, double timeout) {
      text_calls_.push_back(argv);
      timeouts_.push_back(timeout);
      return argv.at(1) == "--list-devices" ? listing_ : version_;
    };
    deps_.run_bench = [this](const std::vector<std::string>& command, double timeout) {
      bench_calls_.push_back(command);
      timeouts_.push_back(timeout);
      return bench_(command);
    };
    deps_.interrupted = [] { return false; };
    use_gpu(false);
  }

  // A GPU run is the release build's capture with its rows naming the
  // Vulkan backend, as they do when a GPU ran the model; |cpu_rows| keeps
  // the capture as recorded on a machine without a GPU.
  void use_gpu(bool gpu, bool cpu_rows = false) {
    hardware_ = gpu ? quick_test::gpu_hardware() : quick_test::cpu_hardware();
    listing_ = {0, gpu ? quick_test::kGpuListing : quick_test::kCpuListing};
    // Each benchmark call re-reads a recorded capture. For a GPU run without |cpu_rows|, every
    // "backends": "CPU" in stdout is rewritten to Vulkan. The search resumes at the replacement
    // point, and the new text cannot match the pattern again.
    bench_ = [gpu, cpu_rows](std::vector<std::string> command) {
      LlamaBenchRun run = quick_test::recorded_run(gpu ? "dl-bench-json-ngl99" : "bench-json-ngl0",
                                                   std::move(command));
      if (!gpu || cpu_rows) return run;
      std::string out = run.stdout_text();
      const std::string cpu = "\"backends\": \"CPU\"", vulkan = "\"backends\": \"Vulkan\"";
      for (size_t at = out.find(cpu); at != std::string::npos; at = out.find(cpu, at)) out.replace(at, cpu.size(), vulkan);
      return LlamaBenchRun(run.command(), run.exit_code(), out, run.stderr_text(), false, false);
    };
  }

  // The run id and runs root are fixed, so evidence() always names this run's evidence directory.
  QuickOutcome run() { return run_quick(tmp_ / "runs", deps_, catalogue_, policy_); }
  fs::path evidence() const { return tmp_ / "runs" / "20261214T100133Z-3f9a0c1e" / "evidence"; }
  Json read(const std::string& name) const { return parse_json(read_file(evidence() / name)); }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const Json& e : events_) out.push_back(e.at("stage"));
    return out;
  }
  // Besides the outcome block, checks that the files on disk equal what run_quick returned and
  // that the final event is done and carries the same status.
  void expect_outcome(const QuickOutcome& out, const std::string& status,
                      const std::string& classification, const std::string& message) {
    EXPECT_EQ(out.result["outcome"],
              Json({{"status", status},
                    {"failure", {{"classification", classification}, {"message", message}}}}));
    EXPECT_EQ(read("result.json"), out.result);
    EXPECT_EQ(read("classification.json"), out.classification);
    EXPECT_EQ(stages().back(), "done");
    EXPECT_EQ(events_.back()["outcome"], status);
  }

  TempDir tmp_;
  FakeProvider provider_;
  artifacts::Catalogue catalogue_;
  PlannerPolicy policy_;
  QuickDeps deps_;
  Json hardware_;
  bool probe_fails_ = false;
  int64_t free_at_check_ = 500000000000;
  std::vector<fs::path> disk_queries_;
  int clock_calls_ = 0;
  double mono_ = 100.0;
  std::vector<Json> events_;
  TextRun listing_;
  // llama-bench rejects --version with exit 1, yet the "version:" line in its output still yields
  // engineVersion 10470 (34af94cd9).
  TextRun version_{1, "\nerror: invalid parameter for argument: --version\nversion: 10470 (34af94cd9)\n"};
  std::function<LlamaBenchRun(std::vector<std::string>)> bench_;
  std::vector<std::vector<std::string>> text_calls_;
  std::vector<std::vector<std::string>> bench_calls_;
  std::vector<double> timeouts_;
};

TEST_F(QuickRunTest, PassingCpuRunWritesTheWholeLayout) {
  QuickOutcome out = run();
  EXPECT_EQ(out.run_dir, tmp_ / "runs" / "20261214T100133Z-3f9a0c1e");
  // A passing run leaves exactly these eight evidence files and nothing else in the run directory.
  EXPECT_EQ(list_files(evidence()),
            (std::vector<std::string>{"artifact-hashes.json", "classification.json", "devices.log",
                                      "plan-discovery.json", "plan.json", "result.json",
                                      "stderr.log", "stdout.log"}));
  EXPECT_EQ(list_files(out.run_dir), std::vector<std::string>{"evidence"});

  const Json& r = out.result;
  EXPECT_EQ(keys(r), (std::vector<std::string>{"schema", "schemaVersion", "run", "producer",
                                               "protocol", "evidenceQualification", "hardware",
                                               "runtimeDevices", "plan", "artifacts", "execution",
                                               "measurements", "outcome"}));
  EXPECT_EQ(r["outcome"], Json({{"status", "PASS"}, {"failure", nullptr}}));
  EXPECT_EQ(r["run"]["finishedAt"], "2026-12-14T10:02:00+00:00");
  // The probe's machineId is dropped from the stored hardware.
  EXPECT_FALSE(r["hardware"]["host"].contains("machineId"));
  EXPECT_EQ(r["runtimeDevices"], Json::array());
  EXPECT_EQ(r["protocol"]["profile"], "quick-test");
  EXPECT_EQ(r["plan"]["discoveryFile"], "plan-discovery.json");
  EXPECT_EQ(r["plan"]["planId"], read("plan.json")["planId"]);
  EXPECT_EQ(r["plan"]["status"], "PLANNED");
  EXPECT_EQ(r["artifacts"]["runtime"]["deliveredFrom"], "cache");
  EXPECT_EQ(r["artifacts"]["runtime"]["extractedContentsSha256"], std::string(64, 'c'));
  EXPECT_EQ(r["artifacts"]["model"]["artifact"]["id"], "model-small");
  const Json& x = r["execution"];
  EXPECT_EQ(x["engineVersion"], "10470 (34af94cd9)");
  EXPECT_EQ(x["wallSeconds"], 1.235);
  EXPECT_EQ(x["exitCode"], 0);
  EXPECT_EQ(x["timedOut"], false);
  EXPECT_EQ(x["files"], Json({{"devices", "devices.log"}, {"stdout", "stdout.log"},
                              {"stderr", "stderr.log"}}));
  EXPECT_TRUE(r["measurements"]["promptTokensPerSecond"]["mean"].is_number());

  // A CPU plan: no device selection, and the layer count last.
  const std::string exe = (tmp_ / "cache" / "rt-linux-cpu" / "bin/llama-bench").string();
  const std::vector<std::string> expected_command = {
      exe, "-m", (tmp_ / "cache" / "model-small.bin").string(), "-d", "0", "-p", "512", "-n",
      "128", "-r", "3", "-o", "json", "-v", "-ngl", "0"};
  EXPECT_EQ(x["command"], Json(expected_command));
  EXPECT_EQ(bench_calls_.at(0), expected_command);
  EXPECT_EQ(text_calls_, (std::vector<std::vector<std::string>>{{exe, "--list-devices"},
                                                                {exe, "--version"}}));
  // Timeouts in call order are 60 for the device listing, 30 for --version and 600 for the
  // benchmark.
  EXPECT_EQ(timeouts_, (std::vector<double>{60, 30, 600}));
  // Both disk queries go to the configured disk root.
  EXPECT_EQ(disk_queries_, (std::vector<fs::path>{tmp_.path(), tmp_.path()}));
  EXPECT_EQ(read_file(evidence() / "devices.log"), quick_test::kCpuListing);

  EXPECT_EQ(stages(), (std::vector<std::string>{"detecting-hardware", "preparing-runtime",
                                                "listing-devices", "planned", "acquiring-model",
                                                "benchmarking", "sealing", "done"}));
  // events_[3] is the planned event. With a CPU target the device is null, and modelBytes is the
  // 500000000 that the disk rule adds the reserve to.
  EXPECT_EQ(write_one_line(events_[3]),
            R"({"event": "progress", "stage": "planned", "target": "linux-cpu", "device": null, )"
            R"("model": "model-small", "modelBytes": 500000000})");
  EXPECT_EQ(write_one_line(events_[5]),
            R"({"event": "progress", "stage": "benchmarking", "repetitions": 3, "timeoutSeconds": 600})");
  // No envelope step was set, so the final event reports uploadSafe false.
  EXPECT_EQ(events_.back()["uploadSafe"], false);

  // The seal lists every other evidence file in path order and re-hashes.
  Json seal = read("artifact-hashes.json");
  EXPECT_EQ(keys(seal), (std::vector<std::string>{"classification.json", "devices.log",
                                                  "plan-discovery.json", "plan.json", "result.json",
                                                  "stderr.log", "stdout.log"}));
  // Every digest in the seal matches a fresh hash of its file, and artifact-hashes.json never
  // lists itself.
  for (const auto& [name, sha] : seal.items()) EXPECT_EQ(sha, sha256_file(evidence() / name).sha256);
  EXPECT_EQ(out.classification["canRun"]["verdict"], "YES");
  EXPECT_EQ(read("classification.json")["policy"]["id"], "quick-classifier-v1");
}

// The GPU plan appends -dev Vulkan0 and -ngl 99. The 5/5 offload comes from the recorded capture's
// load_tensors line, and the planned event names the accelerator.
TEST_F(QuickRunTest, GpuPlanSelectsTheDeviceAndRecordsOffload) {
  use_gpu(true);
  QuickOutcome out = run();
  const Json& x = out.result["execution"];
  ASSERT_EQ(out.result["outcome"]["status"], "PASS") << out.result["outcome"];
  std::vector<std::string> command = x["command"];
  EXPECT_EQ(std::vector<std::string>(command.end() - 4, command.end()),
            (std::vector<std::string>{"-dev", "Vulkan0", "-ngl", "99"}));
  EXPECT_EQ(x["offload"], Json({{"layersOffloaded", 5}, {"layersTotal", 5},
                                {"source", "llama.cpp load_tensors log line"}}));
  EXPECT_EQ(out.result["runtimeDevices"][0]["runtimeArtifactId"], "rt-linux-vulkan");
  EXPECT_EQ(events_[3]["device"], "NVIDIA GeForce RTX 3060");
}

// The release build logs "offloaded 5/5 layers to GPU" on a machine without
// a GPU while its rows say CPU: under a GPU plan that is a CPU fallback, and
// CAN RUN is NO.
TEST_F(QuickRunTest, OffloadLineWithCpuRowsIsCpuFallback) {
  use_gpu(true, /*cpu_rows=*/true);
  QuickOutcome out = run();
  EXPECT_EQ(out.result["outcome"]["status"], "CPU_FALLBACK");
  // backendUsed follows the rows, not the offload line.
  EXPECT_EQ(out.result["execution"]["backendUsed"], "CPU");
  EXPECT_EQ(out.classification["canRun"]["verdict"], "NO");
  for (const Json& c : out.classification["canRun"]["criteria"]) {
    if (c["id"] == "intended-execution") {
      EXPECT_EQ(c["status"], "FAIL");
    }
  }
}

// An unknown OS makes discovery refuse. The outcome copies the discovery refusal's code and
// statement, no runtime is touched, and every plan field except discoveryFile is null.
TEST_F(QuickRunTest, RefusedDiscoveryPlan) {
  hardware_["host"]["os"] = "Plan9";
  QuickOutcome out = run();
  EXPECT_EQ(out.result["outcome"]["status"], "PLAN_REFUSED");
  Json discovery = read("plan-discovery.json");
  expect_outcome(out, "PLAN_REFUSED", discovery["refusal"]["code"], discovery["refusal"]["statement"]);
  EXPECT_EQ(list_files(evidence()),
            (std::vector<std::string>{"artifact-hashes.json", "classification.json",
                                      "plan-discovery.json", "result.json"}));
  EXPECT_EQ(out.result["plan"], Json({{"discoveryFile", "plan-discovery.json"}, {"file", nullptr},
                                      {"planId", nullptr}, {"status", nullptr}}));
  EXPECT_EQ(out.result["hardware"]["host"]["os"], "Plan9");
  EXPECT_EQ(out.result["runtimeDevices"], nullptr);
  EXPECT_EQ(stages(), (std::vector<std::string>{"detecting-hardware", "sealing", "done"}));
}

// The runtime fails before the listing, so there is no devices.log, and the second canRun
// criterion carries the failure's classification.
TEST_F(QuickRunTest, RuntimeThatCannotBeMaterialized) {
  provider_.failing = {"rt-linux-cpu"};
  QuickOutcome out = run();
  expect_outcome(out, "ARTIFACT_FAILURE", "DOWNLOAD_FAILED",
                 "rt-linux-cpu: download interrupted after 7 bytes (reset)");
  EXPECT_FALSE(fs::exists(evidence() / "devices.log"));
  EXPECT_EQ(out.classification["canRun"]["criteria"][1]["evidence"]["artifactFailure"]["classification"],
            "DOWNLOAD_FAILED");
}

// One row per way the device listing can fail.
struct ListingCase {
  // Pairs one device-listing answer with the failure message expected for it.
  const char* name;
  TextRun listing;
  const char* message;
};

class ListingFailureTest : public QuickRunTest,
                           public ::testing::WithParamInterface<ListingCase> {};

// Whatever the listing answered is kept verbatim in devices.log. The run stops before final
// planning, so plan.json is absent and runtimeDevices is null.
TEST_P(ListingFailureTest, EndsWithRuntimeUnavailable) {
  listing_ = GetParam().listing;
  QuickOutcome out = run();
  expect_outcome(out, "RUNTIME_UNAVAILABLE", "RUNTIME_UNAVAILABLE", GetParam().message);
  EXPECT_EQ(read_file(evidence() / "devices.log"), GetParam().listing.text);
  EXPECT_EQ(out.result["execution"]["files"]["devices"], "devices.log");
  EXPECT_EQ(out.result["runtimeDevices"], nullptr);
  EXPECT_FALSE(fs::exists(evidence() / "plan.json"));
}

// Exit 127 with a loader message yields a message naming the missing library. A missing exit code,
// from a timeout or a failed start, gives one generic message. Any other nonzero code, including
// -11, is quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingFailureTest,
    ::testing::Values(
        ListingCase{"missing_library",
                    {127, "\n/opt/x/llama-bench: error while loading shared libraries: "
                          "libggml-base.so: cannot open shared object file: No such file or directory\n"},
                    "The benchmark runtime could not start: the system library libggml-base.so is missing."},
        ListingCase{"timed_out",
                    {std::nullopt, "TimeoutExpired: llama-bench did not finish within 60.0 seconds"},
                    "The benchmark runtime could not be executed."},
        ListingCase{"not_started",
                    {std::nullopt, "ProcessStartError: cannot start x: Permission denied"},
                    "The benchmark runtime could not be executed."},
        ListingCase{"exit_status", {3, "out\nerr\n"},
                    "The benchmark runtime could not list devices (exit code 3)."},
        ListingCase{"signal", {-11, "\n"},
                    "The benchmark runtime could not list devices (exit code -11)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuickRunTest, RefusedFinalPlan) {
  hardware_["memory"]["installedBytes"] = int64_t{1000};  // too small for any tier
  QuickOutcome out = run();
  Json plan = read("plan.json");
  ASSERT_EQ(plan["status"], "REFUSED");
  // The refused final plan is still written as plan.json, and its refusal fills the outcome. No
  // artifacts are recorded and no profile is set.
  expect_outcome(out, "PLAN_REFUSED", plan["refusal"]["code"], plan["refusal"]["statement"]);
  EXPECT_EQ(out.result["plan"]["status"], "REFUSED");
  EXPECT_EQ(out.result["plan"]["planId"], plan["planId"]);
  EXPECT_EQ(out.result["artifacts"], Json({{"model", nullptr}, {"runtime", nullptr}}));
  EXPECT_EQ(out.result["protocol"]["profile"], nullptr);
}

TEST_F(QuickRunTest, DiskExactlyEnoughPasses) {
  // The space needed is model size plus reserve, 500000000 + 1000 = 500001000, and free space
  // equal to that passes.
  free_at_check_ = 500000000 + 1000;
  EXPECT_EQ(run().result["outcome"]["status"], "PASS");
}

TEST_F(QuickRunTest, DiskOneByteShort) {
  // One byte short, the run fails before acquiring the model, although the runtime is already
  // recorded.
  free_at_check_ = 500000000 + 999;
  QuickOutcome out = run();
  expect_outcome(out, "INSUFFICIENT_DISK", "INSUFFICIENT_DISK",
                 "500000999 bytes free on the cache volume; 500001000 needed (artifact plus reserve)");
  EXPECT_TRUE(out.result["artifacts"]["runtime"].is_object());
  EXPECT_EQ(out.result["artifacts"]["model"], nullptr);
  EXPECT_EQ(std::count(provider_.calls.begin(), provider_.calls.end(), "acquire model-small"), 0);
}

// A model already present needs only the 1000-byte reserve, so 1000 free passes and 999 fails. The
// second run takes a new id because an existing run directory is refused.
TEST_F(QuickRunTest, CachedModelNeedsOnlyTheReserve) {
  provider_.present = {"model-small"};
  free_at_check_ = 1000;
  EXPECT_EQ(run().result["outcome"]["status"], "PASS");
  free_at_check_ = 999;
  deps_.new_run_id = [](const std::string&) { return std::string("second"); };
  QuickOutcome out = run_quick(tmp_ / "runs", deps_, catalogue_, policy_);
  EXPECT_EQ(out.result["outcome"]["failure"]["message"],
            "999 bytes free on the cache volume; 1000 needed (artifact plus reserve)");
}

// An acquisition failure leaves the runtime recorded and the benchmark marked as not attempted.
TEST_F(QuickRunTest, ModelAcquisitionFailure) {
  provider_.failing = {"model-small"};
  QuickOutcome out = run();
  EXPECT_EQ(out.result["outcome"]["status"], "ARTIFACT_FAILURE");
  EXPECT_EQ(out.result["outcome"]["failure"]["classification"], "DOWNLOAD_FAILED");
  EXPECT_TRUE(out.result["artifacts"]["runtime"].is_object());
  EXPECT_EQ(out.result["execution"]["attempted"], false);
}

TEST_F(QuickRunTest, NoVersionLineLeavesUnknown) {
  // Without a "version:" line the version stays UNKNOWN, and this alone does not fail the run.
  version_ = {1, "usage: llama-bench [options]\n\nversion 3\n"};
  QuickOutcome out = run();
  EXPECT_EQ(out.result["execution"]["engineVersion"], "UNKNOWN");
  EXPECT_EQ(out.result["outcome"]["status"], "PASS");
}

TEST_F(QuickRunTest, BenchmarkTimeout) {
  // A timed-out run has no exit code. Its logs are still written exactly as captured, including an
  // empty stdout.
  bench_ = [](std::vector<std::string> command) {
    return LlamaBenchRun(std::move(command), std::nullopt, "", "load_tensors: loading\n", true, false);
  };
  QuickOutcome out = run();
  const Json& x = out.result["execution"];
  EXPECT_EQ(x["exitCode"], nullptr);
  EXPECT_EQ(x["timedOut"], true);
  EXPECT_EQ(out.result["outcome"]["status"], "TIMEOUT");
  EXPECT_EQ(read_file(evidence() / "stdout.log"), "");
  EXPECT_EQ(read_file(evidence() / "stderr.log"), "load_tensors: loading\n");
}

// A throwing probe becomes INTERNAL_ERROR, with the message prefixed by runtime_error. Hardware is
// UNKNOWN, and only the result, classification and seal are written.
TEST_F(QuickRunTest, FailingProbeIsAnInternalError) {
  probe_fails_ = true;
  QuickOutcome out = run();
  expect_outcome(out, "INTERNAL_ERROR", "INTERNAL_ERROR", "runtime_error: probe exploded");
  EXPECT_EQ(out.result["hardware"], "UNKNOWN");
  EXPECT_EQ(list_files(evidence()), (std::vector<std::string>{"artifact-hashes.json",
                                                             "classification.json", "result.json"}));
}

// A failure after planning keeps the plan in result.json, but the classifier is not given it. The
// plan-executed criterion therefore fails and the repetitions evidence is null.
TEST_F(QuickRunTest, InternalErrorAfterThePlanHidesThePlanFromTheClassifier) {
  bench_ = [](std::vector<std::string>) -> LlamaBenchRun { throw std::out_of_range("no such row"); };
  QuickOutcome out = run();
  EXPECT_EQ(out.result["outcome"]["failure"]["message"], "out_of_range: no such row");
  EXPECT_EQ(out.result["plan"]["status"], "PLANNED");
  EXPECT_EQ(out.result["execution"]["attempted"], true);  // recorded before the failure
  // With the plan the first criterion would pass.
  const Json& plan_executed = out.classification["canRun"]["criteria"][0];
  EXPECT_EQ(plan_executed["status"], "FAIL");
  EXPECT_EQ(out.classification["usable"]["criteria"][4]["evidence"]["repetitions"], nullptr);
}

// The run directory must not exist beforehand: FileError is raised before anything is written or
// any event is sent.
TEST_F(QuickRunTest, ExistingRunDirectoryIsRefusedBeforeWriting) {
  fs::create_directories(tmp_ / "runs" / "20261214T100133Z-3f9a0c1e");
  EXPECT_THROW(run(), FileError);
  EXPECT_TRUE(fs::is_empty(tmp_ / "runs" / "20261214T100133Z-3f9a0c1e"));
  EXPECT_TRUE(events_.empty());
}

// A classifier policy that cannot be loaded fails after result.json is written but before the
// seal, and the PolicyError reaches the caller.
TEST_F(QuickRunTest, ClosingStepFailureGoesToTheCallerUnsealed) {
  deps_.classifier_policy = tmp_ / "absent.json";
  EXPECT_THROW(run(), PolicyError);
  EXPECT_TRUE(fs::exists(evidence() / "result.json"));
  EXPECT_FALSE(fs::exists(evidence() / "artifact-hashes.json"));
}

// The envelope step sees a sealed directory while the last event is still sealing. With an
// upload-safe envelope, the done event reports uploadSafe true.
TEST_F(QuickRunTest, EnvelopeStepRunsAfterTheSeal) {
  deps_.write_envelopes = [this](const fs::path& run_dir) {
    EXPECT_TRUE(fs::exists(run_dir / "evidence" / "artifact-hashes.json"));
    EXPECT_EQ(stages().back(), "sealing");
    return EnvelopeResult{Json{{"representation", "local"}}, Json{{"representation", "upload-safe"}},
                          std::nullopt};
  };
  QuickOutcome out = run();
  EXPECT_EQ(out.envelope_local->at("representation"), "local");
  EXPECT_EQ(events_.back(), Json({{"event", "progress"}, {"stage", "done"}, {"outcome", "PASS"},
                                  {"uploadSafe", true}}));
}

TEST_F(QuickRunTest, InterruptDuringStagesSealsWithTheOutcomeAsItStood) {
  int checks = 0;
  // Interrupted while the benchmark runs: it has been recorded as attempted.
  deps_.interrupted = [&] { return !bench_calls_.empty() && ++checks > 0; };
  try {
    run();
    FAIL() << "no interruption reported";
  } catch (const QuickInterrupted& e) {
    EXPECT_EQ(e.run_dir(), tmp_ / "runs" / "20261214T100133Z-3f9a0c1e");
  }
  // The sealed result shows NOT_TESTED with the attempt recorded. stdout.log and stderr.log are
  // absent, and no done event follows sealing.
  Json r = read("result.json");
  EXPECT_EQ(r["outcome"], Json({{"status", "NOT_TESTED"}, {"failure", nullptr}}));
  EXPECT_EQ(r["execution"]["attempted"], true);
  EXPECT_EQ(r["run"]["finishedAt"], "2026-12-14T10:02:00+00:00");
  EXPECT_EQ(list_files(evidence()),
            (std::vector<std::string>{"artifact-hashes.json", "classification.json", "devices.log",
                                      "plan-discovery.json", "plan.json", "result.json"}));
  EXPECT_EQ(stages().back(), "sealing");
}

// An interrupt that breaks a stage (the download is cut off, a child is
// killed) leaves the machine untested, wherever it lands.
TEST_F(QuickRunTest, InterruptThatFailsAStageIsNotTested) {
  // Each case arranges one failing stage. The hooks below raise the interrupt flag exactly when
  // that stage fails, so the run sees the interrupt at the failure.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"runtime download", [this] { provider_.failing = {"rt-linux-cpu"}; }},
      {"model download", [this] { provider_.failing = {"model-small"}; }},
      {"device listing killed", [this] { listing_ = {-9, "\n"}; }},
      {"internal failure", [this] { probe_fails_ = true; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State is reset before each case so that only its own arrangement applies.
    provider_.failing.clear();
    listing_ = {0, quick_test::kCpuListing};
    probe_fails_ = false;
    c.arrange();
    bool flag = false;
    // The flag is raised by whatever fails: a provider call that throws, or
    // the probe or the listing.
    deps_.interrupted = [&] { return flag; };
    deps_.probe = [&] {
      if (probe_fails_) {
        flag = true;
        throw std::runtime_error("probe exploded");
      }
      return hardware_;
    };
    deps_.run_text = [&](const std::vector<std::string>& argv, double) {
      if (argv.at(1) == "--list-devices" && listing_.exit_code != 0) flag = true;
      return argv.at(1) == "--list-devices" ? listing_ : version_;
    };
    // Each case gets its own run id because an existing run directory is refused.
    const std::string id = "interrupted-" + std::to_string(++n);
    deps_.new_run_id = [id](const std::string&) { return id; };
    // Failing provider ids raise the flag as they throw.
    struct Flagging : FakeProvider {
      using FakeProvider::FakeProvider;
      bool* flag = nullptr;
      // Sets the flag before delegating, so the base class throws DownloadFailed with the
      // interrupt already raised.
      AcquiredArtifact acquire(const std::string& a) override {
        if (failing.count(a)) *flag = true;
        return FakeProvider::acquire(a);
      }
      MaterializedRuntime materialize_runtime(const std::string& a) override {
        if (failing.count(a)) *flag = true;
        return FakeProvider::materialize_runtime(a);
      }
    } provider(tmp_ / "cache");
    provider.flag = &flag;
    // The failing ids arranged on provider_ are copied to this provider, which the run uses
    // instead.
    provider.failing = provider_.failing;
    deps_.artifacts = &provider;
    EXPECT_THROW(run_quick(tmp_ / "runs", deps_, catalogue_, policy_), QuickInterrupted);
    const Json r = parse_json(read_file(tmp_ / "runs" / id / "evidence" / "result.json"));
    EXPECT_EQ(r["outcome"], Json({{"status", "NOT_TESTED"}, {"failure", nullptr}}));
    EXPECT_TRUE(fs::exists(tmp_ / "runs" / id / "evidence" / "artifact-hashes.json"));
  }
}

// Benchmark output nested beyond any sense is an unreadable answer: the run
// records it and is sealed like any other.
TEST_F(QuickRunTest, DeeplyNestedBenchmarkOutputIsRecordedAndSealed) {
  // 100000 opening brackets followed by as many closing ones: exit 0, stdout not accepted as JSON,
  // an UNKNOWN_FAILURE outcome and a sealed run.
  bench_ = [](std::vector<std::string> command) {
    return LlamaBenchRun(std::move(command), 0, std::string(100000, '[') + std::string(100000, ']'), "", false,
                         false);
  };
  QuickOutcome out = run();
  expect_outcome(out, "UNKNOWN_FAILURE", "UNKNOWN_FAILURE", "llama-bench exited 0 but stdout was not valid JSON.");
  EXPECT_TRUE(fs::exists(evidence() / "artifact-hashes.json"));
}

// Sizes at the edge of int64_t saturate: never a wrapped sum that passes.
TEST_F(QuickRunTest, DiskRuleSaturatesInsteadOfWrapping) {
  // max + 1000 and 500000000 + max both exceed int64_t. The amount needed is reported as
  // INT64_MAX, one more than the free max - 1, so the run fails before the model is acquired.
  const int64_t max = INT64_MAX;
  struct Case {
    const char* name;
    int64_t model_bytes;
    int64_t reserve;
  } cases[] = {
      {"model 2^63-1", max, 1000},
      {"reserve 2^63-1", 500000000, max},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = planner_test::catalogue_document();
    for (Json& entry : doc["artifacts"]) {
      if (entry["id"] == "model-small") entry["file"]["sizeBytes"] = c.model_bytes;
    }
    const artifacts::Catalogue catalogue = artifacts::parse_catalogue(write_pretty(doc));
    Json policy_doc = planner_test::policy_document();
    policy_doc["rules"]["disk-reserve-v1"]["reserveBytes"] = c.reserve;
    const PlannerPolicy policy = parse_policy(catalogue, write_pretty(policy_doc));
    free_at_check_ = max - 1;
    disk_queries_.clear();
    const std::string id = "disk-" + std::to_string(++n);
    deps_.new_run_id = [id](const std::string&) { return id; };
    QuickOutcome out = run_quick(tmp_ / "runs", deps_, catalogue, policy);
    EXPECT_EQ(out.result["outcome"]["status"], "INSUFFICIENT_DISK");
    EXPECT_EQ(out.result["outcome"]["failure"]["message"],
              std::to_string(max - 1) + " bytes free on the cache volume; " + std::to_string(max) +
                  " needed (artifact plus reserve)");
    EXPECT_EQ(std::count(provider_.calls.begin(), provider_.calls.end(), "acquire model-small"), 0);
  }
}

// The SIGINT raised inside the probe is seen through the default interrupt check. The run seals as
// NOT_TESTED before discovery writes anything, and a second run with a fresh id passes.
TEST_F(QuickRunTest, RealSigintDuringTheProbe) {
  deps_.interrupted = nullptr;  // the default: the SIGINT flag
  deps_.probe = [this] {
    std::raise(SIGINT);
    return hardware_;
  };
  EXPECT_THROW(run(), QuickInterrupted);
  EXPECT_EQ(read("result.json")["outcome"]["status"], "NOT_TESTED");
  EXPECT_TRUE(fs::exists(evidence() / "artifact-hashes.json"));
  EXPECT_FALSE(fs::exists(evidence() / "plan-discovery.json"));
  // The handler is gone once the run has ended; the next run starts clean.
  deps_.probe = [this] { return hardware_; };
  deps_.new_run_id = [](const std::string&) { return std::string("second"); };
  EXPECT_EQ(run_quick(tmp_ / "runs", deps_, catalogue_, policy_).result["outcome"]["status"], "PASS");
}

// A null required member is rejected with invalid_argument before the runs root is created.
TEST_F(QuickRunTest, MissingRequiredMembersAreRefused) {
  deps_.probe = nullptr;
  EXPECT_THROW(run(), std::invalid_argument);
  EXPECT_FALSE(fs::exists(tmp_ / "runs"));
}

}  // namespace
}  // namespace brisvane
