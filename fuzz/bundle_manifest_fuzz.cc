// Fuzzes the bundle checks with any bytes as bundle-manifest.json and as
// model-hashes.json of one fixed bundle. Whatever the manifests say, the
// checks end normally, list failures only in their fixed forms, and give a
// model name that is not a plain file name no status but "ABSENT".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "brisvane_bench/portable/portable_bundle.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const fs::path& bundle() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("bundle-manifest-fuzz-" + std::to_string(::getpid()));
    write(dir / "bundle/llama/llama-bench", "llama-bench");
    write(dir / "bundle/models/m.gguf", "model");
    return dir / "bundle";
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  write(bundle() / "bundle-manifest.json", text);
  write(bundle() / "manifests/model-hashes.json", text);
  for (const std::string& failure : brisvane::verify_bundle(bundle())) {
    const bool known = starts_with(failure, "bundle manifest unavailable or invalid: ") ||
                       failure == "bundle manifest contains no llama binaries" ||
                       starts_with(failure, "missing: llama/") || starts_with(failure, "SHA-256 mismatch: llama/") ||
                       starts_with(failure, "unmanifested llama file: llama/");
    if (!known) std::abort();
  }
  for (const brisvane::ModelCheck& check : brisvane::verify_models(bundle())) {
    if (!brisvane::is_plain_file_name(check.filename) && check.status != brisvane::MODEL_ABSENT &&
        check.status != brisvane::MODEL_MANIFEST_INVALID) {
      std::abort();
    }
  }
  return 0;
}
