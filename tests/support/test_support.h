// Shared helpers for the tests.
#ifndef BRISVANE_TESTS_SUPPORT_TEST_SUPPORT_H_
#define BRISVANE_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <filesystem>
#include <string>

namespace brisvane::testing {

namespace fs = std::filesystem;

// The repository root (data root of the checkout).
fs::path source_dir();
// The build tree.
fs::path binary_dir();
// Third-party conformance samples kept outside the repository.
fs::path shared_dir();
// tests/fixtures/<relative>.
fs::path fixture(const std::string& relative);
// A helper program built from tests/programs/<name with '-'>.cc.
fs::path test_program(const std::string& name);

// A fresh directory removed (with its contents) at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_SUPPORT_TEST_SUPPORT_H_
