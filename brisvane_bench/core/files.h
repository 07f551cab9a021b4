// File helpers with the guarantees the stored formats rely on.
#ifndef BRISVANE_CORE_FILES_H_
#define BRISVANE_CORE_FILES_H_

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisvane {

namespace fs = std::filesystem;

// An I/O failure; what() names the path and the system's reason.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  // An errno value; Windows errors arrive as their errno counterpart.
  int error_number() const { return error_number_; }
  bool already_exists() const;

 private:
  int error_number_;
};

// Creates |path| with |bytes| only if nothing of that name exists. The bytes
// are written to a temporary sibling first and linked into place, so the
// target is either absent or complete, and an existing file is never touched
// (FileError with already_exists()).
void write_exclusive(const fs::path& path, std::string_view bytes);

// Replaces |path| atomically: a temporary sibling, flushed to stable
// storage, then renamed over the target in one step.
void write_atomic(const fs::path& path, std::string_view bytes);

// As write_atomic, but the file is readable by its owner only (0600).
void write_private(const fs::path& path, std::string_view bytes);

// Reads a whole (small) file. Throws FileError.
std::string read_file(const fs::path& path);

// |path| absolute with every symbolic link resolved, the final component
// included even when its target does not exist yet: the place a write would
// really land. A link loop ends the walk unresolved. Never throws.
fs::path resolved_write_path(const fs::path& path);

// True when |path| is |dir| or lies below it (both taken as given: resolve
// them first).
bool path_is_within(const fs::path& path, const fs::path& dir);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::string hex_digest();  // 64 lower-case hex digits; ends the hash

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view data);

struct FileDigest {
  std::string sha256;
  uint64_t size = 0;
};

// Hashes a file in 1 MiB pieces; never reads it whole. Throws FileError.
FileDigest sha256_file(const fs::path& path);

// As sha256_file, but a symbolic link at the last component is refused
// (FileError, ELOOP) rather than followed, so a link planted in a checked
// folder cannot make the caller hash a file somewhere else.
FileDigest sha256_file_no_follow(const fs::path& path);

}  // namespace brisvane

#endif  // BRISVANE_CORE_FILES_H_
