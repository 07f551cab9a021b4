/*
 * Implements the window's prompts with Qt dialogs parented to the given widget: yes/no and
 * yes/no/cancel message boxes, a masked input dialog for secrets, a critical message box for
 * errors, and opening a URL through the desktop's handler.
 */
#include "brisvane_bench/app/window/prompts.h"

#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

namespace brisvane::window {

bool DialogPrompts::ask_yes_no(const QString& title, const QString& text) {
  // No is the default button, and any result other than Yes returns false.
  return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

Answer DialogPrompts::ask_yes_no_cancel(const QString& title, const QString& text) {
  switch (QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                QMessageBox::Cancel)) {
    case QMessageBox::Yes:
      return Answer::kYes;
    case QMessageBox::No:
      return Answer::kNo;
    // Cancel, Escape and any other result all map to kCancel.
    default:
      return Answer::kCancel;
  }
}

std::optional<QString> DialogPrompts::ask_secret(const QString& title, const QString& label) {
  QInputDialog dialog(parent_);
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setTextEchoMode(QLineEdit::Password);
  // The code is a credential: never shown while it is pasted.
  if (auto* edit = dialog.findChild<QLineEdit*>()) {
    // The style sheet sets the mask character, and it takes the code point as a number.
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: %1").arg(QChar(0x2022).unicode()));
  }
  // A rejected dialog yields no value; an accepted empty field yields an empty string.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

void DialogPrompts::show_error(const QString& title, const QString& text) {
  QMessageBox::critical(parent_, title, text);
}

void DialogPrompts::open_url(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

}  // namespace brisvane::window
