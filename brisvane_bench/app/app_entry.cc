/*
 * Turns the process arguments into a single mode and runs it. choose_app_mode looks only at the
 * first argument or at an exact argument count, and app_main dispatches to the command line, the
 * link-registration modes or the window, returning their exit status.
 */
#include "brisvane_bench/app/app_entry.h"

#include <cctype>
#include <cstdio>

#include "brisvane_bench/app/app_modes.h"
#include "brisvane_bench/cli/cli.h"

#ifndef BRISVANE_PACKAGED_BUILD
#define BRISVANE_PACKAGED_BUILD 0
#endif

namespace brisvane {
namespace {

// kScheme is all lower case, so lowering each argument character is enough for a case-insensitive
// prefix test. "BRISVANE-BENCHMARK:x" matches, and any argument shorter than the scheme fails
// before any character is read.
bool has_link_scheme(const std::string& arg) {
  constexpr std::string_view kScheme = "brisvane-benchmark:";
  if (arg.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

bool is_packaged_build() { return BRISVANE_PACKAGED_BUILD != 0; }

AppInvocation choose_app_mode(const std::vector<std::string>& args) {
  AppInvocation out;
  if (!args.empty() && args[0] == "--cli") {
    out.mode = AppMode::kCli;
    out.cli_args.assign(args.begin() + 1, args.end());
  } else if (!args.empty() && args[0] == "--register-url-handler") {
    out.mode = AppMode::kRegisterUrlHandler;
  } else if (!args.empty() && args[0] == "--unregister-url-handler") {
    out.mode = AppMode::kUnregisterUrlHandler;
  } else if (args.size() == 2 && args[0] == "--handoff") {
    out.link = args[1];
  } else if (args.size() == 1 && has_link_scheme(args[0])) {
    out.link = args[0];
  }
  return out;
}

int app_main(const std::vector<std::string>& args) {
  AppInvocation invocation = choose_app_mode(args);
  switch (invocation.mode) {
    case AppMode::kCli:
      return cli_main(invocation.cli_args);
    case AppMode::kRegisterUrlHandler:
    case AppMode::kUnregisterUrlHandler:
      // Outside a packaged build, both registration modes exit with status 2 before any
      // registration code runs.
      if (!is_packaged_build()) {
        std::fputs("Only the packaged app registers itself as the link handler.\n", stderr);
        return 2;
      }
      return invocation.mode == AppMode::kRegisterUrlHandler ? register_url_handler_mode()
                                                             : unregister_url_handler_mode();
    case AppMode::kWindow:
      break;
  }
  return open_app_window(invocation.link);
}

int app_main(int argc, char** argv) {
  std::vector<std::string> args;
  // The loop starts at 1 to skip argv[0], the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return app_main(args);
}

}  // namespace brisvane
