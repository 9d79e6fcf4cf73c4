#pragma once
// The one way a flow asks the user something in a dialog: a screen builds the dialog (and says how to
// read its answer), the controller that needs the answer opens it through these steps and awaits it.
// The dialog opens window-modal, the step ends once it has closed, and the dialog is deleted
// afterwards. A dialog destroyed before it closed (its window went, a lock retired it) answers like a
// cancelled one. UI thread only.
#include <QDialog>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

// A built dialog and how to read the answer from it once it was accepted.
template <typename Answer>
struct DialogQuestion {
  QDialog *dialog = nullptr;
  // Read only after an accept; none: no answer after all.
  std::function<std::optional<Answer>()> answer;
  // Runs once the dialog is shown (focus, selection).
  std::function<void()> opened;
};

// Sizes `dialog` to what its content needs, within the available area of its window's screen: at
// least its given size, wide enough for every line that does not wrap and tall enough that none of
// its scroll areas has to scroll. Every dialog opened through the steps below is fitted first.
void fitDialogToContent(QDialog *dialog);

// Opens `dialog`, waits until it has closed and deletes it: true only when it was accepted.
QCoro::Task<bool> confirmInDialog(QDialog *dialog, std::function<void()> opened = {});

// A dialog whose work must not be left (an invitation being created, a sign-in under way) says so
// while that work runs; Escape and the window's close button stay the dialog's own business.
void setDialogKeepsOpen(QDialog *dialog, bool keepsOpen);
bool dialogKeepsOpen(const QDialog *dialog);

// Closes every open dialog opened from `root` or its widgets, innermost first: each answers no, also
// one that ignores Escape. False when one keeps itself open; the dialogs around it stay open too.
bool dismissOpenDialogs(QWidget *root);

// Opens the question's dialog, waits until it has closed and deletes it: its answer when accepted.
template <typename Answer>
QCoro::Task<std::optional<Answer>> askInDialog(DialogQuestion<Answer> question) {
  // The answer is read before the dialog goes: hold it open until then.
  QPointer<QDialog> dialog = question.dialog;
  auto answered = std::make_shared<std::optional<Answer>>();
  if (dialog && question.answer) {
    QObject::connect(dialog, &QDialog::accepted, dialog, [answered, read = question.answer] { *answered = read(); });
  }
  auto confirming = confirmInDialog(question.dialog, std::move(question.opened));
  const bool accepted = co_await std::move(confirming);
  std::optional<Answer> answer;
  if (accepted) answer = *answered;
  co_return answer;
}

}  // namespace qf
