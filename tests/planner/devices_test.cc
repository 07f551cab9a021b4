/*
 * Feeds parse_runtime_devices the text llama-bench prints for --list-devices, with stdout and
 * stderr joined. Checks the devices, sizes, backend words and memory-sharing flags it extracts.
 * Sharing comes from separate lines: ggml_vulkan lines are matched to Vulkan devices by index, and
 * the Metal line applies to every Metal device. The last test runs a test program whose listing
 * shape is chosen through an environment variable.
 */
#include "brisvane_bench/planner/devices.h"

#include <gtest/gtest.h>

#include "brisvane_bench/core/process.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

// Listing sizes are in MiB; expected byte counts are built from this.
constexpr int64_t kMiB = 1048576;

TEST(ParseRuntimeDevices, RealRpcCapture) {
  auto dir = testing::fixture("llama-bench-real/dl-rpc-list-devices");
  auto devices = parse_runtime_devices(
      testing::read_text(dir / "stdout.txt") + "\n" + testing::read_text(dir / "stderr.txt"));
  ASSERT_EQ(devices.size(), 1u);
  // The RPC device's name is its address, its total and free sizes are equal in this capture, and
  // sharing is unknown.
  EXPECT_EQ(devices[0], RuntimeDevice("RPC0", "127.0.0.1:50052", "rpc", 24105 * kMiB, 24105 * kMiB,
                                      std::nullopt));
  // A listing that says (none), and empty text, both give no devices rather than an error.
  EXPECT_TRUE(parse_runtime_devices("Available devices:\n  (none)\n\n").empty());
  EXPECT_TRUE(parse_runtime_devices("").empty());
}

TEST(ParseRuntimeDevices, MappingForm) {
  RuntimeDevice d("SYCL0", "Intel Arc", std::nullopt, 2 * kMiB, kMiB, std::nullopt);
  // Member order is fixed, an absent backend or sharing value is written as null, and the source
  // names the llama-bench command.
  EXPECT_EQ(write_one_line(d.to_json()),
            R"({"deviceId": "SYCL0", "name": "Intel Arc", "backend": null, "totalBytes": 2097152, )"
            R"("freeBytes": 1048576, "unifiedMemory": null, "source": "llama.cpp llama-bench --list-devices"})");
}

TEST(ParseRuntimeDevices, BackendWords) {
  struct Case {
    const char* id;
    std::optional<std::string> backend;
  } cases[] = {{"MTL0", "metal"}, {"Vulkan12", "vulkan"}, {"CUDA0", "cuda"}, {"ROCm1", "rocm"},
               {"BLAS", "blas"},  {"CPU", "cpu"},         {"RPC0", "rpc"},   {"SYCL0", std::nullopt},
               {"cuda0", std::nullopt}};
  // The backend word comes from the id's letter prefix. The match is case-sensitive, and SYCL has
  // no word.
  for (const Case& c : cases) EXPECT_EQ(backend_for_device_id(c.id), c.backend) << c.id;
}

TEST(ParseRuntimeDevices, MemorySharing) {
  std::string listing =
      "ggml_cuda_init: found 1 CUDA devices:\n"
      "   ggml_vulkan: 0 = AMD Radeon (TM) Graphics (RADV) | uma: 1 | fp16: 1 |\n"
      "ggml_vulkan: 2 = Other (x) | uma: 0 |\n"
      "ggml_metal_device_init: has unified memory    = true\n"
      "ggml_metal_device_init: has unified memory=false\n"
      "ggml_metal_device_init: has unified memory = True\n"
      "Available devices:\n"
      "  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23008 MiB free)\n"
      "  Vulkan0: AMD Radeon (TM) Graphics (16384 MiB, 15000 MiB free)\n"
      "  Vulkan1: NVIDIA GeForce RTX 3060 (12288 MiB, 11810 MiB free)\n"
      "  Vulkan2: Other (100 MiB, 50 MiB free)\n"
      "  MTL0: Apple M2 Max (98304 MiB, 98303 MiB free)\n"
      "  MTL1: Apple M2 Max (1 MiB, 1 MiB free)\n"
      "  SYCL0: Intel Arc (8192 MiB, 8000 MiB free)\n";
  // Names keep inner parentheses such as (TM); only the size group is cut off.
  auto devices = parse_runtime_devices(listing);
  ASSERT_EQ(devices.size(), 7u);
  EXPECT_EQ(devices[0].backend(), "cuda");
  // The CUDA device gets no sharing value, since only Vulkan and Metal lines supply one.
  EXPECT_EQ(devices[0].unified_memory(), std::nullopt);
  EXPECT_EQ(devices[1].name(), "AMD Radeon (TM) Graphics");
  EXPECT_EQ(devices[1].total_bytes(), 16384 * kMiB);
  EXPECT_EQ(devices[1].free_bytes(), 15000 * kMiB);
  EXPECT_EQ(devices[1].unified_memory(), true);
  EXPECT_EQ(devices[2].unified_memory(), std::nullopt);  // no line for index 1
  // uma: 0 gives false.
  EXPECT_EQ(devices[3].unified_memory(), false);
  // The later Metal line replaces the earlier; "True" is not a Metal line.
  EXPECT_EQ(devices[4].unified_memory(), false);
  // Both Metal devices take the one Metal value.
  EXPECT_EQ(devices[5].unified_memory(), false);
  // SYCL has neither a backend word nor a sharing line.
  EXPECT_EQ(devices[6].backend(), std::nullopt);
  EXPECT_EQ(devices[6].unified_memory(), std::nullopt);
}

TEST(ParseRuntimeDevices, CudaNeverTakesVulkanSharing) {
  auto devices = parse_runtime_devices(
      "ggml_vulkan: 0 = X (y) | uma: 1 |\n  CUDA0: X (10 MiB, 5 MiB free)\n  VulkanX: X (10 MiB, 5 MiB free)\n");
  ASSERT_EQ(devices.size(), 2u);
  // The Vulkan line for index 0 is not applied to CUDA0, even though the index matches.
  EXPECT_EQ(devices[0].unified_memory(), std::nullopt);
  EXPECT_EQ(devices[1].unified_memory(), std::nullopt);  // suffix is not a number
}

TEST(ParseRuntimeDevices, StandInListingsOfEveryShape) {
  struct Case {
    const char* devices;
    const char* id;
    std::optional<bool> unified;
  } cases[] = {{"cuda", "CUDA0", std::nullopt},
               {"vulkan", "Vulkan0", false},
               {"vulkan-unified", "Vulkan0", true},
               {"metal", "MTL0", true},
               {"rpc", "RPC0", std::nullopt}};
  for (const Case& c : cases) {
    ProcessOptions options;
    // The environment variable picks which listing shape the program prints.
    options.env["FAKE_LLAMA_BENCH_DEVICES"] = c.devices;
    ProcessResult r = system_process_runner().run(
        {testing::test_program("fake-llama-bench").string(), "--list-devices"}, options);
    ASSERT_EQ(r.exit_code, 0);
    // Joined the same way as the captured stdout and stderr in the first test.
    auto devices = parse_runtime_devices(r.out + "\n" + r.err);
    ASSERT_EQ(devices.size(), 1u) << c.devices;
    EXPECT_EQ(devices[0].device_id(), c.id);
    EXPECT_EQ(devices[0].unified_memory(), c.unified) << c.devices;
  }
}

}  // namespace
}  // namespace brisvane
