/*
 * Tests parse_llama_bench_version, llama_bench_version, find_llama_bench and drivers_info. The
 * parser accepts only a strict "version: TOKEN (build N, commit HEX)" line and counts "loaded NAME
 * backend from" lines. llama_bench_version runs "PATH --version" through the runner and parses
 * both output streams. drivers_info asks each listed tool for a driver version and adds a key only
 * for an answer it can use.
 */
#include "brisvane_bench/system/software.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/system/fake_runner.h"

namespace brisvane {
namespace {

using testing::answers;
using testing::FakeRunner;
using testing::fake_sources;
using testing::Reply;

// Keys are listed in the order the parser emits, and EXPECT_EQ compares whole objects.
Json runtime(const char* version, const char* build, const char* commit, const char* backends) {
  return {{"llamaCppVersion", version},
          {"llamaBenchBuildNumber", build},
          {"llamaCppCommit", commit},
          {"backendsCompiled", backends}};
}

// "plain" and "no_build" lack a build number, and "upper_hex_commit" has an uppercase commit, so
// the whole version line is rejected. Spaces around the punctuation are flexible. Backends are
// sorted in byte order ("CPU,Metal,blas") with duplicates dropped, and the load_backend: prefix is
// optional. A line without "from", or with two spaces after loaded, is not counted.
TEST(LlamaBenchVersion, ParsesVersionLineAndLoadedBackends) {
  struct Case {
    const char* name;
    const char* text;
    Json expected;
  } cases[] = {
      {"plain", "version: 4589 (b12366, commit 1a2b)\n", runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN")},
      {"full", "version: b5200 (build 5200, commit 9f8e7d6)\nbuilt with cc\n",
       runtime("b5200", "5200", "9f8e7d6", "UNKNOWN")},
      {"spaces", "version:b1(build  12,commit   ab)", runtime("b1", "12", "ab", "UNKNOWN")},
      // A token and a commit in parentheses but no build number.
      {"no_build", "version: 1.0 (commit abc)", runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN")},
      {"upper_hex_commit", "version: x (build 1, commit ABC)", runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN")},
      // The first line that matches wins, not the first "version:".
      {"second_line", "gguf version: 3\nversion: b9 (build 9, commit 0f)\nversion: b8 (build 8, commit 0e)",
       runtime("b9", "9", "0f", "UNKNOWN")},
      {"backends_sorted_distinct",
       "load_backend: loaded Metal backend from x\nload_backend: loaded CPU backend from y\n"
       "load_backend: loaded CPU backend from y\nloaded blas backend from z\n",
       runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "CPU,Metal,blas")},
      {"backend_without_from", "loaded CUDA backend\nloaded  CUDA backend from x",
       runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_llama_bench_version(c.text), c.expected) << c.name;
  }
}

// Exit status 1 does not matter. The version line on stderr is still parsed, and the expected
// limit is 30 seconds.
TEST(LlamaBenchVersion, ReadsBothStreamsWhateverTheExitStatus) {
  FakeRunner runner;
  Reply reply{"usage: llama-bench [options]\n", 1};
  reply.err = "load_backend: loaded RPC backend from /x/libggml-rpc.so\n"
              "load_backend: loaded CPU backend from /x/libggml-cpu.so\n"
              "version: b10470 (build 10470, commit 34af94cd9)\n";
  runner.reply("/bin/llama-bench --version", reply);
  EXPECT_EQ(llama_bench_version("/bin/llama-bench", fake_sources(runner, "linux")),
            runtime("b10470", "10470", "34af94cd9", "CPU,RPC"));
  EXPECT_EQ(runner.timeout_of("/bin/llama-bench --version"), 30.0);
}

// The captured real output has no version line, so every field stays "UNKNOWN".
TEST(LlamaBenchVersion, RealBuildWithoutVersionOptionIsUnknown) {
  FakeRunner runner;
  std::filesystem::path capture = testing::fixture("llama-bench-real/version");
  Reply reply{testing::read_text(capture / "stdout.txt"), 1};
  reply.err = testing::read_text(capture / "stderr.txt");
  runner.reply("llama-bench --version", reply);
  EXPECT_EQ(llama_bench_version("llama-bench", fake_sources(runner, "linux")),
            runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"));
}

// A runner that throws on start and a timed-out run both give all four fields "UNKNOWN" rather
// than an error.
TEST(LlamaBenchVersion, UnstartableOrTimedOutIsAllUnknown) {
  FakeRunner runner;  // no reply: cannot start
  Json unknown = runtime("UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN");
  EXPECT_EQ(llama_bench_version("llama-bench", fake_sources(runner, "linux")), unknown);
  Reply late = testing::times_out();
  late.err = "version: b1 (build 1, commit a)";
  runner.reply("llama-bench --version", late);
  EXPECT_EQ(llama_bench_version("llama-bench", fake_sources(runner, "linux")), unknown);
}

// The result is find_program's path for "llama-bench", or nullopt when it is not found.
TEST(FindLlamaBench, UsesTheSearchPath) {
  FakeRunner runner;
  EXPECT_EQ(find_llama_bench(fake_sources(runner, "linux", "/", {"llama-bench"})), "/opt/tools/llama-bench");
  EXPECT_EQ(find_llama_bench(fake_sources(runner, "linux")), std::nullopt);
}

// For nvidia-smi only the first line is kept, trimmed. A failing, blank or unstartable answer
// leaves the key out. The rocm-smi answer is kept across its lines with only the outer blank lines
// removed, and it wins over rocminfo. rocminfo is asked only when rocm-smi is absent.
TEST(DriversInfo, TakesWhatEachToolAnswers) {
  const std::string nvidia = "/opt/tools/nvidia-smi --query-gpu=driver_version --format=csv,noheader";
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::vector<std::pair<std::string, Reply>> replies;
    Json expected;
  } cases[] = {
      {"no_tools", {}, {}, Json::object()},
      {"two_gpus_first_driver", {"nvidia-smi"}, {{nvidia, answers("  550.54.14 \n550.54.15\n")}},
       {{"nvidia", "550.54.14"}}},
      {"nvidia_fails", {"nvidia-smi"}, {{nvidia, testing::fails(9)}}, Json::object()},
      {"nvidia_blank", {"nvidia-smi"}, {{nvidia, answers(" \n")}}, Json::object()},
      {"nvidia_cannot_start", {"nvidia-smi"}, {}, Json::object()},
      {"rocm_smi_multiline",
       {"rocm-smi", "rocminfo"},
       {{"/opt/tools/rocm-smi --showdriverversion", answers("\n== ROCm ==\nDriver version: 6.8.5\n")},
        {"/opt/tools/rocminfo --showdriverversion", answers("other")}},
       {{"amd", "== ROCm ==\nDriver version: 6.8.5"}}},
      {"rocminfo_when_no_rocm_smi",
       {"rocminfo"},
       {{"/opt/tools/rocminfo --showdriverversion", answers("6.8.5")}},
       {{"amd", "6.8.5"}}},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    for (const auto& [line, reply] : c.replies) runner.reply(line, reply);
    EXPECT_EQ(drivers_info(fake_sources(runner, "linux", "/", c.tools)), c.expected) << c.name;
    // Every recorded call, whichever tool it is, must use a 10-second limit.
    for (const auto& call : runner.calls) EXPECT_EQ(call.second, 10.0) << c.name;
  }
}

}  // namespace
}  // namespace brisvane
