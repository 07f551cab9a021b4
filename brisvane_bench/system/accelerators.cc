// Accelerator detection: the vendors' own tools first, then OS facts that
// name a vendor. Memory is never taken from OS facts on Windows and Linux:
// the runtime's own device report supplies it later.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/system/observe.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace system_detail;

const std::string kUnknown(UNKNOWN);

// Every accelerator record has the same eight keys. Callers here put JSON null in whichever memory
// field does not apply, so null means not applicable while "UNKNOWN" means not established.
Json make_record(std::string manufacturer, Json model, std::string device_id,
                 std::string_view architecture, Json dedicated, Json unified, Json driver,
                 std::string backend) {
  Json r = Json::object();
  r["manufacturer"] = std::move(manufacturer);
  r["model"] = std::move(model);
  r["deviceId"] = std::move(device_id);
  r["memoryArchitecture"] = std::string(architecture);
  r["dedicatedVramBytes"] = std::move(dedicated);
  r["unifiedMemoryBytes"] = std::move(unified);
  r["driver"] = std::move(driver);
  r["backend"] = std::move(backend);
  return r;
}

// A record whose memory and architecture wait for the runtime's report.
Json os_fact_record(std::string manufacturer, std::string model, Json driver) {
  // deviceId, backend and dedicated memory stay "UNKNOWN" and unified memory is null.
  return make_record(std::move(manufacturer), std::move(model), kUnknown,
                     MEMORY_ARCHITECTURE_UNKNOWN, kUnknown, nullptr, std::move(driver), kUnknown);
}

// Every separator starts a new piece, so empty fields survive: "a,,b" gives three pieces, a
// trailing separator adds a final empty piece, and empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A whole number with an optional sign, as nvidia-smi prints it.
std::optional<int64_t> parse_signed(const std::string& text) {
  // Only one leading sign is stripped and the rest must pass parse_digits, so "-512" gives -512
  // while "+", "" or "1.5" give nullopt.
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto value = parse_digits(digits);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

std::optional<Json> apple_record(const SystemSources& sources, const Json& installed) {
  auto brand = run_raw(sources, {"sysctl", "-n", "machdep.cpu.brand_string"});
  if (!brand || !contains(*brand, "Apple")) return std::nullopt;  // Intel Macs
  std::string model(trim(*brand));
  // The model starts as the CPU brand string and is replaced by the first non-empty "Chipset
  // Model:" value, e.g. "Chipset Model: X" gives "X"; system_profiler gets 20 seconds instead of
  // the default 10.
  if (auto profile = run_raw(sources, {"/usr/sbin/system_profiler", "SPDisplaysDataType"}, 20.0)) {
    constexpr std::string_view kKey = "Chipset Model:";
    for (const std::string& line : split_lines(*profile)) {
      size_t at = line.find(kKey);
      if (at == std::string::npos) continue;
      std::string chipset(trim(std::string_view(line).substr(at + kKey.size())));
      if (chipset.empty()) continue;
      model = chipset;
      break;
    }
  }
  // Unified memory is the installed memory the caller passed in; dedicated VRAM is null because
  // the memory is shared.
  return make_record("Apple", model, kUnknown, MEMORY_ARCHITECTURE_UNIFIED, nullptr, installed,
                     kUnknown, "Metal");
}

void add_nvidia(const SystemSources& sources, Json& out) {
  auto tool = find_tool(sources, "nvidia-smi");
  if (!tool) return;
  auto answer = run_raw(sources, {*tool, "--query-gpu=index,name,memory.total,uuid,driver_version",
                                  "--format=csv,noheader,nounits"});
  if (!answer) return;
  for (const std::string& line : split_lines(trim(*answer))) {
    std::vector<std::string> pieces = split(line, ',');
    // Lines with fewer than five comma-separated fields are skipped; extra fields are ignored.
    if (pieces.size() < 5) continue;
    for (auto& piece : pieces) piece = std::string(trim(piece));
    // pieces[3] is the GPU's UUID: a hardware identifier that is never kept.
    auto mib = parse_signed(pieces[2]);
    // With nounits, memory.total is a MiB count, so 8192 becomes 8192 * 1048576 = 8589934592
    // bytes; an unparsable or overflowing value becomes "UNKNOWN".
    Json memory = mib ? product_or_unknown(*mib, 1048576) : Json(kUnknown);
    // The device id is the nvidia-smi index with a "cuda:" prefix, e.g. "cuda:0".
    out.push_back(make_record("NVIDIA", pieces[1], "cuda:" + pieces[0],
                              MEMORY_ARCHITECTURE_DEDICATED_VRAM, std::move(memory), nullptr,
                              text_or_unknown(pieces[4]), "CUDA"));
  }
}

// Case-insensitive test of the first four characters, so "card0" and "Card1" match and a key such
// as "system" does not.
bool starts_with_card(const std::string& key) {
  if (key.size() < 4) return false;
  std::string head = key.substr(0, 4);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head == "card";
}

// A string member that is present and not empty; throws on any other type,
// which discards the whole answer.
std::optional<std::string> text_member(const Json& device, const char* key) {
  auto it = device.find(key);
  if (it == device.end()) return std::nullopt;
  const std::string& value = it->get_ref<const std::string&>();
  if (value.empty()) return std::nullopt;
  return value;
}

// An integer value is kept as is. A string is trimmed and parsed with an optional sign, and an
// empty string means "UNKNOWN". A non-numeric string throws, and so does get_ref for any other
// JSON type; either throw makes rocm_records drop the whole answer.
Json rocm_memory(const Json& device) {
  auto it = device.find("VRAM Total Memory (B)");
  if (it == device.end()) return kUnknown;
  if (it->is_number_integer()) return *it;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return kUnknown;
  auto bytes = parse_signed(std::string(trim(text)));
  if (!bytes) throw ValueError("VRAM size is not a whole number");
  return *bytes;
}

// Records from rocm-smi's JSON, or none when its answer has any unexpected
// shape: a half-understood answer is not evidence.
std::vector<Json> rocm_records(const SystemSources& sources) {
  auto tool = find_tool(sources, "rocm-smi");
  if (!tool) return {};
  auto answer = run_raw(sources, {*tool, "--showproductname", "--showmeminfo", "vram", "--json"}, 20.0);
  if (!answer) return {};
  std::vector<Json> records;
  try {
    Json document = parse_json(*answer);
    // A top-level answer that is not an object, or any card entry that is not an object, returns
    // no records, even for cards already parsed.
    if (!document.is_object()) return {};
    for (const auto& [key, device] : document.items()) {
      if (!starts_with_card(key)) continue;
      if (!device.is_object()) return {};
      auto model = text_member(device, "Card series");
      // Both spellings of the series key are tried, the lower-case one first.
      if (!model) model = text_member(device, "Card Series");
      records.push_back(make_record("AMD", text_or_unknown(model), key,
                                    MEMORY_ARCHITECTURE_DEDICATED_VRAM, rocm_memory(device),
                                    nullptr, kUnknown, "ROCm"));
    }
  } catch (const std::exception&) {
    return {};
  }
  return records;
}

// When rocm-smi yields records, the lspci fallback is skipped; that fallback runs only on Linux.
void add_amd(const SystemSources& sources, Json& out) {
  std::vector<Json> records = rocm_records(sources);
  if (!records.empty()) {
    for (auto& r : records) out.push_back(std::move(r));
    return;
  }
  if (platform_of(sources) != Platform::kLinux) return;
  auto tool = find_tool(sources, "lspci");
  if (!tool) return;
  auto answer = run_raw(sources, {*tool, "-mm"});
  if (!answer) return;
  for (const std::string& line : split_lines(*answer)) {
    // A line must mention AMD and one of VGA, Display or 3D; the whole trimmed lspci line becomes
    // the model.
    if (!contains(line, "AMD")) continue;
    if (!contains(line, "VGA") && !contains(line, "Display") && !contains(line, "3D")) continue;
    out.push_back(os_fact_record("AMD", std::string(trim(line)), kUnknown));
  }
}

// The first match wins, so a name mentioning both AMD and Intel counts as AMD; anything else is
// "UNKNOWN".
std::string controller_vendor(const std::string& name) {
  if (contains(name, "AMD") || contains(name, "Radeon")) return "AMD";
  if (contains(name, "NVIDIA") || contains(name, "GeForce")) return "NVIDIA";
  if (contains(name, "Intel")) return "Intel";
  return kUnknown;
}

// WMI's adapter-memory property is a 32-bit value that is wrong for cards
// of 4 GiB and more, and WMI cannot tell integrated from discrete GPUs, so
// only the name and the driver are taken.
void add_windows_controllers(const SystemSources& sources, Json& out) {
  auto answer = run_raw(sources, {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                  "Get-CimInstance Win32_VideoController | ForEach-Object "
                                  "{ \"$($_.Name)|$($_.DriverVersion)\" }"});
  if (!answer) return;
  for (const std::string& line : split_lines(trim(*answer))) {
    std::vector<std::string> pieces = split(line, '|');
    // split always yields at least one piece, so pieces[0] exists even for a line without '|',
    // whose driver then stays "UNKNOWN".
    std::string name(trim(pieces[0]));
    if (name.empty()) continue;
    Json driver = pieces.size() > 1 ? text_or_unknown(std::string(trim(pieces[1]))) : Json(kUnknown);
    out.push_back(os_fact_record(controller_vendor(name), name, std::move(driver)));
  }
}

// Reads one sysfs attribute, trimmed and lower-cased so vendor ids compare in one case, e.g.
// "0x10DE\n" becomes "0x10de"; any read failure gives nullopt.
std::optional<std::string> pci_attribute(const fs::path& entry, const char* name) {
  try {
    std::string value(trim(read_file(entry / name)));
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const char* pci_vendor_name(const std::string& vendor) {
  if (vendor == "0x1002") return "AMD";
  if (vendor == "0x10de") return "NVIDIA";
  if (vendor == "0x8086") return "Intel";
  return nullptr;
}

// The driver name is the last component of the driver link's target; a missing link or a failed
// read gives "UNKNOWN".
std::string pci_driver(const fs::path& entry) {
  std::error_code ec;
  fs::path link = entry / "driver";
  if (!fs::is_symlink(link, ec)) return kUnknown;
  fs::path target = fs::read_symlink(link, ec);
  if (ec || target.filename().empty()) return kUnknown;
  return target.filename().string();
}

// Needs no vendor tool, so a clean Linux install with a GPU still leads the
// planner to a GPU-capable runtime. No PCI name database is consulted.
void add_pci_display_devices(const SystemSources& sources, Json& out) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(os_path(sources, "/sys/bus/pci/devices"), ec), end;
       !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // An error while listing the directory adds nothing, even for entries already collected.
  if (ec) return;
  // Sorting by entry name keeps the record order stable between runs, whatever order the directory
  // listing gives.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const fs::path& entry : entries) {
    auto device_class = pci_attribute(entry, "class");
    auto vendor = pci_attribute(entry, "vendor");
    auto device = pci_attribute(entry, "device");
    // Entries lacking any of the three attributes are skipped, as are those whose class does not
    // start with 0x03 and those from vendors pci_vendor_name does not know.
    if (!device_class || !vendor || !device) continue;
    if (!starts_with(*device_class, "0x03")) continue;
    const char* name = pci_vendor_name(*vendor);
    if (name == nullptr) continue;
    // The model carries both ids, e.g. "NVIDIA PCI display device 0x10de:" followed by the device
    // id.
    std::string model = std::string(name) + " PCI display device " + *vendor + ":" + *device;
    out.push_back(os_fact_record(name, model, pci_driver(entry)));
  }
}

}  // namespace

// Apple is tried only on macOS, and NVIDIA and AMD on every platform. The Windows controller and
// PCI fallbacks run only when none of those added a record, so they never repeat a device a vendor
// tool reported.
Json detect_accelerators(const Json& installed_memory, const SystemSources& sources) {
  Json out = Json::array();
  const Platform platform = platform_of(sources);
  if (platform == Platform::kMacOS) {
    if (auto apple = apple_record(sources, installed_memory)) out.push_back(std::move(*apple));
  }
  add_nvidia(sources, out);
  add_amd(sources, out);
  if (out.empty() && platform == Platform::kWindows) add_windows_controllers(sources, out);
  if (out.empty() && platform == Platform::kLinux) add_pci_display_devices(sources, out);
  return out;
}

Json detect_accelerators(const Json& installed_memory) {
  return detect_accelerators(installed_memory, real_system_sources());
}

}  // namespace brisvane
