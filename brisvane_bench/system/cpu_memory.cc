// The CPU and memory records.
#include <set>
#include <string>

#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/system/observe.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {
namespace {

using namespace system_detail;

// The four CPU keys; each value is a number, a text or the "UNKNOWN" string.
Json make_cpu(Json manufacturer, Json model, Json physical, Json logical) {
  Json cpu = Json::object();
  cpu["manufacturer"] = std::move(manufacturer);
  cpu["model"] = std::move(model);
  cpu["physicalCores"] = std::move(physical);
  cpu["logicalCores"] = std::move(logical);
  return cpu;
}

// A count of zero means the source listed nothing, so it is reported as "UNKNOWN" rather than 0.
Json count_or_unknown(size_t count) {
  if (count == 0) return std::string(UNKNOWN);
  return count;
}

// The text after the first colon of a cpuinfo line, trimmed.
std::optional<std::string> after_colon(const std::string& line) {
  // E.g. "model name\t: X" gives "X"; a line with nothing after the colon gives an empty string,
  // which text_or_unknown later turns into "UNKNOWN".
  size_t colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::string(trim(std::string_view(line).substr(colon + 1)));
}

// physicalCores counts distinct "physical id" values, i.e. processor
// packages: that is what /proc/cpuinfo states without interpretation.
Json linux_cpu(const SystemSources& sources) {
  const std::string unknown(UNKNOWN);
  auto content = read_os_text(sources, "/proc/cpuinfo");
  if (!content) return make_cpu(unknown, unknown, unknown, unknown);
  Json manufacturer = unknown;
  Json model = unknown;
  bool have_model = false;
  std::set<std::string> packages;
  size_t processors = 0;
  for (const std::string& line : split_lines(*content)) {
    // Only the first model name line with a colon is used, even when its value is empty; the
    // vendor is read from that text, AMD checked before Intel.
    if (starts_with(line, "model name") && !have_model) {
      auto value = after_colon(line);
      if (!value) continue;
      have_model = true;
      model = text_or_unknown(value);
      if (contains(*value, "AMD")) manufacturer = "AMD";
      else if (contains(*value, "Intel")) manufacturer = "Intel";
    } else if (starts_with(line, "physical id")) {
      // Packages are collected in a set, so physical ids 0 and 1 repeated across sixteen processor
      // lines give physicalCores 2 and logicalCores 16.
      if (auto value = after_colon(line)) packages.insert(*value);
    } else if (starts_with(line, "processor")) {
      ++processors;
    }
  }
  return make_cpu(manufacturer, model, count_or_unknown(packages.size()),
                  count_or_unknown(processors));
}

Json vendor_of(const std::optional<std::string>& model, std::string_view first,
               std::string_view second) {
  // |first| is checked before |second|; a missing answer or neither word gives "UNKNOWN".
  if (model && contains(*model, first)) return std::string(first);
  if (model && contains(*model, second)) return std::string(second);
  return std::string(UNKNOWN);
}

// The run of digits after |key| and at least one white-space character.
std::optional<int64_t> number_after(const std::string& text, std::string_view key,
                                    bool require_kb) {
  // The first occurrence of |key| is used. At least one white-space character must follow it, so
  // "MemTotal:16" fails, and the digits end at the first non-digit, so "Pages free:   1234." gives
  // 1234. With |require_kb| the next non-space text must be "kB".
  size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t pos = at + key.size();
  size_t digits = text.find_first_not_of(" \t\n\r\f\v", pos);
  if (digits == std::string::npos || digits == pos) return std::nullopt;
  size_t end = text.find_first_not_of("0123456789", digits);
  if (end == std::string::npos) end = text.size();
  auto value = parse_digits(std::string_view(text).substr(digits, end - digits));
  if (!value || !require_kb) return value;
  size_t unit = text.find_first_not_of(" \t\n\r\f\v", end);
  if (unit == std::string::npos || text.compare(unit, 2, "kB") != 0) return std::nullopt;
  return value;
}

// meminfo values are in KiB: "MemTotal: 16318412 kB" gives 16318412 * 1024 = 16710053888 bytes.
Json kib_or_unknown(const std::string& meminfo, std::string_view key) {
  auto kib = number_after(meminfo, key, /*require_kb=*/true);
  if (!kib) return std::string(UNKNOWN);
  return product_or_unknown(*kib, 1024);
}

// Available memory is free plus inactive pages times the page size, e.g. (1000 + 3000) * 16384 =
// 65536000 bytes; any missing part gives "UNKNOWN".
Json mac_available(const SystemSources& sources) {
  auto vm_stat = run_trimmed(sources, {"vm_stat"});
  // A missing page-size answer becomes the empty string, which parse_digits rejects.
  auto page = parse_digits(run_trimmed(sources, {"sysctl", "-n", "hw.pagesize"}).value_or(""));
  if (!vm_stat || !page) return std::string(UNKNOWN);
  auto free_pages = number_after(*vm_stat, "Pages free:", false);
  auto inactive_pages = number_after(*vm_stat, "Pages inactive:", false);
  if (!free_pages || !inactive_pages) return std::string(UNKNOWN);
  return product_or_unknown(*free_pages + *inactive_pages, *page);
}

Json make_memory(Json installed, Json available) {
  Json memory = Json::object();
  memory["installedBytes"] = std::move(installed);
  memory["availableAtStartBytes"] = std::move(available);
  return memory;
}

}  // namespace

Json cpu_info(const SystemSources& sources) {
  const std::string unknown(UNKNOWN);
  // kOther falls through to a record with every field "UNKNOWN".
  switch (platform_of(sources)) {
    case Platform::kMacOS: {
      auto brand = run_trimmed(sources, {"sysctl", "-n", "machdep.cpu.brand_string"});
      Json physical = number_or_unknown(run_trimmed(sources, {"sysctl", "-n", "hw.physicalcpu"}));
      Json logical = number_or_unknown(run_trimmed(sources, {"sysctl", "-n", "hw.logicalcpu"}));
      // The vendor is read from the brand text, Apple checked before Intel.
      return make_cpu(vendor_of(brand, "Apple", "Intel"), text_or_unknown(brand),
                      std::move(physical), std::move(logical));
    }
    case Platform::kLinux:
      return linux_cpu(sources);
    case Platform::kWindows: {
      // With several packages each answer has one line per package, which is
      // not a number and so stays "UNKNOWN".
      auto name = run_powershell(sources, "(Get-CimInstance Win32_Processor).Name");
      Json cores = number_or_unknown(
          run_powershell(sources, "(Get-CimInstance Win32_Processor).NumberOfCores"));
      Json threads = number_or_unknown(
          run_powershell(sources, "(Get-CimInstance Win32_Processor).NumberOfLogicalProcessors"));
      // On Windows the vendor check is AMD before Intel.
      return make_cpu(vendor_of(name, "AMD", "Intel"), text_or_unknown(name), std::move(cores),
                      std::move(threads));
    }
    case Platform::kOther:
      break;
  }
  return make_cpu(unknown, unknown, unknown, unknown);
}

Json memory_info(const SystemSources& sources) {
  const std::string unknown(UNKNOWN);
  // Both fields are bytes or "UNKNOWN"; an unreadable /proc/meminfo on Linux breaks out to the
  // all-"UNKNOWN" record.
  switch (platform_of(sources)) {
    case Platform::kMacOS: {
      Json installed = number_or_unknown(run_trimmed(sources, {"sysctl", "-n", "hw.memsize"}));
      return make_memory(std::move(installed), mac_available(sources));
    }
    case Platform::kLinux: {
      auto meminfo = read_os_text(sources, "/proc/meminfo");
      if (!meminfo) break;
      // A key missing from meminfo, or one without a kB unit, makes only that field "UNKNOWN".
      return make_memory(kib_or_unknown(*meminfo, "MemTotal:"),
                         kib_or_unknown(*meminfo, "MemAvailable:"));
    }
    case Platform::kWindows: {
      Json installed = number_or_unknown(
          run_powershell(sources, "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory"));
      // FreePhysicalMemory is multiplied by 1024 to give bytes; a missing or non-numeric answer
      // leaves only this field "UNKNOWN".
      auto free_kib = parse_digits(
          run_powershell(sources, "(Get-CimInstance Win32_OperatingSystem).FreePhysicalMemory")
              .value_or(""));
      return make_memory(std::move(installed),
                         free_kib ? product_or_unknown(*free_kib, 1024) : Json(unknown));
    }
    case Platform::kOther:
      break;
  }
  return make_memory(unknown, unknown);
}

// Overloads that read the real machine.
Json cpu_info() { return cpu_info(real_system_sources()); }
Json memory_info() { return memory_info(real_system_sources()); }

}  // namespace brisvane
