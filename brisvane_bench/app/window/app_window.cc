/*
 * Builds the Qt window around a shared BenchmarkController and keeps slow calls off the GUI
 * thread. Link exchanges and benchmark runs run on detached threads that push QueueItems into a
 * queue, and a repeating timer drains that queue on the GUI thread, where poll() hands each item
 * to the method that updates the widgets. The threads capture copies of the controller and queue
 * handles, not the window. running_ gates starting a run, and summary_ holds the last shown
 * summary, which Upload sends. The free functions turn summary and progress JSON into texts and
 * bar values, treating each member as possibly missing or of the wrong type.
 */
#include "brisvane_bench/app/window/app_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#ifdef Q_OS_MACOS
#include <QFileOpenEvent>
#endif

#include "brisvane_bench/core/errors.h"

namespace brisvane::window {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A wrapped label keeps its fixed width; its height must follow the text,
// or a fourth line is cut off, since a layout does not ask a label's height
// for its width by itself.
void set_wrapped_text(QLabel* label, const QString& text) {
  label->setText(text);
  // The width is fixed at TEXT_WIDTH, so the height for that width is the whole layout need.
  label->setMinimumHeight(label->heightForWidth(TEXT_WIDTH));
}

// For example, 12.345 gives "12.3".
std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// A text member of |object|, or "" when it is missing or not text: the
// summary comes from a child process and is shown, never trusted.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Like text_member: |fallback| stands in for a missing or non-number member.
double number_member(const Json& object, const char* name, double fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(name);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

#ifdef Q_OS_MACOS
// macOS hands a clicked link to the running app as an Apple Event, which Qt
// delivers to the application object as a file-open event with a URL.
class LinkEventFilter : public QObject {
 public:
  LinkEventFilter(App* app, QObject* parent) : QObject(parent), app_(app) {}
  // Only non-empty, non-file URLs are taken and consumed by returning true. Everything else goes
  // to the default handling.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FileOpen) {
      const auto* open = static_cast<QFileOpenEvent*>(event);
      if (!open->url().isEmpty() && !open->url().isLocalFile()) {
        app_->open_link(open->url().toString().toStdString());
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  App* app_;
};
#endif

}  // namespace

// Non-number values are skipped, and the first occurrence of the suffix is removed. For
// {"decodeTokensPerSecond": 12.34} the text is "decode: 12.3 tok/s".
std::string speeds_text(const Json& measurements) {
  std::string text;
  if (!measurements.is_object()) return text;
  static const std::string kSuffix = "TokensPerSecond";
  for (const auto& [name, value] : measurements.items()) {
    if (!value.is_number()) continue;
    std::string label = name;
    if (const auto at = label.find(kSuffix); at != std::string::npos) label.erase(at, kSuffix.size());
    if (!text.empty()) text += ", ";
    text += label + ": " + one_decimal(value.get<double>()) + " tok/s";
  }
  return text;
}

// A missing outcome or measurements becomes null Json, whose members read as "". An empty summary
// still gives all four lines, with "no measurements".
std::string result_text(const Json& summary) {
  const Json outcome = summary.is_object() && summary.contains("outcome") ? summary["outcome"] : Json();
  const Json measurements = summary.is_object() && summary.contains("measurements") ? summary["measurements"] : Json();
  std::string speeds = speeds_text(measurements);
  if (speeds.empty()) speeds = "no measurements";
  return "Outcome: " + text_member(outcome, "status") + "\n" +  //
         "Measured: " + speeds + "\n" +                          //
         "Can run: " + text_member(summary, "canRun") + "   Usable for chat: " + text_member(summary, "usable") +
         "   (rule: " + text_member(summary, "classifierPolicy") + ")\n" +  //
         "Model: " + text_member(summary, "model");
}

// Decimal gigabytes: 1,500,000,000 bytes shows as "1.5 GB".
std::string cache_line(std::uint64_t bytes, const std::string& root) {
  return "Downloaded files: " + one_decimal(static_cast<double>(bytes) / 1e9) + " GB in " + root;
}

// The total defaults to 1 and is never below 1, so a missing or zero total cannot divide by zero.
// With done 50 and total 200 the value is a quarter of PROGRESS_MAXIMUM, and results stay between
// 0 and PROGRESS_MAXIMUM.
int download_progress(const Json& event) {
  const double done = number_member(event, "doneBytes", 0.0);
  const double total = std::max(number_member(event, "totalBytes", 1.0), 1.0);
  const double value = static_cast<double>(PROGRESS_MAXIMUM) * done / total;
  // Also catches NaN, which fails every comparison.
  if (!(value > 0.0)) return 0;
  return value >= PROGRESS_MAXIMUM ? PROGRESS_MAXIMUM : static_cast<int>(value);
}

App::App(std::shared_ptr<BenchmarkController> controller, Prompts* prompts, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
  // Without injected prompts the window owns dialog-based ones. Given prompts stay the caller's,
  // and own_prompts_ stays null.
  if (prompts == nullptr) own_prompts_ = std::make_unique<DialogPrompts>(this);
  prompts_ = prompts != nullptr ? prompts : own_prompts_.get();
  build_widgets();
  refresh_cache_line();
#ifdef Q_OS_MACOS
  if (QCoreApplication::instance() != nullptr) {
    // The filter is parented to the window, so it is deleted with the window.
    QCoreApplication::instance()->installEventFilter(new LinkEventFilter(this, this));
  }
#endif
  // Polling starts in the constructor, so a link opened right after construction gets its answer
  // handled.
  poll_timer_.setInterval(POLL_INTERVAL_MS);
  connect(&poll_timer_, &QTimer::timeout, this, &App::poll);
  poll_timer_.start();
}

App::~App() = default;

void App::build_widgets() {
  setWindowTitle(QStringLiteral("Brisvane Benchmark (preview)"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(0);  // the gaps below are the ones the design names

  const auto wrapped = [this](const QString& text) {
    auto* label = new QLabel(this);
    label->setWordWrap(true);
    label->setFixedWidth(TEXT_WIDTH);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    set_wrapped_text(label, text);
    return label;
  };

  heading_ = new QLabel(QStringLiteral("Benchmark your PC for local AI"), this);
  QFont heading_font = QApplication::font();
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading_->setFont(heading_font);
  column->addWidget(heading_, 0, Qt::AlignLeft);

  column->addSpacing(4);
  intro_ = wrapped(QStringLiteral(
      "Runs a short local AI workload on this computer and measures it. Nothing is uploaded unless you choose to "
      "upload a result."));
  column->addWidget(intro_, 0, Qt::AlignLeft);
  column->addSpacing(12);

  auto* run_row = new QHBoxLayout();
  run_row->setSpacing(8);
  run_ = new QPushButton(QStringLiteral("Run benchmark"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Cancel is usable only during a run, and Upload only once a summary marked READY is shown.
  cancel_->setEnabled(false);
  run_row->addWidget(run_);
  run_row->addWidget(cancel_);
  run_row->addStretch(1);
  column->addLayout(run_row);

  column->addSpacing(12);
  status_ = wrapped(QStringLiteral("Ready."));
  column->addWidget(status_, 0, Qt::AlignLeft);
  column->addSpacing(4);

  bar_ = new QProgressBar(this);
  bar_->setRange(0, PROGRESS_MAXIMUM);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setMinimumWidth(TEXT_WIDTH);
  column->addWidget(bar_);

  column->addSpacing(12);
  result_ = wrapped(QString());
  column->addWidget(result_, 0, Qt::AlignLeft);
  column->addSpacing(4 + 8);

  auto* upload_row = new QHBoxLayout();
  upload_ = new QPushButton(QStringLiteral("Upload result\u2026"), this);
  upload_->setEnabled(false);
  upload_row->addWidget(upload_);
  upload_row->addStretch(1);
  column->addLayout(upload_row);

  column->addSpacing(16);
  cache_ = wrapped(QString());
  column->addWidget(cache_, 0, Qt::AlignLeft);
  column->addSpacing(4);
  delete_ = new QPushButton(QStringLiteral("Delete downloaded files"), this);
  column->addWidget(delete_, 0, Qt::AlignLeft);
  column->addStretch(1);

  // Every button acts on the GUI thread, and only start() and open_link() start threads.
  connect(run_, &QPushButton::clicked, this, &App::start);
  connect(cancel_, &QPushButton::clicked, this, &App::cancel);
  connect(upload_, &QPushButton::clicked, this, &App::upload);
  connect(delete_, &QPushButton::clicked, this, &App::clear_cache);
}

void App::set_status(const std::string& text) { set_wrapped_text(status_, q(text)); }

void App::refresh_cache_line() {
  set_wrapped_text(cache_, q(cache_line(controller_->cache_size_bytes(), controller_->cache_root())));
}

// Qt animates a bar whose range is empty by itself, at the pace of the
// style; switching the range is all that starting and stopping takes.
bool App::animating() const { return bar_->maximum() == 0; }

void App::start_animation() {
  bar_->setRange(0, 0);
  bar_->setValue(0);
}

void App::stop_animation(int value) {
  bar_->setRange(0, PROGRESS_MAXIMUM);
  bar_->setValue(value);
}

// The exchange does network work, so it runs on a detached thread and reports back only through
// the queue. The status is set first, on the GUI thread.
void App::open_link(const std::string& link) {
  set_status("Connecting to Brisvane\u2026");
  std::thread([controller = controller_, queue = queue_, link] {
    try {
      controller->start_from_handoff(link);
      queue->push(QueueItem::linked());
    } catch (const HandoffError& e) {
      queue->push(QueueItem::link_failed(e.what()));
    } catch (...) {
      // Anything else (an answer that is not JSON, a failure of this
      // machine) must still end the "Connecting" state, or the person waits
      // for ever; the details are not theirs to read.
      queue->push(
          QueueItem::link_failed("Could not connect to " + controller->site() + ". Try the link again."));
    }
  }).detach();
}

void App::start() {
  // running_ blocks a second run. Only finish_run clears it, which is why the worker pushes a
  // finished item on every path.
  if (running_) return;
  running_ = true;
  run_->setEnabled(false);
  cancel_->setEnabled(true);
  upload_->setEnabled(false);
  set_wrapped_text(result_, QString());
  start_animation();
  std::thread([controller = controller_, queue = queue_] {
    RunResult result;
    try {
      // on_event runs on the worker thread, so it only queues the event. Widgets change only in
      // poll(). It refers to the thread's own copy of the queue handle, which lives as long as
      // run_benchmark runs.
      result = controller->run_benchmark([&queue](const Json& event) { queue->push(QueueItem::progress(event)); });
    } catch (const std::exception& e) {
      // The controller promises not to throw; should it, the window must
      // still leave its running state.
      result.error = std::string("The benchmark could not run: ") + e.what();
    }
    queue->push(QueueItem::finished(std::move(result)));
  }).detach();
}

// Buttons and running_ are left alone; the run's finished item resets them and replaces this
// status.
void App::cancel() {
  controller_->cancel();
  set_status("Cancelling\u2026");
}

// Items are handled in the order take_all returns them, all on the GUI thread.
void App::poll() {
  for (QueueItem& item : queue_->take_all()) {
    switch (item.kind) {
      case QueueItem::Kind::kLinked:
        linked();
        break;
      case QueueItem::Kind::kLinkFailed:
        set_status(item.message);
        break;
      case QueueItem::Kind::kEvent:
        show_progress(item.event);
        break;
      case QueueItem::Kind::kFinished:
        finish_run(item.result);
        break;
    }
  }
}

// A summary already shown takes precedence. Only without one is a stored run looked up, and any
// exception from that lookup just means nothing is offered.
void App::linked() {
  const std::string site = controller_->site();
  if (!summary_) {
    std::optional<Json> latest;
    try {
      latest = controller_->latest_run_summary();
    } catch (const std::exception&) {
      // A run that cannot be re-proven is simply not offered.
    }
    if (latest) {
      show_summary(*latest);
      set_status("Linked to " + site + ". Your latest result is ready: press Upload result to review and send it.");
      return;
    }
  }
  set_status("Linked to " + site + ". Press Run benchmark; you will be asked before anything is uploaded.");
}

// Download events show their real fraction. Other stages switch back to the moving bar, restarting
// it only when it is not already moving.
void App::show_progress(const Json& event) {
  set_status(BenchmarkController::describe(event));
  if (text_member(event, "stage") == "downloading") {
    stop_animation(download_progress(event));
  } else if (!animating()) {
    start_animation();
  }
}

// The bar ends full with a summary and empty without one. The cache line is refreshed because the
// run may have downloaded files. An error text, when present, replaces the default finish message.
void App::finish_run(const RunResult& result) {
  running_ = false;
  cancel_->setEnabled(false);
  stop_animation(result.summary ? PROGRESS_MAXIMUM : 0);
  run_->setEnabled(true);
  refresh_cache_line();
  if (!result.summary) {
    set_status(result.error.value_or(""));
    return;
  }
  show_summary(*result.summary);
  set_status(result.error.value_or("Finished. The result is saved on this computer."));
}

void App::show_summary(const Json& summary) {
  summary_ = summary;
  set_wrapped_text(result_, q(result_text(summary)));
  // Upload is never disabled here; start() does that.
  if (text_member(summary, "uploadSafe") == "READY") upload_->setEnabled(true);
}

// There are three paths. With a held code the person only confirms. Without one they either open
// the website and wait for its handoff link, or paste a code. pasted stays empty when a code is
// held, so the controller uses the held code.
void App::upload() {
  if (!summary_) return;
  const std::string site = controller_->site();
  const QString title = QStringLiteral("Upload result");
  std::optional<std::string> pasted;
  if (controller_->has_upload_code()) {
    if (!prompts_->ask_yes_no(title, QStringLiteral("Upload this result to Brisvane? It contains no name, "
                                                    "username, file paths or serial numbers."))) {
      return;
    }
  } else {
    const Answer answer = prompts_->ask_yes_no_cancel(
        title, q("Uploading needs your agreement on " + site + ". Open the page now?\n\n" +
                 "Agree there and press \"Open Brisvane Benchmark\"; the app then asks you once more before "
                 "sending anything.\n\n" +
                 "Choose No if you already have an upload code."));
    if (answer == Answer::kCancel) return;
    if (answer == Answer::kYes) {
      prompts_->open_url(q(controller_->upload_page()));
      set_status("Waiting for you on " + site +
                 ". Your result stays on this computer until you agree there and confirm here.");
      return;
    }
    const std::optional<QString> code = prompts_->ask_secret(title, q("Paste the upload code from " + site + "/benchmark:"));
    // A dismissed or empty paste ends without uploading.
    if (!code || code->isEmpty()) return;
    pasted = code->toStdString();
  }
  Json receipt;
  try {
    // Any exception, including a missing code or a refused or failed upload, is shown in an error
    // dialog.
    receipt = controller_->upload(text_member(*summary_, "runDirectory"), pasted);
  } catch (const std::exception& e) {
    prompts_->show_error(QStringLiteral("Not uploaded"), q(e.what()));
    return;
  }
  if (prompts_->ask_yes_no(QStringLiteral("Uploaded"), QStringLiteral("Uploaded. Open your result page?"))) {
    // The result page opens only when the receipt carries a non-empty resultUrl.
    const std::string url = text_member(receipt, "resultUrl");
    if (!url.empty()) prompts_->open_url(q(url));
  }
}

void App::clear_cache() {
  if (!prompts_->ask_yes_no(QStringLiteral("Delete downloaded files"),
                            QStringLiteral("Delete the downloaded model and runtime? Your results are kept. The "
                                           "next run downloads them again."))) {
    return;
  }
  // Errors are swallowed, and the line is refreshed either way to show what remains.
  try {
    controller_->clear_cache();
  } catch (const std::exception&) {
    // An unexpected cache location is refused and nothing is deleted; the
    // cache line below still shows what is there.
  }
  refresh_cache_line();
}

void App::closeEvent(QCloseEvent* event) {
  // Closing during a run asks the child to stop. The detached threads may still push, but the
  // stopped timer means poll() no longer touches the widgets.
  if (running_) controller_->cancel();
  poll_timer_.stop();
  QWidget::closeEvent(event);
}

int run_app_window(const std::optional<std::string>& link) {
  // QApplication keeps references to argc and argv for its lifetime, hence the statics. The real
  // command line is not passed to Qt.
  static int argc = 1;
  static char name[] = "BrisvaneBenchmark";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  std::shared_ptr<BenchmarkController> controller;
  try {
    // A refused server or unsupported platform ends the program with status 1 before any window
    // appears.
    controller = std::make_shared<BenchmarkController>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  App window(controller);
  window.show();
  // The link is opened after show(), and its answer arrives through the already running poll
  // timer.
  if (link) window.open_link(*link);
  return application.exec();
}

}  // namespace brisvane::window
