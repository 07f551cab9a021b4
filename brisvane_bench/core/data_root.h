// Locating the data root: the directory that holds catalogue/, schema/,
// policies/, manifests/ and validation/. Product rules are data found next
// to the program, never compiled in.
#ifndef BRISVANE_CORE_DATA_ROOT_H_
#define BRISVANE_CORE_DATA_ROOT_H_

#include <filesystem>
#include <optional>

namespace brisvane {

// The running executable's own path (resolved, absolute).
std::filesystem::path executable_path();

// Walks up from |start| (a directory). At each level D it accepts
// D/share/brisvane-bench (an installed tree: <prefix>/bin next to
// <prefix>/share/brisvane-bench) and then D itself (a checkout, whose build
// directory sits below the root); the first that holds catalogue/ and
// policies/ wins.
std::optional<std::filesystem::path> find_data_root_from(const std::filesystem::path& start);

// find_data_root_from(directory of the executable). Throws std::runtime_error
// with a clear message when no data root is found.
std::filesystem::path data_root();

}  // namespace brisvane

#endif  // BRISVANE_CORE_DATA_ROOT_H_
