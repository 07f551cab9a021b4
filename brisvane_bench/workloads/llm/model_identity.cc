/*
 * Fills a ModelFile from one path: the path and its last component as text, the file size, and the
 * SHA-256 from sha256_file.
 */
#include "brisvane_bench/workloads/llm/model_identity.h"

#include "brisvane_bench/core/files.h"

namespace brisvane {

ModelFile identify_model_file(const std::filesystem::path& path) {
  ModelFile m;
  m.path = path.string();
  m.filename = path.filename().string();
  m.size_bytes = std::filesystem::file_size(path);
  m.sha256 = sha256_file(path).sha256;
  return m;
}

}  // namespace brisvane
