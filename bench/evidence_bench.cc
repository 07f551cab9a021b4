// Lifting a typical Quick run, building its upload-safe form and verifying
// both. Target: under 10 ms median per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/adapters/quick.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"

namespace fs = std::filesystem;
using brisvane::Json;

namespace {

// A sealed evidence directory shaped like a completed Quick run.
fs::path make_run() {
  // mkdtemp fills in the trailing placeholder characters of the template in place and creates that
  // directory, so the template needs a writable buffer whose length stays fixed;
  // std::string::data() gives that since C++17. If it fails, the process aborts rather than timing
  // a run that has no input files.
  std::string tmpl = (fs::temp_directory_path() / "bb-evidence-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  // By now the buffer holds the generated name, so dir names the directory that mkdtemp created.
  const fs::path dir = tmpl;
  Json accelerators = Json::array();
  // A single accelerator record in which one memory field is a number and the other is JSON null,
  // so the lift meets both kinds of value in one entry.
  accelerators.push_back(Json::object({{"manufacturer", "NVIDIA"}, {"model", "NVIDIA GeForce RTX 4070"},
                                       {"deviceId", "cuda:0"}, {"memoryArchitecture", "dedicated-vram"},
                                       {"dedicatedVramBytes", 12884901888LL}, {"unifiedMemoryBytes", nullptr},
                                       {"driver", "550.54.14"}, {"backend", "CUDA"}}));
  // One statistic object with a mean, a stddev and three samples. It serves as both the prompt and
  // the generation throughput below.
  Json stat = Json::object({{"unit", "tok/s"}, {"mean", 151.5}, {"stddev", 1.25},
                            {"samples", Json::array({150.25, 151.5, 152.75})}});
  // The same artifact record fills both the model and runtime slots. Its digest strings are
  // 64-character filler with the length of a SHA-256 hex digest, and the verification digest
  // repeats the artifact digest so that the two agree.
  Json artifact = Json::object({{"artifact", Json::object({{"artifactId", "m"}, {"sha256", std::string(64, 'a')},
                                                           {"sizeBytes", 1117320736}, {"filename", "m.gguf"},
                                                           {"metadata", Json::object({{"quantization", "Q4_K_M"},
                                                                                      {"engine", "llama.cpp"},
                                                                                      {"commit", "adc5dd92"},
                                                                                      {"build", 4500},
                                                                                      {"backends", Json::array({"cuda"})}})}})},
                                {"verification", Json::object({{"sha256", std::string(64, 'a')}})},
                                {"entrypointSha256", Json::object({{"llama-bench", std::string(64, 'b')}})}});
  // The result document has nested run, hardware, artifacts, execution, measurements and outcome
  // sections, so each iteration lifts a tree of realistic size rather than a stub.
  const Json result = Json::object({
      {"schema", "brisvane.quick-result"}, {"schemaVersion", "1.0.0"},
      {"run", Json::object({{"id", "20261214T100133Z-3f9a0c1e"}, {"startedAt", "2026-12-14T10:01:33+00:00"},
                            {"finishedAt", "2026-12-14T10:04:02+00:00"}})},
      {"producer", Json::object({{"package", "brisvane-vesk"}, {"version", "0.1.0"}})},
      {"protocol", Json::object({{"id", "brisvane-quick-v1"}, {"profile", "quick-small"}})},
      {"evidenceQualification", Json::object({{"evidenceLevel", "E1"}, {"hostState", "UNKNOWN"},
                                              {"rule", "Quick runs are capped at E1."}})},
      {"hardware", Json::object({{"host", Json::object({{"os", "Linux"}, {"osVersion", "Debian 12"},
                                                        {"kernel", "Linux 6.1.0"}, {"arch", "x86_64"}})},
                                 {"cpu", Json::object({{"model", "AMD Ryzen 7"}, {"logicalCores", 16}})},
                                 {"memory", Json::object({{"installedBytes", 33554432000LL}})},
                                 {"accelerators", accelerators}})},
      {"runtimeDevices", Json::array({Json::object({{"deviceId", "CUDA0"}, {"name", "RTX 4070"}})})},
      {"artifacts", Json::object({{"model", artifact}, {"runtime", artifact}})},
      {"execution", Json::object({{"engine", "llama-bench"}, {"engineVersion", "4500 (adc5dd92)"},
                                  {"command", Json::array({"/opt/llama/llama-bench", "-m", "/data/m.gguf"})},
                                  {"exitCode", 0}, {"deviceUsed", "CUDA0"}, {"backendUsed", "CUDA"},
                                  {"declaredModelType", "qwen2 1.5B"}, {"declaredParamCount", 1543714304}})},
      {"measurements", Json::object({{"promptTokensPerSecond", stat}, {"generationTokensPerSecond", stat},
                                     {"durationSeconds", 18.2}, {"memory", "UNAVAILABLE"},
                                     {"power", "UNAVAILABLE"}, {"temperature", "UNAVAILABLE"}})},
      {"outcome", Json::object({{"status", "PASS"}, {"failure", nullptr}})},
  });
  // The plan uses small filler members. planId and capabilitiesSha256 are 64-character strings,
  // and reasons and unknowns are empty arrays.
  const Json plan = Json::object({{"planId", std::string(64, 'c')}, {"status", "PLANNED"},
                                  {"planner", Json::object({{"id", "p"}})}, {"catalogue", Json::object({{"id", "c"}})},
                                  {"capabilitiesSha256", std::string(64, 'd')}, {"reasons", Json::array()},
                                  {"unknowns", Json::array()}, {"target", Json::object({{"backend", "cuda"}})},
                                  {"profile", Json::object({{"repetitions", 3}})}});
  // The classification carries nothing but a canRun verdict.
  const Json classification = Json::object({{"schema", "brisvane.classification"},
                                            {"canRun", Json::object({{"verdict", "YES"}})}});
  // Each file is written into the freshly created directory, so none of these names exists
  // beforehand.
  brisvane::write_exclusive(dir / "result.json", brisvane::write_pretty(result));
  brisvane::write_exclusive(dir / "plan.json", brisvane::write_pretty(plan));
  brisvane::write_exclusive(dir / "classification.json", brisvane::write_pretty(classification));
  // A 20000-byte log gives sha256_file real content to hash and the seal a fourth entry.
  brisvane::write_exclusive(dir / "stderr.log", std::string(20000, 'x'));
  // The seal maps each file name to its SHA-256 hex digest. It is written only after all four
  // files are complete, because changing a file afterwards would leave its recorded digest stale.
  Json seal = Json::object();
  // The names are listed in sorted order. artifact-hashes.json itself is not among them, so the
  // seal does not cover its own file.
  for (const char* name : {"classification.json", "plan.json", "result.json", "stderr.log"}) {
    seal[name] = brisvane::sha256_file(dir / name).sha256;
  }
  brisvane::write_exclusive(dir / "artifact-hashes.json", brisvane::write_pretty(seal));
  return dir;
}

// The evidence directory is built once, outside the timed loop. Each iteration then lifts the run,
// derives the upload-safe form and verifies both traces against the same directory.
void BM_LiftUploadSafeVerify(benchmark::State& state) {
  const fs::path dir = make_run();
  // These two strings are passed to to_upload_safe together with the lifted local trace.
  const std::vector<std::string> ids = {"alice", "lab-box"};
  for (auto _ : state) {
    const Json local = brisvane::evidence::quick::lift(dir);
    const Json safe = brisvane::evidence::to_upload_safe(local, ids);
    auto p1 = brisvane::evidence::verify_trace(local, dir);
    auto p2 = brisvane::evidence::verify_trace(safe, dir);
    // SkipWithError inside the loop marks the benchmark as errored, and the loop ends after the
    // current iteration, so a broken trace shows up as an error instead of a timing.
    if (!p1.empty() || !p2.empty()) state.SkipWithError("trace does not verify");
    // Keeping the upload-safe result observable stops the conversion from being optimised away.
    benchmark::DoNotOptimize(safe);
  }
  // The directory is removed after the loop, so cleanup is never part of the measured time.
  fs::remove_all(dir);
}
BENCHMARK(BM_LiftUploadSafeVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
