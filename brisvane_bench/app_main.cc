// The BrisvaneBenchmark desktop executable.
#include "brisvane_bench/app/app_entry.h"
#include "brisvane_bench/app/app_modes.h"
#ifdef BRISVANE_WITH_WINDOW
#include "brisvane_bench/app/window/app_window.h"
#endif

int main(int argc, char** argv) {
#ifdef BRISVANE_WITH_WINDOW
  // Registers run_app_window before app_main runs; builds without BRISVANE_WITH_WINDOW register no
  // window opener.
  brisvane::set_window_opener(&brisvane::window::run_app_window);
#endif
  return brisvane::app_main(argc, argv);
}
