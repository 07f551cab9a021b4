// The desktop executable's entry: chooses a mode from its arguments.
//
// In order: "--cli" first runs the command line with the rest; a first
// argument "--register-url-handler" or "--unregister-url-handler" manages the
// link-handler registration (packaged build only); anything else opens the
// window, with a handoff link when the arguments are exactly
// "--handoff <link>" or one argument starting with "brisvane-benchmark:" (in
// any letter case, as Linux and Windows pass a clicked link). Other arguments
// are ignored. The link is checked by the window, not here.
#ifndef BRISVANE_APP_APP_ENTRY_H_
#define BRISVANE_APP_APP_ENTRY_H_

#include <optional>
#include <string>
#include <vector>

namespace brisvane {

enum class AppMode { kCli, kRegisterUrlHandler, kUnregisterUrlHandler, kWindow };

struct AppInvocation {
  AppMode mode = AppMode::kWindow;
  std::vector<std::string> cli_args;  // kCli: the arguments after "--cli"
  std::optional<std::string> link;    // kWindow: the handoff link, if any
};

// The mode for |args| (the process's arguments without the program name).
AppInvocation choose_app_mode(const std::vector<std::string>& args);

// True in the packaged single executable (built with
// BRISVANE_PACKAGED_BUILD=1); a development build never registers itself.
bool is_packaged_build();

// Runs the mode chosen for |args| and returns the process exit status.
int app_main(const std::vector<std::string>& args);
int app_main(int argc, char** argv);

}  // namespace brisvane

#endif  // BRISVANE_APP_APP_ENTRY_H_
