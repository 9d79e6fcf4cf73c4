// The desktop's own file dialogs for the archive transfer: Qt's, which hand over to the desktop
// portal where one runs. Opened window-modal through the shared dialog step.
#include "presentation/common/dialog_step.h"
#include "presentation/settings/portable_archive_transfer.h"

#include <QFileDialog>
#include <QPointer>

namespace qf {
namespace {

// No value means that the dialog is gone or nothing was selected; callers treat that as no choice
// made.
std::optional<QString> firstSelected(const QPointer<QFileDialog> &dialog) {
  if (!dialog || dialog->selectedFiles().isEmpty()) return std::nullopt;
  return dialog->selectedFiles().first();
}

}  // namespace

// The parent is held weakly, so a chooser run after that widget is destroyed opens its dialog
// without a parent. owner is read before the co_await and not after it, which matters because a
// lambda coroutine's captures live in the closure, not in the coroutine frame.
std::function<QCoro::Task<std::optional<QString>>()> desktopExportFolderChooser(QWidget *parent) {
  QPointer<QWidget> owner = parent;
  return [owner]() -> QCoro::Task<std::optional<QString>> {
    auto *dialog = new QFileDialog(owner, QStringLiteral("Choose a folder for the archive"));
    dialog->setObjectName(QStringLiteral("archiveExportFolderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Export here"));
    // A weak pointer again, since the dialog may be deleted before the answer is read.
    QPointer<QFileDialog> guarded = dialog;
    co_return co_await askInDialog(DialogQuestion<QString>{dialog, [guarded] { return firstSelected(guarded); }, {}});
  };
}

// Works like the folder chooser, but accepts a single existing file. The filter's extension has to
// match the one archiveFileName writes.
std::function<QCoro::Task<std::optional<QString>>()> desktopArchiveFileChooser(QWidget *parent) {
  QPointer<QWidget> owner = parent;
  return [owner]() -> QCoro::Task<std::optional<QString>> {
    auto *dialog = new QFileDialog(owner, QStringLiteral("Choose an archive to import"));
    dialog->setObjectName(QStringLiteral("archiveImportFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Quillfence encrypted archive (*.quillfencearchive)"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Import"));
    QPointer<QFileDialog> guarded = dialog;
    co_return co_await askInDialog(DialogQuestion<QString>{dialog, [guarded] { return firstSelected(guarded); }, {}});
  };
}

}  // namespace qf
