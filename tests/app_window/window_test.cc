// The window driven headless (Qt's offscreen platform) against a controller
// whose answers the test sets: every state of the window, the link and
// upload flows, and a PNG of each state for a person to look at.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QInputDialog>
#include <QLineEdit>
#include <QStyle>
#include <QTimer>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "brisvane_bench/app/window/app_window.h"
#include "tests/app_window/fakes.h"

namespace brisvane::window::testing {
namespace {

// Passed in as the run's error and expected back unchanged as the status text.
const char* const kPrivacyRefusal =
    "The result was kept on this computer, but the privacy check refused to prepare it for upload.";
// Must match the error text that FakeController::cancel() puts into the run result.
const char* const kCancelled = "Cancelled. The incomplete run was not sealed and cannot be uploaded.";
const char* const kStopped = "The benchmark stopped unexpectedly. Nothing was uploaded.";

// Builds a run summary in which only uploadSafe and measurements vary. runDirectory is the path
// that upload_flows expects upload() to receive.
Json summary(const std::string& upload_safe, Json measurements) {
  return Json{{"outcome", {{"status", "PASS"}}},
              {"measurements", std::move(measurements)},
              {"canRun", "YES"},
              {"usable", "USABLE"},
              {"classifierPolicy", "chat-usable-v1"},
              {"model", "qwen2.5-0.5b-instruct-q4_k_m"},
              {"uploadSafe", upload_safe},
              {"runDirectory", "/home/tester/runs/20261215T101500Z-ab12"}};
}

// 512.44 is expected to show as 512.4 and 41.0 as 41.0, one decimal each.
Json ready_summary() {
  return summary("READY", {{"promptTokensPerSecond", 512.44}, {"generationTokensPerSecond", 41.0}});
}

// ok is true exactly when a summary is given. error is independent, so a row can carry both a
// summary and an error.
RunResult result_with(std::optional<Json> summary, std::optional<std::string> error) {
  RunResult r;
  r.ok = summary.has_value();
  r.summary = std::move(summary);
  r.error = std::move(error);
  return r;
}

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Each private slot is one Qt test function. A function with a matching _data slot runs once per
// data row, with init() before and cleanup() after each run.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<FakeController> controller_;
  std::unique_ptr<FakePrompts> prompts_;
  std::unique_ptr<App> app_;

  // App gets the shared controller and a raw pointer to prompts_. Declaring prompts_ before app_
  // makes the window be destroyed before the prompts it points to.
  void make_window() {
    controller_ = std::make_shared<FakeController>();
    prompts_ = std::make_unique<FakePrompts>();
    app_ = std::make_unique<App>(controller_, prompts_.get());
    app_->show();
  }

  // Writes the window as it looks now, for a person to check by eye.
  void screenshot(const QString& name) {
    const QString dir = QStringLiteral(BB_WINDOW_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    app_->layout()->activate();
    // No wrapped text may be cut off, whatever the state shows.
    for (QLabel* label : {app_->intro_label(), app_->status_label(), app_->result_label(), app_->cache_label()}) {
      QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
    }
    QVERIFY(app_->grab().save(dir + "/" + name + ".png"));
  }

  // Presses Run and waits until the controller's run has started.
  void start_run() {
    // The click starts the run away from the test thread. QTRY_COMPARE keeps the event loop
    // turning until the fake reports the run as started. It checks for exactly 1, so it fits only
    // a window's first run.
    QTest::mouseClick(app_->run_button(), Qt::LeftButton);
    QTRY_COMPARE(controller_->runs_started(), 1);
  }

  // Ends the running benchmark with |result| and waits for the window to
  // leave its running state.
  void finish_run(RunResult result) {
    controller_->finish(std::move(result));
    // The run button becoming enabled again is the sign that the window has handled the run's end.
    QTRY_VERIFY(app_->run_button()->isEnabled());
  }

  QString cache_root() const { return QString::fromStdString(controller_->cache_root()); }

  void expect_buttons(bool run, bool cancel, bool upload) {
    QCOMPARE(app_->run_button()->isEnabled(), run);
    QCOMPARE(app_->cancel_button()->isEnabled(), cancel);
    QCOMPARE(app_->upload_button()->isEnabled(), upload);
  }

  void expect_bar(int maximum, int value) {
    QCOMPARE(app_->progress_bar()->maximum(), maximum);
    QCOMPARE(app_->progress_bar()->value(), value);
  }

 private slots:
  // A new controller, prompts and window for every test function and every data row.
  void init() { make_window(); }
  void cleanup() {
    // A run still blocked in the fake ends, so no worker thread is left
    // waiting on a controller of an earlier test.
    if (controller_->runs_started() > 0) controller_->finish(RunResult{});
    app_.reset();
  }

  void idle_window_shows_the_initial_texts_and_layout() {
    QCOMPARE(app_->windowTitle(), QString("Brisvane Benchmark (preview)"));
    QCOMPARE(app_->heading_label()->text(), QString("Benchmark your PC for local AI"));
    QCOMPARE(app_->heading_label()->font().pointSize(), 14);
    QVERIFY(app_->heading_label()->font().bold());
    QCOMPARE(app_->intro_label()->text(),
             QString("Runs a short local AI workload on this computer and measures it. Nothing is uploaded unless "
                     "you choose to upload a result."));
    QVERIFY(app_->intro_label()->wordWrap());
    // TEXT_WIDTH and PROGRESS_MAXIMUM are the window's own layout constants.
    QCOMPARE(app_->intro_label()->width(), TEXT_WIDTH);
    QCOMPARE(app_->run_button()->text(), QString("Run benchmark"));
    QCOMPARE(app_->cancel_button()->text(), QString("Cancel"));
    QCOMPARE(app_->status_label()->text(), QString("Ready."));
    QCOMPARE(app_->result_label()->text(), QString());
    QCOMPARE(app_->upload_button()->text(), QString("Upload result\u2026"));
    QCOMPARE(app_->delete_button()->text(), QString("Delete downloaded files"));
    // 1'500'000'000 bytes is shown as 1.5 GB, so one GB counts as 10^9 bytes here.
    QCOMPARE(app_->cache_label()->text(), QString("Downloaded files: 1.5 GB in ") + cache_root());
    QCOMPARE(app_->layout()->contentsMargins(), QMargins(16, 16, 16, 16));
    QVERIFY(app_->progress_bar()->width() >= TEXT_WIDTH);
    // Cancel sits 8 pixels to the right of Run.
    QCOMPARE(app_->cancel_button()->x() - (app_->run_button()->x() + app_->run_button()->width()), 8);
    expect_buttons(true, false, false);
    expect_bar(PROGRESS_MAXIMUM, 0);
    QVERIFY(!app_->animating());
    screenshot("idle");
  }

  void running_shows_stage_texts_and_download_progress() {
    start_run();
    expect_buttons(false, true, false);
    QVERIFY(app_->animating());

    controller_->emit_event({{"stage", "detecting-hardware"}});
    // poll() is called before the label is read, so the emitted event has been applied when the
    // check runs.
    app_->poll();
    QCOMPARE(app_->status_label()->text(), QString("Detecting your hardware\u2026"));
    QVERIFY(app_->animating());
    screenshot("running");

    // Bytes done -> bar value, in order, as the download moves on.
    const struct {
      double done;
      int bar;
      const char* status;
    } steps[] = {{0, 0, "Downloading: 0.0 of 3.0 GB"},
                 {750e6, 250, "Downloading: 0.8 of 3.0 GB"},
                 {1.5e9, 500, "Downloading: 1.5 of 3.0 GB"},
                 {3e9, 1000, "Downloading: 3.0 of 3.0 GB"}};
    for (const auto& step : steps) {
      controller_->emit_event({{"stage", "downloading"}, {"doneBytes", step.done}, {"totalBytes", 3e9}});
      app_->poll();
      // While downloading, the bar shows real progress instead of animating.
      QVERIFY(!app_->animating());
      expect_bar(PROGRESS_MAXIMUM, step.bar);
      QCOMPARE(app_->status_label()->text(), QString(step.status));
      if (step.bar == 500) screenshot("downloading");
    }

    // A stage without byte counts turns the animation back on.
    controller_->emit_event({{"stage", "benchmarking"}, {"repetitions", 5}});
    app_->poll();
    QVERIFY(app_->animating());
    QCOMPARE(app_->status_label()->text(),
             QString("Benchmarking: 5 repetitions of a short chat workload\u2026"));
    expect_buttons(false, true, false);
  }

  // Both events are queued before a single poll. The label ends on the later event, so queued
  // events are applied in order.
  void events_queued_together_are_shown_in_order() {
    start_run();
    controller_->emit_event({{"stage", "downloading"}, {"doneBytes", 1e9}, {"totalBytes", 2e9}});
    controller_->emit_event({{"stage", "sealing"}});
    app_->poll();
    QCOMPARE(app_->status_label()->text(), QString("Sealing the evidence so it cannot be changed afterwards\u2026"));
    QVERIFY(app_->animating());
  }

  // download_progress keeps the result between 0 and 1000. A missing or zero total acts as 1, so 5
  // bytes fills the bar. A missing or negative done gives 0. Over-full and overflowing ratios stop
  // at 1000. String values, and an event that is not an object, give 0.
  void download_progress_stays_within_the_bar() {
    const struct {
      Json event;
      int expected;
    } cases[] = {
        {Json{{"doneBytes", 1.5e9}, {"totalBytes", 3e9}}, 500},
        {Json{{"doneBytes", 5}}, 1000},  // total missing counts as 1
        {Json{{"doneBytes", 5}, {"totalBytes", 0}}, 1000},
        {Json{{"totalBytes", 100}}, 0},
        {Json{{"doneBytes", -50}, {"totalBytes", 100}}, 0},
        {Json{{"doneBytes", 400}, {"totalBytes", 100}}, 1000},
        {Json{{"doneBytes", 1.7e308}, {"totalBytes", 1e-300}}, 1000},
        {Json{{"doneBytes", "10"}, {"totalBytes", "20"}}, 0},
        {Json::array(), 0},
    };
    for (const auto& c : cases) {
      // The event's JSON text names the failing case.
      QVERIFY2(download_progress(c.event) == c.expected, c.event.dump().c_str());
    }
  }

  // Rows set the summary, its uploadSafe value, whether it has measurements and the run's error.
  // An error replaces the "saved" status. Upload stays enabled for READY even with an error, but
  // not for REFUSED or without a summary. Without a summary, the bar stays at 0 and the result
  // text is empty.
  void finished_run_shows_the_state_of_its_result_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("with_summary");
    QTest::addColumn<QString>("upload_safe");
    QTest::addColumn<bool>("measured");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("upload_enabled");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("second_line");

    const QString saved = "Finished. The result is saved on this computer.";
    const QString speeds = "Measured: prompt: 512.4 tok/s, generation: 41.0 tok/s";
    QTest::newRow("ready") << "finished-ready" << true << "READY" << true << "" << saved << true << 1000 << speeds;
    QTest::newRow("privacy refused") << "finished-refused" << true << "REFUSED" << true << kPrivacyRefusal
                                     << kPrivacyRefusal << false << 1000 << speeds;
    QTest::newRow("no measurements") << "finished-unknown-means" << true << "READY" << false << "" << saved << true
                                     << 1000 << "Measured: no measurements";
    QTest::newRow("exit status with summary")
        << "finished-exit-code" << true << "READY" << true << "The benchmark exited with code 2."
        << "The benchmark exited with code 2." << true << 1000 << speeds;
    QTest::newRow("stopped without summary")
        << "finished-no-summary" << false << "" << false << kStopped << kStopped << false << 0 << "";
  }

  void finished_run_shows_the_state_of_its_result() {
    QFETCH(QString, name);
    QFETCH(bool, with_summary);
    QFETCH(QString, upload_safe);
    QFETCH(bool, measured);
    QFETCH(QString, error);
    QFETCH(QString, status);
    QFETCH(bool, upload_enabled);
    QFETCH(int, bar);
    QFETCH(QString, second_line);

    std::optional<Json> s;
    if (with_summary) {
      // An empty measurements object gives the second line "Measured: no measurements".
      s = measured ? ready_summary() : summary("READY", Json::object());
      (*s)["uploadSafe"] = upload_safe.toStdString();
    }
    start_run();
    // The size changes after the run starts, and the label is then expected to read 2.0 GB. The
    // window must therefore read the cache size again when the run ends.
    controller_->cache_bytes = 2'000'000'000;
    // An empty error column means the run carries no error at all.
    finish_run(result_with(s, error.isEmpty() ? std::nullopt : std::optional<std::string>(error.toStdString())));

    QCOMPARE(app_->status_label()->text(), status);
    expect_buttons(true, false, upload_enabled);
    expect_bar(PROGRESS_MAXIMUM, bar);
    QVERIFY(!app_->animating());
    QCOMPARE(app_->cache_label()->text(), QString("Downloaded files: 2.0 GB in ") + cache_root());
    // With a summary, the result label holds exactly four lines separated by newlines.
    const QStringList lines = app_->result_label()->text().split('\n');
    if (with_summary) {
      QCOMPARE(lines.size(), 4);
      QCOMPARE(lines[0], QString("Outcome: PASS"));
      QCOMPARE(lines[1], second_line);
      QCOMPARE(lines[2], QString("Can run: YES   Usable for chat: USABLE   (rule: chat-usable-v1)"));
      QCOMPARE(lines[3], QString("Model: qwen2.5-0.5b-instruct-q4_k_m"));
    } else {
      QCOMPARE(app_->result_label()->text(), QString());
    }
    screenshot(name);
  }

  // A second run must clear the shown result and disable Upload while it runs, which is why
  // runs_started is 2 here.
  void a_new_run_clears_the_previous_result() {
    start_run();
    finish_run(result_with(ready_summary(), std::nullopt));
    QVERIFY(app_->upload_button()->isEnabled());
    QTest::mouseClick(app_->run_button(), Qt::LeftButton);
    QTRY_COMPARE(controller_->runs_started(), 2);
    expect_buttons(false, true, false);
    QCOMPARE(app_->result_label()->text(), QString());
    QVERIFY(app_->animating());
  }

  void cancel_stops_the_run_and_shows_why() {
    start_run();
    controller_->emit_event({{"stage", "benchmarking"}, {"repetitions", 5}});
    app_->poll();
    // The worker's end of the run is not polled before the status is set.
    QTest::mouseClick(app_->cancel_button(), Qt::LeftButton);
    // Cancel reaches the controller straight from the click, before the worker's result is polled.
    QCOMPARE(controller_->cancels, 1);
    QCOMPARE(app_->status_label()->text(), QString("Cancelling\u2026"));
    QTRY_VERIFY(app_->run_button()->isEnabled());
    // After the run ends, the status shows the cancelled run's error text. There is no summary, so
    // the bar goes back to 0.
    QCOMPARE(app_->status_label()->text(), QString(kCancelled));
    expect_buttons(true, false, false);
    expect_bar(PROGRESS_MAXIMUM, 0);
    screenshot("cancelled");
  }

  void closing_the_window_stops_a_running_benchmark() {
    start_run();
    // Closing the window cancels the blocked run. The fake's cancel() then also ends the run.
    app_->close();
    QCOMPARE(controller_->cancels, 1);
  }

  // latest_calls is 0 when a result is already shown. The window asks the controller for the
  // latest run only when nothing is shown.
  void linked_item_data() {
    QTest::addColumn<bool>("summary_shown");
    QTest::addColumn<bool>("latest_available");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("latest_calls");
    QTest::addColumn<QString>("shot");

    const QString press_run =
        "Linked to brisvane.app. Press Run benchmark; you will be asked before anything is uploaded.";
    QTest::newRow("nothing shown, no earlier run") << false << false << press_run << 1 << "linked";
    QTest::newRow("nothing shown, earlier run waiting")
        << false << true
        << "Linked to brisvane.app. Your latest result is ready: press Upload result to review and send it." << 1
        << "linked-with-latest-run";
    QTest::newRow("a result already shown") << true << true << press_run << 0 << "linked-while-result-shown";
  }

  void linked_item() {
    QFETCH(bool, summary_shown);
    QFETCH(bool, latest_available);
    QFETCH(QString, status);
    QFETCH(int, latest_calls);
    QFETCH(QString, shot);

    // A REFUSED summary shown with the refusal error keeps Upload disabled, even after the link
    // succeeds.
    Json shown = summary("REFUSED", {{"promptTokensPerSecond", 100.0}});
    if (summary_shown) {
      start_run();
      finish_run(result_with(shown, std::string(kPrivacyRefusal)));
    }
    Json latest = ready_summary();
    latest["model"] = "earlier-run-model";
    // Without this line, latest_run_summary() returns no value.
    if (latest_available) controller_->latest = latest;

    // open_link shows "Connecting…" at once. The exchange finishes later, which is why the final
    // status is awaited with QTRY_COMPARE.
    app_->open_link("brisvane-benchmark://handoff/abc");
    QCOMPARE(app_->status_label()->text(), QString("Connecting to Brisvane\u2026"));
    QTRY_COMPARE(app_->status_label()->text(), status);
    QCOMPARE(controller_->latest_calls, latest_calls);
    QVERIFY(controller_->has_upload_code());
    if (summary_shown) {
      // An already shown result is kept after linking, not replaced by the latest run.
      QCOMPARE(*app_->shown_summary(), shown);
      QVERIFY(!app_->upload_button()->isEnabled());
    } else if (latest_available) {
      // With nothing shown, the latest READY run becomes the shown result, and Upload is enabled
      // for it.
      QCOMPARE(*app_->shown_summary(), latest);
      QVERIFY(app_->result_label()->text().endsWith("Model: earlier-run-model"));
      QVERIFY(app_->upload_button()->isEnabled());
    } else {
      QVERIFY(!app_->shown_summary());
      QVERIFY(!app_->upload_button()->isEnabled());
    }
    screenshot(shot);
  }

  void failed_link_exchange_is_shown_as_status_data() {
    // The outcome is stored as an int so the test data column needs no metatype for the enum. It
    // is cast back in the test.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("status");
    QTest::newRow("handoff error")
        << static_cast<int>(FakeController::LinkOutcome::kHandoffError)
        << "This link has expired or was already used. Start again on brisvane.app/benchmark.";
    // Not a HandoffError (an answer that is not JSON): the window must not
    // stay at "Connecting" for ever, nor show the parser's words.
    QTest::newRow("any other failure") << static_cast<int>(FakeController::LinkOutcome::kOtherError)
                                       << "Could not connect to brisvane.app. Try the link again.";
  }

  void failed_link_exchange_is_shown_as_status() {
    QFETCH(int, outcome);
    QFETCH(QString, status);
    controller_->link_outcome = static_cast<FakeController::LinkOutcome>(outcome);
    app_->open_link("brisvane-benchmark://handoff/abc");
    QTRY_COMPARE(app_->status_label()->text(), status);
    // A failed link leaves no upload code held, and the window returns to its idle buttons.
    QVERIFY(!controller_->has_upload_code());
    expect_buttons(true, false, false);
    screenshot(outcome == static_cast<int>(FakeController::LinkOutcome::kHandoffError) ? "link-failed"
                                                                                        : "link-failed-other");
  }

  // Every path through the upload question, from a shown READY result.
  void upload_flows() {
    const QString upload_question =
        "Upload this result to Brisvane? It contains no name, username, file paths or serial numbers.";
    const QString agreement_question =
        "Uploading needs your agreement on brisvane.app. Open the page now?\n\n"
        "Agree there and press \"Open Brisvane Benchmark\"; the app then asks you once more before sending "
        "anything.\n\nChoose No if you already have an upload code.";
    const QString waiting =
        "Waiting for you on brisvane.app. Your result stays on this computer until you agree there and confirm "
        "here.";
    const std::string code = "0f8e4c1a-7b2d-4e5f-9a6b-3c2d1e0f9a8b.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
    const QString result_page = "https://brisvane.app/r/abc";
    const std::string run_dir = "/home/tester/runs/20261215T101500Z-ab12";

    struct Case {
      const char* name;
      bool held;
      std::deque<Answer> answers;
      std::optional<QString> secret;
      std::optional<std::string> failure;
      // What the person saw, in order: "kind: title: text".
      std::vector<QString> asked;
      // The outer optional says whether upload() was called at all. The inner value is the code
      // passed in, and is empty when the window used the held code.
      std::optional<std::optional<std::string>> uploaded;  // the code given to upload(), if called
      std::vector<QString> opened;
      QString status;
    };
    // Every case except the one that opens the agreement page leaves this finished status
    // unchanged.
    const QString shown_status = "Finished. The result is saved on this computer.";
    const std::vector<Case> cases = {
        {"held code, yes, then open the page",
         true,
         {Answer::kYes, Answer::kYes},
         {},
         {},
         {"yes-no: Upload result: " + upload_question, "yes-no: Uploaded: Uploaded. Open your result page?"},
         std::optional<std::string>(),
         {result_page},
         shown_status},
        {"held code, no", true, {Answer::kNo}, {}, {}, {"yes-no: Upload result: " + upload_question}, {}, {},
         shown_status},
        {"held code, upload fails",
         true,
         {Answer::kYes},
         {},
         std::string("Brisvane is busy (HTTP 503). Try again later."),
         {"yes-no: Upload result: " + upload_question,
          "error: Not uploaded: Brisvane is busy (HTTP 503). Try again later."},
         std::optional<std::string>(),
         {},
         shown_status},
        {"no code, cancel", false, {Answer::kCancel}, {}, {}, {"yes-no-cancel: Upload result: " + agreement_question},
         {}, {}, shown_status},
        {"no code, yes opens the agreement page and uploads nothing",
         false,
         {Answer::kYes},
         {},
         {},
         {"yes-no-cancel: Upload result: " + agreement_question},
         {},
         {"https://brisvane.app/benchmark"},
         waiting},
        {"no code, no, pasted code, then not opening the page",
         false,
         {Answer::kNo, Answer::kNo},
         QString::fromStdString(code),
         {},
         {"yes-no-cancel: Upload result: " + agreement_question,
          "secret: Upload result: Paste the upload code from brisvane.app/benchmark:",
          "yes-no: Uploaded: Uploaded. Open your result page?"},
         std::optional<std::string>(code),
         {},
         shown_status},
        {"no code, no, pasted code, open the page",
         false,
         {Answer::kNo, Answer::kYes},
         QString::fromStdString(code),
         {},
         {"yes-no-cancel: Upload result: " + agreement_question,
          "secret: Upload result: Paste the upload code from brisvane.app/benchmark:",
          "yes-no: Uploaded: Uploaded. Open your result page?"},
         std::optional<std::string>(code),
         {result_page},
         shown_status},
        {"no code, no, empty answer",
         false,
         {Answer::kNo},
         QString(),
         {},
         {"yes-no-cancel: Upload result: " + agreement_question,
          "secret: Upload result: Paste the upload code from brisvane.app/benchmark:"},
         {},
         {},
         shown_status},
        {"no code, no, prompt cancelled",
         false,
         {Answer::kNo},
         std::nullopt,
         {},
         {"yes-no-cancel: Upload result: " + agreement_question,
          "secret: Upload result: Paste the upload code from brisvane.app/benchmark:"},
         {},
         {},
         shown_status},
        {"no code, pasted code refused",
         false,
         {Answer::kNo},
         QString("not-a-code"),
         std::string("That is not a Brisvane upload code (expected <session>.<token> from brisvane.app)."),
         {"yes-no-cancel: Upload result: " + agreement_question,
          "secret: Upload result: Paste the upload code from brisvane.app/benchmark:",
          "error: Not uploaded: That is not a Brisvane upload code (expected <session>.<token> from "
          "brisvane.app)."},
         std::optional<std::string>("not-a-code"),
         {},
         shown_status},
    };

    // make_window() per case gives an empty record of questions, uploads and opened pages. Each
    // case then finishes a READY run, so Upload is enabled before the click.
    for (const Case& c : cases) {
      make_window();
      start_run();
      finish_run(result_with(ready_summary(), std::nullopt));
      // The held code is set directly, skipping the link exchange.
      controller_->held_code = c.held;
      controller_->upload_failure = c.failure;
      prompts_->answers = c.answers;
      prompts_->secret = c.secret;

      // The scripted prompts answer at once, so the whole flow has finished when the click
      // returns, and the checks follow without waiting.
      QTest::mouseClick(app_->upload_button(), Qt::LeftButton);

      std::vector<QString> asked;
      // Each question is flattened to "kind: title: text" to compare with the case's list.
      for (const auto& a : prompts_->asked) asked.push_back(a.kind + ": " + a.title + ": " + a.text);
      QVERIFY2(asked == c.asked, c.name);
      if (c.uploaded) {
        QVERIFY2(controller_->uploads.size() == 1, c.name);
        QVERIFY2(controller_->uploads[0].run_dir == run_dir, c.name);
        QVERIFY2(controller_->uploads[0].code == *c.uploaded, c.name);
      } else {
        QVERIFY2(controller_->uploads.empty(), c.name);
      }
      QVERIFY2(prompts_->opened == c.opened, c.name);
      QVERIFY2(app_->status_label()->text() == c.status, c.name);
      // The result stays shown and can be sent again.
      QVERIFY2(app_->upload_button()->isEnabled(), c.name);
    }
  }

  void delete_downloaded_files_asks_first() {
    const QString question =
        "Delete the downloaded model and runtime? Your results are kept. The next run downloads them again.";
    // Answering No must leave both the cache and its label untouched.
    prompts_->answers = {Answer::kNo};
    QTest::mouseClick(app_->delete_button(), Qt::LeftButton);
    QCOMPARE(controller_->clears, 0);
    QCOMPARE(app_->cache_label()->text(), QString("Downloaded files: 1.5 GB in ") + cache_root());

    prompts_->answers = {Answer::kYes};
    QTest::mouseClick(app_->delete_button(), Qt::LeftButton);
    QCOMPARE(controller_->clears, 1);
    QCOMPARE(app_->cache_label()->text(), QString("Downloaded files: 0.0 GB in ") + cache_root());
    // Both delete questions are recorded, and the second one's title and text are checked.
    QCOMPARE(prompts_->asked.size(), size_t{2});
    QCOMPARE(prompts_->asked[1].title, QString("Delete downloaded files"));
    QCOMPARE(prompts_->asked[1].text, question);
  }

  // The real prompt: the pasted code is a credential and never shown.
  void pasted_code_is_masked_with_bullets() {
    DialogPrompts prompts(app_.get());
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    int mask = 0;
    // A zero-delay timer fires once ask_secret's modal dialog is running its own event loop. It
    // reads the line edit's echo mode and password character, types a code and accepts the dialog.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      // Without a modal input dialog nothing is accepted. The 5-second timer below then closes
      // whatever is open.
      if (dialog == nullptr) return;  // the prompt below then gets nothing
      if (auto* edit = dialog->findChild<QLineEdit*>()) {
        echo = edit->echoMode();
        mask = edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit);
        QTest::keyClicks(edit, "secret-code");
      }
      dialog->accept();
    });
    // Should the dialog not be found, nothing may wait for ever.
    QTimer::singleShot(5000, [] {
      if (auto* w = QApplication::activeModalWidget()) w->close();
    });
    const std::optional<QString> got =
        prompts.ask_secret("Upload result", "Paste the upload code from brisvane.app/benchmark:");
    QCOMPARE(echo, QLineEdit::Password);
    // The style's password character must be U+2022, the bullet.
    QCOMPARE(mask, 0x2022);
    QCOMPARE(got, std::optional<QString>("secret-code"));
  }

  // Numeric measurements are named and shown with one decimal, so the integer 41 shows as 41.0.
  // Non-numeric values are left out, and input that is not an object gives empty text.
  void speeds_text_names_each_numeric_measurement() {
    QCOMPARE(text(speeds_text({{"promptTokensPerSecond", 512.44}, {"generationTokensPerSecond", 41}})),
             QString("prompt: 512.4 tok/s, generation: 41.0 tok/s"));
    QCOMPARE(text(speeds_text({{"promptTokensPerSecond", "UNKNOWN"}, {"generationTokensPerSecond", nullptr}})),
             QString());
    QCOMPARE(text(speeds_text(Json::array({1, 2}))), QString());
  }
};

}  // namespace brisvane::window::testing

int main(int argc, char** argv) {
  // Headless unless the caller chose a platform (a person may want to watch).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  brisvane::window::testing::WindowTest test;
  // qExec runs the private slots in the order they are declared, with init() and cleanup() around
  // each one.
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
