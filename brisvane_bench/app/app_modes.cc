// This build has no desktop window and no link registration: those modes say
// so and fail, while the command-line mode works in full.
#include "brisvane_bench/app/app_modes.h"

#include <cstdio>

namespace brisvane {
namespace {

int not_available(const char* what) {
  std::fprintf(stderr, "BrisvaneBenchmark: %s is not available in this build.\n", what);
  return 1;
}

}  // namespace

int open_app_window(const std::optional<std::string>& link) {
  return not_available(link ? "the window (with a handoff link)" : "the window");
}

int register_url_handler_mode() { return not_available("link-handler registration"); }

int unregister_url_handler_mode() { return not_available("link-handler registration"); }

}  // namespace brisvane
