// What the window's worker threads hand to the window's thread: progress
// events, the end of a run, and the outcome of a link exchange.
//
// Worker threads only push; the window's thread takes everything queued so
// far on each poll. Nothing here waits for an item to arrive, so a poll never
// blocks the window.
#ifndef BRISVANE_APP_WINDOW_EVENT_QUEUE_H_
#define BRISVANE_APP_WINDOW_EVENT_QUEUE_H_

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "brisvane_bench/app/benchmark_controller.h"
#include "brisvane_bench/core/json.h"

namespace brisvane::window {

struct QueueItem {
  enum class Kind { kEvent, kFinished, kLinked, kLinkFailed };
  Kind kind = Kind::kEvent;
  Json event;           // kEvent: the progress event without its "event" member
  RunResult result;     // kFinished
  std::string message;  // kLinkFailed: the text to show

  static QueueItem progress(Json event) { return {Kind::kEvent, std::move(event), {}, {}}; }
  static QueueItem finished(RunResult result) { return {Kind::kFinished, {}, std::move(result), {}}; }
  static QueueItem linked() { return {Kind::kLinked, {}, {}, {}}; }
  static QueueItem link_failed(std::string message) { return {Kind::kLinkFailed, {}, {}, std::move(message)}; }
};

// A mutex-guarded first-in first-out queue; safe to use from any thread.
class EventQueue {
 public:
  void push(QueueItem item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }

  // Everything queued so far, oldest first; empty when nothing is waiting.
  std::deque<QueueItem> take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<QueueItem> items_;
};

}  // namespace brisvane::window

#endif  // BRISVANE_APP_WINDOW_EVENT_QUEUE_H_
