// A small catalogue, policy and normalization table for planner tests, so
// that expected statements do not follow the shipped data.
#ifndef BRISVANE_TESTS_PLANNER_PLANNER_FIXTURE_H_
#define BRISVANE_TESTS_PLANNER_PLANNER_FIXTURE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/planner/capabilities.h"
#include "brisvane_bench/planner/policy.h"

namespace brisvane::planner_test {

// Builds one catalogue RUNTIME entry. Filling sha256 with 64 copies of one character gives each
// entry a distinct digest that tests rebuild with std::string(64, c). Every runtime gets sizeBytes
// 100000000, the figure PlannedRecordShape adds into the disk need.
inline Json runtime_entry(const std::string& id, char sha, const std::string& os,
                          const std::string& arch, Json backends, Json validation) {
  Json e = Json::object();
  e["id"] = id;
  e["type"] = "RUNTIME";
  e["name"] = id;
  e["version"] = "b1";
  e["file"] = {{"filename", id + ".tar.gz"}, {"sizeBytes", 100000000}, {"sha256", std::string(64, sha)}};
  e["source"] = {{"url", "https://dl.example.org/" + id + ".tar.gz"}};
  e["license"] = {{"id", "MIT"}, {"url", "https://dl.example.org/LICENSE"},
                  {"redistributionAllowed", true}, {"autoDownloadAllowed", true},
                  {"requiredNotices", Json::array()}, {"review", Json::object()}};
  e["validation"] = std::move(validation);
  e["runtime"] = {{"platform", {{"os", os}, {"arch", arch}}}, {"backends", std::move(backends)},
                  {"entrypoints", {{"llama-bench", "bin/llama-bench"}}}};
  return e;
}

// Derives a MODEL entry from a runtime entry with an empty platform, then replaces type, file
// name, size and license and removes the runtime block; size feeds the disk-need sum.
inline Json model_entry(const std::string& id, char sha, int64_t size) {
  Json e = runtime_entry(id, sha, "", "", Json::array(), {{"status", "NOT_VALIDATED"}});
  e["type"] = "MODEL";
  e["file"]["filename"] = id + ".gguf";
  e["file"]["sizeBytes"] = size;
  e["source"]["url"] = "https://dl.example.org/" + id + ".gguf";
  e["license"]["id"] = "Apache-2.0";
  e.erase("runtime");
  e["model"] = {{"quantization", "Q4_K_M"}};
  return e;
}

// vulkan_status is the only input, letting PlanIdentityTest change rt-linux-vulkan's validation
// alone. rt-linux-vulkan is validated for vulkan on vendors amd and intel and rt-linux-cpu for
// cpu; the others are NOT_VALIDATED, which gives the validation FACT lines expected in plan_test.
inline Json catalogue_document(const std::string& vulkan_status = "VESK_VALIDATED") {
  const Json not_validated = {{"status", "NOT_VALIDATED"}};
  Json doc = Json::object();
  doc["catalogueVersion"] = "cat-test-1";
  doc["allowedSourceHosts"] = {"dl.example.org"};
  doc["allowedRedirectHosts"] = Json::array();
  doc["artifacts"] = {
      runtime_entry("rt-mac", 'a', "macos", "arm64", {"metal", "cpu"}, not_validated),
      runtime_entry("rt-linux-vulkan", 'b', "linux", "x86_64", {"vulkan", "cpu"},
                    {{"status", vulkan_status}, {"backends", {"vulkan"}}, {"vendors", {"amd", "intel"}}}),
      runtime_entry("rt-linux-cuda", 'c', "linux", "x86_64", {"cuda", "cpu"}, not_validated),
      runtime_entry("rt-linux-cpu", 'd', "linux", "x86_64", {"cpu"},
                    {{"status", "VESK_VALIDATED"}, {"backends", {"cpu"}}}),
      runtime_entry("rt-win-vulkan", 'e', "windows", "x86_64", {"vulkan", "cpu"}, not_validated),
      runtime_entry("rt-win-cpu", 'f', "windows", "x86_64", {"cpu"}, not_validated),
      runtime_entry("rt-linux-arm", '9', "linux", "arm64", {"cpu"}, not_validated),
      model_entry("model-big", '1', 5000000000),
      model_entry("model-mid", '2', 2500000000),
      model_entry("model-small", '3', 500000000),
      model_entry("model-extra", '4', 100),
  };
  return doc;
}

// gpuLayers is 99 for a target with a device requirement and 0 for a CPU target; the decision's
// target object echoes it.
inline Json target(const std::string& id, const std::string& os, const std::string& arch,
                   const std::string& runtime, const std::string& backend, Json device) {
  return {{"id", id}, {"os", os}, {"arch", arch}, {"runtime", runtime}, {"backend", backend},
          {"gpuLayers", device.is_null() ? 0 : 99}, {"device", std::move(device)}};
}

// unifiedMemory true or false is the sharing flag a device must report to match; null, as on
// linux-cuda, asks for no flag.
inline Json gpu(const std::string& backend, Json unified) {
  return {{"backend", backend}, {"unifiedMemory", std::move(unified)}};
}

// The expected reasons in plan_test follow the order of targets here. Tiers run largest first, so
// the first whose minimum the budget reaches wins. Rule parameters set the worked figures: 0.8 of
// free device memory, 0.5 of installed memory, CPU capped at model-small, unknown memory falling
// back to model-mid, 1000 reserve bytes. Linux arm64 has no discovery entry and no target, which
// produces both refusals.
inline Json policy_document() {
  Json p = Json::object();
  p["schema"] = "brisvane.quick-planner-policy";
  p["version"] = "test-policy-1";
  p["discovery"] = {{"rule", "discovery-v1"},
                    {"macos-arm64", "rt-mac"},
                    {"linux-x86_64", {{"withAccelerator", "rt-linux-vulkan"},
                                      {"withoutAccelerator", "rt-linux-cpu"}}},
                    {"windows-x86_64", {{"withAccelerator", "rt-win-vulkan"},
                                        {"withoutAccelerator", "rt-win-cpu"}}}};
  p["targets"] = {
      target("mac-metal", "macos", "arm64", "rt-mac", "metal", gpu("metal", true)),
      target("linux-vulkan", "linux", "x86_64", "rt-linux-vulkan", "vulkan", gpu("vulkan", false)),
      target("linux-vulkan-uma", "linux", "x86_64", "rt-linux-vulkan", "vulkan", gpu("vulkan", true)),
      target("linux-cuda", "linux", "x86_64", "rt-linux-cuda", "cuda", gpu("cuda", nullptr)),
      target("linux-cpu", "linux", "x86_64", "rt-linux-cpu", "cpu", nullptr),
      target("win-vulkan", "windows", "x86_64", "rt-win-vulkan", "vulkan", gpu("vulkan", false)),
      target("win-cpu", "windows", "x86_64", "rt-win-cpu", "cpu", nullptr),
  };
  p["tiers"] = {
      {{"model", "model-big"}, {"minimumBudgetBytes", 8589934592}, {"rationale", "Big fits 8 GiB."}},
      {{"model", "model-mid"}, {"minimumBudgetBytes", 4294967296}, {"rationale", "Mid fits 4 GiB."}},
      {{"model", "model-small"}, {"minimumBudgetBytes", 1073741824}, {"rationale", "Small fits 1 GiB."}},
  };
  p["rules"] = {
      {"device-budget-v1", {{"freeFraction", 0.8}}},
      {"system-budget-v1", {{"installedFraction", 0.5}}},
      {"cpu-ceiling-v1", {{"maximumTier", "model-small"}, {"statement", "CPU stays small."}}},
      {"unknown-memory-fallback-v1", {{"tier", "model-mid"}, {"statement", "Unknown memory: mid."}}},
      {"disk-reserve-v1", {{"reserveBytes", 1000}}},
  };
  p["profile"] = {{"id", "quick-test"}, {"engine", "llama-bench"}, {"nDepth", 0}, {"nPrompt", 512},
                  {"nGen", 128}, {"repetitions", 3}, {"timeoutSeconds", 600}};
  p["classificationPolicy"] = {{"id", "quick-classifier-v1"}};
  return p;
}

// Built once as a function-local static and shared by every Capabilities made here. aarch64
// normalizes to arm64, which is why aarch64 rows report linux/arm64; Matrox is absent from the
// vendor table.
inline std::shared_ptr<const NormalizationTable> table() {
  static const auto t = std::make_shared<const NormalizationTable>(Json::parse(R"({
    "version": "norm-test-1",
    "os": {"exact": {"macOS": "macos", "Linux": "linux", "Windows": "windows"}, "prefixes": {}},
    "arch": {"exact": {"arm64": "arm64", "x86_64": "x86_64", "aarch64": "arm64"}, "prefixes": {}},
    "vendor": {"exact": {"Apple": "apple", "NVIDIA": "nvidia", "AMD": "amd", "Intel": "intel"},
               "prefixes": {"NVIDIA ": "nvidia", "AMD ": "amd", "Intel(R) ": "intel",
                            "Apple ": "apple"}}})"));
  return t;
}

// Leaves memoryArchitecture UNKNOWN and both memory sizes null, so an accelerator contributes only
// its manufacturer and model.
inline Json accelerator(const std::string& manufacturer, const std::string& model) {
  return {{"manufacturer", manufacturer}, {"model", model}, {"memoryArchitecture", "UNKNOWN"},
          {"dedicatedVramBytes", nullptr}, {"unifiedMemoryBytes", nullptr}};
}

// installed is Json so callers can pass a byte count or the string UNKNOWN; the fixed CPU model is
// the one the CPU decision reports.
inline Json hardware(const std::string& os, const std::string& arch, Json installed,
                     const std::vector<Json>& accelerators = {}) {
  return {{"host", {{"os", os}, {"osVersion", "1"}, {"arch", arch}}},
          {"cpu", {{"model", "Test CPU 9000"}, {"logicalCores", 8}}},
          {"memory", {{"installedBytes", std::move(installed)}}},
          {"accelerators", Json(accelerators)}};
}

// With devices nullopt the capabilities carry no runtime report. A vector, even an empty one, is
// attached as a report from runtime_id. free_disk defaults to 500000000000 bytes.
inline Capabilities capabilities(const Json& hw,
                                 const std::optional<std::vector<RuntimeDevice>>& devices,
                                 const std::string& runtime_id = "", Json free_disk = 500000000000) {
  Capabilities caps = Capabilities::from_probe(hw, std::nullopt, std::nullopt, free_disk,
                                               std::string("test disk"), table());
  return devices ? caps.with_runtime_devices(*devices, runtime_id) : caps;
}

// Goes through text and parse_catalogue, so tests see the parsed and hashed form rather than the
// Json document.
inline artifacts::Catalogue test_catalogue(const std::string& vulkan_status = "VESK_VALIDATED") {
  return artifacts::parse_catalogue(write_pretty(catalogue_document(vulkan_status)));
}

// extra is appended after serialization, so it changes the bytes hashed into policySha256 while
// leaving the parsed content unchanged.
inline PlannerPolicy test_policy(const artifacts::Catalogue& catalogue, const std::string& extra = "") {
  return parse_policy(catalogue, write_pretty(policy_document()) + extra);
}

}  // namespace brisvane::planner_test

#endif  // BRISVANE_TESTS_PLANNER_PLANNER_FIXTURE_H_
