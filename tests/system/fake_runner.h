// A scripted process runner for the fact gatherers: replies by exact command
// line, records every call with its time-out, and refuses to start anything
// it has no reply for (as a missing tool would).
#ifndef BRISVANE_TESTS_SYSTEM_FAKE_RUNNER_H_
#define BRISVANE_TESTS_SYSTEM_FAKE_RUNNER_H_

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brisvane_bench/core/process.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane::testing {

struct Reply {
  std::string out;
  int exit_code = 0;
  bool timed_out = false;
  std::string err;  // standard error
};

inline Reply answers(std::string out) { return {std::move(out)}; }
inline Reply fails(int code = 1) { return {"", code}; }
inline Reply times_out() { return {"", 0, true}; }

class FakeRunner : public ProcessRunner {
 public:
  std::map<std::string, Reply> replies;
  std::vector<std::pair<std::string, double>> calls;  // command line, time-out

  void reply(const std::string& command_line, Reply r) { replies[command_line] = std::move(r); }
  // Shorthand for a PowerShell query.
  void reply_ps(const std::string& query, Reply r) {
    reply("powershell -NoProfile -NonInteractive -Command " + query, std::move(r));
  }

  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.emplace_back(line, options.timeout_seconds);
    auto it = replies.find(line);
    if (it == replies.end()) throw ProcessStartError("not found: " + argv[0], ENOENT);
    ProcessResult result;
    if (it->second.timed_out) {
      result.timed_out = true;
    } else {
      result.exit_code = it->second.exit_code;
      result.out = it->second.out;
      result.err = it->second.err;
    }
    return result;
  }

  double timeout_of(const std::string& command_line) const {
    for (const auto& [line, timeout] : calls) {
      if (line == command_line) return timeout;
    }
    return -1;
  }
  bool ran(const std::string& prefix) const {
    for (const auto& call : calls) {
      if (call.first.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
};

// Sources for |platform| whose tools live in /opt/tools when listed in
// |tools|.
inline SystemSources fake_sources(FakeRunner& runner, std::string platform,
                                  std::filesystem::path root = "/nonexistent-root",
                                  std::vector<std::string> tools = {}) {
  SystemSources s;
  s.platform = std::move(platform);
  s.uname = {"Linux", "node1", "6.1.0-18-amd64", "x86_64"};
  s.root = std::move(root);
  s.runner = &runner;
  s.find_program = [tools](const std::string& name) -> std::optional<std::string> {
    for (const auto& t : tools) {
      if (t == name) return "/opt/tools/" + name;
    }
    return std::nullopt;
  };
  return s;
}

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_SYSTEM_FAKE_RUNNER_H_
