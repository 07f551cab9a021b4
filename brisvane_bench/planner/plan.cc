/*
 * Builds the planner's two outputs from capabilities, catalogue and policy. discovery_runtime
 * picks which runtime to acquire so that it can list devices. make_plan walks a fixed sequence:
 * platform check, target partition, GPU target and device selection, memory budget, tier choice,
 * then the planned record. Each step records FACT, POLICY or unknown reasons into the shared
 * Context. Every Plan, planned or refused, passes through header and then finish, which stamps
 * planId over everything else. Planned plans also carry a decision record whose digest is
 * decisionId.
 */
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

  // Joined with "/" for reason text; discovery_runtime builds its policy key with "-" instead.
  std::string platform() const { return caps.os() + "/" + caps.arch(); }
};

// What make_plan decided so far.
struct Choice {
  const Json* target = nullptr;
  std::optional<Json> device;   // the runtime device mapping
  // The string "UNKNOWN" until a budget step stores an integer; choose_tier and planned test
  // is_number_integer to tell the two apart.
  Json budget = "UNKNOWN";
  std::string basis = "unknown";
};

// Integer division truncates, for example 1572864 bytes gives "1".
std::string mib(int64_t bytes) { return std::to_string(bytes / MIB); }

int64_t fraction_of(int64_t bytes, double fraction) {
  // Computed in floating point and truncated toward zero.
  return saturating_int64(static_cast<double>(bytes) * fraction);
}

// Fills only the identifying members shared by every plan; status-specific members are set by the
// caller before finish.
Plan header(const Context& ctx, std::string_view status) {
  Plan plan;
  plan.status = status;
  plan.policy_version = ctx.policy.version();
  plan.policy_sha256 = ctx.policy.sha256();
  plan.normalization = ctx.caps.normalization();
  plan.catalogue_version = ctx.catalogue.version();
  plan.catalogue_sha256 = ctx.catalogue.sha256();
  plan.capabilities_sha256 = ctx.caps.digest();
  plan.capabilities = ctx.caps.data();
  return plan;
}

Json planner_json(const Plan& plan) {
  Json planner = Json::object();
  planner["policy"] = plan.policy_version;
  planner["policySha256"] = plan.policy_sha256;
  planner["normalization"] = plan.normalization;
  return planner;
}

// Takes the collected reasons and sets planId, which covers every other
// member (decision and decisionId included).
Plan finish(const Context& ctx, Plan plan) {
  // The reasons are copied in before hashing because they are part of the body that planId covers.
  // finish must therefore be the last step applied to a plan.
  plan.reasons = ctx.reasons.entries();
  plan.unknowns = ctx.reasons.unknowns();
  Json body = plan.to_json();
  // planId is removed from the body so the digest does not depend on itself.
  body.erase("planId");
  plan.plan_id = sha256_hex(hashing_canonical(body));
  return plan;
}

Plan refuse(const Context& ctx, std::string_view code, const std::string& statement) {
  // A refused plan has no planned run, so its JSON carries a null decisionId and no decision.
  Plan plan = header(ctx, PLAN_REFUSED);
  plan.refusal_code = std::string(code);
  plan.refusal_statement = statement;
  return finish(ctx, std::move(plan));
}

Json artifact_json(const PlanArtifact& artifact) {
  Json out = Json::object();
  out["id"] = artifact.id;
  out["sha256"] = artifact.sha256;
  out["sizeBytes"] = artifact.size_bytes;
  out["license"] = artifact.license;
  return out;
}

Json target_json(const PlanTarget& target) {
  Json out = Json::object();
  out["id"] = target.id;
  out["backend"] = target.backend;
  out["gpuLayers"] = target.gpu_layers;
  if (!target.device) {
    out["device"] = nullptr;
    return out;
  }
  Json device = Json::object();
  device["deviceId"] = target.device->device_id;
  device["name"] = target.device->name;
  device["vendor"] = target.device->vendor;
  device["selector"] = target.device->selector;
  out["device"] = std::move(device);
  return out;
}

void planned_json(const PlannedRun& run, Json& plan) {
  plan["target"] = target_json(run.target);
  Json artifacts = Json::object();
  artifacts["model"] = artifact_json(run.model);
  Json runtime = artifact_json(run.runtime);
  runtime["validation"] = run.runtime_validation;
  runtime["validatedForThisTarget"] = run.runtime_validated_for_target;
  artifacts["runtime"] = std::move(runtime);
  plan["artifacts"] = std::move(artifacts);
  Json budget = Json::object();
  // With no integer budget, the bytes field is the string "UNKNOWN" rather than null.
  budget["bytes"] = run.budget_bytes ? Json(*run.budget_bytes) : Json("UNKNOWN");
  budget["basis"] = run.budget_basis;
  plan["memoryBudget"] = std::move(budget);
  plan["profile"] = run.profile.document;
  plan["classificationPolicy"] = run.classification_policy;
  plan["diskRequiredBytes"] = run.disk_required_bytes;
}

// The first step of both phases. False when the platform is unknown.
bool platform_reasons(Context& ctx) {
  const Json& data = ctx.caps.data();
  // The raw strings are only quoted into reasons; the normalized os() and arch() decide the
  // outcome.
  const Json raw_os = data.at("os").value("raw", Json("UNKNOWN"));
  const Json raw_arch = data.at("arch").value("raw", Json("UNKNOWN"));
  // The OS is checked first, so when both are unknown only the OS unknown is recorded.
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
  // The FACT's source is taken from the os record alone, with null when it has none.
  ctx.reasons.fact("Platform " + ctx.platform() + " (raw " + quote_raw(raw_os) + ", " +
                       quote_raw(raw_arch) + "; " + ctx.caps.normalization() + ")",
                   data.at("os").value("source", Json()));
  return true;
}

const char* kUnknownPlatform = "Platform could not be identified";

}  // namespace

Json PlanReason::to_json() const {
  Json entry = Json::object();
  entry["kind"] = kind;
  // Each kind writes its own fields: FACT has statement and source, POLICY has rule, policy and
  // statement. Any other kind is written as an unknown, with capability and statement.
  if (kind == "FACT") {
    entry["statement"] = statement;
    entry["source"] = source;
  } else if (kind == "POLICY") {
    entry["rule"] = rule;
    entry["policy"] = policy;
    entry["statement"] = statement;
  } else {
    entry["capability"] = capability;
    entry["statement"] = statement;
  }
  return entry;
}

Json Plan::to_json() const {
  Json plan = Json::object();
  plan["schema"] = PLAN_SCHEMA;
  plan["schemaVersion"] = PLAN_SCHEMA_VERSION;
  plan["planner"] = planner_json(*this);
  Json catalogue = Json::object();
  catalogue["version"] = catalogue_version;
  catalogue["sha256"] = catalogue_sha256;
  plan["catalogue"] = std::move(catalogue);
  plan["capabilitiesSha256"] = capabilities_sha256;
  plan["capabilities"] = capabilities;
  plan["status"] = status;
  if (discovery_runtime) plan["discoveryRuntime"] = *discovery_runtime;
  if (refusal_code) {
    Json refusal = Json::object();
    refusal["code"] = *refusal_code;
    // A missing statement is written as an empty string, so the refusal object always has both
    // keys.
    refusal["statement"] = refusal_statement.value_or("");
    plan["refusal"] = std::move(refusal);
  }
  if (planned) planned_json(*planned, plan);
  Json entries = Json::array();
  for (const PlanReason& reason : reasons) entries.push_back(reason.to_json());
  plan["reasons"] = std::move(entries);
  plan["unknowns"] = unknowns;
  // decisionId is always present, and null when no run was planned; decision appears only for
  // planned runs.
  if (planned) {
    plan["decision"] = planned->decision;
    plan["decisionId"] = planned->decision_id;
  } else {
    plan["decisionId"] = nullptr;
  }
  plan["planId"] = plan_id;
  return plan;
}

int64_t round_half_even(double value) {
  // The default floating-point environment rounds to nearest, ties to even.
  return static_cast<int64_t>(std::nearbyint(value));
}

std::string percentage(double fraction) {
  // Example: 0.9 gives "90%", and 0.125 gives 12.5, which rounds to "12%".
  return std::to_string(round_half_even(fraction * 100.0)) + "%";
}

Plan discovery_runtime(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
                       const PlannerPolicy& policy) {
  Context ctx{capabilities, catalogue, policy, Reasons(policy.version())};
  if (!platform_reasons(ctx)) return refuse(ctx, REFUSAL_UNKNOWN_PLATFORM, kUnknownPlatform);
  const Json& discovery = policy.data().at("discovery");
  // Policy discovery entries are keyed like "linux-x86_64", with "-" rather than platform()'s "/".
  const std::string key = capabilities.os() + "-" + capabilities.arch();
  if (!discovery.contains(key)) {
    return refuse(ctx, REFUSAL_NO_RUNTIME_FOR_PLATFORM,
                  "No catalogued runtime for " + ctx.platform() + " in " + policy.version());
  }
  // The rule named in the POLICY reasons, with "discovery-v1" when the policy does not name one.
  const std::string rule = discovery.value("rule", "discovery-v1");
  const Json& entry = discovery.at(key);
  std::string runtime;
  // An object entry offers two runtimes chosen by whether the OS reports a non-Apple accelerator;
  // any other entry is read as a single runtime id.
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
  Plan plan = header(ctx, PLAN_DISCOVER);
  plan.discovery_runtime = runtime;
  return finish(ctx, std::move(plan));
}

namespace {

// Picks a device for a GPU target among the reported devices, explaining
// each device of the wanted backend that is passed over.
std::optional<Json> select_device(Context& ctx, const Json& wanted, const Json& devices) {
  const Json backend = wanted.value("backend", Json());
  const Json unified = wanted.value("unifiedMemory", Json());
  std::optional<Json> best;
  for (const Json& device : devices) {
    if (device.at("backend") != backend) continue;
    const Json& flag = device.at("unifiedMemory");
    const std::string name = device.at("name").get<std::string>();
    const std::string id = device.at("deviceId").get<std::string>();
    if (flag == unified) {
      const int64_t free_bytes = device.at("freeBytes").get<int64_t>();
      // The 0 placeholder is never compared, because the !best test below comes first.
      const int64_t best_free = best ? best->at("freeBytes").get<int64_t>() : 0;
      // Among matching devices the one with most free bytes wins, and ties go to the smaller
      // deviceId by string order. Example: Vulkan0 and Vulkan1 with equal free memory give
      // Vulkan0.
      if (!best || free_bytes > best_free ||
          (free_bytes == best_free && id < best->at("deviceId").get<std::string>())) {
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
  // A null value means no device listing was recorded, as opposed to an empty array.
  if (devices.is_null()) {
    if (!gpu_targets.empty() && (ctx.caps.os() == "macos" || ctx.caps.has_non_apple_accelerator())) {
      // The first GPU target is taken without a device. In make_plan that leaves the budget
      // "UNKNOWN", so choose_tier falls back to the unknown-memory tier.
      choice->target = gpu_targets.front();
      ctx.reasons.unknown("runtimeDevices",
                          "llama.cpp has not reported devices, so accelerator memory is unknown.");
    }
    return;
  }
  // Ids that the listing step dropped for oversized figures are named here, so that leaving them
  // out is visible in the reasons.
  for (const Json& id : ctx.caps.data().value("runtimeDevicesDropped", Json::array())) {
    ctx.reasons.fact("llama.cpp listed device " + id.get<std::string>() +
                         " with a memory figure too large to be real; the device was ignored",
                     kDeviceSource);
  }
  std::set<std::string> sources;
  for (const Json& device : devices) sources.insert(device.at("runtimeArtifactId").get<std::string>());
  for (const Json* target : gpu_targets) {
    const std::string runtime = target->at("runtime").get<std::string>();
    // The report must come from exactly the runtime this target uses. A report from several
    // runtimes, or from a different one, cannot establish this target's devices. An empty set
    // passes this test, but select_device then finds nothing.
    if (!sources.empty() && !(sources.size() == 1 && *sources.begin() == runtime)) {
      ctx.reasons.unknown("runtimeDevices",
                          "Device report came from " + quote_list(Json(sources)) + ", not " +
                              runtime + "; it cannot establish devices for " +
                              target->at("id").get<std::string>() + ".");
      continue;
    }
    // Targets are tried in policy order, and the first one with a selectable device ends the
    // search.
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
  const int64_t free_bytes = device.at("freeBytes").get<int64_t>();
  // Example: 8589934592 free bytes (8192 MiB) with freeFraction 0.9 gives 7730941132 bytes,
  // reported as 7372 MiB.
  const int64_t budget = fraction_of(free_bytes, f);
  choice->budget = budget;
  choice->basis = "device-free-memory";
  ctx.reasons.fact("llama.cpp reports " + device.at("name").get<std::string>() + " (" +
                       device.at("deviceId").get<std::string>() + "): " +
                       mib(device.at("totalBytes").get<int64_t>()) + " MiB total, " +
                       mib(free_bytes) + " MiB free, unified memory " +
                       quote_raw(device.at("unifiedMemory")),
                   kDeviceSource);
  ctx.reasons.policy("device-budget-v1", "Budget " + mib(budget) + " MiB = " + percentage(f) +
                                             " of free device memory.");
}

void system_budget(Context& ctx, Choice* choice) {
  const Json& devices = ctx.caps.runtime_devices();
  // The CPU fallback is only explained when devices were listed or the OS reports an accelerator.
  // The rule is integrated-gpu-excluded-v1 when some device was listed, and discovery-v1
  // otherwise.
  if (devices.is_array() || ctx.caps.has_non_apple_accelerator()) {
    const bool reported = devices.is_array() && !devices.empty();
    ctx.reasons.policy(reported ? "integrated-gpu-excluded-v1" : "discovery-v1",
                       "No discrete accelerator usable by a Quick v1 target was reported; "
                       "planning on CPU.");
  }
  const Json& memory = ctx.caps.data().at("systemMemoryBytes");
  const Json value = memory.value("value", Json("UNKNOWN"));
  // A missing or non-integer value leaves the budget as "UNKNOWN", so choose_tier uses the
  // unknown-memory fallback tier.
  if (!value.is_number_integer()) {
    ctx.reasons.unknown("systemMemoryBytes", "Installed system memory is unknown.");
    choice->basis = "unknown";
    return;
  }
  const double f = ctx.policy.rule("system-budget-v1").at("installedFraction").get<double>();
  // Example: 17179869184 bytes (16384 MiB) with an installedFraction of 0.5 gives 8192 MiB.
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
    // Matches the first tier naming this model, and returns null when no tier does.
    if (tier.at("model") == model) return &tier;
  }
  return nullptr;
}

// Steps 7 and 8. Null with a refusal statement in |refusal| when no allowed
// tier fits the budget.
const Json* choose_tier(Context& ctx, const Choice& choice, std::string* refusal) {
  const Json& tiers = ctx.policy.data().at("tiers");
  size_t first_allowed = 0;
  // A CPU target, one with a null device, may only start at the ceiling tier's index, so tiers
  // listed before it are never chosen.
  if (choice.target->at("device").is_null()) {
    const Json& ceiling = ctx.policy.rule("cpu-ceiling-v1");
    const Json* top = tier_of(tiers, ceiling.at("maximumTier"));
    first_allowed = static_cast<size_t>(top - &tiers[0]);
    ctx.reasons.policy("cpu-ceiling-v1", ceiling.at("statement").get<std::string>());
  }
  if (!choice.budget.is_number_integer()) {
    const Json& fallback = ctx.policy.rule("unknown-memory-fallback-v1");
    ctx.reasons.policy("unknown-memory-fallback-v1", fallback.at("statement").get<std::string>());
    // With no integer budget, the named fallback tier is returned without scanning the tiers.
    return tier_of(tiers, fallback.at("tier"));
  }
  const int64_t budget = choice.budget.get<int64_t>();
  // The first tier in policy order whose minimum fits is taken; the reason calls it the largest
  // allowed, which holds when tiers are listed from largest down.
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
  // A missing key or a non-array value gives false.
  const Json list = record.value(key, Json::array());
  return list.is_array() && std::find(list.begin(), list.end(), Json(value)) != list.end();
}

// Step 10: whether the catalogue validated this runtime for the target's
// backend and the device's vendor, with its FACT.
bool runtime_validated(Context& ctx, const artifacts::CatalogueEntry& runtime,
                       const std::string& backend, const std::optional<std::string>& vendor) {
  const Json& validation = runtime.validation;
  const Json status = validation.value("status", Json());
  // All three must hold: the validated status, the backend listed, and, only when a vendor is
  // known, that vendor listed. A CPU target with no device therefore needs only its backend
  // listed.
  const bool validated = status == artifacts::kValidatedStatus && listed(validation, "backends", backend) &&
                         (!vendor || listed(validation, "vendors", *vendor));
  // A non-string status is quoted raw into the statement instead of being read as a string.
  std::string statement = "Runtime " + runtime.id + " validation: " +
                          (status.is_string() ? status.get<std::string>() : quote_raw(status));
  const Json vendors = validation.value("vendors", Json::array());
  if (vendors.is_array() && !vendors.empty()) statement += " (vendors " + quote_list(vendors) + ")";
  statement += validated ? "; validated for this backend/vendor"
                         : "; NOT validated for this backend/vendor";
  ctx.reasons.fact(statement, "catalogue " + ctx.catalogue.version());
  return validated;
}

PlanArtifact artifact_summary(const artifacts::CatalogueEntry& entry) {
  return PlanArtifact{entry.id, entry.sha256, entry.size_bytes, entry.license.spdx_id};
}

PlanTarget target_record(const Json& target, const std::optional<Json>& device,
                         const std::optional<std::string>& vendor) {
  PlanTarget out;
  out.id = target.at("id").get<std::string>();
  out.backend = target.at("backend").get<std::string>();
  out.gpu_layers = target.at("gpuLayers").get<int64_t>();
  if (device) {
    const std::string id = device->at("deviceId").get<std::string>();
    // The device id is also used as the selector. vendor must hold a value whenever a device is
    // given, as planned ensures.
    out.device = PlanDevice{id, device->at("name").get<std::string>(), *vendor, id};
  }
  return out;
}

PlanProfile profile_record(const Json& profile) {
  PlanProfile out;
  out.id = profile.at("id").get<std::string>();
  out.n_depth = profile.at("nDepth").get<int64_t>();
  out.n_prompt = profile.at("nPrompt").get<int64_t>();
  out.n_gen = profile.at("nGen").get<int64_t>();
  out.repetitions = profile.at("repetitions").get<int64_t>();
  out.timeout_seconds = profile.at("timeoutSeconds").get<double>();
  out.document = profile;
  return out;
}

Json hardware_record(const Context& ctx, const PlanTarget& target) {
  Json out = Json::object();
  if (!target.device) {
    out["class"] = "cpu";
    out["cpuModel"] = ctx.caps.data().at("cpu").at("model").value("raw", Json("UNKNOWN"));
    return out;
  }
  out["class"] = "accelerator";
  out["vendor"] = target.device->vendor;
  out["name"] = target.device->name;
  // These stay null when the chosen device id is not found among the reported devices or has no
  // integer total.
  out["unifiedMemory"] = nullptr;
  out["totalMemoryGiB"] = nullptr;
  for (const Json& reported : ctx.caps.runtime_devices()) {
    if (reported.value("deviceId", Json()) != Json(target.device->device_id)) continue;
    out["unifiedMemory"] = reported.value("unifiedMemory", Json());
    const Json total = reported.value("totalBytes", Json());
    if (total.is_number_integer()) {
      // Example: 12884901888 bytes is exactly 12 GiB, and 8.5 GiB rounds half-even to 8.
      out["totalMemoryGiB"] =
          round_half_even(static_cast<double>(total.get<int64_t>()) / static_cast<double>(GIB));
    }
    break;
  }
  return out;
}

Json decision_record(const Context& ctx, const Plan& plan) {
  const PlannedRun& run = *plan.planned;
  Json decision = Json::object();
  decision["schema"] = DECISION_SCHEMA;
  decision["version"] = DECISION_VERSION;
  decision["planner"] = planner_json(plan);
  Json platform = Json::object();
  platform["os"] = ctx.caps.os();
  platform["arch"] = ctx.caps.arch();
  decision["platform"] = std::move(platform);
  Json target = target_json(run.target);
  // The device mapping is removed; the hardware record below carries the device facts instead.
  target.erase("device");
  decision["target"] = std::move(target);
  decision["hardware"] = hardware_record(ctx, run.target);
  Json artifacts = Json::object();
  // Only id and sha256 are kept for each artifact; size and license stay in the plan's artifacts.
  artifacts["model"] = {{"id", run.model.id}, {"sha256", run.model.sha256}};
  artifacts["runtime"] = {{"id", run.runtime.id}, {"sha256", run.runtime.sha256}};
  decision["artifacts"] = std::move(artifacts);
  decision["profile"] = run.profile.document;
  decision["classificationPolicy"] = run.classification_policy;
  return decision;
}

// Steps 9 to 11.
Plan planned(Context& ctx, const Choice& choice, const Json& tier) {
  const artifacts::CatalogueEntry& model = ctx.catalogue.get(tier.at("model").get<std::string>());
  const artifacts::CatalogueEntry& runtime =
      ctx.catalogue.get(choice.target->at("runtime").get<std::string>());
  std::optional<std::string> vendor;
  if (choice.device) {
    // The vendor is normalized from the reported device name and is used both for validation and
    // for the target record.
    vendor = ctx.caps.table().normalize("vendor", choice.device->value("name", Json()));
  }
  const bool validated = runtime_validated(
      ctx, runtime, choice.target->at("backend").get<std::string>(), vendor);
  Plan plan = header(ctx, PLAN_PLANNED);
  PlannedRun run;
  run.target = target_record(*choice.target, choice.device, vendor);
  run.model = artifact_summary(model);
  run.runtime = artifact_summary(runtime);
  run.runtime_validation = runtime.validation;
  run.runtime_validated_for_target = validated;
  if (choice.budget.is_number_integer()) run.budget_bytes = choice.budget.get<int64_t>();
  run.budget_basis = choice.basis;
  run.profile = profile_record(ctx.policy.data().at("profile"));
  run.classification_policy = ctx.policy.data().value("classificationPolicy", Json());
  // Saturating additions keep the disk requirement within int64_t when the sizes plus the reserve
  // would overflow.
  run.disk_required_bytes =
      saturating_add(saturating_add(model.size_bytes, runtime.size_bytes),
                     ctx.policy.rule("disk-reserve-v1").at("reserveBytes").get<int64_t>());
  plan.planned = std::move(run);
  // The decision is built only after planned is set, because decision_record reads plan.planned.
  // Its digest becomes decisionId before finish hashes the whole plan.
  plan.planned->decision = decision_record(ctx, plan);
  plan.planned->decision_id = sha256_hex(hashing_canonical(plan.planned->decision));
  return finish(ctx, std::move(plan));
}

}  // namespace

Plan make_plan(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
               const PlannerPolicy& policy) {
  Context ctx{capabilities, catalogue, policy, Reasons(policy.version())};
  if (!platform_reasons(ctx)) return refuse(ctx, REFUSAL_UNKNOWN_PLATFORM, kUnknownPlatform);
  std::vector<const Json*> gpu_targets, cpu_targets;
  for (const Json& target : policy.data().at("targets")) {
    // Only targets for this exact os and arch are kept, in policy order. A null device marks a CPU
    // target, and anything else a GPU target.
    if (target.at("os") != capabilities.os() || target.at("arch") != capabilities.arch()) continue;
    (target.at("device").is_null() ? cpu_targets : gpu_targets).push_back(&target);
  }
  if (gpu_targets.empty() && cpu_targets.empty()) {
    return refuse(ctx, REFUSAL_NO_RUNTIME_FOR_PLATFORM,
                  "No Quick target for " + ctx.platform() + " in " + policy.version());
  }
  Choice choice;
  choose_gpu_target(ctx, gpu_targets, &choice);
  // Three outcomes: a GPU target with a device gets a device budget, and no GPU target falls back
  // to the first CPU target on system memory. A GPU target without a device keeps the "UNKNOWN"
  // budget.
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
