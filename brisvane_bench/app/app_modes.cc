// The window mode runs the window opener the executable installed; a build
// without the desktop window has none, so that mode says so and fails, while
// the command-line and link-registration modes work in full.
#include "brisvane_bench/app/app_modes.h"

#include <cstdio>
#include <exception>

#include "brisvane_bench/app/registration.h"
#include "brisvane_bench/core/data_root.h"

namespace brisvane {
namespace {

WindowOpener window_opener = nullptr;

int not_available(const char* what) {
  std::fprintf(stderr, "BrisvaneBenchmark: %s is not available in this build.\n", what);
  return 1;
}

}  // namespace

void set_window_opener(WindowOpener opener) { window_opener = opener; }

int open_app_window(const std::optional<std::string>& link) {
  if (window_opener != nullptr) return window_opener(link);
  return not_available(link ? "the window (with a handoff link)" : "the window");
}

int register_url_handler_mode() {
  try {
    const std::string written = register_url_handler(executable_path());
    std::printf("%s\n", written.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int unregister_url_handler_mode() {
  try {
    unregister_url_handler();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace brisvane
