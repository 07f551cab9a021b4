/*
 * Resolves the source, build and shared directories from environment variables with compiled-in
 * fallbacks, and provides a self-removing temporary directory and whole-file text helpers.
 */
#include "tests/support/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "brisvane_bench/core/files.h"

namespace brisvane::testing {
namespace {

fs::path from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, and the fallback is used.
  return fs::path(v && *v ? v : fallback);
}

}  // namespace

fs::path source_dir() { return from_env("BB_SOURCE_DIR", BB_DEFAULT_SOURCE_DIR); }
fs::path binary_dir() { return from_env("BB_BINARY_DIR", BB_DEFAULT_BINARY_DIR); }
fs::path shared_dir() { return from_env("BB_SHARED_DIR", BB_DEFAULT_SHARED_DIR); }
fs::path fixture(const std::string& relative) { return source_dir() / "tests" / "fixtures" / relative; }
fs::path test_program(const std::string& name) { return binary_dir() / "test-programs" / name; }

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory.
  std::string tmpl = (fs::temp_directory_path() / "bb-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Stored with symlinks in the temporary path resolved.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only trees behind (sealed evidence); make them
  // removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped because fs::permissions would otherwise change their targets.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& text) {
  // Missing parent directories are created first. A failed stream throws with the path.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) { return read_file(path); }

}  // namespace brisvane::testing
