#include "brisvane_bench/workloads/llm/invocation.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::fixture;
using testing::read_text;

std::string capture(const std::string& name, const std::string& stream) {
  return read_text(fixture("llama-bench-real/" + name + "/" + stream + ".txt"));
}

TEST(BuildCommand, OrderAndOptionalDevice) {
  std::vector<std::string> expected = {"B", "-m", "M",  "-d", "8192", "-p", "512", "-n",
                                       "128", "-r", "3", "-o", "json", "-v"};
  EXPECT_EQ(build_command("B", "M", 8192, 512, 128, 3), expected);
  expected.push_back("-dev");
  expected.push_back("Vulkan1");
  EXPECT_EQ(build_command("B", "M", 8192, 512, 128, 3, "Vulkan1"), expected);
}

TEST(BuildCommand, MatchesTheRealCaptureArguments) {
  std::string argv = capture("bench-json", "argv");
  std::string built;
  for (const std::string& a : build_command("/opt/llm/bin/llama-bench", "/opt/llm/models/tiny-f32.gguf", 0, 32, 16, 3))
    built += a + "\n";
  EXPECT_EQ(built, argv);
}

TEST(ParseDeviceListing, RealCaptures) {
  EXPECT_TRUE(parse_device_listing(join_listing_output(capture("list-devices", "stdout"),
                                                       capture("list-devices", "stderr")))
                  .empty());
  auto rows = parse_device_listing(join_listing_output(capture("dl-rpc-list-devices", "stdout"),
                                                       capture("dl-rpc-list-devices", "stderr")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], DeviceInfo("RPC0", "127.0.0.1:50052", 24105, 24105));
  EXPECT_TRUE(parse_device_listing(capture("library-missing", "stderr")).empty());
}

TEST(ParseDeviceListing, RowShapes) {
  struct Case {
    const char* line;
    std::optional<DeviceInfo> row;
  } cases[] = {
      {"  CUDA0: NVIDIA GeForce RTX 4070 (12288 MiB, 11810 MiB free)",
       DeviceInfo("CUDA0", "NVIDIA GeForce RTX 4070", 12288, 11810)},
      {"  Vulkan0: AMD Radeon (TM) Graphics (16384 MiB, 15000 MiB free)  ",
       DeviceInfo("Vulkan0", "AMD Radeon (TM) Graphics", 16384, 15000)},
      {"MTL0:Apple M2 (98304 MiB, 98303 MiB free)", DeviceInfo("MTL0", "Apple M2", 98304, 98303)},
      {"  CPU: x (0 MiB, 0 MiB free)", DeviceInfo("CPU", "x", 0, 0)},
      {"Available devices:", std::nullopt},
      {"  (none)", std::nullopt},
      {"  CUDA0: name (12288 MiB, 11810 MiB free) trailing", std::nullopt},
      {"  CUDA0: (12288 MiB, 11810 MiB free)", std::nullopt},
      {"  CUDA0: name (12288 MiB,11810 MiB free)", std::nullopt},
      {"  CUDA0: name (99999999999999999999 MiB, 1 MiB free)", std::nullopt},
      {"  : name (1 MiB, 1 MiB free)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto rows = parse_device_listing(c.line);
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u) << c.line;
      EXPECT_EQ(rows[0], *c.row) << c.line;
    } else {
      EXPECT_TRUE(rows.empty()) << c.line;
    }
  }
}

TEST(SelectDevice, Choices) {
  DeviceInfo cpu("CPU", "cpu", 0, 0), small("CUDA0", "a", 8192, 8000), big("CUDA1", "b", 16384, 16000),
      small2("Vulkan0", "c", 8192, 8100);
  EXPECT_FALSE(select_device({}));
  EXPECT_FALSE(select_device({big, cpu}));
  EXPECT_EQ(select_device({small, big}), big);
  EXPECT_EQ(select_device({small, small2}), small);
  EXPECT_EQ(select_device({cpu, small2, small}), small2);
}

TEST(OffloadEvidence, FirstWellFormedLineWins) {
  EXPECT_EQ(extract_offload_evidence("x\nload_tensors: offloaded 33/33 layers to GPU\n"
                                     "load_tensors: offloaded 1/33 layers to GPU\n"),
            (OffloadEvidence{33, 33}));
  EXPECT_EQ(extract_offload_evidence("load_tensors: offloaded x/3 layers to GPU\n"
                                     "load_tensors: offloaded 0/3 layers to GPU"),
            (OffloadEvidence{0, 3}));
  EXPECT_FALSE(extract_offload_evidence("load_tensors: offloading 3 repeating layers to GPU\n"));
  EXPECT_FALSE(extract_offload_evidence(""));
  EXPECT_FALSE(extract_offload_evidence(capture("bench-json-ngl0", "stderr")));
  EXPECT_EQ(extract_offload_evidence(capture("dl-bench-json-ngl99", "stderr")), (OffloadEvidence{5, 5}));
}

// The stand-in, copied under the real program's name with its settings.
class FakeLlamaBench : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "llama-bench";
    std::filesystem::copy_file(testing::test_program("fake-llama-bench"), exe_);
    model_ = (dir_ / "model.gguf").string();
    testing::write_text(model_, "GGUF");
  }
  void settings(const std::string& json) { testing::write_text(dir_ / "fake-llama-bench.json", json); }

  testing::TempDir dir_;
  std::filesystem::path exe_;
  std::string model_;
};

TEST_F(FakeLlamaBench, SuccessfulRunKeepsStreamsApart) {
  settings(R"({"devices": "cuda"})");
  auto command = build_command(exe_.string(), model_, 0, 32, 16, 3);
  LlamaBenchRun run = run_llama_bench(command, 30);
  EXPECT_EQ(run.command(), command);
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_FALSE(run.timed_out());
  EXPECT_FALSE(run.crashed());
  EXPECT_EQ(run.stdout_text().front(), '[');
  EXPECT_EQ(run.stdout_text().find("load_tensors"), std::string::npos);
  EXPECT_EQ(extract_offload_evidence(run.stderr_text()), (OffloadEvidence{33, 33}));
}

TEST_F(FakeLlamaBench, TimeOutKillsAndKeepsPartialOutput) {
  settings(R"({"mode": "hang"})");
  auto start = std::chrono::steady_clock::now();
  LlamaBenchRun run = run_llama_bench(build_command(exe_.string(), model_, 0, 32, 16, 3), 1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(run.timed_out());
  EXPECT_FALSE(run.exit_code());
  EXPECT_FALSE(run.crashed());
  EXPECT_EQ(run.stdout_text(), "[\n");
  EXPECT_NE(run.stderr_text().find("load_tensors: loading model tensors"), std::string::npos);
}

TEST_F(FakeLlamaBench, SignalGivesNegativeExitCode) {
  settings(R"({"mode": "crash", "signal": "KILL"})");
  LlamaBenchRun run = run_llama_bench(build_command(exe_.string(), model_, 0, 32, 16, 3), 30);
  EXPECT_EQ(run.exit_code(), -9);
  EXPECT_TRUE(run.crashed());
  EXPECT_FALSE(run.timed_out());
  EXPECT_EQ(run.stdout_text(), "");
}

TEST_F(FakeLlamaBench, EnvironmentWinsOverSettingsFile) {
  settings(R"({"mode": "crash"})");
  ProcessOptions options;
  options.env["FAKE_LLAMA_BENCH_MODE"] = "missing-model";
  ProcessResult result = system_process_runner().run(build_command(exe_.string(), model_, 0, 1, 1, 1), options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "[\n");
}

TEST_F(FakeLlamaBench, MissingProgramRaises) {
  EXPECT_THROW(run_llama_bench({(dir_ / "absent" / "llama-bench").string(), "--list-devices"}, 5),
               ProcessStartError);
}

TEST_F(FakeLlamaBench, ListDevicesIgnoresExitStatus) {
  settings(R"({"devices": "vulkan", "list_mode": "fail"})");
  auto rows = list_devices(exe_.string());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], DeviceInfo("Vulkan0", "NVIDIA GeForce RTX 3060", 12288, 11810));
}

TEST_F(FakeLlamaBench, ListDevicesNeverFails) {
  EXPECT_TRUE(list_devices((dir_ / "absent").string()).empty());
  settings(R"({"mode": "missing-library"})");
  EXPECT_TRUE(list_devices(exe_.string()).empty());
}

}  // namespace
}  // namespace brisvane
