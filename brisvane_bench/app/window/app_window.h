// The desktop app's one window: run a benchmark, watch its progress, see the
// two verdicts and the measured speeds, upload a result after an explicit
// yes, and empty the download cache.
//
// The window holds no logic of its own: everything comes from the
// BenchmarkController. Work that blocks (a run, a link exchange) goes to a
// detached background thread that only pushes items into the EventQueue;
// the window's thread drains the queue every 100 ms and is the only one that
// touches widgets. The upload, the search for the latest uploadable run and
// the cache operations run on the window's thread.
#ifndef BRISVANE_APP_WINDOW_APP_WINDOW_H_
#define BRISVANE_APP_WINDOW_APP_WINDOW_H_

#include <memory>
#include <optional>
#include <string>

#include <QTimer>
#include <QWidget>

#include "brisvane_bench/app/benchmark_controller.h"
#include "brisvane_bench/app/window/event_queue.h"
#include "brisvane_bench/app/window/prompts.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace brisvane::window {

inline constexpr int POLL_INTERVAL_MS = 100;
inline constexpr int PROGRESS_MAXIMUM = 1000;
inline constexpr int TEXT_WIDTH = 460;

class App : public QWidget {
  Q_OBJECT

 public:
  // |prompts| answers the questions (message boxes over this window when
  // null); it must outlive the window.
  explicit App(std::shared_ptr<BenchmarkController> controller, Prompts* prompts = nullptr,
               QWidget* parent = nullptr);
  ~App() override;

  // Handles one website handoff link: the status says it is connecting and
  // a background thread exchanges the link. Also the macOS link hook.
  void open_link(const std::string& link);

  // The button actions.
  void start();
  void cancel();
  void upload();
  void clear_cache();

  // Takes every queued item, in order, and shows it. Runs every 100 ms on
  // the window's thread; tests may call it directly.
  void poll();

  const std::optional<Json>& shown_summary() const { return summary_; }
  bool animating() const;

  QLabel* heading_label() const { return heading_; }
  QLabel* intro_label() const { return intro_; }
  QLabel* status_label() const { return status_; }
  QLabel* result_label() const { return result_; }
  QLabel* cache_label() const { return cache_; }
  QPushButton* run_button() const { return run_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* upload_button() const { return upload_; }
  QPushButton* delete_button() const { return delete_; }
  QProgressBar* progress_bar() const { return bar_; }

 protected:
  // Closing the window stops a running benchmark, so that no benchmark
  // keeps the computer busy after the app has gone.
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_widgets();
  void set_status(const std::string& text);
  void refresh_cache_line();
  void start_animation();
  void stop_animation(int value);
  void show_progress(const Json& event);
  void finish_run(const RunResult& result);
  void show_summary(const Json& summary);
  void linked();

  std::shared_ptr<BenchmarkController> controller_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::unique_ptr<Prompts> own_prompts_;
  Prompts* prompts_;
  std::optional<Json> summary_;
  bool running_ = false;
  QTimer poll_timer_;

  QLabel* heading_ = nullptr;
  QLabel* intro_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* result_ = nullptr;
  QPushButton* upload_ = nullptr;
  QLabel* cache_ = nullptr;
  QPushButton* delete_ = nullptr;
};

// The status, speeds and result-label texts the window shows; pure.
// "Measured" speeds of |measurements|: "prompt: 512.4 tok/s, ..." for each
// numeric member, its name without "TokensPerSecond"; empty when none.
std::string speeds_text(const Json& measurements);
// The four lines of the result label for a summary.
std::string result_text(const Json& summary);
// "Downloaded files: {size} GB in {root}".
std::string cache_line(std::uint64_t bytes, const std::string& root);
// The bar's value for a "downloading" event: 1000 x done / max(total, 1),
// kept within 0..1000 whatever the event holds.
int download_progress(const Json& event);

// Creates the application and the window with a new controller, opens |link|
// when given, and runs until the window is closed. Returns the exit status:
// 1, with the message on standard error, when the controller cannot be
// created (an unacceptable BRISVANE_SERVER).
int run_app_window(const std::optional<std::string>& link);

}  // namespace brisvane::window

#endif  // BRISVANE_APP_WINDOW_APP_WINDOW_H_
