/*
 * Turns the text printed by `llama-bench --list-devices` into RuntimeDevice values, and names the
 * rows it leaves out. parse_runtime_devices first scans every line for the Vulkan memory-sharing
 * line and the Metal unified-memory line. It then takes the device rows from parse_device_listing
 * and attaches a sharing flag by backend: per index for Vulkan, one flag for all Metal devices.
 * dropped_runtime_device_rows reports the ids of rows left out because a MiB figure cannot be held
 * as 64-bit bytes.
 */
#include "brisvane_bench/planner/devices.h"

#include <cstdint>
#include <map>

#include "brisvane_bench/core/text.h"
#include "brisvane_bench/workloads/llm/invocation.h"

namespace brisvane {

namespace {

constexpr int64_t kMiB = 1048576;
// The largest MiB count whose byte value, count * kMiB, still fits int64_t; any larger figure
// would overflow the multiplication in parse_runtime_devices.
constexpr int64_t kMaxMiB = INT64_MAX / kMiB;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without leading zeros, so "Vulkan01" and index 1 agree.
std::string canonical_index(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Examples: "007" gives "7", while "0" and "000" both give "0", since one digit is always kept.
  return std::string(digits);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "ggml_vulkan: <index> = <name and driver> | uma: <0|1> |...": the device
// with that index shares system memory (1) or not (0).
bool vulkan_sharing_line(std::string_view line, std::string* index, bool* uma) {
  constexpr std::string_view kPrefix = "ggml_vulkan: ";
  constexpr std::string_view kUma = " | uma: ";
  // Example: "ggml_vulkan: 0 = Some GPU (driver) | uma: 1 | fp16: 1" yields index "0" and uma
  // true.
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  line.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  // At least one digit must follow the prefix, and exactly " = " must follow the digits.
  if (digits == 0 || line.substr(digits, 3) != " = ") return false;
  std::string_view rest = line.substr(digits + 3);
  // The name needs at least one character before the marker.
  for (size_t at = rest.find(kUma, 1); at != std::string_view::npos; at = rest.find(kUma, at + 1)) {
    std::string_view flag = rest.substr(at + kUma.size(), 3);
    // The flag must be a single 0 or 1 followed by " |"; "uma: 10 |" or a flag at the very end of
    // the line does not match.
    if (flag.size() == 3 && (flag[0] == '0' || flag[0] == '1') && flag.substr(1) == " |") {
      *index = canonical_index(line.substr(0, digits));
      *uma = flag[0] == '1';
      return true;
    }
  }
  return false;
}

// "ggml_metal_device_init: has unified memory = true|false" (lower case only).
bool metal_sharing_line(std::string_view line, bool* unified) {
  constexpr std::string_view kPrefix = "ggml_metal_device_init: has unified memory";
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  // Text around '=' is trimmed, so "has unified memory = true" and "has unified memory=true" both
  // match; the value must then be exactly "true" or "false".
  std::string_view rest = trim(line.substr(kPrefix.size()));
  if (rest.empty() || rest.front() != '=') return false;
  rest = trim(rest.substr(1));
  if (rest != "true" && rest != "false") return false;
  *unified = rest == "true";
  return true;
}

}  // namespace

Json RuntimeDevice::to_json() const {
  Json j = Json::object();
  j["deviceId"] = device_id_;
  j["name"] = name_;
  // Absent optionals become JSON null rather than being left out, so every mapping has the same
  // keys.
  j["backend"] = backend_ ? Json(*backend_) : Json(nullptr);
  j["totalBytes"] = total_bytes_;
  j["freeBytes"] = free_bytes_;
  j["unifiedMemory"] = unified_memory_ ? Json(*unified_memory_) : Json(nullptr);
  j["source"] = std::string(RUNTIME_DEVICE_SOURCE);
  return j;
}

std::optional<std::string> backend_for_device_id(std::string_view device_id) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"MTL", "metal"}, {"Vulkan", "vulkan"}, {"CUDA", "cuda"}, {"ROCm", "rocm"},
      {"BLAS", "blas"}, {"CPU", "cpu"},       {"RPC", "rpc"},
  };
  // The first matching prefix wins and the comparison is case-sensitive, so "vulkan0" has no
  // backend.
  for (const auto& [prefix, backend] : kPrefixes) {
    if (device_id.substr(0, prefix.size()) == prefix) return std::string(backend);
  }
  return std::nullopt;
}

std::vector<RuntimeDevice> parse_runtime_devices(std::string_view listing) {
  // Assigning by index means that, for a repeated index, the later line's flag replaces the
  // earlier one; the last Metal line wins in the same way.
  std::map<std::string, bool> vulkan_uma;  // by decimal index as written
  std::optional<bool> metal_unified;
  for (std::string_view rest = listing; !rest.empty();) {
    size_t nl = rest.find('\n');
    // A final line without a line feed is still read, because substr with npos takes the rest of
    // the text.
    std::string_view line = trim(rest.substr(0, nl));
    std::string index;
    bool flag = false;
    if (vulkan_sharing_line(line, &index, &flag)) {
      vulkan_uma[index] = flag;
    } else if (metal_sharing_line(line, &flag)) {
      metal_unified = flag;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::vector<RuntimeDevice> devices;
  // The whole listing is given to parse_device_listing, not just the lines left over from the scan
  // above.
  for (const DeviceInfo& row : parse_device_listing(listing)) {
    // A figure too large to express in bytes is not a real device.
    if (row.total_mib() > kMaxMiB || row.free_mib() > kMaxMiB) continue;
    std::optional<std::string> backend = backend_for_device_id(row.device_id());
    std::optional<bool> unified;
    if (backend == "vulkan") {
      // Six is the length of the "Vulkan" prefix, so "Vulkan01" leaves "01". That is canonicalised
      // to "1" to meet the map's keys; a suffix that is not all digits finds no flag.
      std::string_view suffix = std::string_view(row.device_id()).substr(6);
      auto it = all_digits(suffix) ? vulkan_uma.find(canonical_index(suffix)) : vulkan_uma.end();
      if (it != vulkan_uma.end()) unified = it->second;
    } else if (backend == "metal") {
      // Every Metal device gets the same flag, and stays absent when the listing has no Metal
      // line.
      unified = metal_unified;
    }
    devices.emplace_back(row.device_id(), row.name(), std::move(backend), row.total_mib() * kMiB,
                         row.free_mib() * kMiB, unified);
  }
  return devices;
}

// Reads one line at a time, so each dropped id can be found from its own line. The ids match the
// rows that parse_runtime_devices skips for oversized figures.
std::vector<std::string> dropped_runtime_device_rows(std::string_view listing) {
  std::vector<std::string> dropped;
  for (std::string_view rest = listing; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    std::vector<DeviceInfo> rows = parse_device_listing(line);
    if (rows.empty()) {
      // A row whose figure has more digits than 64 bits hold is not read as
      // a row at all; with those figures shortened it would be one.
      std::string shortened;
      for (size_t i = 0; i < line.size();) {
        size_t j = i;
        while (j < line.size() && is_digit(line[j])) ++j;
        if (j == i) {
          shortened += line[i++];
          continue;
        }
        // A run of 19 or more digits is replaced by "0", so the line parses and its id can be
        // named. Shorter runs are kept as written.
        shortened += j - i >= 19 ? std::string_view("0") : line.substr(i, j - i);
        i = j;
      }
      for (const DeviceInfo& row : parse_device_listing(shortened)) dropped.push_back(row.device_id());
    }
    for (const DeviceInfo& row : rows) {
      // The same test as in parse_runtime_devices, for rows that did parse but whose MiB figure
      // would overflow as bytes.
      if (row.total_mib() > kMaxMiB || row.free_mib() > kMaxMiB) dropped.push_back(row.device_id());
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return dropped;
}

Json RuntimeDevices::to_json() const {
  Json list = Json::array();
  for (const RuntimeDevice& device : devices) {
    Json entry = device.to_json();
    entry["runtimeArtifactId"] = runtime_artifact_id;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace brisvane
