/*
 * Builds the files of a Quick run's evidence directory for each of seven ways a run can end, and
 * writes them out sealed. quick_files parses one complete passing GPU run (result, classification,
 * final plan, discovery plan and three logs). It then edits that run per shape, using
 * not_benchmarked and no_final_plan to blank out what a run that stopped early never produced.
 * write_quick_evidence writes each file that is present and calls seal last, so the seal lists
 * exactly the files written before it.
 */
#include "tests/evidence/quick_fixture.h"

#include <algorithm>

#include "brisvane_bench/core/files.h"
#include "tests/support/test_support.h"

namespace brisvane::testing {
namespace {

// result.json of the passing run, which every shape starts from. Its command line matches kPlan's
// profile and target: 512 prompt tokens, 128 generated, 3 repetitions, device CUDA0 with 99 GPU
// layers. Its generation mean of 151.5 is the figure that kClassification's generation-speed
// criterion and the stdout log repeat.
const char* kResult = R"json({
  "schema": "brisvane.quick-result",
  "schemaVersion": "1.0.0",
  "run": {"id": "20261214T100133Z-3f9a0c1e", "startedAt": "2026-12-14T10:01:33.123456+00:00",
          "finishedAt": "2026-12-14T10:04:02.5+00:00"},
  "producer": {"package": "brisvane-vesk", "version": "0.1.0"},
  "protocol": {"id": "brisvane-quick-v1", "profile": "quick-small"},
  "evidenceQualification": {"evidenceLevel": "E1", "hostState": "UNKNOWN",
    "rule": "Quick runs are capped at E1: one local run on a host whose state is not qualified. Trust levels are assigned by the receiving service."},
  "hardware": {
    "host": {"os": "Linux", "osVersion": "Debian GNU/Linux 12 (bookworm)", "kernel": "Linux 6.1.0-18-amd64", "arch": "x86_64"},
    "cpu": {"manufacturer": "AMD", "model": "AMD Ryzen 7 7840U w/ Radeon 780M Graphics", "physicalCores": 1, "logicalCores": 16},
    "memory": {"installedBytes": 33554432000, "availableAtStartBytes": "UNKNOWN"},
    "accelerators": [{"manufacturer": "NVIDIA", "model": "NVIDIA GeForce RTX 4070", "deviceId": "cuda:0",
      "memoryArchitecture": "dedicated-vram", "dedicatedVramBytes": 12884901888, "unifiedMemoryBytes": null,
      "driver": "550.54.14", "backend": "CUDA"}]
  },
  "runtimeDevices": [{"deviceId": "CUDA0", "name": "NVIDIA GeForce RTX 4070", "backend": "cuda",
    "totalBytes": 12878086144, "freeBytes": 12502695936, "unifiedMemory": null,
    "source": "llama.cpp llama-bench --list-devices", "runtimeArtifactId": "llama-cpp-b4500-linux-cuda"}],
  "plan": {"discoveryFile": "plan-discovery.json", "file": "plan.json",
           "planId": "1f0c6a4e8b2d4c6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a", "status": "PLANNED"},
  "artifacts": {
    "model": {"schema": "brisvane.artifact-acquisition", "version": "1.0.0", "catalogueVersion": "2026.12.1",
      "catalogueSha256": "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11",
      "artifact": {"artifactId": "qwen2.5-1.5b-instruct-q4_k_m", "type": "model", "name": "Qwen2.5 1.5B Instruct",
        "version": "1", "filename": "qwen2.5-1.5b-instruct-q4_k_m.gguf", "sizeBytes": 1117320736,
        "sha256": "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
        "source": {"repository": "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "url": "https://huggingface.co/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf"},
        "integrity": {"kind": "sha256"}, "license": {"id": "Apache-2.0", "url": "https://www.apache.org/licenses/LICENSE-2.0",
        "redistributionAllowed": true, "autoDownloadAllowed": true, "requiredNotices": [], "review": "reviewed"},
        "validation": {}, "metadata": {"quantization": "Q4_K_M", "parameters": 1540000000}},
      "acquisitionMethod": "download",
      "verification": {"sizeBytes": 1117320736, "sha256": "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
                       "verifiedAt": "2026-12-14T10:02:40.2+00:00"},
      "resumeAttemptedFromBytes": 0, "resumedFromBytes": 0, "deliveredFrom": "download"},
    "runtime": {"schema": "brisvane.artifact-acquisition", "version": "1.0.0", "catalogueVersion": "2026.12.1",
      "catalogueSha256": "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11",
      "artifact": {"artifactId": "llama-cpp-b4500-linux-cuda", "type": "runtime", "name": "llama.cpp", "version": "b4500",
        "filename": "llama-b4500-bin-ubuntu-cuda-x64.zip", "sizeBytes": 80123456,
        "sha256": "bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22",
        "source": {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b4500/llama-b4500-bin-ubuntu-cuda-x64.zip"},
        "integrity": {"kind": "sha256"}, "license": {"id": "MIT", "url": "https://opensource.org/license/mit",
        "redistributionAllowed": true, "autoDownloadAllowed": true, "requiredNotices": ["MIT"], "review": "reviewed"},
        "validation": {}, "metadata": {"engine": "llama.cpp", "commit": "adc5dd92", "build": 4500,
          "backends": ["cuda", "cpu"], "entrypoints": {"llama-bench": "build/bin/llama-bench"}}},
      "acquisitionMethod": "download",
      "verification": {"sizeBytes": 80123456, "sha256": "bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22bb22",
                       "verifiedAt": "2026-12-14T10:01:50+00:00"},
      "resumeAttemptedFromBytes": 0, "resumedFromBytes": 0, "deliveredFrom": "download",
      "extractedContentsSha256": "cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33cc33",
      "entrypointSha256": {"llama-bench": "dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44dd44"}}
  },
  "execution": {"attempted": true, "engine": "llama-bench", "engineVersion": "4500 (adc5dd92)",
    "command": ["/home/alice/.cache/brisvane-bench/runtimes/cc33/build/bin/llama-bench", "-m",
                "/home/alice/.cache/brisvane-bench/verified/model/6a/6a1a/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                "-o", "json", "-d", "0", "-p", "512", "-n", "128", "-r", "3", "-dev", "CUDA0", "-ngl", "99"],
    "exitCode": 0, "timedOut": false, "crashed": false, "wallSeconds": 21.375,
    "offload": {"layersOffloaded": 29, "layersTotal": 29, "source": "llama.cpp load_tensors log line"},
    "deviceUsed": "CUDA0", "backendUsed": "CUDA", "declaredModelType": "qwen2 1.5B Q4_K - Medium",
    "declaredParamCount": 1543714304,
    "files": {"devices": "devices.log", "stdout": "stdout.log", "stderr": "stderr.log"}},
  "measurements": {
    "promptTokensPerSecond": {"unit": "tok/s", "mean": 3512.25, "stddev": 20.5, "samples": [3490.0, 3512.25, 3534.5]},
    "generationTokensPerSecond": {"unit": "tok/s", "mean": 151.5, "stddev": 1.25, "samples": [150.25, 151.5, 152.75]},
    "durationSeconds": 18.2,
    "memory": {"acceleratorBytes": "UNAVAILABLE", "systemBytes": "UNAVAILABLE"},
    "power": "UNAVAILABLE", "temperature": "UNAVAILABLE"},
  "outcome": {"status": "PASS", "failure": null}
})json";

// Final plan.json. Its planId equals result.json's plan.planId. availableBytes is the runtime
// device's freeBytes, and budgetBytes = 12502695936 - 1073741824 reserve = 11428954112. The
// reason's 11.6 GiB is 12502695936 / 2^30 ≈ 11.64.
const char* kPlan = R"json({
  "schema": "brisvane.quick-plan", "schemaVersion": "1.0.0",
  "planId": "1f0c6a4e8b2d4c6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a",
  "decisionId": "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d",
  "status": "PLANNED",
  "planner": {"id": "quick-planner-v1", "sha256": "ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55ee55"},
  "catalogue": {"version": "2026.12.1", "sha256": "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11"},
  "capabilitiesSha256": "ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66ff66",
  "target": {"id": "cuda-dedicated", "backend": "cuda", "device": {"deviceId": "CUDA0", "name": "NVIDIA GeForce RTX 4070", "selector": "CUDA0"}, "gpuLayers": 99},
  "memoryBudget": {"availableBytes": 12502695936, "reserveBytes": 1073741824, "budgetBytes": 11428954112},
  "classificationPolicy": {"id": "quick-classifier-v1"},
  "profile": {"id": "quick-small", "nDepth": 0, "nPrompt": 512, "nGen": 128, "repetitions": 3, "timeoutSeconds": 600},
  "artifacts": {"runtime": "llama-cpp-b4500-linux-cuda", "model": "qwen2.5-1.5b-instruct-q4_k_m"},
  "reasons": ["Dedicated CUDA device with 11.6 GiB free"],
  "unknowns": [],
  "refusal": null
})json";

// classification.json of the passing run, with both verdicts YES; not_benchmarked turns both to NO
// for runs that never reach the benchmark.
const char* kClassification = R"json({
  "schema": "brisvane.classification", "schemaVersion": "1.0.0",
  "policy": {"id": "quick-classifier-v1", "sha256": "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a"},
  "canRun": {"id": "can-run-v1", "verdict": "YES", "criteria": [
    {"id": "plan-executed", "critical": true, "status": "PASS", "detail": "Plan produced and benchmark attempted", "evidence": {"outcome": "PASS"}}]},
  "usable": {"id": "usable-v1", "verdict": "YES", "criteria": [
    {"id": "generation-speed", "critical": true, "status": "PASS", "detail": "151.50 tok/s >= 10", "evidence": {"mean": 151.5, "minimum": 10}},
    {"id": "time-to-first-token", "critical": false, "status": "NOT_MEASURED", "detail": "Quick v1 does not measure time to first token.", "evidence": {}}],
    "thresholds": {"minimumGenerationTokensPerSecond": 10, "minimumPromptTokensPerSecond": 50.0, "maximumCoefficientOfVariation": 0.15},
    "scopeLimitations": ["time-to-first-token", "host-responsiveness"]},
  "recommended": {"status": "NOT_EVALUATED"}
})json";

// Execution block for a run that stopped before the benchmark. attempted is false, results are
// UNKNOWN or null, and all three log names are null, matching logs that are not written.
Json never_benchmarked_execution() {
  return parse_json(R"json({"attempted": false, "engine": "llama-bench", "engineVersion": "UNKNOWN", "command": null,
    "exitCode": "UNKNOWN", "timedOut": null, "crashed": null, "wallSeconds": "UNKNOWN", "offload": "UNKNOWN",
    "deviceUsed": "UNKNOWN", "backendUsed": "UNKNOWN", "declaredModelType": "UNKNOWN", "declaredParamCount": "UNKNOWN",
    "files": {"devices": null, "stdout": null, "stderr": null}})json");
}

// Measurements for an unbenchmarked run: speed statistics become UNKNOWN, while memory, power and
// temperature stay UNAVAILABLE as in the passing run.
Json empty_measurements() {
  return parse_json(R"json({
    "promptTokensPerSecond": {"unit": "tok/s", "mean": "UNKNOWN", "stddev": "UNKNOWN", "samples": "UNKNOWN"},
    "generationTokensPerSecond": {"unit": "tok/s", "mean": "UNKNOWN", "stddev": "UNKNOWN", "samples": "UNKNOWN"},
    "durationSeconds": "UNKNOWN", "memory": {"acceleratorBytes": "UNAVAILABLE", "systemBytes": "UNAVAILABLE"},
    "power": "UNAVAILABLE", "temperature": "UNAVAILABLE"})json");
}

// Shape of outcome.failure: a classification code plus a human-readable message.
Json failure(const std::string& classification, const std::string& message) {
  return Json::object({{"classification", classification}, {"message", message}});
}

// Stops the run before the benchmark: no execution, no measurements.
void not_benchmarked(QuickFiles& f, const std::string& status, Json fail) {
  f.result["execution"] = never_benchmarked_execution();
  f.result["measurements"] = empty_measurements();
  f.result["outcome"] = Json::object({{"status", status}, {"failure", std::move(fail)}});
  // No profile was executed, so result.json no longer names one.
  f.result["protocol"]["profile"] = nullptr;
  // Clearing both logs makes write_quick_evidence skip stdout.log and stderr.log, matching the
  // null file names in the replaced execution block. devices.log is kept; shapes that never listed
  // devices reset it themselves.
  f.stdout_log.reset();
  f.stderr_log.reset();
  f.classification["canRun"]["verdict"] = "NO";
  f.classification["usable"]["verdict"] = "NO";
}

// Removes plan.json and nulls result.json's references to it and both artifact records, keeping
// only plan.discoveryFile. Shapes that did reach a final plan or an artifact restore those fields
// afterwards.
void no_final_plan(QuickFiles& f) {
  f.plan.reset();
  for (const char* key : {"file", "planId", "status"}) f.result["plan"][key] = nullptr;
  f.result["artifacts"]["model"] = nullptr;
  f.result["artifacts"]["runtime"] = nullptr;
}

}  // namespace

// Lists every enumerator of QuickShape once, in declaration order, so tests looping over it cover
// all seven end states.
std::vector<QuickShape> all_quick_shapes() {
  return {QuickShape::kPassed,      QuickShape::kCpuFallback,
          QuickShape::kRefusedAtDiscovery, QuickShape::kRefusedFinalPlan,
          QuickShape::kArtifactFailureAfterRuntime, QuickShape::kFailedProbe,
          QuickShape::kInternalError};
}

std::string shape_name(QuickShape shape) {
  switch (shape) {
    case QuickShape::kPassed: return "Passed";
    case QuickShape::kCpuFallback: return "CpuFallback";
    case QuickShape::kRefusedAtDiscovery: return "RefusedAtDiscovery";
    case QuickShape::kRefusedFinalPlan: return "RefusedFinalPlan";
    case QuickShape::kArtifactFailureAfterRuntime: return "ArtifactFailureAfterRuntime";
    case QuickShape::kFailedProbe: return "FailedProbe";
    case QuickShape::kInternalError: return "InternalError";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to QuickShape.
  return "?";
}

// Each call parses fresh copies of the constants, so callers may edit the returned files freely.
QuickFiles quick_files(QuickShape shape) {
  QuickFiles f;
  f.result = parse_json(kResult);
  f.classification = parse_json(kClassification);
  f.plan = parse_json(kPlan);
  // Minimal discovery plan naming the runtime used for device discovery.
  f.discovery_plan = parse_json(R"json({"status": "PLANNED", "discoveryRuntime": "llama-cpp-b4500-linux-cuda"})json");
  // Device listing and offload log consistent with result.json: CUDA0 and 29 of 29 layers
  // offloaded.
  f.devices_log = "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4070 (12282 MiB, 11923 MiB free)\n";
  f.stdout_log = "[{\"avg_ts\": 151.5}]\n";
  f.stderr_log = "load_tensors: offloaded 29/29 layers to GPU\n";
  switch (shape) {
    case QuickShape::kPassed: break;
    // The benchmark still ran and its measurements and logs are kept; only the outcome and
    // execution report that no layers reached the GPU.
    case QuickShape::kCpuFallback:
      f.result["outcome"] = Json::object(
          {{"status", "CPU_FALLBACK"},
           {"failure", failure("CPU_FALLBACK", "GPU plan but 0 of 29 layers were offloaded (see /tmp/run/stderr.log).")}});
      f.result["execution"]["offload"]["layersOffloaded"] = 0;
      f.result["execution"]["deviceUsed"] = "CPU";
      f.result["execution"]["backendUsed"] = "CPU";
      break;
    // Refused before any final plan: no device listing, no runtime devices, and a REFUSED
    // discovery plan whose refusal code matches the failure.
    case QuickShape::kRefusedAtDiscovery:
      no_final_plan(f);
      f.devices_log.reset();
      f.result["runtimeDevices"] = nullptr;
      f.discovery_plan = parse_json(R"json({"status": "REFUSED", "refusal": {"code": "NO_SUPPORTED_TARGET"}})json");
      not_benchmarked(f, "PLAN_REFUSED", failure("NO_SUPPORTED_TARGET", "No supported benchmark target on this host."));
      break;
    case QuickShape::kRefusedFinalPlan:
      // no_final_plan reset f.plan, so the plan is parsed again before being turned into a refusal
      // without target or profile.
      no_final_plan(f);
      f.plan = parse_json(kPlan);
      (*f.plan)["status"] = "REFUSED";
      (*f.plan)["target"] = nullptr;
      (*f.plan)["profile"] = nullptr;
      (*f.plan)["refusal"] = Json::object({{"code", "INSUFFICIENT_MEMORY"}, {"statement", "Not enough memory."}});
      // Points result.json back at the refused plan.json that no_final_plan unlinked; planId is
      // copied from the plan so the two files agree.
      f.result["plan"]["file"] = "plan.json";
      f.result["plan"]["planId"] = (*f.plan)["planId"];
      f.result["plan"]["status"] = "REFUSED";
      not_benchmarked(f, "PLAN_REFUSED", failure("INSUFFICIENT_MEMORY", "Not enough memory."));
      break;
    // The runtime record and final plan stay; only the model record is nulled, as the model
    // download failed after the runtime was acquired.
    case QuickShape::kArtifactFailureAfterRuntime:
      f.result["artifacts"]["model"] = nullptr;
      not_benchmarked(f, "ARTIFACT_FAILURE",
                      failure("DOWNLOAD_FAILED", "qwen2.5-1.5b-instruct-q4_k_m: download failed (HTTP 503)"));
      break;
    // Earliest stop: the probe failed, so there is no hardware description, discovery plan,
    // devices log or discoveryFile, and every field of result.json's plan is null.
    case QuickShape::kFailedProbe:
      no_final_plan(f);
      f.discovery_plan.reset();
      f.devices_log.reset();
      f.result["hardware"] = "UNKNOWN";
      f.result["runtimeDevices"] = nullptr;
      f.result["plan"]["discoveryFile"] = nullptr;
      not_benchmarked(f, "INTERNAL_ERROR", failure("INTERNAL_ERROR", "RuntimeError: probe failed"));
      break;
    // Same files as the artifact failure, but the outcome is INTERNAL_ERROR.
    case QuickShape::kInternalError:
      f.result["artifacts"]["model"] = nullptr;
      not_benchmarked(f, "INTERNAL_ERROR",
                      failure("INTERNAL_ERROR", "OSError: cannot write C:\\Users\\alice\\runs\\x\\result.json"));
      break;
  }
  return f;
}

// Names are relative to dir with forward slashes, so keys are the same on every platform; sorting
// fixes the order in which they are inserted.
void seal(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  Json sealed = Json::object();
  // Each key maps to the SHA-256 of that file's bytes as they are on disk now.
  for (const auto& n : names) sealed[n] = sha256_file(dir / n).sha256;
  // Written after hashing, so the seal does not list itself.
  write_exclusive(dir / "artifact-hashes.json", write_pretty(sealed));
}

// result.json and classification.json are always written; the plans and logs only when present in
// |f|.
void write_quick_evidence(const std::filesystem::path& evidence_dir, const QuickFiles& f) {
  std::filesystem::create_directories(evidence_dir);
  auto put = [&](const char* name, const std::string& text) { write_exclusive(evidence_dir / name, text); };
  put("result.json", write_pretty(f.result));
  put("classification.json", write_pretty(f.classification));
  if (f.plan) put("plan.json", write_pretty(*f.plan));
  if (f.discovery_plan) put("plan-discovery.json", write_pretty(*f.discovery_plan));
  if (f.devices_log) put("devices.log", *f.devices_log);
  if (f.stdout_log) put("stdout.log", *f.stdout_log);
  if (f.stderr_log) put("stderr.log", *f.stderr_log);
  // Sealing last makes the seal cover every file written above.
  seal(evidence_dir);
}

}  // namespace brisvane::testing
