// validation-manifest: publishes Quick runs without their raw evidence.
//
//   validation-manifest commit <raw run directory> <output directory>
//   validation-manifest verify <committed directory> [--raw-run <raw run directory>]
//
// commit writes <output directory>/<run id>/ with validation-manifest.json
// and a byte copy of the run's envelope.upload-safe.json, then verifies the
// pair against the raw run. verify checks a committed pair on its own or,
// with --raw-run, re-proves it from the raw run; every problem is printed
// on its own line.
//
// Exit status: 0 consistent, 1 problems found, 2 usage error or a file that
// cannot be read.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/quick/validation_manifest.h"

namespace {

namespace fs = std::filesystem;
using namespace brisvane;

constexpr const char* kUsage =
    "usage: validation-manifest commit <raw run directory> <output directory>\n"
    "       validation-manifest verify <committed directory> [--raw-run <raw run directory>]\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int report(const fs::path& committed, const std::vector<std::string>& problems) {
  for (const std::string& p : problems) std::printf("%s: %s\n", committed.string().c_str(), p.c_str());
  if (problems.empty()) std::printf("%s: consistent\n", committed.string().c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty()) return usage_error("no sub-command given");
  const std::string command = args[0];
  try {
    if (command == "commit") {
      if (args.size() != 3) return usage_error("commit takes a raw run directory and an output directory");
      const fs::path raw = args[1], out = args[2];
      // The committed pair is meant for publication; writing it into the
      // private raw run would change the run it describes.
      if (path_is_within(resolved_write_path(out), resolved_write_path(raw))) {
        std::fprintf(stderr, "error: refusing to write inside the raw run directory %s\n", raw.string().c_str());
        return 2;
      }
      const fs::path committed = validation_manifest::write_committed(raw, out);
      return report(committed, validation_manifest::verify_manifest(committed, raw));
    }
    if (command == "verify") {
      std::optional<fs::path> committed, raw;
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--raw-run") {
          if (i + 1 >= args.size()) return usage_error("--raw-run needs a directory");
          raw = fs::path(args[++i]);
        } else if (args[i].rfind("--", 0) == 0 || committed) {
          return usage_error("unexpected argument " + args[i]);
        } else {
          committed = fs::path(args[i]);
        }
      }
      if (!committed) return usage_error("verify takes a committed directory");
      return report(*committed, validation_manifest::verify_manifest(*committed, raw));
    }
    return usage_error("unknown sub-command " + command);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
}
