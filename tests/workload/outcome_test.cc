/*
 * Tests classify, which turns one llama-bench run into a ClassifiedResult. A run holds argv, exit
 * code, stdout, stderr, and timeout and crash flags; the result holds a status, an optional
 * failure record, device and backend labels, model details and measurements. Runs come from
 * make_run, from captured real runs under the llama-bench-real fixtures, or from executing the
 * fake-llama-bench test program via build_command and run_llama_bench. Every failure is expected
 * to leave measurements at empty_measurements() with UNKNOWN labels. Successful parses take
 * throughput figures from the JSON rows on stdout.
 */
#include "brisvane_bench/workloads/llm/outcome.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "brisvane_bench/schema/vocabulary.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::fixture;
using testing::read_text;

// Mirrors how the runner sets its flags. A timed-out run carries no exit code, and only a negative
// code without a timeout counts as crashed: -11 gives crashed true, 1 gives false.
LlamaBenchRun make_run(std::optional<int> exit_code, std::string out, std::string err,
                       bool timed_out = false) {
  bool crashed = !timed_out && exit_code && *exit_code < 0;
  return LlamaBenchRun({"llama-bench"}, timed_out ? std::nullopt : exit_code, std::move(out),
                       std::move(err), timed_out, crashed);
}

// Reads exit_code.txt, stdout.txt and stderr.txt from the fixture folder. Captured runs are never
// timed out.
LlamaBenchRun capture(const std::string& name) {
  auto dir = fixture("llama-bench-real/" + name);
  int code = std::stoi(read_text(dir / "exit_code.txt"));
  return make_run(code, read_text(dir / "stdout.txt"), read_text(dir / "stderr.txt"));
}

// Throws if failure is empty or has no message, so call it only on failing results.
std::string message(const ClassifiedResult& r) { return r.failure->at("message").get<std::string>(); }

// The shape every failed classification must have: no figures and every label UNKNOWN.
void expect_empty_measurements(const ClassifiedResult& r) {
  EXPECT_EQ(r.measurements, empty_measurements());
  EXPECT_EQ(r.device_used, "UNKNOWN");
  EXPECT_EQ(r.backend_used, "UNKNOWN");
  EXPECT_EQ(r.model_type, "UNKNOWN");
  EXPECT_EQ(r.model_n_params, "UNKNOWN");
}

TEST(Classify, RealPassCaptureIsNormalized) {
  ClassifiedResult r = classify(capture("bench-json"), /*accelerator_required=*/false);
  EXPECT_EQ(r.status, "PASS");
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.device_used, "UNKNOWN");  // the static CPU build prints no offload line
  EXPECT_EQ(r.backend_used, "CPU");
  EXPECT_EQ(r.model_type, "llama ?B all F32");
  EXPECT_EQ(r.model_n_params, 1049728);
  ASSERT_TRUE(r.llama_bench_rows);
  EXPECT_EQ(r.llama_bench_rows->size(), 2u);
  const Json& pp = r.measurements["promptTokensPerSecond"];
  EXPECT_EQ(pp["unit"], "tok/s");
  // mean and stddev are avg_ts and stddev_ts as written, hence exact equality. samples is the
  // samples_ts list.
  EXPECT_EQ(pp["mean"], 21116.766217);
  EXPECT_EQ(pp["stddev"], 1114.190534);
  EXPECT_EQ(pp["samples"], Json::parse("[20009.9, 21102.2, 22238.1]"));
  EXPECT_EQ(r.measurements["generationTokensPerSecond"]["mean"], 5740.283797);
  // The sum of all six samples_ns values across both rows, in nanoseconds. durationSeconds is that
  // total divided by 1e9.
  double ns = 1599208 + 1516426 + 1438969 + 2959975 + 2579168 + 2851110;
  EXPECT_DOUBLE_EQ(r.measurements["durationSeconds"].get<double>(), ns / 1e9);
  // Memory and power are not measured, so they are marked UNAVAILABLE rather than UNKNOWN.
  EXPECT_EQ(r.measurements["memory"]["systemBytes"], "UNAVAILABLE");
  EXPECT_EQ(r.measurements["power"], "UNAVAILABLE");
}

// A release build with the RPC backend compiled in logs "offloaded 5/5
// layers to GPU" on a machine without any GPU while its rows say "CPU": a
// required accelerator was not used, whatever the log line claims.
TEST(Classify, RealOffloadLineWithCpuBackends) {
  // With an accelerator required, CPU-only backends give CPU_FALLBACK. The message still cites the
  // logged 5/5 offload count.
  ClassifiedResult required = classify(capture("dl-bench-json-ngl99"), true);
  EXPECT_EQ(required.status, "CPU_FALLBACK");
  EXPECT_EQ(required.device_used, "CPU");
  EXPECT_EQ(required.backend_used, "CPU");
  EXPECT_EQ(message(required),
            "Manifest required accelerator execution but llama-bench reports only the CPU backend "
            "as active, although llama.cpp logged 5/5 layers offloaded; measured throughput "
            "reflects CPU-only inference.");
  // Fallback keeps the real throughput figures.
  EXPECT_TRUE(required.measurements["promptTokensPerSecond"]["mean"].is_number());

  // Without the requirement the same run passes, but device_used still reports CPU from the rows.
  ClassifiedResult optional = classify(capture("dl-bench-json-ngl99"), false);
  EXPECT_EQ(optional.status, "PASS");
  EXPECT_EQ(optional.device_used, "CPU");
  EXPECT_FALSE(optional.failure);
}

// backends is a comma-separated list. Any entry other than CPU, UNKNOWN or empty names an
// accelerator, RPC included, and blank entries from "," are ignored.
TEST(Classify, AcceleratorBackendNames) {
  struct Case {
    const char* backends;
    bool accelerator;
  } cases[] = {
      {"CUDA", true},  {"Metal,BLAS", true}, {"CPU,Vulkan", true}, {"RPC", true},
      {"CPU", false},  {"CPU,CPU", false},   {"UNKNOWN", false},   {"", false},
      {",", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_accelerator_backend(c.backends), c.accelerator) << c.backends;
  }
}

TEST(Classify, RealFailureCaptures) {
  // The failure record repeats the status as classification, and no rows are kept.
  ClassifiedResult missing = classify(capture("missing-model"), false);
  EXPECT_EQ(missing.status, "FAIL_MODEL_LOAD");
  EXPECT_EQ(message(missing), "llama-bench exited 1; stderr matched 'error loading model'.");
  EXPECT_EQ(missing.failure->at("classification"), "FAIL_MODEL_LOAD");
  EXPECT_FALSE(missing.llama_bench_rows);
  expect_empty_measurements(missing);

  // Exit 127 with no known stderr phrase falls through to UNKNOWN_FAILURE.
  ClassifiedResult library = classify(capture("library-missing"), false);
  EXPECT_EQ(library.status, "UNKNOWN_FAILURE");
  EXPECT_EQ(message(library), "llama-bench exited 127 with no recognized failure pattern in stderr.");

  // The captured version output holds no benchmark rows and is not classified as a pass.
  ClassifiedResult version = classify(capture("version"), false);
  EXPECT_EQ(version.status, "UNKNOWN_FAILURE");
}

// Order matters. A timeout wins even over "out of memory" in stderr. A negative exit code gives
// CRASH before any stderr match. Phrases match case-insensitively, and the message quotes the
// matched phrase in lower case.
TEST(Classify, FlagsAndExitStatusRules) {
  struct Case {
    LlamaBenchRun run;
    const char* status;
    const char* message;
  } cases[] = {
      {make_run(std::nullopt, "[", "out of memory", /*timed_out=*/true), "TIMEOUT",
       "llama-bench did not complete within the manifest's timeoutSeconds."},
      {make_run(-11, "", "CUDA error"), "CRASH", "llama-bench terminated by signal (exit code -11)."},
      {make_run(1, "", "CUDA Error: boom\nggml: OUT OF MEMORY"), "OUT_OF_MEMORY",
       "llama-bench exited 1; stderr matched 'out of memory'."},
      {make_run(1, "", "ggml_cuda_init: no CUDA-capable device is detected"), "DRIVER_UNSUPPORTED",
       "llama-bench exited 1; stderr matched 'no cuda-capable device'."},
      {make_run(2, "", "cudaMalloc failed: x"), "OUT_OF_MEMORY",
       "llama-bench exited 2; stderr matched 'cudamalloc failed'."},
      {make_run(1, "", "error: Unknown device: SYCL9"), "BACKEND_UNSUPPORTED",
       "llama-bench exited 1; stderr matched 'unknown device'."},
      {make_run(1, "", "failed to open x; Unable to find y"), "FAIL_MODEL_LOAD",
       "llama-bench exited 1; stderr matched 'failed to open'."},
      {make_run(1, "", ""), "UNKNOWN_FAILURE",
       "llama-bench exited 1 with no recognized failure pattern in stderr."},
      {make_run(0, "| model | t/s |", ""), "UNKNOWN_FAILURE",
       "llama-bench exited 0 but stdout was not valid JSON."},
      {make_run(0, "[\n", ""), "UNKNOWN_FAILURE", "llama-bench exited 0 but stdout was not valid JSON."},
      {make_run(0, "{}", ""), "RUNTIME_UNAVAILABLE", "llama-bench produced no test rows."},
      // Hostile nesting is refused by the parser, never followed down the stack.
      {make_run(0, std::string(100000, '[') + std::string(100000, ']'), ""), "UNKNOWN_FAILURE",
       "llama-bench exited 0 but stdout was not valid JSON."},
      {make_run(0, std::string(1000000, '['), ""), "UNKNOWN_FAILURE",
       "llama-bench exited 0 but stdout was not valid JSON."},
      // What a real llama-bench answers for a -dev it does not know.
      {make_run(1, "", "error: invalid device: NOPE0\nerror: invalid parameter for argument: -dev\n"),
       "BACKEND_UNSUPPORTED", "llama-bench exited 1; stderr matched 'invalid device'."},
  };
  for (const Case& c : cases) {
    // Every case requires an accelerator, yet none reaches the offload check. None keeps rows,
    // including "{}", which is JSON but not an array.
    ClassifiedResult r = classify(c.run, true);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(message(r), c.message);
    EXPECT_FALSE(r.llama_bench_rows) << c.message;
    expect_empty_measurements(r);
  }
}

// "[]" is an array, so the empty rows are kept while the status is still RUNTIME_UNAVAILABLE.
TEST(Classify, EmptyArrayKeepsTheEmptyRows) {
  ClassifiedResult r = classify(make_run(0, "[]", ""), false);
  EXPECT_EQ(r.status, "RUNTIME_UNAVAILABLE");
  ASSERT_TRUE(r.llama_bench_rows);
  EXPECT_EQ(*r.llama_bench_rows, Json::array());
}

// Builds a prompt row (n_gen 0) and a generation row (n_prompt 0). The generation row has five
// samples_ns but only two samples_ts, so samples must come from samples_ts and not be derived from
// timings.
std::string rows_json(const std::string& backends, bool with_avg = true) {
  Json pp = {{"backends", backends}, {"model_type", "llama 8B Q4_K - Medium"},
             {"model_n_params", 8030261248}, {"n_prompt", 512}, {"n_gen", 0},
             {"stddev_ts", 3.5}, {"samples_ns", {100, 200, 300, 400, 500}},
             {"samples_ts", {1.0, 2.0, 3.0, 4.0, 5.0}}};
  if (with_avg) pp["avg_ts"] = 3.0;
  Json tg = {{"backends", backends}, {"n_prompt", 0}, {"n_gen", 128}, {"avg_ts", 40.5},
             {"stddev_ts", 0.5}, {"samples_ns", {1000, 2000, 3000, 4000, 5000}},
             {"samples_ts", {40.0, 41.0}}};
  return write_one_line(Json::array({pp, tg}));
}

// Decisions follow the stderr line "offloaded N/M layers to GPU". With no line, device is UNKNOWN
// and backend comes from the rows. With 0/M, both labels become CPU whatever the rows say, and
// only a required accelerator turns that into CPU_FALLBACK. With 0<N<M, the device gains a
// partial-offload note such as "CUDA (partial offload 20/33 layers)".
TEST(Classify, OffloadDecisions) {
  struct Case {
    const char* err;
    bool required;
    const char* status;
    const char* device;
    const char* backend;
  } cases[] = {
      {"", true, "PASS", "UNKNOWN", "CUDA"},
      {"load_tensors: offloaded 0/33 layers to GPU", true, "CPU_FALLBACK", "CPU", "CPU"},
      {"load_tensors: offloaded 0/33 layers to GPU", false, "PASS", "CPU", "CPU"},
      {"load_tensors: offloaded 20/33 layers to GPU", true, "PASS",
       "CUDA (partial offload 20/33 layers)", "CUDA"},
      {"load_tensors: offloaded 33/33 layers to GPU", true, "PASS", "CUDA", "CUDA"},
  };
  for (const Case& c : cases) {
    ClassifiedResult r = classify(make_run(0, rows_json("CUDA"), c.err), c.required);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.device_used, c.device) << c.err;
    EXPECT_EQ(r.backend_used, c.backend) << c.err;
    // Measurements are real figures in every case, CPU fallback included.
    EXPECT_EQ(r.measurements["generationTokensPerSecond"]["mean"], 40.5);
    // failure is present exactly when the status is not PASS.
    EXPECT_EQ(r.failure.has_value(), std::string(c.status) != "PASS");
  }
  ClassifiedResult fallback =
      classify(make_run(0, rows_json("CUDA"), "load_tensors: offloaded 0/33 layers to GPU"), true);
  // The zero-layer fallback message differs from the CPU-backends message in
  // RealOffloadLineWithCpuBackends.
  EXPECT_EQ(message(fallback),
            "Manifest required accelerator execution but 0 layers were offloaded to any "
            "GPU/accelerator backend; measured throughput reflects CPU-only inference.");
  EXPECT_EQ(fallback.failure->at("classification"), "CPU_FALLBACK");
}

TEST(Classify, StatisticsAndDuration) {
  ClassifiedResult r = classify(make_run(0, rows_json("Metal,BLAS", /*with_avg=*/false), ""), false);
  const Json& pp = r.measurements["promptTokensPerSecond"];
  // Without avg_ts the mean is "UNKNOWN", not computed from the samples, while stddev is still
  // taken.
  EXPECT_EQ(pp["mean"], "UNKNOWN");
  EXPECT_EQ(pp["stddev"], 3.5);
  EXPECT_EQ(pp["samples"], Json::parse("[1.0, 2.0, 3.0, 4.0, 5.0]"));
  // The prompt row's 100+200+300+400+500 = 1500 ns plus the generation row's 15000 ns gives 16500
  // ns.
  EXPECT_DOUBLE_EQ(r.measurements["durationSeconds"].get<double>(), 16500 / 1e9);
  EXPECT_EQ(r.model_n_params, 8030261248);
  // A multi-backend string is kept verbatim.
  EXPECT_EQ(r.backend_used, "Metal,BLAS");
}

TEST(Classify, MissingRowFieldsStayUnknown) {
  // A row with n_prompt and n_gen both 0 matches neither test, so both stats stay at
  // throughput_stat(). The non-object 7 is skipped. With no samples_ns, duration is UNKNOWN, and
  // an empty backends string becomes UNKNOWN.
  ClassifiedResult r = classify(make_run(0, R"([{"n_prompt": 0, "n_gen": 0, "backends": ""}, 7])", ""), false);
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.measurements["promptTokensPerSecond"], throughput_stat());
  EXPECT_EQ(r.measurements["generationTokensPerSecond"], throughput_stat());
  EXPECT_EQ(r.measurements["durationSeconds"], "UNKNOWN");
  EXPECT_EQ(r.backend_used, "UNKNOWN");
  EXPECT_EQ(r.model_type, "UNKNOWN");
  EXPECT_EQ(r.model_n_params, "UNKNOWN");
  // An array with no object rows still passes, with every model detail UNKNOWN.
  ClassifiedResult odd = classify(make_run(0, R"([7, "x"])", ""), false);
  EXPECT_EQ(odd.status, "PASS");
  EXPECT_EQ(odd.model_type, "UNKNOWN");
}

// Counts are recorded as llama-bench wrote them, even beyond 64 bits.
TEST(Classify, ParameterCountIsTakenUnchanged) {
  const struct {
    const char* literal;
    Json expected;
  } cases[] = {
      {"7241732096", uint64_t{7241732096}},
      {"18446744073709551615", uint64_t{18446744073709551615ULL}},
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"7B\"", "7B"},
  };
  // Values that fit in 64 unsigned bits become unsigned numbers. One past the largest, and longer
  // literals, are kept as the digit string, and a JSON string such as "7B" stays a string. The
  // type check makes number versus string part of the result.
  for (const auto& c : cases) {
    const std::string out = std::string(R"([{"n_prompt": 512, "n_gen": 0, "avg_ts": 1.5, "model_n_params": )") +
                            c.literal + "}]";
    ClassifiedResult r = classify(make_run(0, out, ""), false);
    EXPECT_EQ(r.status, "PASS") << c.literal;
    EXPECT_EQ(r.model_n_params, c.expected) << c.literal;
    EXPECT_EQ(r.model_n_params.type(), c.expected.type()) << c.literal;
  }
}

TEST(Classify, OneRowServingBothTestsIsTimedOnce) {
  ClassifiedResult r = classify(
      make_run(0, R"([{"n_prompt": 512, "n_gen": 128, "samples_ns": [1000000000, 3000000000]}])", ""), false);
  // One row with both n_prompt and n_gen set is timed once: 1e9 + 3e9 ns gives 4.0 seconds, not
  // 8.0.
  EXPECT_DOUBLE_EQ(r.measurements["durationSeconds"].get<double>(), 4.0);
}

TEST(Classify, NonUtf8OutputNeverThrows) {
  // Invalid UTF-8 in stdout and stderr yields a failure status instead of an exception.
  ClassifiedResult r = classify(make_run(0, "\xff\xfe[", "\xc3"), false);
  EXPECT_EQ(r.status, "UNKNOWN_FAILURE");
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

// The stand-in's shapes must stay those of the real program, and classify()
// must read them as it reads the real captures.
TEST(ClassifyStandIn, EveryModeEndToEnd) {
  testing::TempDir dir;
  std::string model = (dir / "model.gguf").string();
  testing::write_text(model, "GGUF");
  std::string exe = testing::test_program("fake-llama-bench").string();
  struct Case {
    const char* mode;
    const char* devices;
    const char* status;
    const char* device_used;
  } cases[] = {
      {"success", "none", "PASS", "UNKNOWN"},
      {"success", "cuda", "PASS", "CUDA"},
      {"cpu-fallback", "cuda", "CPU_FALLBACK", "CPU"},
      {"partial-offload", "vulkan", "PASS", "Vulkan (partial offload 20/33 layers)"},
      {"oom", "cuda", "OUT_OF_MEMORY", "UNKNOWN"},
      {"crash", "none", "CRASH", "UNKNOWN"},
      {"missing-library", "none", "UNKNOWN_FAILURE", "UNKNOWN"},
      {"garbage", "none", "UNKNOWN_FAILURE", "UNKNOWN"},
      {"missing-model", "metal", "FAIL_MODEL_LOAD", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    // The environment is process-wide and is read by fake-llama-bench to pick its output and
    // devices. Both variables are unset after the loop, so the run below uses the program's
    // default mode.
    setenv("FAKE_LLAMA_BENCH_MODE", c.mode, 1);
    setenv("FAKE_LLAMA_BENCH_DEVICES", c.devices, 1);
    // Per the row checks below, these arguments yield rows with n_depth 4096, n_prompt 64, n_gen 8
    // and four samples_ns each. The run is limited to 30 seconds.
    LlamaBenchRun run = run_llama_bench(build_command(exe, model, 4096, 64, 8, 4), 30);
    ClassifiedResult r = classify(run, true);
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_EQ(r.device_used, c.device_used) << c.mode;
  }
  unsetenv("FAKE_LLAMA_BENCH_MODE");
  unsetenv("FAKE_LLAMA_BENCH_DEVICES");

  // The first row of the real captured output is the reference for key names and their order.
  Json real = parse_json(read_text(fixture("llama-bench-real/bench-json/stdout.txt")));
  LlamaBenchRun run = run_llama_bench(build_command(exe, model, 4096, 64, 8, 4), 30);
  ClassifiedResult r = classify(run, false);
  ASSERT_TRUE(r.llama_bench_rows);
  ASSERT_EQ(r.llama_bench_rows->size(), 2u);
  for (const Json& row : *r.llama_bench_rows) {
    std::vector<std::string> keys, real_keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    for (const auto& [k, v] : real[0].items()) real_keys.push_back(k);
    EXPECT_EQ(keys, real_keys);
    EXPECT_EQ(row["n_depth"], 4096);
    EXPECT_EQ(row["samples_ns"].size(), 4u);
    // avg_ts must be a floating-point number, as llama-bench writes it.
    EXPECT_TRUE(row["avg_ts"].is_number_float());
  }
  EXPECT_EQ((*r.llama_bench_rows)[0]["n_prompt"], 64);
  EXPECT_EQ((*r.llama_bench_rows)[1]["n_gen"], 8);
}

}  // namespace
}  // namespace brisvane
