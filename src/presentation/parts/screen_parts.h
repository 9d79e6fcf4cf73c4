#pragma once
// Small building blocks the shell's screens share: themed plain-text labels, outlined and text
// buttons with their icons from the icon font, switches and section frames. UI thread only.
#include "presentation/common/icon_source.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace qf {

// A label with fixed plain text in a text style; wraps unless told otherwise.
QLabel *plainTextLabel(const QString &text, QuillfenceTextStyle style, bool wrap = true, QWidget *parent = nullptr);

enum class ButtonKind { filled, outlined, text, destructiveOutlined };

// Gives `button` the look of a themed button of `kind`, with an optional leading icon in its text colour.
void themeButton(QPushButton *button, ButtonKind kind, std::optional<IconName> icon = std::nullopt);
// A themed button with an optional leading icon in the button's text colour.
QPushButton *themedButton(const QString &text, ButtonKind kind, std::optional<IconName> icon = std::nullopt,
                          QWidget *parent = nullptr);
// The colour a button of `kind` draws its text and icon in.
QColor buttonForeground(ButtonKind kind);

// An on/off switch: a rounded track with a knob, accent-filled when on. Space and clicks toggle it.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget *parent = nullptr);
  QSize sizeHint() const override { return {52, 32}; }

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A horizontal divider with space around it.
QWidget *dividerBlock(QWidget *parent = nullptr);

// The common frame of the section pages: a heading, then the children, in one vertical scroll whose
// items are centred at a bounded width and start at the top.
QWidget *sectionScroll(QWidget *heading, const QList<QWidget *> &children, QWidget *parent = nullptr);

// A surface card keyed `key` holding a message in the body style and, optionally, an action below.
QWidget *messageCard(const QString &key, const QString &message, QWidget *leading = nullptr, QWidget *action = nullptr);

}  // namespace qf
