/*
 * Builds hand-made run directories for the evidence tests in two layouts: a methodology run whose
 * result is a v0.1 document, and a research-v2 run made of result, preflight and manifest
 * documents plus a captured tool log. The raw JSON texts below are parsed again on each call, so
 * every caller gets its own Json values and may edit them before writing. The writers then turn
 * those values into files: write_v01_run derives all six methodology files from one result, and
 * write_research_run writes the research documents and seals the directory last.
 * write_research_root and the registry-entry builder at the end prepare the root that a research
 * run sits under.
 */
#include "tests/evidence/run_fixtures.h"

#include "brisvane_bench/core/files.h"
#include "tests/evidence/quick_fixture.h"

namespace brisvane::testing {
namespace {

// A complete passing v0.1 result: each rate has three samples, and rawEvidence carries tool rows,
// which write_v01_run copies into llama-bench.json. The accelerator keeps the source's own
// "UNKNOWN" and null, and temperature is "UNAVAILABLE", so a lift has placeholders written by the
// source itself to carry over.
const char* kV01 = R"json({
  "schemaVersion": "0.1",
  "brisvaneVeskVersion": "0.1.0",
  "run": {"id": "20261214T100133Z-1a2b3c4d", "startedAt": "2026-12-14T10:01:33+00:00",
          "finishedAt": "2026-12-14T10:03:02.125+00:00"},
  "workload": {"type": "llm-inference", "manifest": "standard-ai-v0.1", "modelClass": "small-instruct"},
  "hardware": {
    "host": {"os": "Linux", "osVersion": "Debian GNU/Linux 12 (bookworm)", "kernel": "Linux 6.1.0-18-amd64",
             "arch": "x86_64", "machineId": "4c4c4544-0042-3510-8052-b4c04f4e3432"},
    "cpu": {"manufacturer": "AMD", "model": "AMD Ryzen 7 7840U w/ Radeon 780M Graphics", "physicalCores": 8,
            "logicalCores": 16},
    "memory": {"installedBytes": 33554432000, "availableAtStartBytes": 30064771072},
    "accelerators": [{"manufacturer": "NVIDIA", "model": "NVIDIA GeForce RTX 4070", "deviceId": "cuda:0",
      "memoryArchitecture": "dedicated-vram", "dedicatedVramBytes": "UNKNOWN", "unifiedMemoryBytes": null,
      "driver": "550.54.14", "backend": "CUDA"}]
  },
  "environment": {
    "drivers": {"nvidia": "550.54.14"},
    "runtime": {"llamaCppVersion": "4500", "llamaBenchBuildNumber": "4500", "llamaCppCommit": "adc5dd92",
                "backendsCompiled": "CPU,CUDA"}
  },
  "benchmark": {
    "engine": "llama-bench", "engineVersion": "4500 (build 4500, commit adc5dd92)",
    "model": {"path": "/home/alice/models/qwen2.5-1.5b-instruct-q4_k_m.gguf",
              "filename": "qwen2.5-1.5b-instruct-q4_k_m.gguf", "sizeBytes": 1117320736,
              "sha256": "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
              "declaredIdentity": {"modelType": "qwen2 1.5B Q4_K - Medium", "paramCount": 1543714304,
                                   "source": "llama-bench JSON output (model_type / model_n_params)"},
              "manifestModelClass": "small-instruct"},
    "context": 0, "promptTokensPerTest": 512, "generationTokensPerTest": 128, "repetitions": 3,
    "command": ["/usr/local/bin/llama-bench", "-m", "/home/alice/models/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                "-o", "json", "-d", "0", "-p", "512", "-n", "128", "-r", "3"],
    "deviceUsed": "CUDA0", "backendUsed": "CUDA"
  },
  "measurements": {
    "promptTokensPerSecond": {"unit": "tok/s", "mean": 3512.25, "stddev": 20.5, "samples": [3490.0, 3512.25, 3534.5]},
    "generationTokensPerSecond": {"unit": "tok/s", "mean": 151.5, "stddev": 1.25, "samples": [150.25, 151.5, 152.75]},
    "durationSeconds": 18.2,
    "memory": {"acceleratorBytes": {"value": 2147483648, "unit": "bytes", "scope": "accelerator", "source": "nvidia-smi"},
               "systemBytes": {"value": 3489660928, "unit": "bytes", "scope": "system-wall", "source": "installed minus available"}},
    "power": [{"value": 112.5, "unit": "W", "scope": "accelerator", "source": "nvidia-smi"}],
    "temperature": "UNAVAILABLE"
  },
  "status": "PASS",
  "failure": null,
  "rawEvidence": {"command": ["/usr/local/bin/llama-bench", "-m", "/home/alice/models/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                              "-o", "json", "-d", "0", "-p", "512", "-n", "128", "-r", "3"],
                  "exitCode": 0, "stdoutPath": "stdout.log", "stderrPath": "stderr.log",
                  "llamaBenchJson": [{"model_type": "qwen2 1.5B Q4_K - Medium", "n_prompt": 512, "avg_ts": 3512.25}]}
})json";

// A research-v2 result with one measured trial, an empty failures list and validity "valid";
// research_run parses it into ResearchRun::result, and its experiment id is the one
// write_research_root lists in experiments.json.
const char* kResearchResult = R"json({
  "schema_version": "2",
  "evidence": {"run_id": "r2-20261201-0007", "timestamp": "2026-12-01T09:00:00+00:00",
               "completed_at": "2026-12-01T09:40:12+00:00", "evidence_level": "E2", "state": "LAB_CLEAN",
               "experiment_id": "exp-ctx-scaling", "git_commit": "0123456789abcdef0123456789abcdef01234567",
               "review": "self-check passed"},
  "validity": "valid",
  "invalid_reason": null,
  "failures": [],
  "hardware": {"host_id": "vesk-host-17", "platform": "linux-cuda"},
  "runtime": {"name": "llama.cpp", "version": "b4500 (adc5dd92)", "commit": "adc5dd92",
              "binary_sha256": "dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44",
              "binary_path": "/opt/llama/b4500/llama-server"},
  "model": {"id": "qwen2.5-7b-instruct-q4_k_m", "sha256": "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
            "quantization": "Q4_K_M", "gguf_file_type": 15, "source": {"repository": "Qwen/Qwen2.5-7B-Instruct-GGUF"}},
  "corpus_version": "corpus-2026.11",
  "manifest_sha256": "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12",
  "trials": [
    {"id": "t1", "task_id": "summarize-01", "repetition": 1, "condition": "ctx-4k", "measured": true,
     "response_path": "responses/t1.txt", "response_sha256": "ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55",
     "prompt_tokens": 3900, "generation_tokens": 256, "prompt_ms": 812.5, "prompt_tok_s": 4800.0,
     "generation_tok_s": 41.25, "ttft_ms": 830.0, "wall_ms": 7051.0, "cache_tokens": 0, "stop_reason": "length",
     "truncated": false, "quality": {"score": 0.8, "grader": "rubric-v1"}, "memory": {"peak_rss_bytes": 6442450944}}
  ],
  "limitations": ["Single host; see /srv/research/notes.md for the enrolment."]
})json";

// gpu_ids starts empty, so after research_run it holds exactly as many ids as its gpus argument
// asks for.
const char* kPreflight = R"json({
  "adapter": {"os": "linux", "backend": "cuda"},
  "host": {"cpu": "AMD Ryzen 9 7950X", "ram_gb": 64, "memory_kind": "dedicated", "gpu_ids": []},
  "model": {"file_size": 4683073952, "parameter_count": 7615616512, "filename": "qwen2.5-7b-instruct-q4_k_m.gguf",
            "path": "/srv/models/qwen2.5-7b-instruct-q4_k_m.gguf"},
  "argv_flags": ["-ngl", "99", "-c", "4096"]
})json";

const char* kManifest = R"json({
  "protocol": "ctx-scaling-v2",
  "scientific": {"contexts": [4096, 8192], "repetitions": 3, "temperature": 0.0}
})json";

}  // namespace

// Parses anew on every call, so the CPU-fallback and crash variants the adapter test derives by
// editing the returned value never touch other callers' copies.
Json v01_result() { return parse_json(kV01); }

// Starts from the passing result and replaces every section that only a started benchmark could
// fill, keeping the run id, workload, hardware and manifestModelClass as they were.
Json v01_not_tested_result() {
  Json r = v01_result();
  // One second after startedAt, so the duration fits a run that ended before the tool was
  // launched.
  r["run"]["finishedAt"] = "2026-12-14T10:01:34+00:00";
  // Replacing the whole section also leaves the drivers object empty, not merely unknown.
  r["environment"] = parse_json(R"json({"drivers": {}, "runtime": {"llamaCppVersion": "UNKNOWN",
    "llamaCppCommit": "UNKNOWN", "llamaBenchBuildNumber": "UNKNOWN", "backendsCompiled": "UNKNOWN"}})json");
  Json& b = r["benchmark"];
  b["engineVersion"] = "UNKNOWN";
  // sizeBytes stays a number (0), while the other identity fields become "UNKNOWN" and the
  // declared identity source says it was not attempted.
  b["model"] = parse_json(R"json({"path": "UNKNOWN", "filename": "UNKNOWN", "sizeBytes": 0, "sha256": "UNKNOWN",
    "declaredIdentity": {"modelType": "UNKNOWN", "paramCount": "UNKNOWN", "source": "not attempted"},
    "manifestModelClass": "small-instruct"})json");
  // An empty command is what write_v01_run reads as "never ran": it chooses the log contents from
  // it, and the adapter test expects the lift to leave the binary path unrecorded for it.
  b["command"] = Json::array();
  b["deviceUsed"] = "UNKNOWN";
  b["backendUsed"] = "UNKNOWN";
  // The rates, samples and duration become "UNKNOWN", while memory, power and temperature become
  // "UNAVAILABLE".
  r["measurements"] = parse_json(R"json({
    "promptTokensPerSecond": {"unit": "tok/s", "mean": "UNKNOWN", "stddev": "UNKNOWN", "samples": "UNKNOWN"},
    "generationTokensPerSecond": {"unit": "tok/s", "mean": "UNKNOWN", "stddev": "UNKNOWN", "samples": "UNKNOWN"},
    "durationSeconds": "UNKNOWN", "memory": {"acceleratorBytes": "UNAVAILABLE", "systemBytes": "UNAVAILABLE"},
    "power": "UNAVAILABLE", "temperature": "UNAVAILABLE"})json");
  r["status"] = "NOT_TESTED";
  // write_v01_run writes this message, plus a newline, into stderr.log for a run that never ran.
  r["failure"] = Json::object({{"classification", "NOT_TESTED"},
                               {"message", "llama-bench was not found on PATH. Run `brisvane-bench doctor` first."}});
  // Without llamaBenchJson, write_v01_run puts a default Json value into llama-bench.json, and
  // exitCode is null because no process ran.
  r["rawEvidence"] = parse_json(R"json({"command": [], "exitCode": null, "stdoutPath": "stdout.log",
    "stderrPath": "stderr.log"})json");
  return r;
}

// Writes six files derived from result: the result itself, a manifest holding only the two
// workload ids, the hardware section as system.json, the tool rows, and two logs. These are the
// six names the adapter test expects in the envelope's source list.
void write_v01_run(const std::filesystem::path& dir, const Json& result) {
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::string& text) { write_exclusive(dir / name, text); };
  put("result.json", write_pretty(result, true));
  put("manifest.json", write_pretty(Json::object({{"methodologyId", result["workload"]["manifest"]},
                                                  {"modelClassId", result["workload"]["modelClass"]}}), true));
  put("system.json", write_pretty(result["hardware"], true));
  // Only the passing fixture has tool rows; the pointer stays null otherwise, so a missing key is
  // never indexed on the const value.
  const Json* rows = result["rawEvidence"].contains("llamaBenchJson") ? &result["rawEvidence"]["llamaBenchJson"] : nullptr;
  put("llama-bench.json", write_pretty(rows ? *rows : Json(), true));
  // For example, the passing fixture's command has thirteen elements, so ran is true; the
  // not-tested fixture's empty array makes it false.
  const bool ran = !result["benchmark"]["command"].empty();
  put("stdout.log", ran ? "[{\"model_type\": \"qwen2 1.5B Q4_K - Medium\"}]\n" : "");
  // failure.message is read only when ran is false, so a passing result with a null failure never
  // reaches the get<std::string>() call.
  put("stderr.log", ran ? "load_tensors: offloaded 29/29 layers to GPU\n"
                        : result["failure"]["message"].get<std::string>() + "\n");
}

// Parses all three documents fresh and appends numbered GPU ids starting at 1: gpus = 2 gives
// "vesk-gpu-1" and "vesk-gpu-2", and gpus of 0 or less leaves the list empty.
ResearchRun research_run(int gpus) {
  ResearchRun run{parse_json(kResearchResult), parse_json(kPreflight), parse_json(kManifest)};
  for (int i = 0; i < gpus; ++i) run.preflight["host"]["gpu_ids"].push_back("vesk-gpu-" + std::to_string(i + 1));
  return run;
}

void write_research_run(const std::filesystem::path& dir, const ResearchRun& run) {
  // Creates raw/ together with dir, because the captured tool output below is written inside it.
  std::filesystem::create_directories(dir / "raw");
  write_exclusive(dir / "result.json", write_pretty(run.result));
  write_exclusive(dir / "preflight.json", write_pretty(run.preflight));
  write_exclusive(dir / "manifest.json", write_pretty(run.manifest));
  write_exclusive(dir / "raw" / "nvidia-smi.txt", "NVIDIA-SMI 550.54.14  Driver Version: 550.54.14\n");
  // Sealing comes after every write, so the seal covers all four files; a file added afterwards
  // would be reported as unsealed by verify_seal.
  seal(dir);
}

void write_research_root(const std::filesystem::path& root, const Json& reviews) {
  std::filesystem::create_directories(root);
  // The single listed experiment id matches the experiment_id in kResearchResult.
  write_atomic(root / "experiments.json", "{\"experiments\": [\"exp-ctx-scaling\"]}\n");
  // The caller's array is wrapped under a "reviews" key, so a registry holding no entries is still
  // an object.
  write_atomic(root / "result-reviews.json", write_pretty(Json::object({{"reviews", reviews}})));
}

// The reviewer and timestamp are fixed, so entries built by this function differ only in the four
// values the caller passes.
Json review(const std::string& relative_result, const std::string& sha256, const std::string& validity,
            const std::string& reason) {
  return Json::object({{"path", relative_result}, {"result_sha256", sha256}, {"validity", validity},
                       {"reason", reason}, {"reviewer", "dr-reviewer"}, {"timestamp", "2026-12-03T12:00:00+00:00"}});
}

}  // namespace brisvane::testing
