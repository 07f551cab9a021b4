// The identity of a local model file: where it is, its name, its size and
// the SHA-256 of its bytes. The model's declared type and parameter count
// are not read here: llama-bench reads the GGUF header itself and reports
// them in its JSON rows.
#ifndef BRISVANE_WORKLOADS_LLM_MODEL_IDENTITY_H_
#define BRISVANE_WORKLOADS_LLM_MODEL_IDENTITY_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace brisvane {

// Immutable.
struct ModelFile {
  std::string path;      // as resolved
  std::string filename;  // its last component
  uint64_t size_bytes = 0;
  std::string sha256;    // 64 lower-case hex digits
};

// Hashes the file in pieces with constant memory: model files are several
// gigabytes. Throws FileError (core/files.h) or std::filesystem_error when
// the file cannot be read.
ModelFile identify_model_file(const std::filesystem::path& path);

}  // namespace brisvane

#endif  // BRISVANE_WORKLOADS_LLM_MODEL_IDENTITY_H_
