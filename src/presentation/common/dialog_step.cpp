#include "presentation/common/dialog_step.h"

#include "core/async/next_signal.h"

#include <algorithm>
#include <vector>

namespace qf {

QCoro::Task<bool> confirmInDialog(QDialog *opening, std::function<void()> opened) {
  QPointer<QDialog> dialog = opening;
  if (!dialog) co_return false;
  auto finished = nextSignal(dialog.data(), &QDialog::finished);
  dialog->open();
  if (opened) opened();
  co_await std::move(finished);
  const bool accepted = dialog && dialog->result() == QDialog::Accepted;
  if (dialog) dialog->deleteLater();
  co_return accepted;
}

namespace {
constexpr char kKeepsOpen[] = "quillfenceDialogKeepsOpen";
}  // namespace

void setDialogKeepsOpen(QDialog *dialog, bool keepsOpen) {
  if (dialog) dialog->setProperty(kKeepsOpen, keepsOpen);
}

bool dialogKeepsOpen(const QDialog *dialog) { return dialog && dialog->property(kKeepsOpen).toBool(); }

bool dismissOpenDialogs(QWidget *root) {
  if (!root) return true;
  const auto depth = [](const QWidget *widget) {
    int levels = 0;
    for (const QWidget *up = widget; up; up = up->parentWidget()) ++levels;
    return levels;
  };
  std::vector<QPointer<QDialog>> open;
  for (QDialog *dialog : root->findChildren<QDialog *>()) {
    if (dialog->isVisible()) open.emplace_back(dialog);
  }
  // A dialog opened over another is its child: the deeper one goes first.
  std::stable_sort(open.begin(), open.end(),
                   [&depth](const QPointer<QDialog> &a, const QPointer<QDialog> &b) { return depth(a) > depth(b); });
  for (const QPointer<QDialog> &dialog : open) {
    if (!dialog || !dialog->isVisible()) continue;
    if (dialogKeepsOpen(dialog)) return false;
    dialog->done(QDialog::Rejected);
  }
  return true;
}

}  // namespace qf
