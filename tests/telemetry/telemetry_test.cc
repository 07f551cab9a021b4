#include "brisvane_bench/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/system/fake_runner.h"

namespace brisvane {
namespace {

using testing::answers;
using testing::FakeRunner;
using testing::fake_sources;
using testing::Reply;

const char* kUnavailable = "UNAVAILABLE";

Json reading(double value, const char* unit, const char* scope, const char* source) {
  return {{"value", value}, {"unit", unit}, {"scope", scope}, {"source", source}};
}
Json accel(double value, const char* unit, const char* source) {
  return reading(value, unit, "accelerator", source);
}

std::string nvidia(const char* field) {
  return std::string("/opt/tools/nvidia-smi --query-gpu=") + field + " --format=csv,noheader,nounits";
}

struct NvidiaCase {
  const char* name;
  Reply power, temperature, memory;
  Json expected_power, expected_temperature, expected_memory;
};

TEST(NvidiaTelemetry, ReadsTheFirstGpu) {
  const NvidiaCase cases[] = {
      {"readings", answers("71.25\n"), answers("64\n"), answers("4096\n"),
       Json::array({accel(71.25, "W", "nvidia-smi")}), Json::array({accel(64.0, "C", "nvidia-smi")}),
       accel(4294967296.0, "bytes", "nvidia-smi")},
      // Only the first GPU counts on a two-GPU machine.
      {"two_gpus", answers("100.5\n20.0\n"), answers("70\n40\n"), answers("10, 3\n20\n"),
       Json::array({accel(100.5, "W", "nvidia-smi")}), Json::array({accel(70.0, "C", "nvidia-smi")}),
       accel(10.0 * 1048576, "bytes", "nvidia-smi")},
      // Power not supported on this card: the others are still readings.
      {"na_power", answers("[N/A]\n"), answers("55\n"), answers("12\n"), kUnavailable,
       Json::array({accel(55.0, "C", "nvidia-smi")}), accel(12.0 * 1048576, "bytes", "nvidia-smi")},
      {"failures", testing::fails(6), testing::times_out(), answers("  \n"), kUnavailable, kUnavailable,
       kUnavailable},
      {"not_numbers", answers("nan\n"), answers("inf\n"), answers("12 MiB\n"), kUnavailable, kUnavailable,
       kUnavailable},
  };
  for (const NvidiaCase& c : cases) {
    FakeRunner runner;
    runner.reply(nvidia("power.draw"), c.power);
    runner.reply(nvidia("temperature.gpu"), c.temperature);
    runner.reply(nvidia("memory.used"), c.memory);
    auto source = nvidia_telemetry(fake_sources(runner, "linux", "/", {"nvidia-smi"}));
    EXPECT_EQ(source->accelerator_power(), c.expected_power) << c.name;
    EXPECT_EQ(source->accelerator_temperature(), c.expected_temperature) << c.name;
    EXPECT_EQ(source->accelerator_memory_used(), c.expected_memory) << c.name;
    for (const auto& call : runner.calls) EXPECT_EQ(call.second, 10.0) << c.name;
  }
}

TEST(NvidiaTelemetry, WithoutTheToolAsksNothing) {
  FakeRunner runner;
  auto source = nvidia_telemetry(fake_sources(runner, "linux"));
  EXPECT_EQ(source->accelerator_power(), kUnavailable);
  EXPECT_EQ(source->accelerator_memory_used(), kUnavailable);
  EXPECT_TRUE(runner.calls.empty());
}

struct AmdCase {
  const char* name;
  const char* power;
  const char* temperature;
  const char* memory;
  Json expected_power, expected_temperature, expected_memory;
};

TEST(AmdTelemetry, ReadsTheFirstCard) {
  const AmdCase cases[] = {
      {"readings",
       R"j({"system": {"x": 1}, "card0": {"Average Graphics Package Power (W)": "31.0"}, "card1": {}})j",
       R"j({"Card0": {"Temperature (Sensor junction) (C)": "60.0", "Temperature (Sensor edge) (C)": "51.0"}})j",
       R"j({"card0": {"VRAM Total Memory (B)": "17163091968", "VRAM Total Used Memory (B)": "524288"}})j",
       Json::array({accel(31.0, "W", "rocm-smi")}), Json::array({accel(51.0, "C", "rocm-smi")}),
       accel(524288.0, "bytes", "rocm-smi")},
      // The first power key holds text; the second one's value is used.
      {"second_power_key",
       R"j({"card0": {"Average Graphics Package Power (W)": "N/A", "Current Socket Graphics Package Power (W)": 45.0}})j",
       R"j({"card0": {"Edge TEMPERATURE": "n/a", "edge temperature 2": 48}})j", R"j({"card0": {}})j",
       Json::array({accel(45.0, "W", "rocm-smi")}), Json::array({accel(48.0, "C", "rocm-smi")}), kUnavailable},
      {"no_card", R"j({"system": {}})j", R"j([1, 2])j", "not json", kUnavailable, kUnavailable, kUnavailable},
      {"card_not_object", R"j({"card0": "31.0"})j", R"j({"card0": {"Temperature (Sensor edge) (C)": null}})j",
       R"j({"card0": {"VRAM Total Used Memory (B)": "lots"}})j", kUnavailable, kUnavailable, kUnavailable},
  };
  for (const AmdCase& c : cases) {
    FakeRunner runner;
    runner.reply("/opt/tools/rocm-smi --showpower --json", answers(c.power));
    runner.reply("/opt/tools/rocm-smi --showtemp --json", answers(c.temperature));
    runner.reply("/opt/tools/rocm-smi --showmeminfo vram --json", answers(c.memory));
    auto source = amd_telemetry(fake_sources(runner, "linux", "/", {"rocm-smi"}));
    EXPECT_EQ(source->accelerator_power(), c.expected_power) << c.name;
    EXPECT_EQ(source->accelerator_temperature(), c.expected_temperature) << c.name;
    EXPECT_EQ(source->accelerator_memory_used(), c.expected_memory) << c.name;
  }
}

TEST(TelemetrySource, AppleWinsThenNvidiaThenAmd) {
  auto makers = [](std::vector<const char*> names) {
    Json list = Json::array();
    for (const char* n : names) list.push_back({{"manufacturer", n}});
    return list;
  };
  struct Case {
    std::vector<const char*> makers;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {{"NVIDIA", "Apple"}, "Apple"}, {{"AMD", "NVIDIA"}, "NVIDIA"}, {{"Intel", "AMD"}, "AMD"},
      {{"Intel"}, nullptr},           {{}, nullptr},
  };
  FakeRunner runner;
  // NVIDIA's tools are installed, yet on a machine with an Apple GPU they
  // are never asked.
  runner.reply(nvidia("power.draw"), answers("50\n"));
  auto sources = fake_sources(runner, "darwin", "/", {"nvidia-smi", "rocm-smi"});
  for (const Case& c : cases) {
    auto source = choose_telemetry_source(makers(c.makers), sources);
    if (c.chosen == nullptr) {
      EXPECT_EQ(source, nullptr);
      continue;
    }
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->manufacturer(), c.chosen);
  }
  auto apple = choose_telemetry_source(makers({"Apple", "NVIDIA"}), sources);
  EXPECT_EQ(apple->accelerator_power(), kUnavailable);
  EXPECT_EQ(apple->accelerator_temperature(), kUnavailable);
  EXPECT_EQ(apple->accelerator_memory_used(), kUnavailable);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(choose_telemetry_source("UNKNOWN", sources), nullptr);
}

TEST(SystemMemoryUsed, DifferenceOfTwoSnapshots) {
  testing::TempDir root;
  testing::write_text(root / "proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 1000 kB\n");
  FakeRunner runner;
  auto sources = fake_sources(runner, "linux", root.path());
  const Json installed = 16384000000;
  const char* source = "platform memory snapshot delta (before vs. after benchmark)";
  struct Case {
    const char* name;
    Json installed, before, expected;
  } cases[] = {
      {"used", installed, 1024000 + 4096, reading(4096.0, "bytes", "system-wall", source)},
      {"unchanged", installed, 1024000, reading(0.0, "bytes", "system-wall", source)},
      // More memory free afterwards is not a negative use.
      {"more_free_after", installed, 1000, kUnavailable},
      {"installed_unknown", "UNKNOWN", 1024000 + 1, kUnavailable},
      {"before_unknown", installed, "UNKNOWN", kUnavailable},
      {"before_float", installed, 2048000.0, kUnavailable},
      {"before_negative", installed, -1, kUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_memory_used_reading(c.installed, c.before, sources), c.expected) << c.name;
  }
  testing::write_text(root / "proc/meminfo", "MemTotal: 16000000 kB\n");
  EXPECT_EQ(system_memory_used_reading(installed, 1024000, sources), kUnavailable);
}

}  // namespace
}  // namespace brisvane
