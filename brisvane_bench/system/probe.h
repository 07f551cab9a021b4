// Host, CPU, memory and accelerator facts, and the hardware section built
// from them.
//
// Every fact is observed (an OS file, an OS query, a tool that ships with the
// OS or a vendor's own tool) or it is the literal "UNKNOWN"; nothing here is
// guessed from names or defaults. None of these functions throws: a missing
// tool, a non-zero exit, a time-out or malformed output turns only the
// affected field into "UNKNOWN" (or contributes no accelerator record).
//
// The functions hold no state and may be called from any thread; each blocks
// while its commands run, one at a time.
#ifndef BRISVANE_SYSTEM_PROBE_H_
#define BRISVANE_SYSTEM_PROBE_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/process.h"

namespace brisvane {

// What the OS reports about itself (uname on POSIX).
struct UnameFacts {
  std::string system;   // "Linux", "Darwin", "Windows"
  std::string node;     // network name; may be empty
  std::string release;  // kernel release
  std::string machine;  // x86_64, arm64, aarch64, AMD64
};

// Every effect the probe depends on, so that tests can drive each branch from
// a fixture tree and stand-in tools.
struct SystemSources {
  // "linux..." (any name starting with linux), "darwin", "win32"; anything
  // else is a platform without detection.
  std::string platform;
  UnameFacts uname;
  // Absolute OS paths (/proc/cpuinfo, /etc/os-release, /sys/bus/pci/devices)
  // are read below this directory. Default: "/".
  std::filesystem::path root = "/";
  // Runs every command. Not owned; must outlive the calls. Null means "no
  // command ever answers".
  ProcessRunner* runner = nullptr;
  // Looks a vendor tool up on the search path; the full path it returns is
  // what runs. Empty function: no tool is ever found.
  std::function<std::optional<std::string>(const std::string&)> find_program;
};

// The running machine: its platform, uname, "/", the system process runner
// and the real search-path lookup.
SystemSources real_system_sources();

// {"os", "osVersion", "kernel", "arch", "machineId"}. machineId is the first
// 16 hex digits of SHA-256 over the network name and a hardware id (never
// the raw values), or "UNKNOWN" when no hardware id could be read.
Json host_info();
Json host_info(const SystemSources& sources);

// {"manufacturer", "model", "physicalCores", "logicalCores"}. On Linux
// physicalCores counts processor packages (distinct physical ids), not cores.
Json cpu_info();
Json cpu_info(const SystemSources& sources);

// {"installedBytes", "availableAtStartBytes"}, integers or "UNKNOWN". Nothing
// is cached: every call observes afresh (telemetry calls it after a run).
Json memory_info();
Json memory_info(const SystemSources& sources);

// The accelerator list in detection order (possibly empty): Apple Silicon
// (macOS), NVIDIA (nvidia-smi), AMD (rocm-smi, else lspci on Linux), then,
// only if nothing was found, the Windows video controllers or the Linux PCI
// display devices. |installed_memory| (integer or "UNKNOWN") is the unified
// memory of an Apple record. Each record has the eight keys manufacturer,
// model, deviceId, memoryArchitecture, dedicatedVramBytes,
// unifiedMemoryBytes, driver, backend.
Json detect_accelerators(const Json& installed_memory);
Json detect_accelerators(const Json& installed_memory, const SystemSources& sources);

// The hardware section {"host", "cpu", "memory", "accelerators"}. Memory is
// observed first so that the accelerators can use the installed size.
Json probe_hardware();
Json probe_hardware(const SystemSources& sources);

}  // namespace brisvane

#endif  // BRISVANE_SYSTEM_PROBE_H_
