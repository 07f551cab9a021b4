/*
 * Tests detect_accelerators and probe_hardware using a FakeRunner and fake_sources, so each test
 * scripts the exact command lines a tool would get and then checks the JSON records that come
 * back. Across the tests the order of sources is pinned down. On macOS a unified-memory record
 * comes first, then nvidia-smi. rocm-smi falls back to lspci on Linux and to the PowerShell
 * video-controller list on Windows. The PCI scan under root runs only on Linux and only when
 * nothing else was found. Whole records are compared as one-line JSON, so key order and whether a
 * value stays a number are checked too.
 */
#include <gtest/gtest.h>

#include <fstream>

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

// FakeRunner matches the argv joined with single spaces, so this must equal the command
// detect_accelerators builds. If the flags or their order differ, the reply goes unmatched and the
// runner throws as if the tool could not start. The /opt/tools prefix is what fake_sources'
// find_program returns for a listed tool.
const char kNvidiaQuery[] =
    "/opt/tools/nvidia-smi --query-gpu=index,name,memory.total,uuid,driver_version "
    "--format=csv,noheader,nounits";
// lspci -mm is asked only when this answer yields no usable card; RocmSmiJson checks that it is
// then never run.
const char kRocm[] = "/opt/tools/rocm-smi --showproductname --showmeminfo vram --json";
const char kLspci[] = "/opt/tools/lspci -mm";
// Run through reply_ps, which adds the powershell prefix. Each output line is expected as
// name|driver.
const char kVideoQuery[] =
    "Get-CimInstance Win32_VideoController | ForEach-Object { \"$($_.Name)|$($_.DriverVersion)\" }";

// One-line serialisation lets a whole record, key order included, be compared as a single string.
std::string line(const Json& record) { return write_one_line(record); }

// The second row has [N/A] memory and an empty driver, and both become "UNKNOWN" without dropping
// the row. The third row has only four fields and is skipped, which leaves two records. Memory is
// read as MiB, so 12288 × 1048576 = 12884901888 bytes, and deviceId is built from the index column
// as cuda:N.
TEST(DetectAccelerators, NvidiaLines) {
  FakeRunner runner;
  runner.reply(kNvidiaQuery,
               answers("0, NVIDIA GeForce RTX 4070, 12288, GPU-1234-abcd, 550.54\n"
                       "1, Tesla T4, [N/A], GPU-5678, \n"
                       "2, Broken, 4096, GPU-9999\n"));
  Json list = detect_accelerators("UNKNOWN", fake_sources(runner, "linux", "/nonexistent", {"nvidia-smi"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(line(list[0]),
            R"j({"manufacturer": "NVIDIA", "model": "NVIDIA GeForce RTX 4070", "deviceId": "cuda:0", "memoryArchitecture": "dedicated-vram", "dedicatedVramBytes": 12884901888, "unifiedMemoryBytes": null, "driver": "550.54", "backend": "CUDA"})j");
  EXPECT_EQ(line(list[1]),
            R"j({"manufacturer": "NVIDIA", "model": "Tesla T4", "deviceId": "cuda:1", "memoryArchitecture": "dedicated-vram", "dedicatedVramBytes": "UNKNOWN", "unifiedMemoryBytes": null, "driver": "UNKNOWN", "backend": "CUDA"})j");
  EXPECT_EQ(write_one_line(list).find("GPU-"), std::string::npos);  // UUIDs are never kept
  // timeout_of reports the first recorded call's limit, or -1 if the command never ran.
  EXPECT_EQ(runner.timeout_of(kNvidiaQuery), 10.0);
}

TEST(DetectAccelerators, NvidiaWithoutAnswerGivesNothing) {
  // A non-zero exit, a time-out and whitespace-only output each give an empty array, not a record
  // full of unknowns.
  for (const testing::Reply& reply : {fails(9), times_out(), answers("  \n")}) {
    FakeRunner runner;
    runner.reply(kNvidiaQuery, reply);
    EXPECT_EQ(detect_accelerators("UNKNOWN", fake_sources(runner, "win32", "/x", {"nvidia-smi"})),
              Json::array());
  }
  FakeRunner runner;  // not on the path: never run
  detect_accelerators("UNKNOWN", fake_sources(runner, "linux"));
  EXPECT_FALSE(runner.ran("/opt/tools/nvidia-smi"));
}

// This brand string makes the host count as shared-memory. The first argument (the installed
// memory, 34359738368) becomes unifiedMemoryBytes, and the model is taken from system_profiler's
// Chipset Model line with its trailing space trimmed.
TEST(DetectAccelerators, AppleSilicon) {
  FakeRunner runner;
  runner.reply("sysctl -n machdep.cpu.brand_string", answers("Apple M2 Pro\n"));
  runner.reply("/usr/sbin/system_profiler SPDisplaysDataType",
               answers("Graphics/Displays:\n\n    Apple M2 Pro:\n\n      Chipset Model:  Apple M2 Pro GPU \n"
                       "      Type: GPU\n"));
  auto sources = fake_sources(runner, "darwin");
  Json list = detect_accelerators(34359738368, sources);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(line(list[0]),
            R"j({"manufacturer": "Apple", "model": "Apple M2 Pro GPU", "deviceId": "UNKNOWN", "memoryArchitecture": "unified-memory", "dedicatedVramBytes": null, "unifiedMemoryBytes": 34359738368, "driver": "UNKNOWN", "backend": "Metal"})j");
  // system_profiler gets 20 seconds, while the nvidia-smi query gets 10.
  EXPECT_EQ(runner.timeout_of("/usr/sbin/system_profiler SPDisplaysDataType"), 20.0);

  // sources still points at the same runner, so replacing the reply changes the next call. After a
  // time-out the model falls back to the trimmed CPU brand string, and memory is whatever was
  // passed in, here "UNKNOWN".
  runner.reply("/usr/sbin/system_profiler SPDisplaysDataType", times_out());
  list = detect_accelerators("UNKNOWN", sources);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["model"], "Apple M2 Pro");
  EXPECT_EQ(list[0]["unifiedMemoryBytes"], "UNKNOWN");
}

// A brand string that does not mark shared memory gives no unified record and skips
// system_profiler entirely. With no tools listed, the result is empty.
TEST(DetectAccelerators, IntelMacWithoutToolsHasNone) {
  FakeRunner runner;
  runner.reply("sysctl -n machdep.cpu.brand_string", answers("Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz"));
  EXPECT_EQ(detect_accelerators(17179869184, fake_sources(runner, "darwin")), Json::array());
  EXPECT_FALSE(runner.ran("/usr/sbin/system_profiler"));
}

// Same runner and replies, only the platform changes. On darwin the unified record precedes the
// nvidia-smi record; on linux only the nvidia-smi record appears.
TEST(DetectAccelerators, AppleRecordComesFirstOnlyOnMacOS) {
  FakeRunner runner;
  runner.reply("sysctl -n machdep.cpu.brand_string", answers("Apple M1"));
  runner.reply(kNvidiaQuery, answers("0, eGPU, 1024, GPU-1, 1.0"));
  Json list = detect_accelerators(8, fake_sources(runner, "darwin", "/x", {"nvidia-smi"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["manufacturer"], "Apple");
  EXPECT_EQ(list[1]["manufacturer"], "NVIDIA");
  list = detect_accelerators(8, fake_sources(runner, "linux", "/x", {"nvidia-smi"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["manufacturer"], "NVIDIA");
}

// Each card key (card0, CARD1) becomes the deviceId, and the "system" entry yields no record; its
// driver version is not copied into the cards. VRAM bytes are kept as given. CARD1's empty strings
// become "UNKNOWN" without dropping the card. Because cards were found, lspci is never asked.
TEST(DetectAccelerators, RocmSmiJson) {
  FakeRunner runner;
  runner.reply(kRocm, answers(R"j({"card0": {"Card series": "Navi 31 [Radeon RX 7900 XTX]", "VRAM Total Memory (B)": "25753026560"},
                                  "system": {"Driver version": "6.7.0"},
                                  "CARD1": {"Card Series": "", "VRAM Total Memory (B)": ""}})j"));
  Json list = detect_accelerators("UNKNOWN", fake_sources(runner, "linux", "/x", {"rocm-smi", "lspci"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(line(list[0]),
            R"j({"manufacturer": "AMD", "model": "Navi 31 [Radeon RX 7900 XTX]", "deviceId": "card0", "memoryArchitecture": "dedicated-vram", "dedicatedVramBytes": 25753026560, "unifiedMemoryBytes": null, "driver": "UNKNOWN", "backend": "ROCm"})j");
  EXPECT_EQ(list[1]["deviceId"], "CARD1");
  EXPECT_EQ(list[1]["model"], "UNKNOWN");
  EXPECT_EQ(list[1]["dedicatedVramBytes"], "UNKNOWN");
  EXPECT_EQ(runner.timeout_of(kRocm), 20.0);
  EXPECT_FALSE(runner.ran("/opt/tools/lspci"));
}

// Each rocm-smi answer is unusable in a different way: not JSON, not an object, VRAM not digits, a
// card that is not an object, no card keys, or extremely deep nesting. In every case all rocm-smi
// cards are discarded, even the well-formed card0, and the lspci answer is used instead. Of the
// three lspci lines only the VGA compatible controller line becomes a record, with its whole line
// as the model.
TEST(DetectAccelerators, UnusableRocmAnswerFallsBackToLspciOnLinux) {
  const std::string lspci =
      "00:00.0 \"Host bridge\" \"Advanced Micro Devices, Inc. [AMD]\" \"Root Complex\"\n"
      "03:00.0 \"VGA compatible controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Navi 21\"\n"
      "04:00.0 \"Display controller\" \"Intel Corporation\" \"Arc\"\n";
  for (const std::string& rocm : {std::string("not json"), std::string("[1, 2]"),
                                  std::string(R"j({"card0": {"Card series": "X", "VRAM Total Memory (B)": "lots"}})j"),
                                  std::string(R"j({"card0": {"Card series": "X"}, "card1": "oops"})j"),
                                  std::string(R"j({"system": {}})j"),
                                  // Nesting no parser should follow down the stack.
                                  std::string(R"j({"card0": )j") + std::string(100000, '[') +
                                      std::string(100000, ']') + "}",
                                  std::string(R"j({"card0": )j") + std::string(1000000, '[') +
                                      std::string(1000000, ']') + "}"}) {
    FakeRunner runner;
    runner.reply(kRocm, answers(rocm));
    runner.reply(kLspci, answers(lspci));
    Json list = detect_accelerators("UNKNOWN", fake_sources(runner, "linux", "/x", {"rocm-smi", "lspci"}));
    // Only the first 80 characters are printed on failure, so the million-bracket cases stay
    // readable.
    ASSERT_EQ(list.size(), 1u) << rocm.substr(0, 80);
    EXPECT_EQ(line(list[0]),
              R"j({"manufacturer": "AMD", "model": "03:00.0 \"VGA compatible controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Navi 21\"", "deviceId": "UNKNOWN", "memoryArchitecture": "unknown", "dedicatedVramBytes": "UNKNOWN", "unifiedMemoryBytes": null, "driver": "UNKNOWN", "backend": "UNKNOWN"})j");
  }
}

// On win32 a broken rocm-smi answer leads to the PowerShell video-controller query, not lspci. The
// trailing \r\n is trimmed from the first driver, an empty driver becomes "UNKNOWN", and a third
// |-field is ignored. The five lines give four records.
TEST(DetectAccelerators, UnusableRocmAnswerOnWindowsLeadsToVideoControllers) {
  FakeRunner runner;
  runner.reply(kRocm, answers("{broken"));
  runner.reply_ps(kVideoQuery, answers("AMD Radeon RX 6600|31.0.21001.45002\r\n"
                                       "Intel(R) UHD Graphics 770|\n"
                                       "|no name\n"
                                       "Microsoft Basic Display Adapter\n"
                                       "NVIDIA GeForce GTX 1650|27.21.14.5671|extra\n"));
  Json list = detect_accelerators("UNKNOWN", fake_sources(runner, "win32", "/x", {"rocm-smi", "lspci"}));
  EXPECT_FALSE(runner.ran("/opt/tools/lspci"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(line(list[0]),
            R"j({"manufacturer": "AMD", "model": "AMD Radeon RX 6600", "deviceId": "UNKNOWN", "memoryArchitecture": "unknown", "dedicatedVramBytes": "UNKNOWN", "unifiedMemoryBytes": null, "driver": "31.0.21001.45002", "backend": "UNKNOWN"})j");
  EXPECT_EQ(list[1]["manufacturer"], "Intel");
  EXPECT_EQ(list[1]["driver"], "UNKNOWN");
  EXPECT_EQ(list[2]["manufacturer"], "UNKNOWN");
  EXPECT_EQ(list[2]["driver"], "UNKNOWN");
  EXPECT_EQ(list[3]["manufacturer"], "NVIDIA");
  EXPECT_EQ(list[3]["driver"], "27.21.14.5671");
}

// The video-controller query is only a last resort. Once nvidia-smi yields a record, powershell
// never runs, so the second controller line never appears.
TEST(DetectAccelerators, WindowsVideoControllersOnlyWhenNothingElseFound) {
  FakeRunner runner;
  runner.reply(kNvidiaQuery, answers("0, NVIDIA GeForce RTX 3060, 12288, GPU-1, 551.23\n"));
  runner.reply_ps(kVideoQuery, answers("NVIDIA GeForce RTX 3060|31.0.15.5123\nIntel(R) UHD Graphics|1\n"));
  Json list = detect_accelerators("UNKNOWN", fake_sources(runner, "win32", "/x", {"nvidia-smi"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["deviceId"], "cuda:0");
  EXPECT_FALSE(runner.ran("powershell"));
}

// With no tools listed, Linux scans the PCI fixture under root. Each display device becomes a
// record with a generated model name, and its driver is the fixture's value when one is given and
// "UNKNOWN" otherwise.
TEST(DetectAccelerators, LinuxPciDisplayDevices) {
  FakeRunner runner;
  Json list = detect_accelerators("UNKNOWN", fake_sources(runner, "linux", fixture("system/linux-pci")));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(line(list[0]),
            R"j({"manufacturer": "Intel", "model": "Intel PCI display device 0x8086:0x46a6", "deviceId": "UNKNOWN", "memoryArchitecture": "unknown", "dedicatedVramBytes": "UNKNOWN", "unifiedMemoryBytes": null, "driver": "i915", "backend": "UNKNOWN"})j");
  EXPECT_EQ(list[1]["manufacturer"], "NVIDIA");
  EXPECT_EQ(list[1]["model"], "NVIDIA PCI display device 0x10de:0x2684");
  EXPECT_EQ(list[1]["driver"], "nvidia");
  EXPECT_EQ(list[2]["manufacturer"], "AMD");
  EXPECT_EQ(list[2]["model"], "AMD PCI display device 0x1002:0x73bf");
  EXPECT_EQ(list[2]["driver"], "UNKNOWN");
}

// The PCI scan adds nothing once nvidia-smi has found a device. The same fixture root is ignored
// on win32, and a missing root on linux gives an empty array rather than an error.
TEST(DetectAccelerators, PciBranchOnlyOnLinuxAndOnlyWhenEmpty) {
  FakeRunner runner;
  runner.reply(kNvidiaQuery, answers("0, RTX, 8192, GPU-1, 550\n"));
  auto sources = fake_sources(runner, "linux", fixture("system/linux-pci"), {"nvidia-smi"});
  EXPECT_EQ(detect_accelerators("UNKNOWN", sources).size(), 1u);
  FakeRunner quiet;
  EXPECT_EQ(detect_accelerators("UNKNOWN", fake_sources(quiet, "win32", fixture("system/linux-pci"))),
            Json::array());
  EXPECT_EQ(detect_accelerators("UNKNOWN", fake_sources(quiet, "linux", "/nonexistent")), Json::array());
}

// Runs a real shell script through real_system_sources' runner, replacing only the platform and
// find_program. The script checks its own argv and exits 3 or 4 on any other argument, so a wrong
// command line yields no record. The platform "other" keeps every platform branch out. Memory 2048
// MiB × 1048576 = 2147483648.
TEST(DetectAccelerators, RunsARealStandInTool) {
  testing::TempDir dir;
  const auto tool = dir / "nvidia-smi";
  testing::write_text(tool,
                      "#!/bin/sh\n"
                      "[ \"$1\" = --query-gpu=index,name,memory.total,uuid,driver_version ] || exit 3\n"
                      "[ \"$2\" = --format=csv,noheader,nounits ] || exit 4\n"
                      "echo '0, Stand-in GPU, 2048, GPU-x, 1.2.3'\n");
  // The script must be executable by its owner, or the runner cannot start it.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  SystemSources sources = real_system_sources();
  sources.platform = "other";
  sources.find_program = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "nvidia-smi") return tool.string();
    return std::nullopt;
  };
  Json list = detect_accelerators("UNKNOWN", sources);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["model"], "Stand-in GPU");
  EXPECT_EQ(list[0]["dedicatedVramBytes"], 2147483648);
}

// The section keys must come in this order. hw.memsize must be the first command run, because its
// 17179869184 feeds the unified-memory record. availableAtStartBytes is "UNKNOWN" because
// hw.pagesize and vm_stat have no reply.
TEST(ProbeHardware, SectionOrderAndMemoryFirst) {
  FakeRunner runner;
  runner.reply("sysctl -n hw.memsize", answers("17179869184"));
  runner.reply("sysctl -n machdep.cpu.brand_string", answers("Apple M1"));
  auto sources = fake_sources(runner, "darwin");
  Json section = probe_hardware(sources);
  std::vector<std::string> keys;
  for (const auto& item : section.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "cpu", "memory", "accelerators"}));
  ASSERT_FALSE(runner.calls.empty());
  EXPECT_EQ(runner.calls.front().first, "sysctl -n hw.memsize");
  ASSERT_EQ(section["accelerators"].size(), 1u);
  EXPECT_EQ(section["accelerators"][0]["unifiedMemoryBytes"], 17179869184);
  EXPECT_EQ(section["memory"]["availableAtStartBytes"], "UNKNOWN");
}

// The desktop fixture provides no PCI display devices and no tools are listed, so accelerators is
// an empty array.
TEST(ProbeHardware, LinuxFixtureEndToEnd) {
  FakeRunner runner;
  Json section = probe_hardware(fake_sources(runner, "linux", fixture("system/linux-desktop")));
  EXPECT_EQ(section["host"]["os"], "Linux");
  EXPECT_EQ(section["cpu"]["logicalCores"], 4);
  EXPECT_EQ(section["memory"]["installedBytes"], 16710053888);
  EXPECT_EQ(section["accelerators"], Json::array());
}

}  // namespace
}  // namespace brisvane
