/*
 * Checks which actions the context menu of a secret field offers, depending on its selection, its
 * echo mode and whether the caller allows paste. The builder hands over ownership of the menu, or
 * null when no action applies.
 */
#include "presentation/common/protected_secret_context_menu.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>

#include <gtest/gtest.h>

#include <memory>

namespace qf {
namespace {

// A null menu gives an empty list, so it shows up as a mismatch and not as a crash. Separators
// would appear as empty names.
QStringList itemNames(QMenu *menu) {
  QStringList names;
  if (menu) {
    for (const QAction *action : menu->actions()) names << action->objectName();
  }
  return names;
}

TEST(ProtectedSecretContextMenuTest, KeepsOnlyCopySelectAllAndAllowedPaste) {
  // The clipboard holds text in both halves, so only the flag decides whether paste appears.
  QApplication::clipboard()->setText("pasted");
  QLineEdit field("QF-RK1-ABCD-EFGH");
  field.setSelection(0, 3);
  std::unique_ptr<QMenu> withoutPaste(buildProtectedSecretContextMenu(&field, false));
  EXPECT_EQ(itemNames(withoutPaste.get()), (QStringList{"edit-copy", "select-all"}));
  std::unique_ptr<QMenu> withPaste(buildProtectedSecretContextMenu(&field, true));
  EXPECT_EQ(itemNames(withPaste.get()), (QStringList{"edit-copy", "edit-paste", "select-all"}));
}

TEST(ProtectedSecretContextMenuTest, NoMenuWhenNothingApplies) {
  QApplication::clipboard()->clear();
  QLineEdit field;
  std::unique_ptr<QMenu> menu(buildProtectedSecretContextMenu(&field, false));
  EXPECT_EQ(menu, nullptr) << "an empty field offers neither copy nor select-all";

  // A masked secret is never copied out through the menu.
  QLineEdit masked("secret");
  masked.setEchoMode(QLineEdit::Password);
  // Text is selected here so that the missing copy action comes from the password echo mode alone.
  masked.setSelection(0, 2);
  std::unique_ptr<QMenu> maskedMenu(buildProtectedSecretContextMenu(&masked, false));
  EXPECT_EQ(itemNames(maskedMenu.get()), QStringList{"select-all"});
}

}  // namespace
}  // namespace qf
