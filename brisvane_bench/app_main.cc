// The BrisvaneBenchmark desktop executable.
#include "brisvane_bench/app/app_entry.h"

int main(int argc, char** argv) { return brisvane::app_main(argc, argv); }
