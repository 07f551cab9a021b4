// The questions the window asks the person and the pages it opens for them,
// behind one small interface so that tests can answer in place of a person
// and see which page would have opened.
#ifndef BRISVANE_APP_WINDOW_PROMPTS_H_
#define BRISVANE_APP_WINDOW_PROMPTS_H_

#include <optional>

#include <QString>

class QWidget;

namespace brisvane::window {

enum class Answer { kYes, kNo, kCancel };

class Prompts {
 public:
  virtual ~Prompts() = default;
  // A question with Yes and No; closing the box counts as No.
  virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
  // A question with Yes, No and Cancel; closing the box counts as Cancel.
  virtual Answer ask_yes_no_cancel(const QString& title, const QString& text) = 0;
  // A one-line prompt whose input is masked; absent when cancelled.
  virtual std::optional<QString> ask_secret(const QString& title, const QString& label) = 0;
  virtual void show_error(const QString& title, const QString& text) = 0;
  // Opens |url| in the person's web browser.
  virtual void open_url(const QString& url) = 0;
};

// The real ones: message boxes and an input dialog over |parent|, and the
// desktop's web browser.
class DialogPrompts : public Prompts {
 public:
  explicit DialogPrompts(QWidget* parent) : parent_(parent) {}
  bool ask_yes_no(const QString& title, const QString& text) override;
  Answer ask_yes_no_cancel(const QString& title, const QString& text) override;
  std::optional<QString> ask_secret(const QString& title, const QString& label) override;
  void show_error(const QString& title, const QString& text) override;
  void open_url(const QString& url) override;

 private:
  QWidget* parent_;
};

}  // namespace brisvane::window

#endif  // BRISVANE_APP_WINDOW_PROMPTS_H_
