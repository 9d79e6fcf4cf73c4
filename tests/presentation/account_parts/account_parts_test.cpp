// The account screens' shared parts as a person meets them: a length-limited field that cuts a long
// paste and says so, and the permanent deletion dialog, whose action looks disabled until the box is
// ticked and DELETE typed, and which says so once something else is typed.
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/account_parts/field_character_limit.h"
#include "presentation/parts/screen_parts.h"
#include "support/applied_theme.h"
#include "support/test_helpers.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

TEST(FieldCharacterLimitTest, AnEditBeyondTheLimitKeepsWhatFitsAndSaysItWasCut) {
  const QString flower = QStringLiteral("\U0001F33B");
  struct Case {
    const char *name;
    QString before;
    int cursor;  // where the paste goes
    QString pasted;
    QString kept;
  };
  const Case cases[] = {
      {"a long name", {}, 0, QString(240, QLatin1Char('a')), QString(8, QLatin1Char('a'))},
      {"what fits exactly", {}, 0, QStringLiteral("12345678"), QStringLiteral("12345678")},
      {"into the middle", QStringLiteral("abcdef"), 3, QStringLiteral("XYZW"), QStringLiteral("abcXYdef")},
      {"emoji count once and are never halved", QStringLiteral("Grace "), 6, flower + flower + flower,
       QStringLiteral("Grace ") + flower + flower},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QLineEdit field(c.before);
    std::vector<bool> edits;
    limitFieldCharacters(&field, 8, [&](bool cut) { edits.push_back(cut); });
    field.setCursorPosition(c.cursor);
    QGuiApplication::clipboard()->setText(c.pasted);
    field.paste();
    EXPECT_EQ(field.text(), c.kept);
    EXPECT_EQ(edits, std::vector<bool>{c.pasted.size() + c.before.size() > c.kept.size()});
  }

  // Typing at the limit is cut and said each time; a later edit that fits says it was not.
  QLineEdit field;
  std::vector<bool> edits;
  limitFieldCharacters(&field, 3, [&](bool cut) { edits.push_back(cut); });
  QTest::keyClicks(&field, QStringLiteral("abcd"));
  EXPECT_EQ(field.text(), QStringLiteral("abc"));
  QTest::keyClick(&field, Qt::Key_Backspace);
  EXPECT_EQ(field.text(), QStringLiteral("ab"));
  EXPECT_EQ(edits, std::vector<bool>({false, false, false, true, false}));
}

// A filled button's background, where no text is drawn.
QColor backgroundOf(QPushButton *button) { return button->grab().toImage().pixelColor(button->width() / 2, 4); }

TEST(AccountDialogsTest, DeletePermanentlyLooksDisabledUntilItMayBePressed) {
  testing::AppliedTheme theme;
  QWidget host;
  host.show();
  auto asking = confirmPermanentAccountDeletion(&host);
  QDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    dialog = host.findChild<QDialog *>(QStringLiteral("permanent-account-deletion-dialog"));
    return dialog && dialog->isVisible();
  }));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Permanently delete account?"));
  auto *confirm = dialog->findChild<QPushButton *>(QStringLiteral("confirm-account-deletion"));
  auto *typed = dialog->findChild<QLineEdit *>(QStringLiteral("account-deletion-confirmation-text"));
  // Sized to what it holds: no blank stretch between the field and the buttons.
  const int gap = confirm->mapTo(dialog, QPoint()).y() - typed->mapTo(dialog, QPoint(0, typed->height())).y();
  EXPECT_LE(gap, 48) << "a blank gap of " << gap << " px in a dialog of " << dialog->height();
  // Any disabled filled button of the application, for comparison.
  QPushButton *otherDisabled = themedButton(QStringLiteral("Other"), ButtonKind::filled);
  otherDisabled->setParent(dialog);
  otherDisabled->setEnabled(false);
  otherDisabled->resize(confirm->size());
  const QColor disabled = backgroundOf(confirm);
  EXPECT_EQ(disabled, backgroundOf(otherDisabled)) << "disabled, it looks like every disabled button";
  dialog->findChild<QCheckBox *>(QStringLiteral("account-deletion-understands-checkbox"))->setChecked(true);
  dialog->findChild<QLineEdit *>(QStringLiteral("account-deletion-confirmation-text"))
      ->setText(QStringLiteral("DELETE"));
  ASSERT_TRUE(confirm->isEnabled());
  EXPECT_NE(backgroundOf(confirm), disabled) << "enabled, it looks enabled";
  dialog->done(QDialog::Rejected);
  EXPECT_FALSE(waitForTask(std::move(asking)));
}

// Typed in lower case, or with the box not ticked, the dialog says what still keeps "Delete
// permanently" disabled, under the field, rather than leaving the person at a disabled button.
TEST(AccountDialogsTest, WhatStillKeepsDeletePermanentlyDisabledIsSaidUnderTheField) {
  testing::AppliedTheme theme;
  QWidget host;
  host.show();
  auto asking = confirmPermanentAccountDeletion(&host);
  QDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    dialog = host.findChild<QDialog *>(QStringLiteral("permanent-account-deletion-dialog"));
    return dialog && dialog->isVisible();
  }));
  auto *confirm = dialog->findChild<QPushButton *>(QStringLiteral("confirm-account-deletion"));
  auto *typed = dialog->findChild<QLineEdit *>(QStringLiteral("account-deletion-confirmation-text"));
  auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("account-deletion-understands-checkbox"));
  const QString capitals = QStringLiteral("Type DELETE in capital letters to enable Delete permanently.");
  const QString tick = QStringLiteral("Tick the box above as well to enable Delete permanently.");
  const struct {
    const char *typed;
    bool ticked;
    bool enabled;
    QString hint;  // none when empty
  } cases[] = {
      {"", false, false, {}},           {"delete", true, false, capitals},  {"Delete", true, false, capitals},
      {"DELET", true, false, capitals}, {"DELETE", false, false, tick},     {"DELETE", true, true, {}},
      {" DELETE ", true, true, {}},     {"delete", false, false, capitals}, {"", true, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.ticked ? " ticked" : " not ticked"));
    box->setChecked(c.ticked);
    typed->clear();
    QTest::keyClicks(typed, QString::fromLatin1(c.typed));
    QCoreApplication::processEvents();
    EXPECT_EQ(confirm->isEnabled(), c.enabled);
    auto *hint = dialog->findChild<QLabel *>(QStringLiteral("account-deletion-confirmation-hint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->isVisible() ? hint->text() : QString(), c.hint);
    if (!c.hint.isEmpty()) {
      EXPECT_GT(hint->mapTo(dialog, QPoint()).y(), typed->mapTo(dialog, QPoint()).y()) << "under the field";
    }
  }
  dialog->done(QDialog::Rejected);
  EXPECT_FALSE(waitForTask(std::move(asking)));
}

}  // namespace
}  // namespace qf
