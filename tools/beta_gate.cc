// beta-gate: prints each platform's computed release level and checks that
// the gate record's recorded levels equal them.
//
//   beta-gate [<gate record>]
//
// The record defaults to validation/beta-gate-v1.json under the data root.
//
// Exit status: 0 every recorded level equals the computed one, 1 a level or
// platform is wrong, 2 usage error or a record that cannot be read.
#include <cstdio>
#include <exception>
#include <string>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/release/beta_gate.h"

namespace {

namespace fs = std::filesystem;
using namespace brisvane;

constexpr const char* kUsage = "usage: beta-gate [<gate record>]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "error: too many arguments\n%s", kUsage);
    return 2;
  }
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Json record;
  fs::path file;
  try {
    file = argc == 2 ? fs::path(argv[1]) : data_root() / release::BETA_GATE_FILE;
    record = parse_json(read_file(file));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot read the gate record %s: %s\n", file.string().c_str(), e.what());
    return 2;
  }
  const Json& platforms = member_or_null(record, "platforms");
  for (const std::string& platform : release::PLATFORMS) {
    const std::string computed = release::level(platform, member_or_null(member_or_null(platforms, platform), "criteria"));
    std::printf("%s: %s\n", platform.c_str(), computed.c_str());
  }
  const auto problems = release::check_gate_record(record);
  for (const std::string& p : problems) std::fprintf(stderr, "error: %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
