// The path scrubber: replaces absolute, home and network paths in free text
// by one fixed token, deterministically, so that the upload-safe builder can
// scrub kept free text and the trace verifier can re-derive it.
#ifndef BRISVANE_EVIDENCE_SCRUB_H_
#define BRISVANE_EVIDENCE_SCRUB_H_

#include <string>
#include <string_view>

namespace brisvane::evidence {

inline constexpr const char* LOCAL_PATH_TOKEN = "<local-path>";

// The four path shapes, in the order they are applied. Each is a PCRE2
// pattern compiled with UTF and UCP (Unicode word and white-space classes).
inline constexpr const char* UNC_PATH_PATTERN = R"(\\\\[^\\\s]+\\[^\s"'<>|]*)";
inline constexpr const char* WINDOWS_PATH_PATTERN = R"(\b[A-Za-z]:[\\/][^\s"'<>|]*)";
inline constexpr const char* HOME_PATH_PATTERN = R"((?<!\w)~[/\\][^\s"'<>|]*)";
// Runs of slashes count as one separator ("//opt//x" is a path to the
// system as much as "/opt/x").
inline constexpr const char* POSIX_PATH_PATTERN =
    R"((?<![\w:/.\-~])/+[^/\s"'<>|]+(?:/+[^/\s"'<>|]+)*)";

struct ScrubResult {
  std::string text;
  int replacements = 0;
};

// Replaces every match of the four patterns (UNC, Windows, home, POSIX, one
// after the other, left to right, non-overlapping) by "<local-path>"
// followed by the match's own trailing run of . , ; : ) ] so that closing
// punctuation stays. Ill-formed UTF-8 is first replaced by U+FFFD.
// Thread-safe.
ScrubResult scrub_text(std::string_view text);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_SCRUB_H_
