/*
 * Builds a secret field's context menu from what the field can do at that moment and connects it
 * to the field's menu request. Each request builds a new menu, so its items follow the current
 * selection, echo mode and clipboard, while the paste permission stays as it was given at
 * installation.
 */
#include "presentation/common/protected_secret_context_menu.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>

namespace qf {

QMenu *buildProtectedSecretContextMenu(QLineEdit *field, bool pasteAllowed) {
  // Built from the field's own abilities rather than by filtering its standard menu, so no other item
  // can slip in.
  const bool canCopy = field->hasSelectedText() && field->echoMode() == QLineEdit::Normal;
  const bool canPaste = pasteAllowed && !field->isReadOnly() && !QGuiApplication::clipboard()->text().isEmpty();
  const bool canSelectAll = !field->text().isEmpty() && field->selectedText() != field->text();
  if (!canCopy && !canPaste && !canSelectAll) return nullptr;

  auto *menu = new QMenu(field);
  if (canCopy) {
    QAction *copy = menu->addAction(QObject::tr("&Copy"), field, &QLineEdit::copy);
    copy->setObjectName(QStringLiteral("edit-copy"));
  }
  if (canPaste) {
    QAction *paste = menu->addAction(QObject::tr("&Paste"), field, &QLineEdit::paste);
    paste->setObjectName(QStringLiteral("edit-paste"));
  }
  if (canSelectAll) {
    QAction *selectAll = menu->addAction(QObject::tr("Select All"), field, &QLineEdit::selectAll);
    selectAll->setObjectName(QStringLiteral("select-all"));
  }
  return menu;
}

void installProtectedSecretContextMenu(QLineEdit *field, bool pasteAllowed) {
  // With this policy the field emits the request signal instead of opening its standard menu.
  field->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(field, &QWidget::customContextMenuRequested, field, [field, pasteAllowed](const QPoint &position) {
    QMenu *menu = buildProtectedSecretContextMenu(field, pasteAllowed);
    if (!menu) return;
    // popup() returns at once, so the menu has to delete itself on closing; otherwise each request
    // would leave another child on the field.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(field->mapToGlobal(position));
  });
}

}  // namespace qf
