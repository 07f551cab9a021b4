// `evidence lift | verify | report`: reads runs and envelopes, never a
// benchmark, and never writes into a run or evidence directory, so stored
// evidence cannot be changed through it. Output files are replaced
// atomically: a failed command leaves no half-written file.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/cli/project_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/lift.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/trace.h"
#include "brisvane_bench/report/quick_report.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

int error(const std::string& message, int status = 2) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return status;
}

std::optional<fs::path> research_root_option(const ParsedArgs& args) {
  std::optional<std::string> given = args.option("--research-root");
  if (!given || given->empty()) return std::nullopt;
  return fs::path(*given);
}

int lift_command(const ParsedArgs& args) {
  const fs::path run_dir = args.positional("run_dir");
  std::optional<fs::path> output;
  if (auto given = args.option("--output")) {
    output = resolved_write_path(*given);
    // Checked before anything is read: an envelope must never land inside
    // the evidence it describes, not even through a link.
    if (path_is_within(*output, resolved_write_path(run_dir))) {
      return error("refusing to write an envelope inside the source run directory");
    }
  }
  Json envelope;
  try {
    envelope = evidence::lift(run_dir, project_root(args), research_root_option(args));
    if (args.flag("--upload-safe")) envelope = evidence::to_upload_safe(envelope);
  } catch (const PrivacyError& refusal) {
    std::fprintf(stderr, "REFUSED: %s\n", refusal.what());
    return 1;
  } catch (const SourceError& e) {
    return error(e.what());
  } catch (const TraceError& e) {
    return error(e.what());
  }
  const std::vector<std::string> problems = evidence::validate_envelope(envelope);
  if (!problems.empty()) {
    std::string text = "INVALID envelope:\n";
    for (const auto& p : problems) text += "  - " + p + "\n";
    std::fputs(text.c_str(), stderr);
    return 1;
  }
  const std::string bytes = write_pretty(envelope);
  if (!output) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  try {
    write_atomic(*output, bytes);
  } catch (const FileError& e) {
    return error(e.what());
  }
  return 0;
}

// The envelope file as a JSON object, or the message to refuse it with.
std::optional<std::string> read_envelope(const std::string& file, Json& envelope) {
  try {
    envelope = parse_json(read_file(file));
  } catch (const std::exception& e) {
    return "could not read/parse " + file + ": " + e.what();
  }
  if (!envelope.is_object()) return "could not read/parse " + file + ": an envelope is a JSON object";
  return std::nullopt;
}

int verify_command(const ParsedArgs& args) {
  const std::string file = args.positional("envelope");
  Json envelope;
  if (auto refused = read_envelope(file, envelope)) return error(*refused);
  std::vector<std::string> problems;
  for (const auto& e : evidence::validate_envelope(envelope)) problems.push_back("schema: " + e);
  try {
    for (const auto& p : evidence::verify_trace(envelope, args.positional("run_dir"), research_root_option(args))) {
      problems.push_back("trace: " + p);
    }
  } catch (const SourceError& e) {
    return error(e.what());
  }
  const Json* representation = evidence::find_pointer(envelope, "/envelope/representation");
  if (representation && *representation == evidence::REPRESENTATION_UPLOAD_SAFE) {
    for (const Json& finding : evidence::scan(envelope)) {
      problems.push_back("privacy: " + finding.value("rule", "") + " at " + finding.value("field", ""));
    }
  }
  if (!problems.empty()) {
    std::string text = "INVALID: " + file + "\n";
    for (const auto& p : problems) text += "  - " + p + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
  std::printf("VERIFIED: %s matches its source evidence byte-for-byte and field-for-field.\n", file.c_str());
  std::fflush(stdout);
  return 0;
}

// A directory holding a seal, a result or a sealed evidence/ below it is a
// run or evidence directory.
bool looks_like_run(const fs::path& dir) {
  std::error_code ec;
  for (const char* mark : {"artifact-hashes.json", "result.json", "evidence/artifact-hashes.json"}) {
    if (fs::exists(dir / mark, ec)) return true;
  }
  return false;
}

int report_command(const ParsedArgs& args) {
  const std::string given = *args.option("--output");
  const fs::path output = resolved_write_path(given);
  // Both the directory as named and the one a link leads to are checked.
  const fs::path named_dir = fs::absolute(fs::path(given)).parent_path();
  if (looks_like_run(named_dir) || looks_like_run(output.parent_path())) {
    return error("refusing to write a report inside a run or evidence directory");
  }
  Json envelope;
  if (auto refused = read_envelope(args.positional("envelope"), envelope)) return error(*refused);
  std::string html;
  try {
    html = report::render_quick_report(envelope);
  } catch (const ValueError& e) {
    return error(e.what());
  }
  try {
    write_atomic(output, html);
  } catch (const FileError& e) {
    return error(e.what());
  }
  std::printf("Wrote %s (developer preview)\n", given.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_evidence_command(const ParsedArgs& args) {
  if (args.evidence_command == "lift") return lift_command(args);
  if (args.evidence_command == "verify") return verify_command(args);
  return report_command(args);
}

}  // namespace brisvane
