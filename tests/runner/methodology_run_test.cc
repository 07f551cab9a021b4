/*
 * Drives run_model_class end to end against a fake machine. The machine is a temporary root with a
 * meminfo file, a project holding a manifest and a model path config, a home holding the model
 * file, and a FakeRunner that answers exact command lines. deps wires the fake sources, a fixed
 * clock, a scripted uuid list and a warning sink into RunnerDeps, so run ids, command lines and
 * written files are predictable. Tests then inspect the returned outcome, the files in the run
 * directory, which commands ran and the collected warnings.
 */
#include "brisvane_bench/runner/methodology_run.h"

#include <gtest/gtest.h>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/output/result_validation.h"
#include "brisvane_bench/output/run_directory.h"
#include "tests/support/test_support.h"
#include "tests/system/fake_runner.h"

namespace brisvane {
namespace {

using testing::answers;
using testing::FakeRunner;
using testing::read_text;
using testing::Reply;
using testing::TempDir;
using testing::write_text;

// Replies are keyed by the whole command line, so these strings must match the runner's commands
// flag for flag.
const std::string kBench = "/opt/tools/llama-bench";
const std::string kNvidiaProbe =
    "/opt/tools/nvidia-smi --query-gpu=index,name,memory.total,uuid,driver_version --format=csv,noheader,nounits";

// Builds the single-field telemetry query in the same form as kNvidiaProbe.
std::string nvidia(const char* field) {
  return std::string("/opt/tools/nvidia-smi --query-gpu=") + field + " --format=csv,noheader,nounits";
}

// Returns two llama-bench JSON rows: a prompt row (512 prompt tokens, no generation) and a
// generation row (128 tokens). params can be overridden so a test can feed a negative count.
Json rows(const char* backends, Json params = 8030261248) {
  auto row = [&](int n_prompt, int n_gen, double ts) {
    return Json{{"backends", backends}, {"model_type", "llama 8B Q4_K - Medium"}, {"model_n_params", params},
                {"n_prompt", n_prompt}, {"n_gen", n_gen}, {"avg_ts", ts}, {"stddev_ts", 1.5},
                {"samples_ns", {1000000000, 1000000000, 1000000000}}, {"samples_ts", {ts, ts, ts}}};
  };
  // Each row has three samples of 1,000,000,000 ns, so 2 rows × 3 samples × 1 s = 6 s, which
  // matches the durationSeconds expected in the pass test.
  return Json::array({row(512, 0, 2000.0), row(0, 128, 50.0)});
}

// A machine with one NVIDIA GPU (and, in the device listing, a second,
// smaller device), llama-bench on the search path and a configured model.
class MethodologyRunTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The fake memory is 16,000,000 kB total with 8,000,000 kB available, and it stays that way
    // unless a runner rewrites the file.
    write_text(root / "proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n");
    write_text(project / "manifests/c8.json",
               R"({"modelClassId": "c8", "approxParams": "8B", "quantizationClass": "Q4_K_M"})");
    write_text(home / "models/m.gguf", "GGUF-bytes");
    // The "~" is resolved against the fixture's home, which deps passes in; model holds the
    // resolved path that the runner must put after -m.
    write_text(project / "models.local.json", R"({"modelPaths": {"c8": "~/models/m.gguf"}})");
    model = (home / "models/m.gguf").string();

    // The GPU query reports one device, and its driver version is the one later recorded under
    // environment drivers.
    runner.reply(kNvidiaProbe, answers("0, NVIDIA GeForce RTX 4090, 24564, GPU-1234, 550.54.14\n"));
    runner.reply("/opt/tools/nvidia-smi --query-gpu=driver_version --format=csv,noheader", answers("550.54.14\n"));
    runner.reply(nvidia("power.draw"), answers("[N/A]\n"));
    runner.reply(nvidia("temperature.gpu"), answers("64\n"));
    runner.reply(nvidia("memory.used"), answers("1024\n"));
    // The version text arrives on stderr with exit code 0 and empty stdout; engineVersion is read
    // from its "version:" line.
    Reply version{"", 0};
    version.err = "load_backend: loaded CUDA backend from /x\nversion: b10470 (build 10470, commit 34af94cd9)\n";
    runner.reply(kBench + " --version", version);
    // The listing shows a 24564 MiB device and an 8192 MiB one; the pass test shows the runner
    // targets the larger one with -dev CUDA0.
    runner.reply(kBench + " --list-devices",
                 answers("Available devices:\n  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23008 MiB free)\n"
                         "  Vulkan1: Intel(R) UHD Graphics (8192 MiB, 8000 MiB free)\n"));
    // Default benchmark reply: the rows on one line, plus stderr saying all 33 layers were
    // offloaded.
    bench_reply(Reply{write_one_line(rows("CUDA")), 0}, "load_tensors: offloaded 33/33 layers to GPU\n");

    // These values map onto the bench flags: context 8192 becomes -d 8192, 512 and 128 become -p
    // and -n, 3 repetitions become -r 3, and 900 s becomes the bench timeout.
    m.methodology_id = "m1";
    m.workload = "llm-inference";
    m.engine = "llama-bench";
    m.context = 8192;
    m.prompt_tokens_per_test = 512;
    m.generation_tokens_per_test = 128;
    m.repetitions = 3;
    m.timeout_seconds = 900;
    m.require_accelerator = true;
    m.model_classes = {"c8"};
  }

  std::string bench_line(bool with_device = true) const {
    // This must equal the runner's command exactly; with_device false is for runs where
    // llama-bench keeps its own device choice.
    return kBench + " -m " + model + " -d 8192 -p 512 -n 128 -r 3 -o json -v" + (with_device ? " -dev CUDA0" : "");
  }
  // Registers reply, with err as its stderr, under the matching bench command line.
  void bench_reply(Reply reply, std::string err, bool with_device = true) {
    reply.err = std::move(err);
    runner.reply(bench_line(with_device), reply);
  }

  RunnerDeps deps(std::string platform = "linux") {
    RunnerDeps d;
    d.sources = testing::fake_sources(runner, std::move(platform), root.path(), tools);
    d.now = [] { return SystemTime(std::chrono::seconds(1735787045)); };  // 2025-01-02T03:04:05Z
    // Each call takes the next scripted uuid; at() throws once the list runs out, so a test making
    // more runs must reset uuid_index or add uuids.
    d.uuid = [this] { return uuids.at(uuid_index++); };
    d.home = home.path();
    d.data_root = testing::source_dir();
    // Warnings are appended into one string, so tests can assert it is empty or match a prefix.
    d.warn = [this](const std::string& text) { warnings += text; };
    return d;
  }

  // Each run writes under project/results, in a directory named by its run id.
  RunOutcome run(const std::string& model_class = "c8", std::string platform = "linux") {
    return run_model_class(m, model_class, project.path(), project / "manifests", project / "results",
                           deps(std::move(platform)));
  }

  TempDir root, project, home;
  FakeRunner runner;
  // These are the programs the fake sources report as present on PATH; the no_llama_bench case
  // removes one to trigger a preflight refusal.
  std::vector<std::string> tools = {"llama-bench", "nvidia-smi"};
  // Two distinct uuids let a test make two runs without an id collision.
  std::vector<std::string> uuids = {"1a2b3c4d-0000-4000-8000-000000000000", "5e6f7a8b-0000-4000-8000-000000000000"};
  size_t uuid_index = 0;
  std::string warnings;
  std::string model;
  Methodology m;
};

TEST_F(MethodologyRunTest, PassTargetsTheLargestDeviceAndReadsTelemetry) {
  RunOutcome out = run();
  EXPECT_EQ(out.status, "PASS");
  // The id is the fixed clock time in compact UTC form, a dash, and the first eight characters of
  // the first uuid: 1a2b3c4d.
  EXPECT_EQ(out.run_id, "20250102T030405Z-1a2b3c4d");
  EXPECT_EQ(out.run_dir, project / "results" / out.run_id);
  const Json& r = out.result;
  const Json& b = r["benchmark"];
  EXPECT_EQ(b["engineVersion"], "b10470 (build 10470, commit 34af94cd9)");
  // Because the runner picked the device itself, deviceUsed names the device, the -dev flag and
  // the backend.
  EXPECT_EQ(b["deviceUsed"], "NVIDIA GeForce RTX 4090 (targeted via -dev CUDA0; CUDA)");
  EXPECT_EQ(b["backendUsed"], "CUDA");
  EXPECT_EQ(b["command"].back(), "CUDA0");
  EXPECT_EQ(b["model"]["path"], model);
  EXPECT_EQ(b["model"]["sha256"], sha256_hex("GGUF-bytes"));
  EXPECT_EQ(b["model"]["declaredIdentity"],
            Json({{"modelType", "llama 8B Q4_K - Medium"}, {"paramCount", 8030261248},
                  {"source", "llama-bench JSON output (model_type / model_n_params)"}}));
  EXPECT_EQ(r["environment"]["drivers"], Json({{"nvidia", "550.54.14"}}));
  EXPECT_EQ(r["environment"]["runtime"]["backendsCompiled"], "CUDA");
  const Json& ms = r["measurements"];
  EXPECT_EQ(ms["power"], "UNAVAILABLE");  // [N/A]
  EXPECT_EQ(ms["temperature"][0]["value"], 64.0);
  // memory.used answered 1024, read as MiB: 1024 × 1,048,576 = 1,073,741,824 bytes.
  EXPECT_EQ(ms["memory"]["acceleratorBytes"]["value"], 1024.0 * 1048576);
  // Available memory is 8,000,000 kB both before and after the bench, giving 0.
  EXPECT_EQ(ms["memory"]["systemBytes"]["value"], 0.0);
  EXPECT_EQ(ms["durationSeconds"], 6.0);
  EXPECT_EQ(r["rawEvidence"]["exitCode"], 0);
  EXPECT_EQ(r["rawEvidence"]["llamaBenchJson"], rows("CUDA"));
  // The bench gets the methodology's 900 s timeout, while the device listing gets a fixed 30 s.
  EXPECT_EQ(runner.timeout_of(bench_line()), 900.0);
  EXPECT_EQ(runner.timeout_of(kBench + " --list-devices"), 30.0);

  // Each file in the run directory must mirror its part of the returned result or the raw bench
  // output.
  EXPECT_EQ(parse_json(read_text(out.run_dir / "result.json")), r);
  EXPECT_EQ(parse_json(read_text(out.run_dir / "manifest.json")),
            Json({{"methodologyId", "m1"}, {"modelClassId", "c8"}}));
  EXPECT_EQ(parse_json(read_text(out.run_dir / "system.json")), r["hardware"]);
  EXPECT_EQ(parse_json(read_text(out.run_dir / "llama-bench.json")), rows("CUDA"));
  EXPECT_EQ(read_text(out.run_dir / "stderr.log"), "load_tensors: offloaded 33/33 layers to GPU\n");
  // validate_result returns a list of problems, and it is empty for a conforming result.
  EXPECT_EQ(validate_result(r, testing::source_dir()), std::vector<std::string>{});
  EXPECT_EQ(warnings, "");
}

TEST_F(MethodologyRunTest, OneDeviceWithMemoryKeepsLlamaBenchsChoice) {
  // Only one device has memory (BLAS reports 0 MiB), so no -dev flag is added and the command ends
  // at -v.
  runner.reply(kBench + " --list-devices",
               answers("  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23008 MiB free)\n  BLAS: x (0 MiB, 0 MiB free)\n"));
  bench_reply(Reply{write_one_line(rows("CUDA")), 0}, "load_tensors: offloaded 20/33 layers to GPU\n", false);
  RunOutcome out = run();
  EXPECT_EQ(out.result["benchmark"]["command"].back(), "-v");
  // With no device flag, a 20-of-33 offload is reported as a partial offload of the backend.
  EXPECT_EQ(out.result["benchmark"]["deviceUsed"], "CUDA (partial offload 20/33 layers)");
}

// A release build with RPC compiled in, on a machine without a GPU, says
// every layer was offloaded while its rows say CPU.
TEST_F(MethodologyRunTest, OffloadLineWithCpuRowsIsCpuFallback) {
  fs::path capture = testing::fixture("llama-bench-real/dl-bench-json-ngl99");
  // Captured stdout and stderr from a fixture directory are replayed as the bench reply.
  bench_reply(Reply{read_text(capture / "stdout.txt"), 0}, read_text(capture / "stderr.txt"));
  RunOutcome out = run();
  EXPECT_EQ(out.status, "CPU_FALLBACK");
  EXPECT_EQ(out.result["failure"]["classification"], "CPU_FALLBACK");
  // A CPU fallback still keeps its measured throughput numbers.
  EXPECT_TRUE(out.result["measurements"]["promptTokensPerSecond"]["mean"].is_number());
  EXPECT_EQ(validate_result(out.result, testing::source_dir()), std::vector<std::string>{});
}

TEST_F(MethodologyRunTest, NoRowsLeavesAcceleratorReadingsUnavailable) {
  // The reply is stdout that is not a complete row array, exit code 1, and an out-of-memory line
  // on stderr.
  bench_reply(Reply{"[\n", 1}, "ggml_cuda: CUDA error: out of memory\n");
  RunOutcome out = run();
  EXPECT_EQ(out.status, "OUT_OF_MEMORY");
  const Json& ms = out.result["measurements"];
  EXPECT_EQ(ms["power"], "UNAVAILABLE");
  EXPECT_EQ(ms["temperature"], "UNAVAILABLE");
  EXPECT_EQ(ms["memory"]["acceleratorBytes"], "UNAVAILABLE");
  // System memory comes from meminfo, not from the rows, so it is still recorded.
  EXPECT_TRUE(ms["memory"]["systemBytes"].is_object());
  // Without rows, accelerator telemetry is never queried.
  EXPECT_FALSE(runner.ran(nvidia("temperature.gpu")));
  EXPECT_EQ(out.result["benchmark"]["model"]["declaredIdentity"]["source"],
            "unavailable: llama-bench did not produce a result row");
  EXPECT_EQ(out.result["rawEvidence"]["llamaBenchJson"], nullptr);
  // The absent bench JSON is written to its file as the literal null.
  EXPECT_EQ(read_text(out.run_dir / "llama-bench.json"), "null\n");
  EXPECT_EQ(validate_result(out.result, testing::source_dir()), std::vector<std::string>{});
}

// A runner that frees memory while the benchmark runs.
class FreeingRunner : public FakeRunner {
 public:
  fs::path meminfo;
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    // argv[1] == "-m" singles out the bench command; the file is rewritten before the reply, so
    // the reading after the bench sees 9,000,000 kB available, more than the 8,000,000 kB before
    // it.
    if (argv.size() > 1 && argv[1] == "-m") write_text(meminfo, "MemTotal: 16000000 kB\nMemAvailable: 9000000 kB\n");
    return FakeRunner::run(argv, options);
  }
};

TEST_F(MethodologyRunTest, MoreMemoryFreeAfterThanBeforeIsUnavailable) {
  FreeingRunner freeing;
  // Copies the fixture's registered replies so every command line still gets its answer.
  freeing.replies = runner.replies;
  freeing.meminfo = root / "proc/meminfo";
  RunnerDeps d = deps();
  // Only the process runner is swapped; the other fake sources stay as deps built them.
  d.sources.runner = &freeing;
  RunOutcome out = run_model_class(m, "c8", project.path(), project / "manifests", project / "results", d);
  EXPECT_EQ(out.status, "PASS");
  // Available memory grew during the run, so no used amount can be derived; the reading is
  // UNAVAILABLE while the run still passes.
  EXPECT_EQ(out.result["measurements"]["memory"]["systemBytes"], "UNAVAILABLE");
}

TEST_F(MethodologyRunTest, AppleWinsTheTelemetryChoice) {
  // On darwin the CPU brand answer adds a second accelerator; with both present, the GPU tool is
  // not queried and every accelerator reading is UNAVAILABLE.
  runner.reply("sysctl -n machdep.cpu.brand_string", answers("Apple M2 Max\n"));
  RunOutcome out = run("c8", "darwin");
  std::set<std::string> makers;
  for (const Json& a : out.result["hardware"]["accelerators"]) makers.insert(a["manufacturer"].get<std::string>());
  EXPECT_EQ(makers, (std::set<std::string>{"Apple", "NVIDIA"}));
  const Json& ms = out.result["measurements"];
  EXPECT_EQ(ms["power"], "UNAVAILABLE");
  EXPECT_EQ(ms["temperature"], "UNAVAILABLE");
  EXPECT_EQ(ms["memory"]["acceleratorBytes"], "UNAVAILABLE");
  EXPECT_FALSE(runner.ran(nvidia("temperature.gpu")));
  EXPECT_FALSE(runner.ran(nvidia("memory.used")));
}

TEST_F(MethodologyRunTest, PreflightProblemsAreNotTestedRuns) {
  struct Case {
    const char* name;
    // setup changes the fixture itself (tools, project files or the model file) before the run.
    std::function<void(MethodologyRunTest&)> setup;  // on the fixture itself
    std::string model_class;
    std::string reason;
  } cases[] = {
      {"no_llama_bench", [](MethodologyRunTest& t) { t.tools = {"nvidia-smi"}; }, "c8",
       "llama-bench was not found on PATH. Run `brisvane-bench doctor` first."},
      {"unconfigured", [](MethodologyRunTest& t) { write_text(t.project / "manifests/c3.json",
           R"({"modelClassId": "c3", "approxParams": "3B", "quantizationClass": "Q4_K_M"})"); },
       "c3",
       "No local model path configured for model class 'c3'. Copy models.local.json.example to "
       "models.local.json and set modelPaths[\"c3\"] to an existing .gguf file on this machine. "
       "Brisvane Vesk never downloads models automatically."},
      {"missing_file", [](MethodologyRunTest& t) { fs::remove(t.home / "models/m.gguf"); }, "c8",
       "models.local.json points model class 'c8' at '" + (home / "models/m.gguf").string() +
           "', but that file does not exist on this machine."},
  };
  for (const Case& c : cases) {
    // tools is reset for every case because the first case removes llama-bench; file changes
    // persist, so removing the model file must come last.
    tools = {"llama-bench", "nvidia-smi"};
    c.setup(*this);
    // Resetting uuid_index reuses the first uuid; removing each run directory at the end of the
    // case keeps the repeated id from colliding.
    uuid_index = 0;
    RunOutcome out = run(c.model_class);
    EXPECT_EQ(out.status, "NOT_TESTED") << c.name;
    const Json& r = out.result;
    EXPECT_EQ(r["failure"], Json({{"classification", "NOT_TESTED"}, {"message", c.reason}})) << c.name;
    // The model was never read, so its size is 0 and no engine version or driver is known.
    EXPECT_EQ(r["benchmark"]["model"]["sizeBytes"], 0) << c.name;
    EXPECT_EQ(r["benchmark"]["model"]["manifestModelClass"], c.model_class) << c.name;
    EXPECT_EQ(r["benchmark"]["engineVersion"], "UNKNOWN") << c.name;
    EXPECT_EQ(r["environment"]["drivers"], Json::object()) << c.name;
    EXPECT_FALSE(r["rawEvidence"].contains("llamaBenchJson")) << c.name;
    EXPECT_EQ(read_text(out.run_dir / "stderr.log"), c.reason + "\n") << c.name;
    EXPECT_EQ(read_text(out.run_dir / "stdout.log"), "") << c.name;
    EXPECT_EQ(read_text(out.run_dir / "llama-bench.json"), "null\n") << c.name;
    EXPECT_EQ(validate_result(r, testing::source_dir()), std::vector<std::string>{}) << c.name;
    // The refusal happens before any benchmark command is issued.
    EXPECT_FALSE(runner.ran(kBench + " -m")) << c.name;
    fs::remove_all(out.run_dir);
  }
}

// An unknown model class and an unparsable models.local.json both throw ManifestError before any
// run directory is made.
TEST_F(MethodologyRunTest, ConfigurationErrorsMakeNoRunDirectory) {
  EXPECT_THROW(run("absent"), ManifestError);
  write_text(project / "models.local.json", "{\"modelPaths\": ");
  EXPECT_THROW(run("c8"), ManifestError);
  // The results directory may exist but must stay empty.
  EXPECT_FALSE(fs::exists(project / "results") && !fs::is_empty(project / "results"));
}

TEST_F(MethodologyRunTest, RunIdCollisionIsRefused) {
  // Both runs draw the same uuid under the fixed clock, so their ids collide.
  uuids = {uuids[0], uuids[0]};
  RunOutcome first = run();
  std::string before = read_text(first.run_dir / "result.json");
  EXPECT_THROW(run(), RunDirectoryExistsError);
  // The refused second run leaves the first run's result byte for byte unchanged.
  EXPECT_EQ(read_text(first.run_dir / "result.json"), before);
}

TEST_F(MethodologyRunTest, NonConformingResultIsWrittenWithAWarning) {
  // A negative parameter count flows into declaredIdentity.paramCount and fails the schema; the
  // result is still written, and the warning names the run and the failing path.
  bench_reply(Reply{write_one_line(rows("CUDA", -5)), 0}, "load_tensors: offloaded 33/33 layers to GPU\n");
  RunOutcome out = run();
  EXPECT_TRUE(fs::exists(out.run_dir / "result.json"));
  EXPECT_EQ(warnings.rfind("WARNING: result.json for run 20250102T030405Z-1a2b3c4d failed schema validation:\n  "
                           "benchmark/model/declaredIdentity/paramCount: ",
                           0),
            0u)
      << warnings;
}

}  // namespace
}  // namespace brisvane
