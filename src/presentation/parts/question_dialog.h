#pragma once
// A question in a dialog of its own: its title, its text (named "<key>-text") and the buttons the
// caller adds. Buttons never become the default through focus; the caller makes the answer that
// loses nothing the default.
#include "presentation/parts/screen_parts.h"

#include <QDialog>
#include <QPushButton>
#include <QString>

#include <initializer_list>

namespace qf {

QDialog *questionDialog(QWidget *parent, const QString &key, const QString &title, const QString &text);
QPushButton *questionButton(QDialog *dialog, const QString &text, const QString &key, ButtonKind kind);
// The answers in one right-aligned row below the text, in the order given.
void addQuestionButtons(QDialog *dialog, std::initializer_list<QPushButton *> buttons);
// A click on `button` accepts the dialog with `choice` in its "choice" property.
void acceptQuestionWith(QDialog *dialog, QPushButton *button, int choice);

}  // namespace qf
