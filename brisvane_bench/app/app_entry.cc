#include "brisvane_bench/app/app_entry.h"

#include <cstring>

#include "brisvane_bench/cli/cli.h"

namespace brisvane {

int app_main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--cli") == 0) {
    argv[1] = argv[0];
    return cli_main(argc - 1, argv + 1);
  }
  return cli_main(argc, argv);
}

}  // namespace brisvane
