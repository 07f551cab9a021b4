// make-portable-bundle: lays out a portable bundle folder from this build.
//
//   make-portable-bundle --out <new folder> --llama <llama.cpp folder>
//       [--model <model class>=<model file>]... [--programs <folder>]
//       [--program-file <file>]...
//
// The folder gets:
//   program/    brisvane-portable and brisvane-bench from --programs (default:
//               the folder holding this tool, which is where the build puts
//               them), plus every --program-file (the runtime libraries the
//               executables need on the target system)
//   catalogue/ schema/ policies/ manifests/ validation/   from the data root
//   llama/      a copy of the llama.cpp folder, links replaced by the files
//               they point at
//   models/     the model files; manifests/model-hashes.json lists their
//               SHA-256 values and models.local.json maps each model class to
//               "models/<file>"
//   results/    empty
// and last bundle-manifest.json, the SHA-256 of every file.
//
// The bundle runs on the kind of system the executables were built for: on
// Linux this makes a Linux bundle. A Windows bundle is made the same way from
// a Windows build: the .exe files, the C++ runtime and library DLLs they load
// as --program-file, and llama.cpp's Windows release (llama-bench.exe and its
// DLLs) as --llama.
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/platform.h"
#include "brisvane_bench/portable/portable_bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace brisvane;

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

constexpr const char* kUsage =
    "usage: make-portable-bundle --out <new folder> --llama <llama.cpp folder>\n"
    "           [--model <model class>=<model file>]... [--programs <folder>] [--program-file <file>]...\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  fs::path out, llama, programs;
  std::vector<std::pair<std::string, fs::path>> models;  // in the order given
  std::vector<fs::path> program_files;
};

Options parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
    const std::string& value = args[++i];
    if (a == "--out") {
      o.out = platform::path_from_utf8(value);
    } else if (a == "--llama") {
      o.llama = platform::path_from_utf8(value);
    } else if (a == "--programs") {
      o.programs = platform::path_from_utf8(value);
    } else if (a == "--program-file") {
      o.program_files.push_back(platform::path_from_utf8(value));
    } else if (a == "--model") {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        throw UsageError("--model needs <model class>=<model file>");
      }
      o.models.emplace_back(value.substr(0, eq), platform::path_from_utf8(value.substr(eq + 1)));
    } else {
      throw UsageError("unknown option " + a);
    }
  }
  if (o.out.empty() || o.llama.empty()) throw UsageError("--out and --llama are required");
  if (o.programs.empty()) o.programs = executable_path().parent_path();
  return o;
}

void copy_file_into(const fs::path& file, const fs::path& folder) {
  if (!fs::is_regular_file(file)) throw std::runtime_error("not a file: " + platform::path_to_utf8(file));
  fs::copy_file(file, folder / file.filename());
}

int run(const std::vector<std::string>& args) {
  Options o = parse(args);
  std::error_code ec;
  if (fs::exists(o.out, ec) && !fs::is_empty(o.out, ec)) {
    throw std::runtime_error(platform::path_to_utf8(o.out) + " exists and is not empty");
  }
  if (!fs::is_directory(o.llama)) {
    throw std::runtime_error("not a folder: " + platform::path_to_utf8(o.llama));
  }
  const fs::path data = data_root();
  fs::create_directories(o.out);

  fs::create_directory(o.out / BUNDLE_PROGRAM_DIR);
  for (const char* program : {"brisvane-portable", "brisvane-bench"}) {
    copy_file_into(o.programs / (std::string(program) + kExe), o.out / BUNDLE_PROGRAM_DIR);
  }
  for (const fs::path& f : o.program_files) copy_file_into(f, o.out / BUNDLE_PROGRAM_DIR);

  for (const char* dir : {"catalogue", "schema", "policies", "manifests", "validation"}) {
    fs::copy(data / dir, o.out / dir, fs::copy_options::recursive);
  }
  // Following links: the bundle must carry the files themselves, and a link
  // below llama/ would fail the bundle's own check.
  fs::copy(o.llama, o.out / "llama", fs::copy_options::recursive);

  fs::create_directory(o.out / "models");
  Json hashes = Json::array();
  Json model_paths = Json::object();
  std::map<std::string, bool> copied;
  for (const auto& [model_class, file] : o.models) {
    const std::string name = platform::path_to_utf8(file.filename());
    if (!is_plain_file_name(name)) throw std::runtime_error("not a plain model file name: " + name);
    if (!copied[name]) {
      copy_file_into(file, o.out / "models");
      Json entry = Json::object();
      entry["filename"] = name;
      entry["sha256"] = sha256_file(o.out / "models" / file.filename()).sha256;
      hashes.push_back(std::move(entry));
      copied[name] = true;
    }
    // Relative to the bundle root, which the entry makes the working folder.
    model_paths[model_class] = "models/" + name;
  }
  Json hash_list = Json::object();
  hash_list["models"] = std::move(hashes);
  write_atomic(o.out / "manifests" / MODEL_HASHES_FILE, write_pretty(hash_list));
  Json models_local = Json::object();
  models_local["modelPaths"] = std::move(model_paths);
  write_exclusive(o.out / "models.local.json", write_pretty(models_local));

  fs::create_directory(o.out / "results");
  Json manifest = create_bundle_manifest(o.out);
  write_exclusive(o.out / BUNDLE_MANIFEST_FILE, write_pretty(manifest));
  std::printf("bundle: %s (%zu files)\n", platform::path_to_utf8(o.out).c_str(), manifest["files"].size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "make-portable-bundle: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-portable-bundle: %s\n", e.what());
    return 1;
  }
}
