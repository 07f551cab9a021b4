// End-to-end runs of the built `brisvane-bench run`, `validate` and `doctor`
// in a temporary project, with a search path holding only the stand-ins the
// case needs: llama-bench (the test program, or a script replaying a real
// capture) and vendor tools written as shell scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Answers the probe's, the driver check's and telemetry's queries of one
// RTX 4090 whose power reading is not supported.
const char* kNvidiaSmi = R"(#!/bin/sh
case "$1" in
  --query-gpu=index,name,memory.total,uuid,driver_version) echo "0, NVIDIA GeForce RTX 4090, 24564, GPU-1234, 550.54.14" ;;
  --query-gpu=driver_version) echo "550.54.14" ;;
  --query-gpu=power.draw) echo "[N/A]" ;;
  --query-gpu=temperature.gpu) echo "64" ;;
  --query-gpu=memory.used) echo "1024" ;;
  *) exit 2 ;;
esac
)";

// Splits on \n; a final newline adds no empty line while empty lines in the middle are kept, e.g.
// "a\n\nb\n" gives a, an empty line, b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A whole-line match, so a line that only starts with the text does not count.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text)) {
    if (l == line) return true;
  }
  return false;
}

class MethodologyE2E : public ::testing::Test {
 public:
  // Methodology m1 runs class c8 only; c8 and c3 both have manifests, but only c8 has a model
  // file, named with ~ so its path goes through HOME.
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(home());
    write_text(project() / "manifests/m1.json", write_pretty(methodology({"c8"})));
    write_text(project() / "manifests/c8.json",
               R"({"modelClassId": "c8", "approxParams": "8B", "quantizationClass": "Q4_K_M"})");
    write_text(project() / "manifests/c3.json",
               R"({"modelClassId": "c3", "approxParams": "3B", "quantizationClass": "Q4_K_M"})");
    write_text(home() / "models/m8.gguf", "GGUF 8B");
    write_text(project() / "models.local.json", R"({"modelPaths": {"c8": "~/models/m8.gguf"}})");
  }

  fs::path bin() const { return tmp / "bin"; }
  fs::path home() const { return tmp / "home"; }
  fs::path project() const { return tmp / "project"; }

  // Two repetitions, a 60 s time-out and an accelerator required; classes lists the model classes
  // m1 runs.
  static Json methodology(std::vector<std::string> classes) {
    return {{"methodologyId", "m1"}, {"workload", "llm-inference"}, {"engine", "llama-bench"},
            {"context", 0},          {"promptTokensPerTest", 32},   {"generationTokensPerTest", 16},
            {"repetitions", 2},      {"timeoutSeconds", 60},        {"requireAccelerator", true},
            {"modelClasses", classes}};
  }

  void install_llama_bench() {
    // A symlink to the built test program, so lookup on PATH finds it under the name llama-bench.
    fs::create_symlink(testing::test_program("fake-llama-bench"), bin() / "llama-bench");
  }
  void install_script(const std::string& name, const std::string& text) {
    write_text(bin() / name, text);
    // owner_all gives the owner read, write and execute, so the script can run from PATH.
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  // llama-bench answering the listing with two devices that report memory
  // and leaving everything else to the stand-in program.
  void install_two_device_llama_bench() {
    install_script("llama-bench", "#!/bin/sh\nif [ \"$1\" = --list-devices ]; then\n"
                                  "  echo 'Available devices:'\n"
                                  "  echo '  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23008 MiB free)'\n"
                                  "  echo '  Vulkan1: Intel(R) UHD Graphics 770 (8192 MiB, 8000 MiB free)'\n"
                                  "  exit 0\nfi\nexec " +
                                      testing::test_program("fake-llama-bench").string() + " \"$@\"\n");
  }
  // llama-bench replaying a real capture for the benchmark call.
  void install_replaying_llama_bench(const std::string& capture) {
    // Only --version and --list-devices go to the test program; every other call prints the
    // captured stdout and stderr and exits 0.
    fs::path dir = testing::fixture("llama-bench-real/" + capture);
    install_script("llama-bench", "#!/bin/sh\ncase \"$1\" in --version|--list-devices) exec " +
                                      testing::test_program("fake-llama-bench").string() +
                                      " \"$@\" ;; esac\n/bin/cat '" + (dir / "stdout.txt").string() +
                                      "'\n/bin/cat '" + (dir / "stderr.txt").string() + "' >&2\nexit 0\n");
  }

  // PATH and HOME are set after the caller's entries and so always win: the child finds only
  // programs in bin() and resolves ~ to home(); the project is the working directory.
  ChildResult brisvane(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {(testing::binary_dir() / "brisvane-bench").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env["PATH"] = bin().string();
    env["HOME"] = home().string();
    return testing::run_child(argv, env, project(), tmp / "scratch");
  }

  // The run directories under results/, sorted by name.
  std::vector<fs::path> run_dirs() const {
    std::vector<fs::path> dirs;
    // No results directory means no run yet, not an error.
    if (!fs::exists(project() / "results")) return dirs;
    for (const auto& e : fs::directory_iterator(project() / "results")) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }
  Json result_of(const fs::path& dir) const { return parse_json(read_text(dir / "result.json")); }

  void expect_valid(const fs::path& dir) {
    ChildResult v = brisvane({"validate", (dir / "result.json").string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // The exact text with its trailing newline, so any extra output from validate fails.
    EXPECT_EQ(v.out, "VALID: " + (dir / "result.json").string() +
                         " conforms to schema/result.schema.json (schemaVersion 0.1).\n");
  }

  // The run directory, as `run` left it, lifts into an envelope (local and
  // upload-safe) that verifies against it.
  void expect_lifts_and_verifies(const fs::path& dir) {
    for (bool safe : {false, true}) {
      SCOPED_TRACE(safe ? "upload-safe" : "local");
      // Each envelope gets its own file outside the run directory and is removed after verifying,
      // so the second pass starts clean.
      const fs::path out = tmp / (safe ? "envelope.upload-safe.json" : "envelope.local.json");
      std::vector<std::string> args = {"evidence", "lift", dir.string(), "--output", out.string()};
      if (safe) args.push_back("--upload-safe");
      ChildResult lifted = brisvane(args);
      ASSERT_EQ(lifted.status, 0) << lifted.out << lifted.err;
      Json envelope = parse_json(read_text(out));
      EXPECT_EQ(envelope["source"]["protocol"], "standard-ai-v0.1");
      ChildResult verified = brisvane({"evidence", "verify", out.string(), dir.string()});
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
      fs::remove(out);
    }
  }

  TempDir tmp;
};

TEST_F(MethodologyE2E, PassOnAnNvidiaMachine) {
  install_llama_bench();
  install_script("nvidia-smi", kNvidiaSmi);
  ChildResult r = brisvane({"run", "m1"}, {{"FAKE_LLAMA_BENCH_DEVICES", "cuda"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(run_dirs().size(), 1u);
  fs::path dir = run_dirs()[0];
  // The whole of stdout is compared, including the run directory path and the blank line closing
  // the class block.
  EXPECT_EQ(r.out, "--- m1 / c8 ---\nstatus: PASS\nrun directory: " + dir.string() +
                       "\nprompt processing: 2005.0 tok/s (stddev 1.5)\ngeneration: 55.0 tok/s (stddev 1.5)\n\n");
  EXPECT_EQ(r.err, "");
  Json result = result_of(dir);
  EXPECT_EQ(result["benchmark"]["deviceUsed"], "CUDA");  // one device: llama-bench's own choice
  EXPECT_EQ(result["benchmark"]["command"].back(), "-v");
  EXPECT_EQ(result["environment"]["drivers"], Json({{"nvidia", "550.54.14"}}));
  EXPECT_EQ(result["measurements"]["power"], "UNAVAILABLE");  // [N/A]
  EXPECT_EQ(result["measurements"]["temperature"][0]["value"], 64.0);
  // The query reports 1024 MiB and the result stores bytes, 1024 times 1048576.
  EXPECT_EQ(result["measurements"]["memory"]["acceleratorBytes"]["value"], 1024.0 * 1048576);
  EXPECT_EQ(result["benchmark"]["engineVersion"], "UNKNOWN");  // this build has no --version
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
  // Exactly these six files; any extra or missing artifact fails.
  EXPECT_EQ(files, (std::set<std::string>{"result.json", "manifest.json", "system.json", "llama-bench.json",
                                          "stdout.log", "stderr.log"}));
  expect_valid(dir);
  expect_lifts_and_verifies(dir);
}

TEST_F(MethodologyE2E, TwoDevicesWithMemoryTargetTheLargest) {
  install_two_device_llama_bench();
  ChildResult r = brisvane({"run", "m1"}, {{"FAKE_LLAMA_BENCH_DEVICES", "cuda"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json result = result_of(run_dirs().at(0));
  EXPECT_EQ(result["status"], "PASS");
  const Json& command = result["benchmark"]["command"];
  EXPECT_EQ(command[command.size() - 2], "-dev");
  // With two devices the command ends in -dev and the chosen name; CUDA0 reports 24564 MiB against
  // 8192 MiB, so the larger is targeted.
  EXPECT_EQ(command.back(), "CUDA0");
  EXPECT_EQ(result["benchmark"]["deviceUsed"], "NVIDIA GeForce RTX 4090 (targeted via -dev CUDA0; CUDA)");
  expect_valid(run_dirs().at(0));
}

TEST_F(MethodologyE2E, RequiredAcceleratorNotUsedIsCpuFallback) {
  struct Case {
    const char* name;
    std::function<void(MethodologyE2E&)> install;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no_layer_offloaded", [](MethodologyE2E& t) { t.install_llama_bench(); },
       {{"FAKE_LLAMA_BENCH_DEVICES", "cuda"}, {"FAKE_LLAMA_BENCH_MODE", "cpu-fallback"}}},
      // A release build on a machine without a GPU: "offloaded 5/5 layers to
      // GPU" while its rows say CPU.
      {"real_capture_offload_line_with_cpu_rows",
       [](MethodologyE2E& t) { t.install_replaying_llama_bench("dl-bench-json-ngl99"); }, {}},
  };
  for (const Case& c : cases) {
    // Each case starts without results and without llama-bench, so install can create it again and
    // run_dirs().at(0) is this case's run.
    fs::remove_all(project() / "results");
    fs::remove(bin() / "llama-bench");
    c.install(*this);
    ChildResult r = brisvane({"run", "m1"}, c.env);
    // A fallback still exits 0: the run completed and its outcome is carried in status.
    ASSERT_EQ(r.status, 0) << c.name << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "status: CPU_FALLBACK")) << c.name << r.out;
    fs::path dir = run_dirs().at(0);
    Json result = result_of(dir);
    EXPECT_EQ(result["status"], "CPU_FALLBACK") << c.name;
    EXPECT_EQ(result["benchmark"]["deviceUsed"], "CPU") << c.name;
    // The failure message from result.json must also be printed as its own line in the summary.
    EXPECT_TRUE(has_line(r.out, "failure: " + result["failure"]["message"].get<std::string>())) << c.name;
    // Measurements are still recorded for a fallback run.
    EXPECT_TRUE(result["measurements"]["generationTokensPerSecond"]["mean"].is_number()) << c.name;
    expect_valid(dir);
  }
}

TEST_F(MethodologyE2E, WithoutLlamaBenchEveryClassIsNotTested) {
  // With two classes and no llama-bench at all, each class still gets its own run directory.
  write_text(project() / "manifests/m1.json", write_pretty(methodology({"c8", "c3"})));
  ChildResult r = brisvane({"run", "m1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string reason = "llama-bench was not found on PATH. Run `brisvane-bench doctor` first.";
  std::vector<fs::path> dirs = run_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  std::set<std::string> classes;
  for (const fs::path& dir : dirs) {
    Json result = result_of(dir);
    classes.insert(result["workload"]["modelClass"].get<std::string>());
    EXPECT_EQ(result["status"], "NOT_TESTED");
    EXPECT_EQ(result["failure"]["message"], reason);
    // The reason is also written to stderr.log, ending in a newline.
    EXPECT_EQ(read_text(dir / "stderr.log"), reason + "\n");
    expect_valid(dir);
    expect_lifts_and_verifies(dir);
  }
  EXPECT_EQ(classes, (std::set<std::string>{"c8", "c3"}));
  EXPECT_TRUE(has_line(r.out, "--- m1 / c3 ---"));
  EXPECT_TRUE(has_line(r.out, "failure: " + reason));
}

TEST_F(MethodologyE2E, ConfigurationProblems) {
  install_llama_bench();
  // An unconfigured class is a run that was not tested, with the reason.
  ChildResult unconfigured = brisvane({"run", "m1", "--model-class", "c3"});
  ASSERT_EQ(unconfigured.status, 0) << unconfigured.err;
  Json result = result_of(run_dirs().at(0));
  EXPECT_EQ(result["status"], "NOT_TESTED");
  // rfind with position 0 only tests that the message starts with this sentence; more text may
  // follow.
  EXPECT_EQ(result["failure"]["message"].get<std::string>().rfind(
                "No local model path configured for model class 'c3'.", 0),
            0u);
  expect_valid(run_dirs().at(0));
  fs::remove_all(project() / "results");

  // A class without its manifest is an error; the next class still runs.
  write_text(project() / "manifests/m1.json", write_pretty(methodology({"absent", "c8"})));
  ChildResult missing = brisvane({"run", "m1"});
  // Status 2 reports the missing manifest, yet c8 after it still ran and passed, leaving one run
  // directory.
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "error: Expected manifest file not found: " +
                             (project() / "manifests/absent.json").string() + "\n");
  EXPECT_TRUE(has_line(missing.out, "--- m1 / absent ---"));
  EXPECT_TRUE(has_line(missing.out, "status: PASS"));
  EXPECT_EQ(run_dirs().size(), 1u);

  // No methodology: nothing runs.
  fs::remove_all(project() / "results");
  ChildResult none = brisvane({"run", "m2"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: Expected manifest file not found: " + (project() / "manifests/m2.json").string() + "\n");
  // No run directory is made when the methodology itself is missing.
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(MethodologyE2E, ValidateReportsEditsAndUnreadableFiles) {
  install_llama_bench();
  ASSERT_EQ(brisvane({"run", "m1"}).status, 0);
  fs::path file = run_dirs().at(0) / "result.json";
  Json edited = parse_json(read_text(file));
  // Two edits: a status the schema does not allow and a dropped required field; both must be
  // reported.
  edited["status"] = "PASSED";
  edited["benchmark"]["model"].erase("sha256");
  write_text(tmp / "edited.json", write_pretty(edited));
  ChildResult invalid = brisvane({"validate", (tmp / "edited.json").string()});
  EXPECT_EQ(invalid.status, 1);
  std::vector<std::string> out = lines(invalid.out);
  ASSERT_GE(out.size(), 3u) << invalid.out;
  EXPECT_EQ(out[0], "INVALID: " + (tmp / "edited.json").string() + " does not conform to schema/result.schema.json:");
  EXPECT_TRUE(has_line(invalid.out, "  - benchmark/model: 'sha256' is a required property")) << invalid.out;
  bool status_line = false;
  // Only the start of the status finding is fixed, as the schema message after it is not compared.
  for (const std::string& l : out) status_line = status_line || l.rfind("  - status: ", 0) == 0;
  EXPECT_TRUE(status_line) << invalid.out;

  write_text(tmp / "broken.json", "{\"schemaVersion\": ");
  ChildResult broken = brisvane({"validate", (tmp / "broken.json").string()});
  // Unreadable or unparsable input gives 2, apart from 1 for a file that parses but does not
  // conform.
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.rfind("error: could not read/parse " + (tmp / "broken.json").string() + ": ", 0), 0u);
  ChildResult absent = brisvane({"validate", "no-such.json"});
  EXPECT_EQ(absent.status, 2);
  EXPECT_EQ(absent.err.rfind("error: could not read/parse no-such.json: ", 0), 0u);
}

TEST_F(MethodologyE2E, DoctorInAnEmptyDirectory) {
  fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  ChildResult r = brisvane({"--project-root", empty.string(), "doctor"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "Brisvane Vesk doctor");
  EXPECT_EQ(out[1], std::string(21, '='));
  EXPECT_TRUE(has_line(r.out, "[!!] llama-bench NOT found on PATH"));
  EXPECT_TRUE(has_line(r.out, "[!!] manifests directory not found: " + (empty / "manifests").string()));
  EXPECT_TRUE(has_line(r.out, "[!!] no models.local.json found (or it configures no models)"));
  EXPECT_TRUE(has_line(r.out, "  - Install llama.cpp (e.g. `brew install llama.cpp`) so llama-bench is on PATH."));
  EXPECT_TRUE(has_line(r.out, "  - Run doctor from the brisvane-vesk project root, or pass --project-root."));
  EXPECT_TRUE(has_line(r.out, "  - Copy models.local.json.example to models.local.json and set real local model paths."));
  // A fourth when the machine has no accelerator either.
  EXPECT_TRUE(has_line(r.out, "3 problem(s) found:") || has_line(r.out, "4 problem(s) found:")) << r.out;
}

TEST_F(MethodologyE2E, DoctorFindings) {
  install_llama_bench();
  install_script("nvidia-smi", kNvidiaSmi);
  // 4.5 GiB without writing it: a sparse file.
  fs::path big = home() / "models/big.gguf";
  write_text(big, "");
  // Doctor reports sizes in MiB, 4608 here, and the 7-byte m8.gguf as 0 MiB, so sizes under one
  // MiB show as 0.
  fs::resize_file(big, 4608ull * 1048576);
  write_text(project() / "models.local.json",
             R"({"modelPaths": {"c8": "~/models/m8.gguf", "c3": "~/models/big.gguf"}})");
  ChildResult ready = brisvane({"doctor"});
  EXPECT_EQ(ready.status, 0) << ready.out;
  EXPECT_TRUE(has_line(ready.out, "[ok] llama-bench found: " + (bin() / "llama-bench").string()));
  EXPECT_TRUE(has_line(ready.out, "     version UNKNOWN (build UNKNOWN, commit UNKNOWN)"));
  EXPECT_TRUE(has_line(ready.out, "     backends compiled: UNKNOWN"));
  EXPECT_TRUE(has_line(ready.out, "[ok] accelerator: NVIDIA GeForce RTX 4090 (backend CUDA, memory architecture dedicated-vram)"));
  EXPECT_TRUE(has_line(ready.out, "[ok] manifest valid (model class): c3.json"));
  EXPECT_TRUE(has_line(ready.out, "[ok] manifest valid (methodology): m1.json"));
  EXPECT_TRUE(has_line(ready.out, "[ok] model configured: c3 -> " + big.string() + " (4608 MiB)"));
  EXPECT_TRUE(has_line(ready.out, "[ok] model configured: c8 -> " + (home() / "models/m8.gguf").string() + " (0 MiB)"));
  // When nothing is wrong the last line is this verdict and the status is 0.
  EXPECT_EQ(lines(ready.out).back(), "No obvious problems found.");

  // The trailing comma makes broken.json invalid JSON; the other manifests are still checked and
  // reported valid.
  write_text(project() / "manifests/broken.json", "{\"a\": 1,}");
  write_text(project() / "models.local.json", R"({"modelPaths": {"c8": "~/models/gone.gguf"}})");
  ChildResult findings = brisvane({"doctor"});
  EXPECT_EQ(findings.status, 1);
  bool broken = false;
  for (const std::string& l : lines(findings.out)) broken = broken || l.rfind("[!!] broken.json: invalid JSON (", 0) == 0;
  EXPECT_TRUE(broken) << findings.out;
  EXPECT_TRUE(has_line(findings.out, "[ok] manifest valid (model class): c8.json"));
  EXPECT_TRUE(has_line(findings.out, "  - Fix invalid JSON in " + (project() / "manifests/broken.json").string()));
  const std::string gone = (home() / "models/gone.gguf").string();
  EXPECT_TRUE(has_line(findings.out, "[!!] model configured but missing: c8 -> " + gone));
  EXPECT_TRUE(has_line(findings.out, "  - models.local.json points 'c8' at a file that does not exist: " + gone));
  // The two problems are the broken manifest and the missing model file.
  EXPECT_TRUE(has_line(findings.out, "2 problem(s) found:")) << findings.out;

  // A model map that does not parse is a problem too, not a crash.
  write_text(project() / "models.local.json", "{\"modelPaths\": ");
  // The model map is cut off mid-object; doctor must report it with status 1 and a fix hint rather
  // than stop.
  ChildResult bad_map = brisvane({"doctor"});
  EXPECT_EQ(bad_map.status, 1);
  EXPECT_TRUE(has_line(bad_map.out, "  - Fix invalid JSON in " + (project() / "models.local.json").string()))
      << bad_map.out;
}

}  // namespace
}  // namespace brisvane
