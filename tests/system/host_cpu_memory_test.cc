/*
 * Tests host_info, cpu_info and memory_info. On Linux these read files under sources.root; on
 * macOS and Windows they read the output of sysctl, sw_vers, ioreg, vm_stat or PowerShell queries
 * scripted on a FakeRunner. Every field that cannot be read cleanly is expected as the string
 * "UNKNOWN" rather than an error, while readable counts and byte sizes stay JSON numbers. Machine
 * identifiers are compared through id_of, so output only ever carries a hash of node name and raw
 * id, never either one itself.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/system/probe.h"
#include "tests/support/test_support.h"
#include "tests/system/fake_runner.h"

namespace brisvane {
namespace {

using testing::FakeRunner;
using testing::answers;
using testing::fails;
using testing::fake_sources;
using testing::fixture;
using testing::times_out;

// The expected machineId is the first 16 hex characters of SHA-256 over "node|id". Joining with
// "|" means an empty node or empty id still gives a distinct seed, for example "node1|" or "|abc".
std::string id_of(const std::string& seed) { return sha256_hex(seed).substr(0, 16); }

// osVersion comes from PRETTY_NAME, kernel is uname sysname plus release, and the node name itself
// must not appear in the output.
TEST(HostInfo, LinuxReadsOsReleaseAndMachineId) {
  FakeRunner runner;
  Json host = host_info(fake_sources(runner, "linux", fixture("system/linux-desktop")));
  EXPECT_EQ(write_one_line(host),
            R"j({"os": "Linux", "osVersion": "Debian GNU/Linux 12 (bookworm)", )j"
            R"j("kernel": "Linux 6.1.0-18-amd64", "arch": "x86_64", "machineId": ")j" +
                id_of("node1|0123456789abcdef0123456789abcdef") + "\"}");
  EXPECT_EQ(write_one_line(host).find("node1"), std::string::npos);
}

// The same root is reused and each host_info call rereads etc/machine-id. A missing file gives
// "UNKNOWN", while an empty file is still hashed with an empty id. Non-ASCII content gives
// "UNKNOWN". Surrounding spaces and the newline are trimmed, and an empty node name is still
// hashed.
TEST(HostInfo, MachineIdSeeds) {
  testing::TempDir root;
  FakeRunner runner;
  auto sources = fake_sources(runner, "linux", root.path());
  EXPECT_EQ(host_info(sources)["machineId"], "UNKNOWN");  // no machine-id file

  testing::write_text(root / "etc/machine-id", "");
  EXPECT_EQ(host_info(sources)["machineId"], id_of("node1|"));

  testing::write_text(root / "etc/machine-id", "caf\xc3\xa9\n");  // not ASCII
  EXPECT_EQ(host_info(sources)["machineId"], "UNKNOWN");

  sources.uname.node = "";
  testing::write_text(root / "etc/machine-id", "  abc \n");
  EXPECT_EQ(host_info(sources)["machineId"], id_of("|abc"));
}

// The value must be double-quoted, and unquoted or single-quoted values are rejected. An empty
// quoted value is passed over for a later PRETTY_NAME. The key must start the line, text after the
// closing quote is ignored, and bytes that are not valid UTF-8 give "UNKNOWN".
TEST(HostInfo, OsReleasePrettyNameNeedsDoubleQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PRETTY_NAME=\"Ubuntu 24.04 LTS\"\n", "Ubuntu 24.04 LTS"},
      {"PRETTY_NAME=Ubuntu\n", "UNKNOWN"},
      {"PRETTY_NAME='Ubuntu'\n", "UNKNOWN"},
      {"PRETTY_NAME=\"\"\nPRETTY_NAME=\"Second\"\n", "Second"},
      {"NAME=\"Arch\"\n", "UNKNOWN"},
      {" PRETTY_NAME=\"Indented\"\n", "UNKNOWN"},
      {"PRETTY_NAME=\"Caf\xc3\xa9 OS\" extra\n", "Caf\xc3\xa9 OS"},
      {"PRETTY_NAME=\"bad \xff\"\n", "UNKNOWN"},  // not UTF-8: unreadable
  };
  for (const auto& [content, expected] : cases) {
    testing::TempDir root;
    testing::write_text(root / "etc/os-release", content);
    FakeRunner runner;
    EXPECT_EQ(host_info(fake_sources(runner, "linux", root.path()))["osVersion"], expected) << content;
  }
}

// osVersion is the trimmed sw_vers output, and machineId uses only the IOPlatformUUID line,
// ignoring the serial number. After the replies are swapped, an empty UUID and a failing sw_vers
// each give "UNKNOWN".
TEST(HostInfo, MacOSUsesProductVersionAndPlatformUuid) {
  FakeRunner runner;
  runner.reply("sw_vers -productVersion", answers("14.4\n"));
  runner.reply("/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice",
               answers("+-o J316sAP  <class IOPlatformExpertDevice>\n  {\n"
                       "    \"IOPlatformSerialNumber\" = \"XYZ\"\n"
                       "    \"IOPlatformUUID\" = \"1F2E3D4C-0000-1111-2222-333344445555\"\n  }\n"));
  auto sources = fake_sources(runner, "darwin");
  sources.uname = {"Darwin", "mac.local", "23.4.0", "arm64"};
  Json host = host_info(sources);
  EXPECT_EQ(host["os"], "macOS");
  EXPECT_EQ(host["osVersion"], "14.4");
  EXPECT_EQ(host["kernel"], "Darwin 23.4.0");
  EXPECT_EQ(host["arch"], "arm64");
  EXPECT_EQ(host["machineId"], id_of("mac.local|1F2E3D4C-0000-1111-2222-333344445555"));

  runner.reply("/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice", answers("\"IOPlatformUUID\" = \"\""));
  runner.reply("sw_vers -productVersion", fails());
  host = host_info(sources);
  EXPECT_EQ(host["machineId"], "UNKNOWN");
  EXPECT_EQ(host["osVersion"], "UNKNOWN");
}

// The Caption loses its trailing \r\n, and kernel comes from uname, not from WMI. Clearing replies
// makes every PowerShell call throw as unstartable, and the expected result is "UNKNOWN" fields,
// not an exception.
TEST(HostInfo, WindowsAsksWmi) {
  FakeRunner runner;
  runner.reply_ps("(Get-CimInstance Win32_OperatingSystem).Caption", answers("Microsoft Windows 11 Pro\r\n"));
  runner.reply_ps("(Get-CimInstance Win32_OperatingSystem).Version", answers("10.0.22631"));
  runner.reply_ps("(Get-CimInstance Win32_ComputerSystemProduct).UUID", answers("4C4C4544-0000\n"));
  auto sources = fake_sources(runner, "win32");
  sources.uname = {"Windows", "DESKTOP-1", "11", "AMD64"};
  Json host = host_info(sources);
  EXPECT_EQ(host["os"], "Microsoft Windows 11 Pro");
  EXPECT_EQ(host["osVersion"], "10.0.22631");
  EXPECT_EQ(host["kernel"], "Windows 11");
  EXPECT_EQ(host["arch"], "AMD64");
  EXPECT_EQ(host["machineId"], id_of("DESKTOP-1|4C4C4544-0000"));

  runner.replies.clear();  // PowerShell missing altogether
  host = host_info(sources);
  EXPECT_EQ(host["os"], "UNKNOWN");
  EXPECT_EQ(host["osVersion"], "UNKNOWN");
  EXPECT_EQ(host["machineId"], "UNKNOWN");
}

// An unrecognised platform string ignores the Linux fixture root and runs no command, since calls
// stays empty. Only uname supplies kernel and arch, and empty uname fields turn both into
// "UNKNOWN".
TEST(HostInfo, OtherPlatformKeepsOnlyKernelAndArch) {
  FakeRunner runner;
  auto sources = fake_sources(runner, "freebsd14", fixture("system/linux-desktop"));
  sources.uname = {"FreeBSD", "box", "14.0-RELEASE", "amd64"};
  EXPECT_EQ(write_one_line(host_info(sources)),
            R"j({"os": "UNKNOWN", "osVersion": "UNKNOWN", "kernel": "FreeBSD 14.0-RELEASE", "arch": "amd64", "machineId": "UNKNOWN"})j");
  EXPECT_EQ(write_one_line(cpu_info(sources)),
            R"j({"manufacturer": "UNKNOWN", "model": "UNKNOWN", "physicalCores": "UNKNOWN", "logicalCores": "UNKNOWN"})j");
  EXPECT_EQ(write_one_line(memory_info(sources)),
            R"j({"installedBytes": "UNKNOWN", "availableAtStartBytes": "UNKNOWN"})j");
  EXPECT_TRUE(runner.calls.empty());

  sources.uname = {"", "", "", ""};
  Json host = host_info(sources);
  EXPECT_EQ(host["kernel"], "UNKNOWN");
  EXPECT_EQ(host["arch"], "UNKNOWN");
}

// The desktop fixture gives one distinct physical id and four processor entries. The arm fixture
// has neither model name nor physical id, so physicalCores is "UNKNOWN" while logicalCores still
// counts 2. A missing root leaves every field unknown.
TEST(CpuInfo, LinuxCountsPackagesAndProcessors) {
  FakeRunner runner;
  EXPECT_EQ(write_one_line(cpu_info(fake_sources(runner, "linux", fixture("system/linux-desktop")))),
            R"j({"manufacturer": "Intel", "model": "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", "physicalCores": 1, "logicalCores": 4})j");
  // Arm: no model name line, no physical id.
  EXPECT_EQ(write_one_line(cpu_info(fake_sources(runner, "linux", fixture("system/linux-arm")))),
            R"j({"manufacturer": "UNKNOWN", "model": "UNKNOWN", "physicalCores": "UNKNOWN", "logicalCores": 2})j");
  EXPECT_EQ(write_one_line(cpu_info(fake_sources(runner, "linux", "/nonexistent-root"))),
            R"j({"manufacturer": "UNKNOWN", "model": "UNKNOWN", "physicalCores": "UNKNOWN", "logicalCores": "UNKNOWN"})j");
}

// Two different physical ids count as 2. The first model name wins, and the manufacturer is taken
// from it, even though the second block names another vendor.
TEST(CpuInfo, LinuxTakesFirstModelNameAndTwoSockets) {
  testing::TempDir root;
  testing::write_text(root / "proc/cpuinfo",
                      "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor\nphysical id\t: 0\n\n"
                      "processor\t: 1\nmodel name\t: Something Intel\nphysical id\t: 1\n");
  FakeRunner runner;
  Json cpu = cpu_info(fake_sources(runner, "linux", root.path()));
  EXPECT_EQ(cpu["manufacturer"], "AMD");
  EXPECT_EQ(cpu["model"], "AMD EPYC 7763 64-Core Processor");
  EXPECT_EQ(cpu["physicalCores"], 2);
  EXPECT_EQ(cpu["logicalCores"], 2);
}

// After trimming, only all-digit text counts. "8\n" gives 8, but "[N/A]", an empty answer, "-4"
// (the sign is not a digit), a failure and a time-out all give "UNKNOWN". Each sysctl query runs
// with a 10-second limit.
TEST(CpuInfo, MacOSCountsMustBeDigitsAfterTrimming) {
  const std::vector<std::pair<testing::Reply, Json>> cases = {
      {answers("8\n"), 8}, {answers("[N/A]"), "UNKNOWN"}, {answers(""), "UNKNOWN"},
      {answers("-4"), "UNKNOWN"}, {fails(), "UNKNOWN"}, {times_out(), "UNKNOWN"},
  };
  for (const auto& [reply, expected] : cases) {
    FakeRunner runner;
    runner.reply("sysctl -n machdep.cpu.brand_string", answers("Apple M2 Pro\n"));
    runner.reply("sysctl -n hw.physicalcpu", reply);
    runner.reply("sysctl -n hw.logicalcpu", answers("12"));
    Json cpu = cpu_info(fake_sources(runner, "darwin"));
    EXPECT_EQ(cpu["physicalCores"], expected) << reply.out;
    EXPECT_EQ(cpu["logicalCores"], 12);
    EXPECT_EQ(cpu["manufacturer"], "Apple");
    EXPECT_EQ(cpu["model"], "Apple M2 Pro");
    EXPECT_EQ(runner.timeout_of("sysctl -n hw.physicalcpu"), 10.0);
  }
}

// A failing brand-string query gives model "UNKNOWN". On win32 only the PowerShell replies are
// asked, so the darwin replies still in the runner do not matter. A two-line count is rejected
// rather than summed.
TEST(CpuInfo, ManufacturerFromBrandString) {
  FakeRunner runner;
  runner.reply("sysctl -n machdep.cpu.brand_string", answers("Intel(R) Core(TM) i9-9980HK"));
  EXPECT_EQ(cpu_info(fake_sources(runner, "darwin"))["manufacturer"], "Intel");
  runner.reply("sysctl -n machdep.cpu.brand_string", fails());
  EXPECT_EQ(cpu_info(fake_sources(runner, "darwin"))["model"], "UNKNOWN");

  runner.reply_ps("(Get-CimInstance Win32_Processor).Name", answers("AMD Ryzen 9 7950X 16-Core Processor"));
  runner.reply_ps("(Get-CimInstance Win32_Processor).NumberOfCores", answers("16"));
  runner.reply_ps("(Get-CimInstance Win32_Processor).NumberOfLogicalProcessors", answers("16\n16"));
  Json cpu = cpu_info(fake_sources(runner, "win32"));
  EXPECT_EQ(cpu["manufacturer"], "AMD");
  EXPECT_EQ(cpu["physicalCores"], 16);
  EXPECT_EQ(cpu["logicalCores"], "UNKNOWN");  // two packages: one line each
}

// MemTotal and MemAvailable are kB and are multiplied by 1024. The arm fixture lacks MemAvailable.
// In the hand-written file, "MB" is not accepted, and the MemAvailable line differs from the
// accepted form in ObservesAfreshOnEveryCall only by the missing space after the colon.
TEST(MemoryInfo, LinuxMeminfo) {
  FakeRunner runner;
  EXPECT_EQ(write_one_line(memory_info(fake_sources(runner, "linux", fixture("system/linux-desktop")))),
            R"j({"installedBytes": 16710053888, "availableAtStartBytes": 10113576960})j");
  EXPECT_EQ(write_one_line(memory_info(fake_sources(runner, "linux", fixture("system/linux-arm")))),
            R"j({"installedBytes": 8192000000, "availableAtStartBytes": "UNKNOWN"})j");
  testing::TempDir root;
  testing::write_text(root / "proc/meminfo", "MemTotal: 100 MB\nMemAvailable:50 kB\n");
  EXPECT_EQ(write_one_line(memory_info(fake_sources(runner, "linux", root.path()))),
            R"j({"installedBytes": "UNKNOWN", "availableAtStartBytes": "UNKNOWN"})j");
}

// Available memory is (free + inactive) × hw.pagesize: (10000 + 2000) × 16384 = 196608000, and
// active pages are ignored. Without an inactive line, or with a non-numeric hw.pagesize, the
// result is "UNKNOWN", even though vm_stat's header also states a page size.
TEST(MemoryInfo, MacOSNeedsFreeAndInactivePages) {
  const std::string vm_stat =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               10000.\n"
      "Pages active:                             99999.\n"
      "Pages inactive:                            2000.\n";
  FakeRunner runner;
  runner.reply("sysctl -n hw.memsize", answers("34359738368\n"));
  runner.reply("sysctl -n hw.pagesize", answers("16384"));
  runner.reply("vm_stat", answers(vm_stat));
  auto sources = fake_sources(runner, "darwin");
  EXPECT_EQ(write_one_line(memory_info(sources)),
            R"j({"installedBytes": 34359738368, "availableAtStartBytes": 196608000})j");

  runner.reply("vm_stat", answers("Pages free: 10000.\nPages active: 5.\n"));
  EXPECT_EQ(memory_info(sources)["availableAtStartBytes"], "UNKNOWN");
  runner.reply("vm_stat", answers(vm_stat));
  runner.reply("sysctl -n hw.pagesize", answers("n/a"));
  EXPECT_EQ(memory_info(sources)["availableAtStartBytes"], "UNKNOWN");
}

// TotalPhysicalMemory is already bytes, but FreePhysicalMemory is kB: 20000000 × 1024 =
// 20480000000. Trailing \r\n is trimmed.
TEST(MemoryInfo, WindowsFreeMemoryIsInKilobytes) {
  FakeRunner runner;
  runner.reply_ps("(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory", answers("34211262464"));
  runner.reply_ps("(Get-CimInstance Win32_OperatingSystem).FreePhysicalMemory", answers("20000000\r\n"));
  EXPECT_EQ(write_one_line(memory_info(fake_sources(runner, "win32"))),
            R"j({"installedBytes": 34211262464, "availableAtStartBytes": 20480000000})j");
}

// Nothing is cached between calls. Rewriting the file changes the result from 1 kB = 1024 to 2 kB
// = 2048.
TEST(MemoryInfo, ObservesAfreshOnEveryCall) {
  testing::TempDir root;
  FakeRunner runner;
  auto sources = fake_sources(runner, "linux", root.path());
  testing::write_text(root / "proc/meminfo", "MemTotal: 4 kB\nMemAvailable: 1 kB\n");
  EXPECT_EQ(memory_info(sources)["availableAtStartBytes"], 1024);
  testing::write_text(root / "proc/meminfo", "MemTotal: 4 kB\nMemAvailable: 2 kB\n");
  EXPECT_EQ(memory_info(sources)["availableAtStartBytes"], 2048);
}

}  // namespace
}  // namespace brisvane
