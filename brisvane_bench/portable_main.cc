// The portable bundle's entry, installed as <bundle root>/program/brisvane-portable.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/portable/portable_cli.h"

// Only locating the executable is guarded here; portable_main catches its own exceptions and
// returns 1 itself.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::filesystem::path root;
  try {
    root = brisvane::bundle_root_of(brisvane::executable_path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisvane-portable: error: %s\n", e.what());
    return 1;
  }
  // Real effects: this process's PATH and working folder, the system clock, stdout and stderr.
  return brisvane::portable_main(args, brisvane::default_portable_env(root));
}
