// The hardware section and the real machine's sources.
#include "brisvane_bench/system/probe.h"

#include <algorithm>
#include <cstdlib>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace brisvane {
namespace {

// Fills the facts from the OS and never fails. On Windows they come from environment variables,
// and release stays empty. Elsewhere they come from uname(), and every field stays empty if that
// call fails.
UnameFacts real_uname() {
  UnameFacts facts;
#ifdef _WIN32
  facts.system = "Windows";
  if (const char* name = std::getenv("COMPUTERNAME")) facts.node = name;
  if (const char* arch = std::getenv("PROCESSOR_ARCHITECTURE")) facts.machine = arch;
#else
  struct utsname u;
  if (::uname(&u) == 0) {
    facts.system = u.sysname;
    facts.node = u.nodename;
    facts.release = u.release;
    facts.machine = u.machine;
  }
#endif
  return facts;
}

// The platform word is fixed at compile time for Windows, macOS and Linux. Any other system gets
// its uname system name in lower case, e.g. "FreeBSD" gives "freebsd", which is a platform without
// detection.
std::string real_platform(const UnameFacts& facts) {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  std::string name = facts.system;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
#endif
  (void)facts;
}

}  // namespace

// The platform is derived from the uname facts, so uname must be filled before it.
SystemSources real_system_sources() {
  SystemSources sources;
  sources.uname = real_uname();
  sources.platform = real_platform(sources.uname);
  sources.root = "/";
  sources.runner = &system_process_runner();
  sources.find_program = [](const std::string& name) { return find_program(name); };
  return sources;
}

Json probe_hardware(const SystemSources& sources) {
  // Memory first: the accelerators need the installed size (an Apple GPU
  // shares it).
  Json memory = memory_info(sources);
  Json section = Json::object();
  section["host"] = host_info(sources);
  section["cpu"] = cpu_info(sources);
  section["memory"] = memory;
  section["accelerators"] = detect_accelerators(memory["installedBytes"], sources);
  return section;
}

Json probe_hardware() { return probe_hardware(real_system_sources()); }

}  // namespace brisvane
