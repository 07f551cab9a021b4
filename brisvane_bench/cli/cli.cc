#include "brisvane_bench/cli/cli.h"

#include <cstdio>

namespace brisvane {

int cli_main(int, char**) {
  std::fputs("brisvane-bench: no command is available in this build yet\n", stderr);
  return 1;
}

}  // namespace brisvane
