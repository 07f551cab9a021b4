// The brisvane-bench command line.
#include "brisvane_bench/cli/cli.h"

int main(int argc, char** argv) { return brisvane::cli_main(argc, argv); }
