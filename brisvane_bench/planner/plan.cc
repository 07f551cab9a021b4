#include "brisvane_bench/planner/plan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "brisvane_bench/core/arithmetic.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/planner/reasons.h"

namespace brisvane {
namespace {

constexpr const char* kDeviceSource = "llama.cpp llama-bench --list-devices";

// Everything one planning call reads, and its reasons collector.
struct Context {
  const Capabilities& caps;
  const artifacts::Catalogue& catalogue;
  const PlannerPolicy& policy;
  Reasons reasons;

  std::string platform() const { return caps.os() + "/" + caps.arch(); }
};

// What make_plan decided so far.
struct Choice {
  const Json* target = nullptr;
  std::optional<Json> device;   // the runtime device mapping
  Json budget = "UNKNOWN";
  std::string basis = "unknown";
};

std::string mib(int64_t bytes) { return std::to_string(bytes / MIB); }

int64_t fraction_of(int64_t bytes, double fraction) {
  // Computed in floating point and truncated toward zero.
  return saturating_int64(static_cast<double>(bytes) * fraction);
}

Json header(const Context& ctx) {
  Json plan = Json::object();
  plan["schema"] = PLAN_SCHEMA;
  plan["schemaVersion"] = PLAN_SCHEMA_VERSION;
  Json planner = Json::object();
  planner["policy"] = ctx.policy.version();
  planner["policySha256"] = ctx.policy.sha256();
  planner["normalization"] = ctx.caps.normalization();
  plan["planner"] = std::move(planner);
  Json catalogue = Json::object();
  catalogue["version"] = ctx.catalogue.version();
  catalogue["sha256"] = ctx.catalogue.sha256();
  plan["catalogue"] = std::move(catalogue);
  plan["capabilitiesSha256"] = ctx.caps.digest();
  plan["capabilities"] = ctx.caps.data();
  return plan;
}

// Sets decision/decisionId (PLANNED only) and planId, the last member.
Json finish(Json plan, const std::optional<Json>& decision) {
  if (decision) {
    plan["decision"] = *decision;
    plan["decisionId"] = sha256_hex(hashing_canonical(*decision));
  } else {
    plan["decisionId"] = nullptr;
  }
  plan["planId"] = sha256_hex(hashing_canonical(plan));
  return plan;
}

Json refuse(const Context& ctx, std::string_view code, const std::string& statement) {
  Json plan = header(ctx);
  plan["status"] = PLAN_REFUSED;
  Json refusal = Json::object();
  refusal["code"] = code;
  refusal["statement"] = statement;
  plan["refusal"] = std::move(refusal);
  plan["reasons"] = ctx.reasons.entries();
  plan["unknowns"] = ctx.reasons.unknowns();
  return finish(std::move(plan), std::nullopt);
}

// The first step of both phases. False when the platform is unknown.
bool platform_reasons(Context& ctx) {
  const Json& data = ctx.caps.data();
  const Json raw_os = data.at("os").value("raw", Json("UNKNOWN"));
  const Json raw_arch = data.at("arch").value("raw", Json("UNKNOWN"));
  if (ctx.caps.os() == "UNKNOWN") {
    ctx.reasons.unknown("os", "Operating system " + quote_raw(raw_os) +
                                  " is not in the normalization table; no plan.");
    return false;
  }
  if (ctx.caps.arch() == "UNKNOWN") {
    ctx.reasons.unknown("arch", "Architecture " + quote_raw(raw_arch) +
                                    " is not in the normalization table; no plan.");
    return false;
  }
  ctx.reasons.fact("Platform " + ctx.platform() + " (raw " + quote_raw(raw_os) + ", " +
                       quote_raw(raw_arch) + "; " + ctx.caps.normalization() + ")",
                   data.at("os").value("source", Json()));
  return true;
}

const char* kUnknownPlatform = "Platform could not be identified";

}  // namespace

int64_t round_half_even(double value) {
  // The default floating-point environment rounds to nearest, ties to even.
  return static_cast<int64_t>(std::nearbyint(value));
}

std::string percentage(double fraction) {
  return std::to_string(round_half_even(fraction * 100.0)) + "%";
}

Json discovery_runtime(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
                       const PlannerPolicy& policy) {
  Context ctx{capabilities, catalogue, policy, Reasons(policy.version())};
  if (!platform_reasons(ctx)) return refuse(ctx, REFUSAL_UNKNOWN_PLATFORM, kUnknownPlatform);
  const Json& discovery = policy.data().at("discovery");
  const std::string key = capabilities.os() + "-" + capabilities.arch();
  if (!discovery.contains(key)) {
    return refuse(ctx, REFUSAL_NO_RUNTIME_FOR_PLATFORM,
                  "No catalogued runtime for " + ctx.platform() + " in " + policy.version());
  }
  const std::string rule = discovery.value("rule", "discovery-v1");
  const Json& entry = discovery.at(key);
  std::string runtime;
  if (entry.is_object()) {
    if (capabilities.has_non_apple_accelerator()) {
      ctx.reasons.policy(rule, "The OS reports a non-Apple accelerator; acquire the GPU-capable "
                               "runtime to list devices.");
      runtime = entry.at("withAccelerator").get<std::string>();
    } else {
      ctx.reasons.policy(rule, "The OS reports no non-Apple accelerator; acquire the CPU runtime.");
      runtime = entry.at("withoutAccelerator").get<std::string>();
    }
  } else {
    ctx.reasons.policy(rule, "Apple Silicon always uses the Metal runtime.");
    runtime = entry.get<std::string>();
  }
  Json plan = header(ctx);
  plan["status"] = PLAN_DISCOVER;
  plan["discoveryRuntime"] = runtime;
  plan["reasons"] = ctx.reasons.entries();
  plan["unknowns"] = ctx.reasons.unknowns();
  return finish(std::move(plan), std::nullopt);
}

namespace {

// Picks a device for a GPU target among the reported devices, explaining
// each device of the wanted backend that is passed over.
std::optional<Json> select_device(Context& ctx, const Json& wanted, const Json& devices) {
  const Json backend = wanted.value("backend", Json());
  const Json unified = wanted.value("unifiedMemory", Json());
  std::optional<Json> best;
  for (const Json& device : devices) {
    if (device.value("backend", Json()) != backend) continue;
    const Json flag = device.value("unifiedMemory", Json());
    const std::string name = device.value("name", "");
    const std::string id = device.value("deviceId", "");
    if (flag == unified) {
      const int64_t free_bytes = device.value("freeBytes", int64_t{0});
      const int64_t best_free = best ? best->value("freeBytes", int64_t{0}) : 0;
      if (!best || free_bytes > best_free ||
          (free_bytes == best_free && id < best->value("deviceId", ""))) {
        best = device;
      }
    } else if (flag == true && unified == false) {
      ctx.reasons.policy("integrated-gpu-excluded-v1",
                         name + " (" + id + ") shares system memory and is not a Quick v1 target.");
    } else if (flag.is_null()) {
      ctx.reasons.unknown("runtimeDevices." + id + ".unifiedMemory",
                          "llama.cpp did not report whether " + name +
                              " shares system memory; not selected.");
    }
  }
  return best;
}

// Steps 4 and 5: the first GPU target that can run, with its device.
void choose_gpu_target(Context& ctx, const std::vector<const Json*>& gpu_targets, Choice* choice) {
  const Json& devices = ctx.caps.runtime_devices();
  if (devices.is_null()) {
    if (!gpu_targets.empty() && (ctx.caps.os() == "macos" || ctx.caps.has_non_apple_accelerator())) {
      choice->target = gpu_targets.front();
      ctx.reasons.unknown("runtimeDevices",
                          "llama.cpp has not reported devices, so accelerator memory is unknown.");
    }
    return;
  }
  for (const Json& id : ctx.caps.data().value("runtimeDevicesDropped", Json::array())) {
    ctx.reasons.fact("llama.cpp listed device " + id.get<std::string>() +
                         " with a memory figure too large to be real; the device was ignored",
                     kDeviceSource);
  }
  std::set<std::string> sources;
  for (const Json& device : devices) sources.insert(device.value("runtimeArtifactId", ""));
  for (const Json* target : gpu_targets) {
    const std::string runtime = target->at("runtime").get<std::string>();
    if (!sources.empty() && !(sources.size() == 1 && *sources.begin() == runtime)) {
      ctx.reasons.unknown("runtimeDevices",
                          "Device report came from " + quote_list(Json(sources)) + ", not " +
                              runtime + "; it cannot establish devices for " +
                              target->at("id").get<std::string>() + ".");
      continue;
    }
    std::optional<Json> device = select_device(ctx, target->at("device"), devices);
    if (device) {
      choice->target = target;
      choice->device = std::move(device);
      return;
    }
  }
}

void device_budget(Context& ctx, Choice* choice) {
  const Json& device = *choice->device;
  const double f = ctx.policy.rule("device-budget-v1").at("freeFraction").get<double>();
  const int64_t free_bytes = device.value("freeBytes", int64_t{0});
  const int64_t budget = fraction_of(free_bytes, f);
  choice->budget = budget;
  choice->basis = "device-free-memory";
  ctx.reasons.fact("llama.cpp reports " + device.value("name", "") + " (" +
                       device.value("deviceId", "") + "): " +
                       mib(device.value("totalBytes", int64_t{0})) + " MiB total, " +
                       mib(free_bytes) + " MiB free, unified memory " +
                       quote_raw(device.value("unifiedMemory", Json())),
                   kDeviceSource);
  ctx.reasons.policy("device-budget-v1", "Budget " + mib(budget) + " MiB = " + percentage(f) +
                                             " of free device memory.");
}

void system_budget(Context& ctx, Choice* choice) {
  const Json& devices = ctx.caps.runtime_devices();
  if (devices.is_array() || ctx.caps.has_non_apple_accelerator()) {
    const bool reported = devices.is_array() && !devices.empty();
    ctx.reasons.policy(reported ? "integrated-gpu-excluded-v1" : "discovery-v1",
                       "No discrete accelerator usable by a Quick v1 target was reported; "
                       "planning on CPU.");
  }
  const Json& memory = ctx.caps.data().at("systemMemoryBytes");
  const Json value = memory.value("value", Json("UNKNOWN"));
  if (!value.is_number_integer()) {
    ctx.reasons.unknown("systemMemoryBytes", "Installed system memory is unknown.");
    choice->basis = "unknown";
    return;
  }
  const double f = ctx.policy.rule("system-budget-v1").at("installedFraction").get<double>();
  const int64_t budget = fraction_of(value.get<int64_t>(), f);
  choice->budget = budget;
  choice->basis = "system-memory";
  ctx.reasons.fact("Installed system memory " + mib(value.get<int64_t>()) + " MiB",
                   memory.value("source", Json()));
  ctx.reasons.policy("system-budget-v1", "Budget " + mib(budget) + " MiB = " + percentage(f) +
                                             " of installed memory.");
}

const Json* tier_of(const Json& tiers, const Json& model) {
  for (const Json& tier : tiers) {
    if (tier.at("model") == model) return &tier;
  }
  return nullptr;
}

// Steps 7 and 8. Null with a refusal statement in |refusal| when no allowed
// tier fits the budget.
const Json* choose_tier(Context& ctx, const Choice& choice, std::string* refusal) {
  const Json& tiers = ctx.policy.data().at("tiers");
  size_t first_allowed = 0;
  if (choice.target->at("device").is_null()) {
    const Json& ceiling = ctx.policy.rule("cpu-ceiling-v1");
    const Json* top = tier_of(tiers, ceiling.at("maximumTier"));
    first_allowed = static_cast<size_t>(top - &tiers[0]);
    ctx.reasons.policy("cpu-ceiling-v1", ceiling.at("statement").get<std::string>());
  }
  if (!choice.budget.is_number_integer()) {
    const Json& fallback = ctx.policy.rule("unknown-memory-fallback-v1");
    ctx.reasons.policy("unknown-memory-fallback-v1", fallback.at("statement").get<std::string>());
    return tier_of(tiers, fallback.at("tier"));
  }
  const int64_t budget = choice.budget.get<int64_t>();
  for (size_t i = first_allowed; i < tiers.size(); ++i) {
    const int64_t minimum = tiers[i].at("minimumBudgetBytes").get<int64_t>();
    if (minimum <= budget) {
      ctx.reasons.policy("tiers", "Largest allowed tier whose minimum budget fits: " +
                                      tiers[i].at("model").get<std::string>() + " (" +
                                      mib(minimum) + " MiB minimum). " +
                                      tiers[i].value("rationale", ""));
      return &tiers[i];
    }
  }
  *refusal = "Budget " + mib(budget) + " MiB is below the smallest Quick tier (" +
             mib(tiers.back().at("minimumBudgetBytes").get<int64_t>()) + " MiB)";
  return nullptr;
}

bool listed(const Json& record, const char* key, const std::string& value) {
  const Json list = record.value(key, Json::array());
  return list.is_array() && std::find(list.begin(), list.end(), Json(value)) != list.end();
}

// Step 10: whether the catalogue validated this runtime for the target's
// backend and the device's vendor, with its FACT.
bool runtime_validated(Context& ctx, const artifacts::CatalogueEntry& runtime,
                       const std::string& backend, const std::optional<std::string>& vendor) {
  const Json& validation = runtime.validation;
  const Json status = validation.value("status", Json());
  const bool validated = status == artifacts::kValidatedStatus && listed(validation, "backends", backend) &&
                         (!vendor || listed(validation, "vendors", *vendor));
  std::string statement = "Runtime " + runtime.id + " validation: " +
                          (status.is_string() ? status.get<std::string>() : quote_raw(status));
  const Json vendors = validation.value("vendors", Json::array());
  if (vendors.is_array() && !vendors.empty()) statement += " (vendors " + quote_list(vendors) + ")";
  statement += validated ? "; validated for this backend/vendor"
                         : "; NOT validated for this backend/vendor";
  ctx.reasons.fact(statement, "catalogue " + ctx.catalogue.version());
  return validated;
}

Json artifact_summary(const artifacts::CatalogueEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["sha256"] = entry.sha256;
  out["sizeBytes"] = entry.size_bytes;
  out["license"] = entry.license.spdx_id;
  return out;
}

Json target_record(const Json& target, const std::optional<Json>& device,
                   const std::optional<std::string>& vendor) {
  Json out = Json::object();
  out["id"] = target.at("id");
  out["backend"] = target.at("backend");
  out["gpuLayers"] = target.at("gpuLayers");
  if (!device) {
    out["device"] = nullptr;
    return out;
  }
  Json selected = Json::object();
  selected["deviceId"] = device->at("deviceId");
  selected["name"] = device->at("name");
  selected["vendor"] = *vendor;
  selected["selector"] = device->at("deviceId");
  out["device"] = std::move(selected);
  return out;
}

Json hardware_record(const Context& ctx, const Json& target_out) {
  Json out = Json::object();
  const Json& device = target_out.at("device");
  if (device.is_null()) {
    out["class"] = "cpu";
    out["cpuModel"] = ctx.caps.data().at("cpu").at("model").value("raw", Json("UNKNOWN"));
    return out;
  }
  out["class"] = "accelerator";
  out["vendor"] = device.at("vendor");
  out["name"] = device.at("name");
  out["unifiedMemory"] = nullptr;
  out["totalMemoryGiB"] = nullptr;
  for (const Json& reported : ctx.caps.runtime_devices()) {
    if (reported.value("deviceId", Json()) != device.at("deviceId")) continue;
    out["unifiedMemory"] = reported.value("unifiedMemory", Json());
    const Json total = reported.value("totalBytes", Json());
    if (total.is_number_integer()) {
      out["totalMemoryGiB"] =
          round_half_even(static_cast<double>(total.get<int64_t>()) / static_cast<double>(GIB));
    }
    break;
  }
  return out;
}

Json decision_record(const Context& ctx, const Json& plan, const Json& target_out) {
  Json decision = Json::object();
  decision["schema"] = DECISION_SCHEMA;
  decision["version"] = DECISION_VERSION;
  decision["planner"] = plan.at("planner");
  Json platform = Json::object();
  platform["os"] = ctx.caps.os();
  platform["arch"] = ctx.caps.arch();
  decision["platform"] = std::move(platform);
  Json target = target_out;
  target.erase("device");
  decision["target"] = std::move(target);
  decision["hardware"] = hardware_record(ctx, target_out);
  Json artifacts = Json::object();
  artifacts["model"] = plan.at("artifacts").at("model");
  artifacts["runtime"] = plan.at("artifacts").at("runtime");
  for (const char* kind : {"model", "runtime"}) {
    Json& entry = artifacts[kind];
    for (const char* key : {"sizeBytes", "license", "validation", "validatedForThisTarget"}) {
      entry.erase(key);
    }
  }
  decision["artifacts"] = std::move(artifacts);
  decision["profile"] = plan.at("profile");
  decision["classificationPolicy"] = plan.at("classificationPolicy");
  return decision;
}

// Steps 9 to 11.
Json planned(Context& ctx, const Choice& choice, const Json& tier) {
  const artifacts::CatalogueEntry& model = ctx.catalogue.get(tier.at("model").get<std::string>());
  const artifacts::CatalogueEntry& runtime =
      ctx.catalogue.get(choice.target->at("runtime").get<std::string>());
  std::optional<std::string> vendor;
  if (choice.device) {
    vendor = ctx.caps.table().normalize("vendor", choice.device->value("name", Json()));
  }
  const bool validated = runtime_validated(
      ctx, runtime, choice.target->at("backend").get<std::string>(), vendor);
  Json plan = header(ctx);
  plan["status"] = PLAN_PLANNED;
  const Json target_out = target_record(*choice.target, choice.device, vendor);
  plan["target"] = target_out;
  Json artifacts = Json::object();
  artifacts["model"] = artifact_summary(model);
  Json runtime_out = artifact_summary(runtime);
  runtime_out["validation"] = runtime.validation;
  runtime_out["validatedForThisTarget"] = validated;
  artifacts["runtime"] = std::move(runtime_out);
  plan["artifacts"] = std::move(artifacts);
  Json budget = Json::object();
  budget["bytes"] = choice.budget;
  budget["basis"] = choice.basis;
  plan["memoryBudget"] = std::move(budget);
  plan["profile"] = ctx.policy.data().at("profile");
  plan["classificationPolicy"] = ctx.policy.data().value("classificationPolicy", Json());
  plan["diskRequiredBytes"] =
      saturating_add(saturating_add(model.size_bytes, runtime.size_bytes),
                     ctx.policy.rule("disk-reserve-v1").at("reserveBytes").get<int64_t>());
  plan["reasons"] = ctx.reasons.entries();
  plan["unknowns"] = ctx.reasons.unknowns();
  const Json decision = decision_record(ctx, plan, target_out);
  return finish(std::move(plan), decision);
}

}  // namespace

Json make_plan(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
               const PlannerPolicy& policy) {
  Context ctx{capabilities, catalogue, policy, Reasons(policy.version())};
  if (!platform_reasons(ctx)) return refuse(ctx, REFUSAL_UNKNOWN_PLATFORM, kUnknownPlatform);
  std::vector<const Json*> gpu_targets, cpu_targets;
  for (const Json& target : policy.data().at("targets")) {
    if (target.at("os") != capabilities.os() || target.at("arch") != capabilities.arch()) continue;
    (target.at("device").is_null() ? cpu_targets : gpu_targets).push_back(&target);
  }
  if (gpu_targets.empty() && cpu_targets.empty()) {
    return refuse(ctx, REFUSAL_NO_RUNTIME_FOR_PLATFORM,
                  "No Quick target for " + ctx.platform() + " in " + policy.version());
  }
  Choice choice;
  choose_gpu_target(ctx, gpu_targets, &choice);
  if (choice.target && choice.device) {
    device_budget(ctx, &choice);
  } else if (!choice.target && !cpu_targets.empty()) {
    choice.target = cpu_targets.front();
    system_budget(ctx, &choice);
  } else if (!choice.target) {
    return refuse(ctx, REFUSAL_NO_SUITABLE_DEVICE,
                  "No device usable by a " + ctx.platform() + " Quick target was reported");
  }
  std::string refusal;
  const Json* tier = choose_tier(ctx, choice, &refusal);
  if (!tier) return refuse(ctx, REFUSAL_INSUFFICIENT_MEMORY, refusal);
  return planned(ctx, choice, *tier);
}

}  // namespace brisvane
