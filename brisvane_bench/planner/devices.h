// llama.cpp's own report of the machine's accelerators, read from the text
// `llama-bench --list-devices` prints (standard output, a line feed, then
// standard error).
//
// OS tools are not trusted for accelerator memory (WMI's adapter memory is a
// 32-bit value, an integrated GPU's memory is shared system memory); the
// runtime reports what its backend can address and whether the device shares
// system memory. Parsing is narrow: device rows, the Vulkan memory-sharing
// line and the Metal unified-memory line. Every other line is ignored, and a
// value that cannot be established stays absent, never defaulted.
#ifndef BRISVANE_PLANNER_DEVICES_H_
#define BRISVANE_PLANNER_DEVICES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane {

// The `source` of every runtime device mapping.
inline constexpr std::string_view RUNTIME_DEVICE_SOURCE = "llama.cpp llama-bench --list-devices";

// One device as llama.cpp reports it. Immutable.
class RuntimeDevice {
 public:
  RuntimeDevice(std::string device_id, std::string name, std::optional<std::string> backend,
                int64_t total_bytes, int64_t free_bytes, std::optional<bool> unified_memory)
      : device_id_(std::move(device_id)), name_(std::move(name)), backend_(std::move(backend)),
        total_bytes_(total_bytes), free_bytes_(free_bytes), unified_memory_(unified_memory) {}

  // llama.cpp's device name: CUDA0, Vulkan1, MTL0 ...
  const std::string& device_id() const { return device_id_; }
  const std::string& name() const { return name_; }
  // "metal", "vulkan", "cuda", "rocm", "blas", "cpu", "rpc"; absent for an
  // id with no known prefix.
  const std::optional<std::string>& backend() const { return backend_; }
  int64_t total_bytes() const { return total_bytes_; }
  int64_t free_bytes() const { return free_bytes_; }
  // Whether the device shares system memory; absent unless a Vulkan or
  // Metal line of the listing says so.
  const std::optional<bool>& unified_memory() const { return unified_memory_; }

  // {"deviceId", "name", "backend", "totalBytes", "freeBytes",
  //  "unifiedMemory", "source"} in this order; absent values are null.
  Json to_json() const;

  bool operator==(const RuntimeDevice&) const = default;

 private:
  std::string device_id_;
  std::string name_;
  std::optional<std::string> backend_;
  int64_t total_bytes_;
  int64_t free_bytes_;
  std::optional<bool> unified_memory_;
};

// The backend word for a llama.cpp device id, by the first matching
// (case-sensitive) prefix: MTL metal, Vulkan vulkan, CUDA cuda, ROCm rocm,
// BLAS blas, CPU cpu, RPC rpc. Absent for any other id.
std::optional<std::string> backend_for_device_id(std::string_view device_id);

// The devices of a listing text, in row order. Never fails: no rows (or an
// empty text) gives an empty list.
std::vector<RuntimeDevice> parse_runtime_devices(std::string_view listing);

// What one runtime's listing reported, and which runtime that was.
struct RuntimeDevices {
  std::string runtime_artifact_id;  // catalogue id of the listing's runtime
  std::vector<RuntimeDevice> devices;

  // One mapping per device (RuntimeDevice::to_json) with runtimeArtifactId
  // added: the form capabilities and the Quick result record hold.
  Json to_json() const;
};

// The device ids of the listing's rows that parse_runtime_devices() drops
// because a memory figure does not fit 64 bits as bytes, in row order. The
// planner names them in its reasons, so a plan never falls back silently.
std::vector<std::string> dropped_runtime_device_rows(std::string_view listing);


}  // namespace brisvane

#endif  // BRISVANE_PLANNER_DEVICES_H_
