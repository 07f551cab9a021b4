// Stand-ins for the window's surroundings: a controller whose every answer
// the test sets (a run blocks until the test ends it, so each running state
// can be looked at), and prompts answered from a script.
#ifndef BRISVANE_TESTS_APP_WINDOW_FAKES_H_
#define BRISVANE_TESTS_APP_WINDOW_FAKES_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "brisvane_bench/app/benchmark_controller.h"
#include "brisvane_bench/app/window/prompts.h"
#include "brisvane_bench/core/errors.h"

namespace brisvane::window::testing {

// Cache directory handed to the base controller as the BRISVANE_BENCH_CACHE environment value,
// next to a fixed runs directory.
inline const char* const kCacheRoot = "/home/tester/.cache/brisvane/benchmark-cache";

class FakeController : public BenchmarkController {
 public:
  // The base class is built from the fixed options below, so every test starts from the same
  // platform, environment, home directory and server.
  FakeController() : BenchmarkController(options()) {}

  static ControllerOptions options() {
    ControllerOptions o;
    o.platform = "Linux";
    o.env = std::map<std::string, std::string>{{"BRISVANE_BENCH_CACHE", kCacheRoot},
                                               {"BRISVANE_BENCH_RUNS", "/home/tester/.local/share/runs"}};
    o.home = "/home/tester";
    o.server = "https://brisvane.app";
    // Any use of this exchange callback throws HandoffError. Link tests go through the
    // start_from_handoff override instead, and that override never calls it.
    o.exchange = [](const std::string&, const std::string&) -> upload::UploadCode {
      throw HandoffError("the window must not exchange links itself");
    };
    return o;
  }

  // --- runs: blocks until finish() or cancel() ---
  RunResult run_benchmark(const std::function<void(const Json&)>& on_event) override {
    std::unique_lock<std::mutex> lock(mutex_);
    on_event_ = on_event;
    ++runs_started_;
    changed_.notify_all();
    // If finish() already ran before this wait, the predicate is already true and the run returns
    // at once with that result. The predicate also absorbs spurious wakeups.
    changed_.wait(lock, [this] { return end_.has_value(); });
    RunResult result = std::move(*end_);
    end_.reset();
    // The event sink belongs to this run only. It is dropped here, so a later run installs its
    // own.
    on_event_ = nullptr;
    return result;
  }
  // Sends one progress event as the running child would.
  void emit_event(const Json& event) {
    // Call only while a run is blocked in run_benchmark, because on_event_ is empty at other
    // times. The sink is copied under the lock and called after the lock is released, so the
    // window's handler never runs while mutex_ is held.
    std::function<void(const Json&)> send;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      send = on_event_;
    }
    send(event);
  }
  // Stores the end result and wakes the blocked run. If finish() is called twice before the run
  // takes the result, the second result replaces the first.
  void finish(RunResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = std::move(result);
    changed_.notify_all();
  }
  int runs_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_started_;
  }
  // Counts the cancel, then ends the run with only an error text set. The test compares that text
  // with the status the window shows.
  void cancel() override {
    ++cancels;
    RunResult cancelled;
    cancelled.error = "Cancelled. The incomplete run was not sealed and cannot be uploaded.";
    finish(std::move(cancelled));
  }

  // --- links ---
  enum class LinkOutcome { kLinked, kHandoffError, kOtherError };
  // Chooses how start_from_handoff behaves. Tests set it before calling open_link.
  LinkOutcome link_outcome = LinkOutcome::kLinked;
  // The link text is ignored. Only kLinked marks a code as held, and has_upload_code() reports
  // that.
  void start_from_handoff(const std::string&) override {
    switch (link_outcome) {
      case LinkOutcome::kLinked:
        held_code = true;
        return;
      case LinkOutcome::kHandoffError:
        throw HandoffError("This link has expired or was already used. Start again on brisvane.app/benchmark.");
      case LinkOutcome::kOtherError:
        // A failure that is not a HandoffError. The window is expected to show its own generic
        // message, not this parser text.
        throw JsonError(JsonError::Kind::kSyntax, "unexpected end of input at byte 0");
    }
  }
  bool has_upload_code() const override { return held_code; }

  // Counts each call through a mutable counter, so linked_item can check whether the window asked
  // for the latest run at all.
  std::optional<Json> latest_run_summary() const override {
    ++latest_calls;
    return latest;
  }
  std::string upload_page() const override { return "https://brisvane.app/benchmark"; }

  // --- upload: records the calls; throws |upload_failure| when set ---
  struct UploadCall {
    std::string run_dir;
    std::optional<std::string> code;
  };
  // Every call is recorded before the failure check, so failed uploads also show up in uploads.
  Json upload(const std::string& run_dir, const std::optional<std::string>& code_text) override {
    uploads.push_back({run_dir, code_text});
    if (upload_failure) throw UploadFailed(*upload_failure, false);
    return Json{{"server", "https://brisvane.app"}, {"resultUrl", "https://brisvane.app/r/abc"}};
  }
  // This overload passes the code's printable text to the string overload, so either path records
  // the code as text.
  Json upload(const std::string& run_dir, const upload::UploadCode& code) override {
    return upload(run_dir, std::optional<std::string>(code.printable()));
  }

  std::uint64_t cache_size_bytes() const override { return cache_bytes; }
  // Zeroes the size, so the cache label reads 0.0 GB after a confirmed delete.
  void clear_cache() override {
    ++clears;
    cache_bytes = 0;
  }

  bool held_code = false;
  std::optional<Json> latest;
  mutable int latest_calls = 0;
  std::vector<UploadCall> uploads;
  std::optional<std::string> upload_failure;
  // 1.5e9 bytes is what the idle cache label shows as 1.5 GB.
  std::uint64_t cache_bytes = 1'500'000'000;
  int clears = 0;
  int cancels = 0;

 private:
  // Guards on_event_, end_ and runs_started_. These are shared between the thread blocked in
  // run_benchmark and the test thread that calls finish() and emit_event().
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(const Json&)> on_event_;
  std::optional<RunResult> end_;
  int runs_started_ = 0;
};

// Answers questions from a script (Yes / No / Cancel in order, then the
// secret) and records everything it was asked and every page opened.
class FakePrompts : public Prompts {
 public:
  // kind is "yes-no", "yes-no-cancel", "secret" or "error". For a secret prompt, text holds the
  // label.
  struct Asked {
    QString kind, title, text;
  };

  bool ask_yes_no(const QString& title, const QString& text) override {
    asked.push_back({"yes-no", title, text});
    // kNo and kCancel both read as false here.
    return next() == Answer::kYes;
  }
  Answer ask_yes_no_cancel(const QString& title, const QString& text) override {
    asked.push_back({"yes-no-cancel", title, text});
    return next();
  }
  std::optional<QString> ask_secret(const QString& title, const QString& label) override {
    asked.push_back({"secret", title, label});
    // The same scripted secret comes back on every ask. std::nullopt acts as a cancelled prompt
    // and an empty QString as an empty answer.
    return secret;
  }
  void show_error(const QString& title, const QString& text) override { asked.push_back({"error", title, text}); }
  void open_url(const QString& url) override { opened.push_back(url); }

  // Answers are consumed from the front, one per yes/no or yes/no/cancel question.
  std::deque<Answer> answers;
  std::optional<QString> secret;
  std::vector<Asked> asked;
  std::vector<QString> opened;

 private:
  // When the script runs out, the answer is kCancel. A script shorter than the questions therefore
  // ends as if the person cancelled.
  Answer next() {
    if (answers.empty()) return Answer::kCancel;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace brisvane::window::testing

#endif  // BRISVANE_TESTS_APP_WINDOW_FAKES_H_
