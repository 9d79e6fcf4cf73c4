#include "presentation/common/dialog_step.h"

#include "core/async/next_signal.h"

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

}  // namespace qf
