// A stand-in for llama.cpp's llama-bench, for tests only. It prints the
// shapes of the real program (build 10470): the usage error for --version,
// the device listing of several backends, JSON rows with all 42 keys, the
// -v log with the offload line, and the real failure texts.
//
// Behaviour is chosen per key by an environment variable or, because a
// runtime archive cannot carry environment variables, by the file
// fake-llama-bench.json next to the executable (the variable wins):
//   FAKE_LLAMA_BENCH_MODE        "mode"         success | cpu-fallback |
//       partial-offload | oom | crash | hang | missing-library | garbage |
//       missing-model                       (benchmark; default success)
//   FAKE_LLAMA_BENCH_DEVICES     "devices"      none | cuda | vulkan |
//       vulkan-unified | metal | rpc        (default none)
//   FAKE_LLAMA_BENCH_LIST_MODE   "list_mode"    ok | fail | crash | hang
//   FAKE_LLAMA_BENCH_LAYERS      "layers"       model layers (default 33)
//   FAKE_LLAMA_BENCH_SIGNAL      "signal"       SEGV | KILL (crash mode)
//   FAKE_LLAMA_BENCH_STDERR_EXTRA "stderr_extra" text printed on stderr
// "missing-library" applies to every call, as a loader failure would.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"

namespace {

using brisvane::Json;

// Holds settings from fake-llama-bench.json beside the executable, keyed by the short names.
// load_file_settings fills it once at the start of main; after that it is only read.
std::map<std::string, std::string> g_file_settings;

// A missing file leaves no file settings. Any failure to locate, read or parse it prints one line
// on stderr and exits 99, so a broken file is never silently ignored. Strings are kept as they are
// and other values become one-line JSON, so "layers": 33 becomes "33" for atol.
void load_file_settings() {
  try {
    auto path = brisvane::executable_path().parent_path() / "fake-llama-bench.json";
    if (!std::filesystem::exists(path)) return;
    Json doc = brisvane::parse_json(brisvane::read_file(path));
    for (const auto& [key, value] : doc.items()) {
      g_file_settings[key] = value.is_string() ? value.get<std::string>() : brisvane::write_one_line(value);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-llama-bench: bad settings file: %s\n", e.what());
    std::exit(99);
  }
}

// The environment variable wins when set, even to an empty string; next comes the file value, then
// |fallback|.
std::string setting(const char* env, const char* key, const std::string& fallback) {
  if (const char* v = std::getenv(env)) return v;
  auto it = g_file_settings.find(key);
  return it != g_file_settings.end() ? it->second : fallback;
}

// Ends every normal exit. The optional stderr_extra line comes last on stderr, both streams are
// flushed, and the process exits with |code|, so callers never get control back.
void finish(int code) {
  std::string extra = setting("FAKE_LLAMA_BENCH_STDERR_EXTRA", "stderr_extra", "");
  if (!extra.empty()) std::fprintf(stderr, "%s\n", extra.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

// Flushes first so that everything printed so far reaches the reader, then sleeps until killed
// from outside.
[[noreturn]] void hang() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Like the real program, output still buffered for a pipe is lost.
[[noreturn]] void crash() {
  std::fflush(stderr);
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // never leave a core file behind
  // Only the exact value KILL selects SIGKILL. Any other value, or none, gives SIGSEGV.
  int sig = setting("FAKE_LLAMA_BENCH_SIGNAL", "signal", "SEGV") == "KILL" ? SIGKILL : SIGSEGV;
  // With the handler back at the default, the raised signal ends the process; abort follows only
  // if raise returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::abort();
}

// Describes how one backend shows itself. row is null when no GPU device is listed, and id is what
// -dev must match.
struct Device {
  const char* row;     // the listing row, with its two leading spaces
  const char* log;     // what the backend logs on stderr first
  const char* id;
  const char* backend; // the "backends" value of the JSON rows
};

// Unknown names and "none" fall through to a CPU-only device with no row, no id and no load log,
// whose rows report the CPU backend.
Device device_for(const std::string& devices) {
  if (devices == "cuda")
    return {"  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23008 MiB free)",
            "ggml_cuda_init: found 1 CUDA devices:\n"
            "  Device 0: NVIDIA GeForce RTX 4090, compute capability 8.9, VMM: yes\n"
            "load_backend: loaded CUDA backend from ./libggml-cuda.so\n"
            "load_backend: loaded CPU backend from ./libggml-cpu.so\n",
            "CUDA0", "CUDA"};
  if (devices == "vulkan")
    return {"  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11810 MiB free)",
            "ggml_vulkan: Found 1 Vulkan devices:\n"
            "ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1 | bf16: 0 | "
            "warp size: 32 | shared memory: 49152 | int dot: 1 | matrix cores: KHR_coopmat\n"
            "load_backend: loaded Vulkan backend from ./libggml-vulkan.so\n"
            "load_backend: loaded CPU backend from ./libggml-cpu.so\n",
            "Vulkan0", "Vulkan"};
  if (devices == "vulkan-unified")
    return {"  Vulkan0: AMD Radeon(TM) Graphics (RADV REMBRANDT) (16384 MiB, 15000 MiB free)",
            "ggml_vulkan: Found 1 Vulkan devices:\n"
            "ggml_vulkan: 0 = AMD Radeon(TM) Graphics (RADV REMBRANDT) (radv) | uma: 1 | fp16: 1 | "
            "bf16: 0 | warp size: 64 | shared memory: 65536 | int dot: 1 | matrix cores: none\n"
            "load_backend: loaded Vulkan backend from ./libggml-vulkan.so\n"
            "load_backend: loaded CPU backend from ./libggml-cpu.so\n",
            "Vulkan0", "Vulkan"};
  if (devices == "metal")
    return {"  MTL0: Apple M2 Max (98304 MiB, 98303 MiB free)",
            "ggml_metal_device_init: tensor API disabled for pre-M5 and pre-A19 devices\n"
            "ggml_metal_library_init: using embedded metal library\n"
            "ggml_metal_device_init: GPU name:   Apple M2 Max\n"
            "ggml_metal_device_init: GPU family: MTLGPUFamilyApple8  (1008)\n"
            "ggml_metal_device_init: simdgroup reduction   = true\n"
            "ggml_metal_device_init: has unified memory    = true\n"
            "ggml_metal_device_init: has bfloat            = true\n"
            "ggml_metal_device_init: recommendedMaxWorkingSetSize  = 103079.22 MB\n",
            "MTL0", "Metal,BLAS"};
  if (devices == "rpc")
    return {"  RPC0: 127.0.0.1:50052 (24105 MiB, 24105 MiB free)",
            "load_backend: loaded RPC backend from ./libggml-rpc.so\n"
            "load_backend: loaded CPU backend from ./libggml-cpu.so\n",
            "RPC0", "RPC"};
  return {nullptr, "", nullptr, "CPU"};
}

// Prints the backend log on stderr and the header on stdout before branching on list_mode. hang
// flushes, so the header is kept; crash loses it with the rest of stdout's buffer when stdout is a
// pipe. fail prints the row, then exits 1 with its error line.
int list_devices(const Device& device) {
  std::string mode = setting("FAKE_LLAMA_BENCH_LIST_MODE", "list_mode", "ok");
  std::fputs(device.log, stderr);
  std::printf("Available devices:\n");
  if (mode == "hang") hang();
  if (mode == "crash") crash();
  std::printf("%s\n", device.row ? device.row : "  (none)");
  if (mode == "fail") {
    std::fprintf(stderr, "ggml_backend_dev_get: device listing failed\n");
    finish(1);
  }
  finish(0);
  return 0;
}

// Holds the parsed options. An ngl of -1 means no -ngl was given, and it offloads every layer when
// a GPU device is present.
struct Args {
  std::string model = "models/7B/ggml-model-q4_0.gguf";
  long depth = 0, prompt = 512, gen = 128, reps = 5, ngl = -1;
  std::string dev = "auto";
};

// Writes one JSON row with no trailing comma or newline, so the caller places separators. Rep i
// runs at base + 10*i tokens per second, and its time in ns is tokens / rate. For -p 512 and 5
// reps the rates are 2000 to 2040, the first sample is 256000000 and avg_ts is 2020; a -n 128 row
// starts at 50, i.e. 2560000000 ns.
void print_row(const Args& a, const Device& device, bool prompt_row) {
  long n_prompt = prompt_row ? a.prompt : 0, n_gen = prompt_row ? 0 : a.gen;
  double base_ts = prompt_row ? 2000.0 : 50.0;
  long tokens = prompt_row ? a.prompt : a.gen;
  std::vector<long> ns;
  std::vector<double> ts;
  for (long i = 0; i < a.reps; ++i) {
    double t = base_ts + 10.0 * static_cast<double>(i);
    ts.push_back(t);
    ns.push_back(static_cast<long>(static_cast<double>(tokens) / t * 1e9));
  }
  double avg_ns = 0, avg_ts = 0;
  for (long i = 0; i < a.reps; ++i) avg_ns += ns[i], avg_ts += ts[i];
  // With zero or negative repetitions, both averages stay 0 and the sample arrays print empty,
  // with no division.
  if (a.reps > 0) avg_ns /= a.reps, avg_ts /= a.reps;
  std::printf("  {\n");
  std::printf("    \"build_commit\": \"34af94cd9\",\n    \"build_number\": 10470,\n");
  std::printf("    \"cpu_info\": \"Intel(R) Xeon(R) Processor\",\n    \"gpu_info\": \"%s\",\n",
              device.row ? "Fake GPU" : "");
  std::printf("    \"backends\": \"%s\",\n", device.backend);
  std::printf("    \"model_filename\": %s,\n", brisvane::json_quote(a.model).c_str());
  std::printf("    \"model_type\": \"llama 8B Q4_K - Medium\",\n    \"model_size\": 4920734720,\n");
  std::printf("    \"model_n_params\": 8030261248,\n    \"n_batch\": 2048,\n    \"n_ubatch\": 512,\n");
  std::printf("    \"n_threads\": 2,\n    \"cpu_mask\": \"0x0\",\n    \"cpu_strict\": false,\n");
  std::printf("    \"poll\": 50,\n    \"type_k\": \"f16\",\n    \"type_v\": \"f16\",\n");
  std::printf("    \"n_gpu_layers\": %ld,\n    \"n_cpu_moe\": 0,\n", a.ngl);
  std::printf("    \"split_mode\": \"layer\",\n    \"main_gpu\": 0,\n    \"no_kv_offload\": false,\n");
  std::printf("    \"flash_attn\": -1,\n    \"devices\": %s,\n", brisvane::json_quote(a.dev).c_str());
  std::printf("    \"tensor_split\": \"0.00\",\n    \"tensor_buft_overrides\": \"none\",\n");
  std::printf("    \"load_mode\": \"auto\",\n    \"embeddings\": false,\n    \"no_op_offload\": 0,\n");
  std::printf("    \"no_host\": false,\n    \"fit_target\": 0,\n    \"fit_min_ctx\": 0,\n");
  std::printf("    \"n_prompt\": %ld,\n    \"n_gen\": %ld,\n    \"n_depth\": %ld,\n", n_prompt, n_gen, a.depth);
  std::printf("    \"test_time\": \"2026-12-15T06:13:04Z\",\n");
  std::printf("    \"avg_ns\": %ld,\n    \"stddev_ns\": %ld,\n", static_cast<long>(avg_ns), 1000L);
  // stddev_ts is 1.5 only when more than one repetition ran, and 0 otherwise.
  std::printf("    \"avg_ts\": %f,\n    \"stddev_ts\": %f,\n", avg_ts, a.reps > 1 ? 1.5 : 0.0);
  std::printf("    \"samples_ns\": [ ");
  for (long i = 0; i < a.reps; ++i) std::printf("%s%ld", i ? ", " : "", ns[i]);
  std::printf(" ],\n    \"samples_ts\": [ ");
  for (long i = 0; i < a.reps; ++i) std::printf("%s%g", i ? ", " : "", ts[i]);
  std::printf(" ]\n  }");
}

// Writes the model-load log on stderr. n_layer shows one fewer than |layers|, so the default 33
// logs n_layer 32 next to offloaded x/33. The offload lines appear only for offloaded >= 0, that
// is, when a GPU device is listed.
void print_load_log(const Args& a, const Device& device, long offloaded, long layers) {
  std::fputs(device.log, stderr);
  std::fprintf(stderr,
               "llama_model_loader: loaded meta data with 21 key-value pairs and 291 tensors from %s "
               "(version GGUF V3 (latest))\n",
               a.model.c_str());
  std::fprintf(stderr, "print_info: file format = GGUF V3 (latest)\nprint_info: n_layer               = %ld\n",
               layers - 1);
  std::fprintf(stderr, "load_tensors: loading model tensors, this can take a while... (load_mode = mmap)\n");
  if (offloaded >= 0) {
    std::fprintf(stderr, "load_tensors: offloading %ld repeating layers to GPU\n", offloaded);
    std::fprintf(stderr, "load_tensors: offloaded %ld/%ld layers to GPU\n", offloaded, layers);
  }
  std::fprintf(stderr, "load_tensors:   CPU_Mapped model buffer size =  4685.30 MiB\n");
}

// Opens the array before failing, so stdout holds a lone "[" line. It then prints the load failure
// chain naming the model path and exits 1.
int missing_model(const Args& a) {
  std::printf("[\n");
  std::fprintf(stderr,
               "gguf_init_from_file: failed to open GGUF file '%s' (No such file or directory)\n"
               "llama_model_load: error loading model: llama_model_loader: failed to load model from %s\n"
               "llama_model_load_from_file_impl: failed to load model\n"
               "llama_bench: error: failed to load model '%s'\n",
               a.model.c_str(), a.model.c_str(), a.model.c_str());
  finish(1);
  return 1;
}

// Checks run in order. A -dev other than auto must equal the device id, and the CPU device has
// none, so any explicit -dev fails there with status 1. Then the model path must exist relative to
// the working directory. The layer setting goes through atol, so a non-number yields 0.
int benchmark(const Args& a, const Device& device, const std::string& mode) {
  long layers = std::atol(setting("FAKE_LLAMA_BENCH_LAYERS", "layers", "33").c_str());
  if (a.dev != "auto" && (device.id == nullptr || a.dev != device.id)) {
    std::fprintf(stderr, "error: invalid device: %s\n", a.dev.c_str());
    finish(1);
  }
  if (mode == "missing-model" || !std::filesystem::exists(a.model)) return missing_model(a);
  // Like the static CPU build, a machine without a GPU backend prints no
  // offload line at all.
  long offloaded = -1;
  if (device.row != nullptr) {
    // An -ngl below zero or above the layer count offloads every layer. With 33 layers, -ngl 99
    // gives 33/33 and -ngl 10 gives 10/33.
    offloaded = a.ngl < 0 || a.ngl > layers ? layers : a.ngl;
    if (mode == "cpu-fallback") offloaded = 0;
    // Leaves 13 layers on the CPU when there are more than 13, and otherwise offloads half: 33
    // gives 20, and 10 gives 5. Neither this nor cpu-fallback has any effect without a GPU device.
    if (mode == "partial-offload") offloaded = layers > 13 ? layers - 13 : layers / 2;
  }
  // The array is opened before the load log, so oom, hang, crash and garbage all leave stdout
  // starting with "[" but never holding a complete JSON document.
  std::printf("[\n");
  print_load_log(a, device, offloaded, layers);
  if (mode == "oom") {
    std::fprintf(stderr,
                 "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 4685.30 MiB on device 0: "
                 "cudaMalloc failed: out of memory\n"
                 "alloc_tensor_range: failed to allocate CUDA0 buffer of size 4912889856\n"
                 "llama_model_load: error loading model: unable to allocate CUDA0 buffer\n"
                 "llama_bench: error: failed to load model '%s'\n",
                 a.model.c_str());
    finish(1);
  }
  if (mode == "hang") hang();
  if (mode == "crash") {
    std::fflush(stderr);
    crash();
  }
  // Puts a text table after the opening bracket and still exits 0: a successful exit whose output
  // is not JSON.
  if (mode == "garbage") {
    std::printf("| model | size | params | backend | test | t/s |\n");
    finish(0);
  }
  bool first = true;
  // The prompt row comes first. The gen row gets a leading comma only if a prompt row was written,
  // and -p 0 -n 0 prints an empty array.
  if (a.prompt > 0) print_row(a, device, true), first = false;
  if (a.gen > 0) std::printf("%s", first ? "" : ",\n"), print_row(a, device, false);
  std::printf("\n]\n");
  std::fprintf(stderr, "llama_perf_context_print:        load time =     812.22 ms\n");
  finish(0);
  return 0;
}

// Consumes the value after a numeric option. With no value left it reports failure, and atol turns
// a non-numeric value into 0 rather than an error.
bool take_number(int argc, char** argv, int* i, long* out) {
  if (*i + 1 >= argc) return false;
  *out = std::atol(argv[++*i]);
  return true;
}

}  // namespace

// Settings load before anything else, so every later setting call sees the file. missing-library
// is checked before the arguments, so it also hits --list-devices, exiting 127 as a failed dynamic
// load does.
int main(int argc, char** argv) {
  load_file_settings();
  std::string mode = setting("FAKE_LLAMA_BENCH_MODE", "mode", "success");
  Device device = device_for(setting("FAKE_LLAMA_BENCH_DEVICES", "devices", "none"));
  if (mode == "missing-library") {
    std::fprintf(stderr,
                 "%s: error while loading shared libraries: libllama-bench-impl.so: cannot open "
                 "shared object file: No such file or directory\n",
                 argv[0]);
    return 127;
  }
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool ok = true;
    // Ends parsing wherever it appears and ignores the options after it. Invalid options before it
    // have already exited.
    if (arg == "--list-devices") return list_devices(device);
    // A value option given as the last argument falls through to the final else and counts as
    // invalid.
    if (arg == "-m" && i + 1 < argc) a.model = argv[++i];
    else if (arg == "-dev" && i + 1 < argc) a.dev = argv[++i];
    else if (arg == "-d") ok = take_number(argc, argv, &i, &a.depth);
    else if (arg == "-p") ok = take_number(argc, argv, &i, &a.prompt);
    else if (arg == "-n") ok = take_number(argc, argv, &i, &a.gen);
    else if (arg == "-r") ok = take_number(argc, argv, &i, &a.reps);
    else if (arg == "-ngl") ok = take_number(argc, argv, &i, &a.ngl);
    else if (arg == "-o" && i + 1 < argc) ++i;
    else if (arg == "-v") continue;
    else ok = false;
    // An invalid option prints a short usage on stdout and the offending argument on stderr, then
    // exits 1.
    if (!ok) {
      std::printf("usage: %s [options]\n\noptions:\n  -h, --help\n"
                  "  --list-devices                              list available devices and exit\n"
                  "  -v, --verbose                               verbose output\n",
                  argv[0]);
      std::fprintf(stderr, "error: invalid parameter for argument: %s\n", arg.c_str());
      finish(1);
    }
  }
  return benchmark(a, device, mode);
}
