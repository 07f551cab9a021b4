// The environment check: is this machine and project ready for methodology
// runs? It only reads and reports. Every finding is one "[ok]" or "[!!]"
// line; each "[!!]" adds an actionable problem to the summary.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/cli/project_root.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/system/probe.h"
#include "brisvane_bench/system/software.h"
#include "brisvane_bench/workloads/llm/manifest.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Strings appear without quotes; any other value, such as a number or an array, appears in its
// one-line JSON form.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : write_one_line(v); }

// Returns a reference to a shared "UNKNOWN" string when |object| is not an object or lacks |key|,
// so lookups can be chained: a missing "cpu" yields "UNKNOWN", whose "model" is again "UNKNOWN".
// Otherwise the result refers into |object|, which must outlive it.
const Json& member_or_unknown(const Json& object, const char* key) {
  static const Json kMissing = "UNKNOWN";
  if (!object.is_object()) return kMissing;
  auto it = object.find(key);
  return it == object.end() ? kMissing : *it;
}

// Collects the whole report and prints it at once in finish(). A problem adds both a "[!!]" line
// and an entry in the summary. note indents five spaces to line up under the text of the line
// above.
class Report {
 public:
  void ok(const std::string& line) { out_ += "[ok] " + line + "\n"; }
  void note(const std::string& line) { out_ += "     " + line + "\n"; }
  void problem(const std::string& line, const std::string& problem) {
    out_ += "[!!] " + line + "\n";
    problems_.push_back(problem);
  }
  void raw(const std::string& line) { out_ += line + "\n"; }

  // The summary counts the problems; any problem makes the exit status 1.
  int finish() {
    out_ += "\n";
    if (problems_.empty()) {
      out_ += "No obvious problems found.\n";
    } else {
      out_ += std::to_string(problems_.size()) + " problem(s) found:\n";
      for (const std::string& p : problems_) out_ += "  - " + p + "\n";
    }
    std::fputs(out_.c_str(), stdout);
    std::fflush(stdout);
    return problems_.empty() ? 0 : 1;
  }

 private:
  std::string out_;
  std::vector<std::string> problems_;
};

void check_llama_bench(Report& r, const SystemSources& sources) {
  std::optional<std::string> path = find_llama_bench(sources);
  // Without llama-bench no version is read, and this check ends with its single problem.
  if (!path) {
    r.problem("llama-bench NOT found on PATH",
              "Install llama.cpp (e.g. `brew install llama.cpp`) so llama-bench is on PATH.");
    return;
  }
  Json v = llama_bench_version(*path, sources);
  r.ok("llama-bench found: " + *path);
  r.note("version " + shown(v["llamaCppVersion"]) + " (build " + shown(v["llamaBenchBuildNumber"]) +
         ", commit " + shown(v["llamaCppCommit"]) + ")");
  r.note("backends compiled: " + shown(v["backendsCompiled"]));
}

void check_hardware(Report& r, const SystemSources& sources) {
  Json hw = probe_hardware(sources);
  const Json& host = member_or_unknown(hw, "host");
  r.ok("host: " + shown(member_or_unknown(host, "os")) + " " +
       shown(member_or_unknown(host, "osVersion")) + " (" + shown(member_or_unknown(host, "arch")) +
       ")");
  r.ok("cpu: " + shown(member_or_unknown(member_or_unknown(hw, "cpu"), "model")));
  const Json& accelerators = member_or_unknown(hw, "accelerators");
  // A missing or non-array accelerators member counts the same as an empty list: one problem and
  // no accelerator lines.
  if (!accelerators.is_array() || accelerators.empty()) {
    r.problem("no accelerators detected",
              "No accelerator was detected. Benchmarks requiring one will report CPU_FALLBACK or "
              "NOT_TESTED.");
    return;
  }
  for (const Json& a : accelerators) {
    r.ok("accelerator: " + shown(member_or_unknown(a, "model")) + " (backend " +
         shown(member_or_unknown(a, "backend")) + ", memory architecture " +
         shown(member_or_unknown(a, "memoryArchitecture")) + ")");
  }
}

void check_manifests(Report& r, const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads turn a failed check or listing into "not found" or an empty list
  // instead of an exception.
  if (!fs::is_directory(dir, ec)) {
    r.problem("manifests directory not found: " + dir.string(),
              "Run doctor from the brisvane-vesk project root, or pass --project-root.");
    return;
  }
  std::vector<fs::path> files;
  // Only regular files named *.json are read. Sorting by path keeps the listing order fixed from
  // run to run.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (e.path().extension() == ".json" && e.is_regular_file(type_ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    Json doc;
    try {
      doc = parse_json(read_file(file));
    } catch (const std::exception& e) {
      r.problem(name + ": invalid JSON (" + e.what() + ")", "Fix invalid JSON in " + file.string());
      continue;
    }
    // A file counts as valid here when it parses. The label depends only on whether a top-level
    // methodologyId member exists.
    bool methodology = doc.is_object() && doc.contains("methodologyId");
    std::string line = "manifest valid (";
    line += methodology ? "methodology" : "model class";
    r.ok(line + "): " + name);
  }
}

// The model map is checked here as the manifests are: a file that does not
// parse is a problem to fix, not a reason to stop the report.
void check_models(Report& r, const fs::path& root, const fs::path& home) {
  const fs::path path = root / "models.local.json";
  std::error_code ec;
  // Parsing first reports a syntax error with the parser's message and ends the model check; only
  // a file that parses goes on to load_models_local.
  if (fs::exists(path, ec)) {
    try {
      parse_json(read_file(path));
    } catch (const std::exception& e) {
      r.problem("models.local.json: invalid JSON (" + std::string(e.what()) + ")",
                "Fix invalid JSON in " + path.string());
      return;
    }
  }
  ModelPaths models;
  try {
    models = load_models_local(root);
  } catch (const ManifestError& e) {
    r.problem(e.what(), std::string("Fix ") + e.what());
    return;
  }
  if (models.empty()) {
    r.problem("no models.local.json found (or it configures no models)",
              "Copy models.local.json.example to models.local.json and set real local model paths.");
    return;
  }
  for (const auto& [model_class, configured] : models) {
    fs::path model = expand_home(configured, home);
    std::error_code file_ec;
    // An empty configured path is reported as missing without checking the disk.
    if (!configured.empty() && fs::is_regular_file(model, file_ec)) {
      // The size is rounded to whole MiB: 5,000,000,000 bytes is 4768.37 MiB and shows as 4768.
      auto mib = static_cast<long long>(
          std::nearbyint(static_cast<double>(fs::file_size(model, file_ec)) / 1048576.0));
      r.ok("model configured: " + model_class + " -> " + model.string() + " (" + std::to_string(mib) +
           " MiB)");
    } else {
      r.problem("model configured but missing: " + model_class + " -> " + model.string(),
                "models.local.json points '" + model_class + "' at a file that does not exist: " +
                    model.string());
    }
  }
}

}  // namespace

// The four checks run in this fixed order, each adding to one report. finish() prints the report,
// and its result is the exit status.
int run_doctor_command(const ParsedArgs& args) {
  const fs::path root = project_root(args);
  const SystemSources sources = real_system_sources();
  Report report;
  report.raw("Brisvane Vesk doctor");
  report.raw(std::string(21, '='));
  check_llama_bench(report, sources);
  check_hardware(report, sources);
  check_manifests(report, root / "manifests");
  check_models(report, root, user_home());
  return report.finish();
}

}  // namespace brisvane
