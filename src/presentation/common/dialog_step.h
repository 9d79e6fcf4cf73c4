#pragma once
// The one way a flow asks the user something in a dialog: a screen builds the dialog (and says how to
// read its answer), the controller that needs the answer opens it through these steps and awaits it.
// The dialog opens window-modal, the step ends once it has closed, and the dialog is deleted
// afterwards. A dialog destroyed before it closed (its window went, a lock retired it) answers like a
// cancelled one. UI thread only.
#include <QDialog>
#include <QPointer>
#include <QRect>

#include <QCoroTask>

#include <functional>
#include <initializer_list>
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

// Where a dialog may stand: within the window it opens over (a margin in from its sides) and within
// that window's screen's available area; without a shown window, the screen's area.
QRect dialogRoom(const QDialog *dialog);

// Sizes `dialog` to what its content needs within its room: its given size where the room allows,
// wide enough for every line that does not wrap and tall enough that none of its scroll areas has to
// scroll, as far as the room allows; a dialog already shown is moved back within its room. Every
// dialog opened through the steps below is fitted first.
void fitDialogToContent(QDialog *dialog);

// Moves a shown dialog back within its room where it stands (partly) outside it.
void keepDialogInRoom(QDialog *dialog);

// A dialog's row of actions, in the given order and packed to its end. The dialog is first made wide
// enough for them side by side where its room allows; where it does not (a compact window, a larger
// text) they wrap onto lines of their own rather than being cut.
QWidget *dialogActionRow(std::initializer_list<QWidget *> actions, int spacing = 8);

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
