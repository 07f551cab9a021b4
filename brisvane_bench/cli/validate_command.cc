/*
 * Checks a result JSON file against the result schema. It prints VALID with the schemaVersion, or
 * INVALID with each message, and exits with 0 or 1; it exits with 2 when the file cannot be read
 * or parsed.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/output/result_validation.h"

namespace brisvane {

int run_validate_command(const ParsedArgs& args) {
  const std::string& path = args.positional("result_json");
  Json document;
  try {
    document = parse_json(read_file(path));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: could not read/parse %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  std::vector<std::string> messages = validate_result(document);
  std::string out;
  int status = 0;
  if (!messages.empty()) {
    out = "INVALID: " + path + " does not conform to schema/result.schema.json:\n";
    for (const std::string& m : messages) out += "  - " + m + "\n";
    status = 1;
  } else {
    // A schemaVersion that is not a string is shown as compact JSON instead of being rejected
    // here.
    const Json& version = document["schemaVersion"];
    out = "VALID: " + path + " conforms to schema/result.schema.json (schemaVersion " +
          (version.is_string() ? version.get<std::string>() : write_one_line(version)) + ").\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return status;
}

}  // namespace brisvane
