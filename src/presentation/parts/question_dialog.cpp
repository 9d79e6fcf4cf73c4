/*
 * Builds a question dialog in steps: the frame with its title and text comes first, then buttons
 * parented to it, then the row that holds them and the connections that turn a click into an
 * answer. The row goes into the vertical layout the first step installed, so buttons are added
 * only after that.
 */
#include "presentation/parts/question_dialog.h"

#include "presentation/common/dialog_step.h"

#include <QBoxLayout>
#include <QLabel>

namespace qf {

QDialog *questionDialog(QWidget *parent, const QString &key, const QString &title, const QString &text) {
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(key);
  dialog->setWindowTitle(title);
  auto *column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(16);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  QLabel *body = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  body->setTextFormat(Qt::PlainText);
  body->setObjectName(key + QStringLiteral("-text"));
  column->addWidget(body);
  return dialog;
}

QPushButton *questionButton(QDialog *dialog, const QString &text, const QString &key, ButtonKind kind) {
  QPushButton *button = themedButton(text, kind, std::nullopt, dialog);
  button->setObjectName(key);
  button->setAutoDefault(false);
  return button;
}

void addQuestionButtons(QDialog *dialog, std::initializer_list<QPushButton *> buttons) {
  auto *row = dialogActionRow({});
  for (QPushButton *button : buttons) row->layout()->addWidget(button);
  // The cast gives null unless the dialog's layout is a QVBoxLayout, as questionDialog() makes it.
  qobject_cast<QVBoxLayout *>(dialog->layout())->addWidget(row);
}

void acceptQuestionWith(QDialog *dialog, QPushButton *button, int choice) {
  QObject::connect(button, &QPushButton::clicked, dialog, [dialog, choice] {
    // Set before accept(), whose signals fire at once, so handlers already find the choice; a
    // dismissed dialog has none.
    dialog->setProperty("choice", choice);
    dialog->accept();
  });
}

}  // namespace qf
