// The host record: operating system, version, kernel, architecture and the
// anonymous machine id.
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/system/observe.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {
namespace {

using namespace system_detail;

// The quoted PRETTY_NAME of os-release; unquoted or single-quoted values are
// not taken, since their quoting rules are not the ones this reads.
std::optional<std::string> pretty_name(const std::string& os_release) {
  constexpr std::string_view kKey = "PRETTY_NAME=\"";
  for (const std::string& line : split_lines(os_release)) {
    if (!starts_with(line, kKey)) continue;
    size_t close = line.find('"', kKey.size());
    if (close == std::string::npos || close == kKey.size()) continue;
    return line.substr(kKey.size(), close - kKey.size());
  }
  return std::nullopt;
}

// The value of "IOPlatformUUID" = "<value>" in ioreg's answer.
std::optional<std::string> platform_uuid(const std::string& ioreg) {
  constexpr std::string_view kKey = "\"IOPlatformUUID\"";
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  for (size_t at = ioreg.find(kKey); at != std::string::npos; at = ioreg.find(kKey, at + 1)) {
    size_t pos = ioreg.find_first_not_of(kSpace, at + kKey.size());
    if (pos == std::string::npos || ioreg[pos] != '=') continue;
    pos = ioreg.find_first_not_of(kSpace, pos + 1);
    if (pos == std::string::npos || ioreg[pos] != '"') continue;
    size_t close = ioreg.find('"', pos + 1);
    if (close == std::string::npos || close == pos + 1) continue;
    return ioreg.substr(pos + 1, close - pos - 1);
  }
  return std::nullopt;
}

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c > 0x7f) return false;
  }
  return true;
}

// The hardware identifier that seeds the machine id, if this platform has
// one that can be read.
std::optional<std::string> hardware_id(const SystemSources& sources) {
  switch (platform_of(sources)) {
    case Platform::kMacOS: {
      auto answer = run_trimmed(sources, {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
      return answer ? platform_uuid(*answer) : std::nullopt;
    }
    case Platform::kLinux: {
      auto content = read_os_file(sources, "/etc/machine-id");
      if (!content || !is_ascii(*content)) return std::nullopt;
      return std::string(trim(*content));  // an empty file still counts as a part
    }
    case Platform::kWindows: {
      auto answer = run_powershell(sources, "(Get-CimInstance Win32_ComputerSystemProduct).UUID");
      if (!answer || answer->empty()) return std::nullopt;
      return answer;
    }
    case Platform::kOther:
      break;
  }
  return std::nullopt;
}

// Repeated runs on one machine can be recognized without storing the network
// name or the hardware UUID themselves: only a short digest of both is kept.
Json machine_id(const SystemSources& sources) {
  auto id = hardware_id(sources);
  if (!id) return std::string(UNKNOWN);
  return sha256_hex(sources.uname.node + "|" + *id).substr(0, 16);
}

}  // namespace

Json host_info(const SystemSources& sources) {
  Json os = std::string(UNKNOWN);
  Json version = std::string(UNKNOWN);
  switch (platform_of(sources)) {
    case Platform::kMacOS:
      os = "macOS";
      version = text_or_unknown(run_trimmed(sources, {"sw_vers", "-productVersion"}));
      break;
    case Platform::kLinux:
      os = "Linux";
      if (auto content = read_os_text(sources, "/etc/os-release")) {
        version = text_or_unknown(pretty_name(*content));
      }
      break;
    case Platform::kWindows:
      os = text_or_unknown(run_powershell(sources, "(Get-CimInstance Win32_OperatingSystem).Caption"));
      version = text_or_unknown(run_powershell(sources, "(Get-CimInstance Win32_OperatingSystem).Version"));
      break;
    case Platform::kOther:
      break;
  }
  Json host = Json::object();
  host["os"] = std::move(os);
  host["osVersion"] = std::move(version);
  host["kernel"] = text_or_unknown(std::string(trim(sources.uname.system + " " + sources.uname.release)));
  host["arch"] = text_or_unknown(sources.uname.machine);
  host["machineId"] = machine_id(sources);
  return host;
}

Json host_info() { return host_info(real_system_sources()); }

}  // namespace brisvane
