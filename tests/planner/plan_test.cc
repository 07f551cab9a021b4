/*
 * Runs make_plan and discovery_runtime against the fixture catalogue, policy and normalization
 * table, and checks each result through its JSON form. A table of PlanCase rows walks through
 * platform, device-report and memory situations. Each row compares status, rendered reason lines
 * and unknowns, then either the target, device, budget and model or the refusal code and
 * statement. Further tests pin the planned record's key order and nested objects, device
 * tie-breaking, missing unified-memory flags, dropped device rows, half-even rounding, and which
 * inputs move planId versus decisionId. Each test builds its own catalogue and policy through the
 * fixture.
 */
#include "brisvane_bench/planner/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "tests/planner/planner_fixture.h"

namespace brisvane {
namespace {

using namespace planner_test;

// Binary units for byte counts; hardware() takes installed bytes, so 16 * kGiB means 16 GiB
// installed.
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;

// Takes total memory in MiB but free memory in bytes, and scales only the total by kMiB, so a row
// can give a free figure one byte off a boundary, as the 10737418239 row does.
RuntimeDevice device(const std::string& id, const std::string& name, const std::string& backend,
                     int64_t total_mib, int64_t free_bytes, std::optional<bool> unified) {
  return RuntimeDevice(id, name, backend, total_mib * kMiB, free_bytes, unified);
}

// "KIND rule-or-capability statement" per reason; FACTs carry no rule.
std::vector<std::string> reason_lines(const Json& plan) {
  std::vector<std::string> lines;
  for (const Json& r : plan.at("reasons")) {
    const std::string kind = r.at("kind").get<std::string>();
    std::string line = kind + " ";
    // Only POLICY and UNKNOWN insert a middle field, so a FACT line renders as kind and statement
    // alone.
    if (kind == "POLICY") line += r.at("rule").get<std::string>() + " ";
    if (kind == "UNKNOWN") line += r.at("capability").get<std::string>() + " ";
    lines.push_back(line + r.at("statement").get<std::string>());
  }
  return lines;
}

// One row of the make_plan table; several fields change meaning with status, so read them with the
// loop in WalksThePlannerThroughEachSituation.
struct PlanCase {
  const char* name;
  Json hardware;
  // nullopt means the runtime never reported, which differs from an empty vector (a report listing
  // no devices); the rows 'runtime has not reported' and 'no devices reported' plan differently.
  std::optional<std::vector<RuntimeDevice>> devices;
  // Id of the runtime that produced the devices; when it is not a GPU target's runtime, that
  // target gets its own runtimeDevices UNKNOWN line.
  std::string runtime_id;
  std::string status;
  std::string target;      // PLANNED: target id; REFUSED: refusal code
  std::string device_id;   // "" for none
  // Json rather than an integer so it can hold a byte count, the string UNKNOWN for the fallback
  // rows, or the refusal statement text.
  Json budget;             // memoryBudget.bytes, or the refusal statement
  // Expected model id; left empty for refusals, where it is not checked.
  std::string model;
  std::vector<std::string> reasons;
  // Expected plan unknowns in order; a capability named by several reasons appears once, as the
  // 'discrete nvidia over cuda' row shows.
  std::vector<std::string> unknowns;
};

// Expected reason lines shared by rows whose statements are identical.
const char* kRtMacFact = "FACT Runtime rt-mac validation: NOT_VALIDATED; NOT validated for this backend/vendor";
// Mirrors the fixture's rt-linux-vulkan validation block, which names vendors amd and intel.
const char* kVulkanValidated =
    "FACT Runtime rt-linux-vulkan validation: VESK_VALIDATED (vendors ['amd', 'intel']); "
    "validated for this backend/vendor";
const char* kCpuValidated =
    "FACT Runtime rt-linux-cpu validation: VESK_VALIDATED; validated for this backend/vendor";
// norm-test-1 is the version of the fixture's normalization table, quoted in every platform FACT.
const char* kLinux = "FACT Platform linux/x86_64 (raw 'Linux', 'x86_64'; norm-test-1)";
// A tier line names the first policy tier whose minimumBudgetBytes the budget reaches, then
// appends that tier's rationale.
const char* kBigTier =
    "POLICY tiers Largest allowed tier whose minimum budget fits: model-big (8192 MiB minimum). "
    "Big fits 8 GiB.";
const char* kSmallTier =
    "POLICY tiers Largest allowed tier whose minimum budget fits: model-small (1024 MiB minimum). "
    "Small fits 1 GiB.";
// Used under different rules: integrated-gpu-excluded-v1 when every reported device was ruled out,
// discovery-v1 when the report was empty.
const char* kNoDiscrete =
    "No discrete accelerator usable by a Quick v1 target was reported; planning on CPU.";
// Appears whenever the CPU target is chosen. In the refusal row it is the last reason. In the
// unknown-memory row the fallback follows it and still yields model-mid.
const char* kCeiling = "POLICY cpu-ceiling-v1 CPU stays small.";

// Budgets follow from the fixture's fractions, with any fractional byte dropped. For example,
// 16384 MiB free is 17179869184 bytes; times 0.8 that is 13743895347.2, kept as 13743895347 and
// shown as 13107 MiB, above model-big's 8 GiB minimum.
std::vector<PlanCase> plan_cases() {
  // The same OS view reaches different plans. A cuda report gives linux-cuda; a report from
  // another runtime or an empty report gives the CPU; no report at all gives linux-vulkan with an
  // UNKNOWN budget and model-mid.
  const std::vector<Json> nvidia = {accelerator("NVIDIA", "NVIDIA GeForce RTX 4090")};
  // A discrete card with unified false lands on linux-vulkan. An APU reporting unified memory is
  // excluded from linux-vulkan and lands on linux-vulkan-uma: 30000 MiB free times 0.8 gives
  // 25165824000 bytes.
  const std::vector<Json> amd = {accelerator("AMD", "AMD Radeon")};
  // Shared prefix for the row where the CPU runtime listed a Vulkan device; each GPU target then
  // gets its own line.
  const std::string from_cpu =
      "UNKNOWN runtimeDevices Device report came from ['rt-linux-cpu'], not ";
  // Boundary rows: 10240 MiB free times 0.8 is exactly 8192 MiB, so model-big, while 10737418239
  // bytes times 0.8 is 8589934591.2, kept as 8589934591, one byte short, so model-mid. On the CPU,
  // 2 GiB installed halves to exactly 1 GiB (model-small), while 2 GiB minus 2 halves to 1 GiB
  // minus 1 and is refused with INSUFFICIENT_MEMORY. Budgets of 8 or 16 GiB would fit model-big,
  // but cpu-ceiling-v1 caps them at model-small.
  return {
      {"apple silicon", hardware("macOS", "arm64", 32 * kGiB, {accelerator("Apple", "Apple M2 Pro")}),
       std::vector{device("MTL0", "Apple M2 Pro", "metal", 16384, 16384 * kMiB, true)}, "rt-mac",
       "PLANNED", "mac-metal", "MTL0", 13743895347, "model-big",
       {"FACT Platform macos/arm64 (raw 'macOS', 'arm64'; norm-test-1)",
        "FACT llama.cpp reports Apple M2 Pro (MTL0): 16384 MiB total, 16384 MiB free, unified memory True",
        "POLICY device-budget-v1 Budget 13107 MiB = 80% of free device memory.", kBigTier, kRtMacFact},
       {}},
      {"discrete nvidia over cuda", hardware("Linux", "x86_64", 64 * kGiB, nvidia),
       std::vector{device("CUDA0", "NVIDIA GeForce RTX 4090", "cuda", 24564, 23000 * kMiB, std::nullopt)},
       "rt-linux-cuda", "PLANNED", "linux-cuda", "CUDA0", 19293798400, "model-big",
       {kLinux,
        "UNKNOWN runtimeDevices Device report came from ['rt-linux-cuda'], not rt-linux-vulkan; "
        "it cannot establish devices for linux-vulkan.",
        "UNKNOWN runtimeDevices Device report came from ['rt-linux-cuda'], not rt-linux-vulkan; "
        "it cannot establish devices for linux-vulkan-uma.",
        "FACT llama.cpp reports NVIDIA GeForce RTX 4090 (CUDA0): 24564 MiB total, 23000 MiB free, "
        "unified memory None",
        "POLICY device-budget-v1 Budget 18400 MiB = 80% of free device memory.", kBigTier,
        "FACT Runtime rt-linux-cuda validation: NOT_VALIDATED; NOT validated for this backend/vendor"},
       {"runtimeDevices"}},
      {"discrete amd over vulkan", hardware("Linux", "x86_64", 32 * kGiB, amd),
       std::vector{device("Vulkan0", "AMD Radeon RX 7800 XT", "vulkan", 16368, 15000 * kMiB, false)},
       "rt-linux-vulkan", "PLANNED", "linux-vulkan", "Vulkan0", 12582912000, "model-big",
       {kLinux,
        "FACT llama.cpp reports AMD Radeon RX 7800 XT (Vulkan0): 16368 MiB total, 15000 MiB free, "
        "unified memory False",
        "POLICY device-budget-v1 Budget 12000 MiB = 80% of free device memory.", kBigTier,
        kVulkanValidated},
       {}},
      {"amd apu over vulkan with unified memory", hardware("Linux", "x86_64", 64 * kGiB, amd),
       std::vector{device("Vulkan0", "AMD Radeon 890M Graphics", "vulkan", 32768, 30000 * kMiB, true)},
       "rt-linux-vulkan", "PLANNED", "linux-vulkan-uma", "Vulkan0", 25165824000, "model-big",
       {kLinux,
        "POLICY integrated-gpu-excluded-v1 AMD Radeon 890M Graphics (Vulkan0) shares system memory "
        "and is not a Quick v1 target.",
        "FACT llama.cpp reports AMD Radeon 890M Graphics (Vulkan0): 32768 MiB total, 30000 MiB free, "
        "unified memory True",
        "POLICY device-budget-v1 Budget 24000 MiB = 80% of free device memory.", kBigTier,
        kVulkanValidated},
       {}},
      {"integrated gpu excluded", hardware("Windows", "x86_64", 32 * kGiB,
                                            {accelerator("Intel", "Intel(R) UHD Graphics 770")}),
       std::vector{device("Vulkan0", "Intel(R) UHD Graphics 770", "vulkan", 16000, 15000 * kMiB, true)},
       "rt-win-vulkan", "PLANNED", "win-cpu", "", 16 * kGiB, "model-small",
       {"FACT Platform windows/x86_64 (raw 'Windows', 'x86_64'; norm-test-1)",
        "POLICY integrated-gpu-excluded-v1 Intel(R) UHD Graphics 770 (Vulkan0) shares system memory "
        "and is not a Quick v1 target.",
        std::string("POLICY integrated-gpu-excluded-v1 ") + kNoDiscrete,
        "FACT Installed system memory 32768 MiB",
        "POLICY system-budget-v1 Budget 16384 MiB = 50% of installed memory.", kCeiling, kSmallTier,
        "FACT Runtime rt-win-cpu validation: NOT_VALIDATED; NOT validated for this backend/vendor"},
       {}},
      {"device report from another runtime", hardware("Linux", "x86_64", 16 * kGiB, nvidia),
       std::vector{device("Vulkan0", "NVIDIA GeForce RTX 3060", "vulkan", 12288, 11000 * kMiB, false)},
       "rt-linux-cpu", "PLANNED", "linux-cpu", "", 8 * kGiB, "model-small",
       {kLinux,
        from_cpu + "rt-linux-vulkan; it cannot establish devices for linux-vulkan.",
        from_cpu + "rt-linux-vulkan; it cannot establish devices for linux-vulkan-uma.",
        from_cpu + "rt-linux-cuda; it cannot establish devices for linux-cuda.",
        std::string("POLICY integrated-gpu-excluded-v1 ") + kNoDiscrete,
        "FACT Installed system memory 16384 MiB",
        "POLICY system-budget-v1 Budget 8192 MiB = 50% of installed memory.", kCeiling, kSmallTier,
        kCpuValidated},
       {"runtimeDevices"}},
      {"no devices reported", hardware("Linux", "x86_64", 16 * kGiB, nvidia),
       std::vector<RuntimeDevice>{}, "rt-linux-vulkan", "PLANNED", "linux-cpu", "", 8 * kGiB,
       "model-small",
       {kLinux, std::string("POLICY discovery-v1 ") + kNoDiscrete,
        "FACT Installed system memory 16384 MiB",
        "POLICY system-budget-v1 Budget 8192 MiB = 50% of installed memory.", kCeiling, kSmallTier,
        kCpuValidated},
       {}},
      {"runtime has not reported", hardware("Linux", "x86_64", 16 * kGiB, nvidia), std::nullopt, "",
       "PLANNED", "linux-vulkan", "", "UNKNOWN", "model-mid",
       {kLinux,
        "UNKNOWN runtimeDevices llama.cpp has not reported devices, so accelerator memory is unknown.",
        "POLICY unknown-memory-fallback-v1 Unknown memory: mid.", kVulkanValidated},
       {"runtimeDevices"}},
      {"unknown installed memory uses the fallback above the ceiling",
       hardware("Linux", "x86_64", "UNKNOWN"), std::nullopt, "", "PLANNED", "linux-cpu", "", "UNKNOWN",
       "model-mid",
       {kLinux, "UNKNOWN systemMemoryBytes Installed system memory is unknown.", kCeiling,
        "POLICY unknown-memory-fallback-v1 Unknown memory: mid.", kCpuValidated},
       {"systemMemoryBytes"}},
      {"cpu budget exactly at a tier", hardware("Linux", "x86_64", 2 * kGiB), std::nullopt, "",
       "PLANNED", "linux-cpu", "", kGiB, "model-small",
       {kLinux, "FACT Installed system memory 2048 MiB",
        "POLICY system-budget-v1 Budget 1024 MiB = 50% of installed memory.", kCeiling, kSmallTier,
        kCpuValidated},
       {}},
      {"cpu budget one byte below the smallest tier", hardware("Linux", "x86_64", 2 * kGiB - 2),
       std::nullopt, "", "REFUSED", "INSUFFICIENT_MEMORY", "",
       "Budget 1023 MiB is below the smallest Quick tier (1024 MiB)", "",
       {kLinux, "FACT Installed system memory 2047 MiB",
        "POLICY system-budget-v1 Budget 1023 MiB = 50% of installed memory.", kCeiling},
       {}},
      {"device budget exactly at a tier", hardware("Linux", "x86_64", 16 * kGiB, amd),
       std::vector{device("Vulkan0", "AMD Radeon RX 6800", "vulkan", 16384, 10240 * kMiB, false)},
       "rt-linux-vulkan", "PLANNED", "linux-vulkan", "Vulkan0", 8 * kGiB, "model-big",
       {kLinux,
        "FACT llama.cpp reports AMD Radeon RX 6800 (Vulkan0): 16384 MiB total, 10240 MiB free, "
        "unified memory False",
        "POLICY device-budget-v1 Budget 8192 MiB = 80% of free device memory.", kBigTier,
        kVulkanValidated},
       {}},
      {"device budget one byte below a tier", hardware("Linux", "x86_64", 16 * kGiB, amd),
       std::vector{device("Vulkan0", "AMD Radeon RX 6800", "vulkan", 16384, 10737418239, false)},
       "rt-linux-vulkan", "PLANNED", "linux-vulkan", "Vulkan0", 8 * kGiB - 1, "model-mid",
       {kLinux,
        "FACT llama.cpp reports AMD Radeon RX 6800 (Vulkan0): 16384 MiB total, 10239 MiB free, "
        "unified memory False",
        "POLICY device-budget-v1 Budget 8191 MiB = 80% of free device memory.",
        "POLICY tiers Largest allowed tier whose minimum budget fits: model-mid (4096 MiB minimum). "
        "Mid fits 4 GiB.",
        kVulkanValidated},
       {}},
      {"unknown operating system", hardware("Plan 9", "x86_64", 16 * kGiB), std::nullopt, "",
       "REFUSED", "UNKNOWN_PLATFORM", "", "Platform could not be identified", "",
       {"UNKNOWN os Operating system 'Plan 9' is not in the normalization table; no plan."}, {"os"}},
      {"unknown architecture", hardware("Linux", "sparc64", 16 * kGiB), std::nullopt, "", "REFUSED",
       "UNKNOWN_PLATFORM", "", "Platform could not be identified", "",
       {"UNKNOWN arch Architecture 'sparc64' is not in the normalization table; no plan."}, {"arch"}},
      {"no target for the platform", hardware("Linux", "aarch64", 16 * kGiB), std::nullopt, "",
       "REFUSED", "NO_RUNTIME_FOR_PLATFORM", "", "No Quick target for linux/arm64 in test-policy-1", "",
       {"FACT Platform linux/arm64 (raw 'Linux', 'aarch64'; norm-test-1)"}, {}},
      {"only gpu targets and an empty report", hardware("macOS", "arm64", 16 * kGiB),
       std::vector<RuntimeDevice>{}, "rt-mac", "REFUSED", "NO_SUITABLE_DEVICE", "",
       "No device usable by a macos/arm64 Quick target was reported", "",
       {"FACT Platform macos/arm64 (raw 'macOS', 'arm64'; norm-test-1)"}, {}},
  };
}

// Each row is traced by name so a failure names its situation. For a REFUSED row, target holds the
// refusal code and budget holds the statement. The record must then lack a decision and have a
// null decisionId, and the planned-only checks are skipped.
TEST(MakePlanTest, WalksThePlannerThroughEachSituation) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    // The plan is compared field by field, so fields a row does not name, such as hashes and
    // profile, can change without breaking the table.
    const Json plan = make_plan(capabilities(c.hardware, c.devices, c.runtime_id), catalogue, policy).to_json();
    EXPECT_EQ(plan.at("status"), c.status);
    EXPECT_EQ(reason_lines(plan), c.reasons);
    // Compared as a Json array, so both order and duplicates matter.
    EXPECT_EQ(plan.at("unknowns"), Json(c.unknowns));
    if (c.status == "REFUSED") {
      EXPECT_EQ(plan.at("refusal").at("code"), c.target);
      EXPECT_EQ(plan.at("refusal").at("statement"), c.budget);
      EXPECT_FALSE(plan.contains("decision"));
      EXPECT_TRUE(plan.at("decisionId").is_null());
      continue;
    }
    EXPECT_EQ(plan.at("target").at("id"), c.target);
    const Json& selected = plan.at("target").at("device");
    // A CPU target carries a null device; mapping it to an empty string lets CPU and GPU rows
    // share one comparison.
    EXPECT_EQ(selected.is_null() ? "" : selected.at("deviceId").get<std::string>(), c.device_id);
    EXPECT_EQ(plan.at("memoryBudget").at("bytes"), c.budget);
    EXPECT_EQ(plan.at("artifacts").at("model").at("id"), c.model);
  }
}

// Pins the whole planned record for a discrete AMD card over Vulkan: top-level key order as
// iterated, the planner and target objects as one-line text, the decision, and both
// content-addressed ids.
TEST(MakePlanTest, PlannedRecordShape) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  const Capabilities caps = capabilities(
      hardware("Linux", "x86_64", 32 * kGiB, {accelerator("AMD", "AMD Radeon")}),
      std::vector{device("Vulkan0", "AMD Radeon RX 7800 XT", "vulkan", 16368, 15000 * kMiB, false)},
      "rt-linux-vulkan");
  const Json plan = make_plan(caps, catalogue, policy).to_json();
  std::string keys;
  // Concatenating keys in iteration order makes a reordered or extra field fail, not only a
  // missing one.
  for (auto it = plan.begin(); it != plan.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "schema schemaVersion planner catalogue capabilitiesSha256 capabilities status target "
                  "artifacts memoryBudget profile classificationPolicy diskRequiredBytes reasons "
                  "unknowns decision decisionId planId ");
  // policySha256 comes from the parsed policy, so any byte change in the policy text moves it, as
  // PlanIdentityTest relies on.
  EXPECT_EQ(write_json(plan.at("planner"), one_line_style()),
            R"({"policy": "test-policy-1", "policySha256": ")" + policy.sha256() +
                R"(", "normalization": "norm-test-1"})");
  EXPECT_EQ(plan.at("catalogue").at("sha256"), catalogue.sha256());
  EXPECT_EQ(plan.at("capabilitiesSha256"), caps.digest());
  EXPECT_EQ(write_json(plan.at("target"), one_line_style()),
            R"({"id": "linux-vulkan", "backend": "vulkan", "gpuLayers": 99, "device": )"
            R"({"deviceId": "Vulkan0", "name": "AMD Radeon RX 7800 XT", "vendor": "amd", "selector": "Vulkan0"}})");
  EXPECT_EQ(plan.at("memoryBudget").at("basis"), "device-free-memory");
  // Disk need is model-big's file size plus rt-linux-vulkan's size from runtime_entry plus
  // disk-reserve-v1's reserveBytes: 5000000000 + 100000000 + 1000.
  EXPECT_EQ(plan.at("diskRequiredBytes"), 5000000000 + 100000000 + 1000);
  // True because the fixture validates rt-linux-vulkan for backend vulkan and vendor amd, which
  // matches this device.
  EXPECT_EQ(plan.at("artifacts").at("runtime").at("validatedForThisTarget"), true);
  EXPECT_EQ(plan.at("artifacts").at("model").at("license"), "Apache-2.0");
  // For this input the reasons run platform fact, device fact, device-budget policy, tier, then
  // runtime validation; indices 0, 1, 2 and 4 check the source or policy attached to each kind.
  EXPECT_EQ(plan.at("reasons")[0].at("source"), "brisvane_bench.system.probe");
  EXPECT_EQ(plan.at("reasons")[1].at("source"), "llama.cpp llama-bench --list-devices");
  EXPECT_EQ(plan.at("reasons")[4].at("source"), "catalogue cat-test-1");
  EXPECT_EQ(plan.at("reasons")[2].at("policy"), "test-policy-1");
  // The decision keeps only the choices: platform, target without its device, a hardware summary
  // with totalMemoryGiB rounded from the 16368 MiB total to 16, artifact ids with the fixture's
  // repeated-character sha256s, profile and classifier. Budget, disk and reasons stay out, which
  // is why PlanIdentityTest can change them without moving decisionId.
  EXPECT_EQ(write_json(plan.at("decision"), one_line_style()),
            R"({"schema": "brisvane.quick-decision", "version": "1.0.0", "planner": )" +
                write_json(plan.at("planner"), one_line_style()) +
                R"(, "platform": {"os": "linux", "arch": "x86_64"}, )"
                R"("target": {"id": "linux-vulkan", "backend": "vulkan", "gpuLayers": 99}, )"
                R"("hardware": {"class": "accelerator", "vendor": "amd", "name": "AMD Radeon RX 7800 XT", )"
                R"("unifiedMemory": false, "totalMemoryGiB": 16}, )"
                R"("artifacts": {"model": {"id": "model-big", "sha256": ")" + std::string(64, '1') +
                R"("}, "runtime": {"id": "rt-linux-vulkan", "sha256": ")" + std::string(64, 'b') +
                R"("}}, "profile": )" + write_json(policy.data().at("profile"), one_line_style()) +
                R"(, "classificationPolicy": {"id": "quick-classifier-v1"}})");
  // decisionId hashes the canonical form of the decision alone.
  EXPECT_EQ(plan.at("decisionId"), sha256_hex(hashing_canonical(plan.at("decision"))));
  // planId covers every other field, so it is checked by hashing a copy with planId removed.
  Json without_id = plan;
  without_id.erase("planId");
  EXPECT_EQ(plan.at("planId"), sha256_hex(hashing_canonical(without_id)));
  // Pure: the same inputs give the same text.
  EXPECT_EQ(write_pretty(plan), write_pretty(make_plan(caps, catalogue, policy).to_json()));
}

// With no accelerators and no device report the plan has no target device. The decision's hardware
// summary then switches to class cpu and carries the fixture's CPU model string instead of vendor
// and memory fields.
TEST(MakePlanTest, CpuDecisionNamesTheCpuModel) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  const Json plan = make_plan(capabilities(hardware("Linux", "x86_64", 16 * kGiB), std::nullopt),
                              catalogue, policy).to_json();
  EXPECT_EQ(write_json(plan.at("decision").at("hardware"), one_line_style()),
            R"({"class": "cpu", "cpuModel": "Test CPU 9000"})");
  EXPECT_EQ(plan.at("target").at("device"), nullptr);
}

// CUDA1 and CUDA0 tie at 6000 MiB free; expecting CUDA0, listed second, shows ties break by device
// id rather than listing order, and CUDA2 loses on free memory.
TEST(MakePlanTest, EqualFreeMemorySelectsTheFirstDeviceId) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  const Json hw = hardware("Linux", "x86_64", 16 * kGiB, {accelerator("NVIDIA", "x")});
  const Json plan = make_plan(
      capabilities(hw,
                   std::vector{device("CUDA1", "NVIDIA B", "cuda", 8192, 6000 * kMiB, std::nullopt),
                               device("CUDA0", "NVIDIA A", "cuda", 8192, 6000 * kMiB, std::nullopt),
                               device("CUDA2", "NVIDIA C", "cuda", 8192, 5000 * kMiB, std::nullopt)},
                   "rt-linux-cuda"),
      catalogue, policy).to_json();
  EXPECT_EQ(plan.at("target").at("device").at("deviceId"), "CUDA0");
}

// A Vulkan device with no unifiedMemory flag matches neither Vulkan target, since linux-vulkan
// wants false and linux-vulkan-uma wants true. Each of them emits the same UNKNOWN and the device
// is not selected. linux-cuda wants no flag but cannot use an rt-linux-vulkan report, so the plan
// falls to linux-cpu.
TEST(MakePlanTest, UnreportedSharingFlagIsExplainedAndNotSelected) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  const Json hw = hardware("Linux", "x86_64", 16 * kGiB, {accelerator("AMD", "x")});
  const Json plan = make_plan(
      capabilities(hw, std::vector{device("Vulkan1", "AMD X", "vulkan", 8192, 6000 * kMiB, std::nullopt)},
                   "rt-linux-vulkan"),
      catalogue, policy).to_json();
  const std::vector<std::string> lines = reason_lines(plan);
  // ASSERT rather than EXPECT, so the indexing below never runs past a short list.
  ASSERT_GE(lines.size(), 4u);
  const std::string expected = "UNKNOWN runtimeDevices.Vulkan1.unifiedMemory llama.cpp did not "
                               "report whether AMD X shares system memory; not selected.";
  EXPECT_EQ(lines[1], expected);
  EXPECT_EQ(lines[2], expected);  // once per GPU target that wanted a flag
  EXPECT_EQ(lines[3], "UNKNOWN runtimeDevices Device report came from ['rt-linux-vulkan'], not "
                      "rt-linux-cuda; it cannot establish devices for linux-cuda.");
  // The per-device capability comes before runtimeDevices, each listed once in first-appearance
  // order.
  EXPECT_EQ(plan.at("unknowns"),
            Json::array({"runtimeDevices.Vulkan1.unifiedMemory", "runtimeDevices"}));
  EXPECT_EQ(plan.at("target").at("id"), "linux-cpu");
}

// A device row whose memory figure does not fit 64 bits is dropped, and
// the plan says so instead of falling back to the CPU without a word.
TEST(MakePlanTest, DroppedDeviceRowIsNamedInTheReasons) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  // CUDA0's total does not fit 64 bits at all. CUDA1's free figure parses as MiB, but
  // 17592186044416 times 1048576 passes the signed 64-bit maximum once scaled to bytes. Both rows
  // are expected to be dropped.
  const std::string listing =
      "Available devices:\n  CUDA0: NVIDIA A (99999999999999999999 MiB, 6000 MiB free)\n"
      "  CUDA1: NVIDIA B (8192 MiB, 17592186044416 MiB free)\n";
  const std::vector<RuntimeDevice> devices = parse_runtime_devices(listing);
  EXPECT_TRUE(devices.empty());
  // Names the dropped rows by device id from the same listing text, so the parse result and the
  // dropped list must agree.
  const std::vector<std::string> dropped = dropped_runtime_device_rows(listing);
  EXPECT_EQ(dropped, (std::vector<std::string>{"CUDA0", "CUDA1"}));
  const Json hw = hardware("Linux", "x86_64", 16 * kGiB, {accelerator("NVIDIA", "x")});
  // Starts from capabilities with no report and attaches the empty device list together with the
  // dropped ids, so the planner can name them.
  const Json plan = make_plan(capabilities(hw, std::nullopt).with_runtime_devices(devices, "rt-linux-cuda", dropped),
                              catalogue, policy)
                        .to_json();
  EXPECT_EQ(plan.at("target").at("id"), "linux-cpu");
  const std::vector<std::string> lines = reason_lines(plan);
  // Each dropped id must appear as its own FACT; its position among the other reasons is not
  // checked.
  for (const char* id : {"CUDA0", "CUDA1"}) {
    const std::string expected = std::string("FACT llama.cpp listed device ") + id +
                                 " with a memory figure too large to be real; the device was ignored";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << id;
  }
}

// totalMemoryGiB is the total MiB over 1024, rounded half to even: 7680 is 7.5 and 8704 is 8.5,
// both giving 8; 9728 is 9.5, giving 10; 12288 is exactly 12.
TEST(MakePlanTest, TotalMemoryGiBRoundsHalfToEven) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  const Json hw = hardware("Linux", "x86_64", 16 * kGiB, {accelerator("AMD", "x")});
  for (const auto& [total_mib, gib] : std::vector<std::pair<int64_t, int>>{
           {7680, 8}, {8704, 8}, {12288, 12}, {9728, 10}}) {
    SCOPED_TRACE(total_mib);
    const Json plan = make_plan(
        capabilities(hw, std::vector{device("Vulkan0", "AMD X", "vulkan", total_mib, 6000 * kMiB, false)},
                     "rt-linux-vulkan"),
        catalogue, policy).to_json();
    EXPECT_EQ(plan.at("decision").at("hardware").at("totalMemoryGiB"), gib);
  }
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(3.5), 4);
  // percentage also rounds half to even: 62.5 gives 62 and 87.5 gives 88.
  EXPECT_EQ(percentage(0.8), "80%");
  EXPECT_EQ(percentage(0.625), "62%");
  EXPECT_EQ(percentage(0.875), "88%");
}

// Checks which inputs move planId only and which also move decisionId. Less free disk, another
// runtime validation status and less free device memory change planId but keep decisionId, since
// each leaves target, device and model as they were. A space appended to the policy text changes
// its bytes and sha256, which both records embed.
TEST(PlanIdentityTest, OnlyPolicyBytesMoveBothIdentities) {
  const artifacts::Catalogue catalogue = test_catalogue();
  // Differs from catalogue only in rt-linux-vulkan's validation status.
  const artifacts::Catalogue restatused = test_catalogue("UNDER_REVIEW");
  const PlannerPolicy policy = test_policy(catalogue);
  // Trailing space after the serialized policy: same content, different bytes.
  const PlannerPolicy respaced = test_policy(catalogue, " ");
  const Json hw = hardware("Linux", "x86_64", 16 * kGiB, {accelerator("AMD", "x")});
  const std::vector devices{device("Vulkan0", "AMD X", "vulkan", 16384, 12000 * kMiB, false)};
  const Json base = make_plan(capabilities(hw, devices, "rt-linux-vulkan"), catalogue, policy).to_json();
  const Json less_disk =
      make_plan(capabilities(hw, devices, "rt-linux-vulkan", 1000), catalogue, policy).to_json();
  const Json other_status = make_plan(capabilities(hw, devices, "rt-linux-vulkan"), restatused, policy).to_json();
  const Json other_policy = make_plan(capabilities(hw, devices, "rt-linux-vulkan"), catalogue, respaced).to_json();
  // 12000 MiB times 0.8 is 9600 MiB and 11000 MiB times 0.8 is 8800 MiB; both exceed model-big's
  // 8192 MiB, so only the budget changes.
  const std::vector less_free{device("Vulkan0", "AMD X", "vulkan", 16384, 11000 * kMiB, false)};
  const Json less_free_plan = make_plan(capabilities(hw, less_free, "rt-linux-vulkan"), catalogue, policy).to_json();

  for (const Json* plan : {&less_disk, &other_status, &less_free_plan}) {
    EXPECT_NE(plan->at("planId"), base.at("planId"));
    EXPECT_EQ(plan->at("decisionId"), base.at("decisionId"));
  }
  // The status change shows in the plan only, through validatedForThisTarget.
  EXPECT_EQ(other_status.at("artifacts").at("runtime").at("validatedForThisTarget"), false);
  EXPECT_NE(other_policy.at("planId"), base.at("planId"));
  EXPECT_NE(other_policy.at("decisionId"), base.at("decisionId"));
}

// discovery_runtime picks which runtime to fetch before any devices are known, from the policy's
// discovery entry for the normalized platform. Apple Silicon maps to rt-mac even with another
// accelerator present. Linux chooses withAccelerator or withoutAccelerator by whether a non-Apple
// vendor normalizes, so Matrox, absent from the vendor table, counts as none.
TEST(DiscoveryTest, ChoosesTheRuntimeToListDevices) {
  const artifacts::Catalogue catalogue = test_catalogue();
  const PlannerPolicy policy = test_policy(catalogue);
  struct Case {
    const char* name;
    Json hardware;
    std::string status;
    std::string runtime_or_code;
    std::vector<std::string> reasons;
  };
  // The last case shows that a raw OS name containing a quote and a newline is double-quoted with
  // escapes rather than inserted as is.
  const std::vector<Case> cases = {
      {"apple silicon, even with another accelerator",
       hardware("macOS", "arm64", 16 * kGiB, {accelerator("Apple", "M2"), accelerator("AMD", "eGPU")}),
       "DISCOVER", "rt-mac",
       {"FACT Platform macos/arm64 (raw 'macOS', 'arm64'; norm-test-1)",
        "POLICY discovery-v1 Apple Silicon always uses the Metal runtime."}},
      {"linux with an nvidia gpu", hardware("Linux", "x86_64", 16 * kGiB, {accelerator("NVIDIA", "x")}),
       "DISCOVER", "rt-linux-vulkan",
       {kLinux, "POLICY discovery-v1 The OS reports a non-Apple accelerator; acquire the GPU-capable "
                "runtime to list devices."}},
      {"linux with an unmapped vendor", hardware("Linux", "x86_64", 16 * kGiB, {accelerator("Matrox", "x")}),
       "DISCOVER", "rt-linux-cpu",
       {kLinux, "POLICY discovery-v1 The OS reports no non-Apple accelerator; acquire the CPU runtime."}},
      {"no discovery entry", hardware("Linux", "aarch64", 16 * kGiB), "REFUSED",
       "NO_RUNTIME_FOR_PLATFORM", {"FACT Platform linux/arm64 (raw 'Linux', 'aarch64'; norm-test-1)"}},
      {"unknown os quoted with escapes", hardware("Be'OS\n", "x86_64", 16 * kGiB), "REFUSED",
       "UNKNOWN_PLATFORM",
       {"UNKNOWN os Operating system \"Be'OS\\n\" is not in the normalization table; no plan."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called with no device report, as none exists before discovery; no result carries a decision.
    const Json plan = discovery_runtime(capabilities(c.hardware, std::nullopt), catalogue, policy).to_json();
    EXPECT_EQ(plan.at("status"), c.status);
    EXPECT_EQ(reason_lines(plan), c.reasons);
    EXPECT_FALSE(plan.contains("decision"));
    EXPECT_TRUE(plan.at("decisionId").is_null());
    if (c.status == "DISCOVER") {
      EXPECT_EQ(plan.at("discoveryRuntime"), c.runtime_or_code);
    } else {
      EXPECT_EQ(plan.at("refusal").at("code"), c.runtime_or_code);
    }
  }
  // A discovery refusal has its own wording, distinct from make_plan's NO_RUNTIME_FOR_PLATFORM
  // statement, so it is pinned separately.
  const Json refused = discovery_runtime(
      capabilities(hardware("Linux", "aarch64", 16 * kGiB), std::nullopt), catalogue, policy).to_json();
  EXPECT_EQ(refused.at("refusal").at("statement"),
            "No catalogued runtime for linux/arm64 in test-policy-1");
  // A discovery refusal record omits target, artifacts, budget and decision, but still carries a
  // null decisionId and a planId.
  std::string keys;
  for (auto it = refused.begin(); it != refused.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "schema schemaVersion planner catalogue capabilitiesSha256 capabilities status "
                  "refusal reasons unknowns decisionId planId ");
}

}  // namespace
}  // namespace brisvane
