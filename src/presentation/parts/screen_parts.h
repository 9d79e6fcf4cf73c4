#pragma once
// Small building blocks the shell's screens share: themed plain-text labels, outlined and text
// buttons, and the line glyphs drawn for icons (no icon theme is assumed on the desktop). Glyphs are
// painted in one colour at any size. UI thread only.
#include "presentation/common/quillfence_theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace qf {

enum class Glyph {
  shield,
  verifiedShield,
  lock,
  lockOpen,
  refresh,
  videoCamera,
  devices,
  grid,
  bell,
  people,
  gear,
  add,
  arrowBack,
  person,
  house,
  unfold,
  linkOff,
  eye,
  history,
  plug,
  battery,
  wifi,
  globe,
  play,
  pause,
  cloud,
  deleteSweep,
  deleteForever,
  restart,
  undo,
  policy,
};

// A label with fixed plain text in a text style; wraps unless told otherwise.
QLabel *plainTextLabel(const QString &text, QuillfenceTextStyle style, bool wrap = true, QWidget *parent = nullptr);

// A glyph as an icon in `color`.
QIcon glyphIcon(Glyph glyph, const QColor &color, int size = 24);

// A glyph drawn at a fixed size, hidden from assistive technology.
class GlyphView : public QWidget {
  Q_OBJECT

 public:
  GlyphView(Glyph glyph, const QColor &color, int size, QWidget *parent = nullptr);
  Glyph glyph() const { return glyph_; }
  void setGlyph(Glyph glyph, const QColor &color);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Glyph glyph_;
  QColor color_;
};

// A circular tinted tile holding a glyph (emblems, icon tiles).
class GlyphTile : public QWidget {
  Q_OBJECT

 public:
  GlyphTile(Glyph glyph, const QColor &color, int size, bool circular, QWidget *parent = nullptr);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Glyph glyph_;
  QColor color_;
  bool circular_;
};

enum class ButtonKind { filled, outlined, text, destructiveOutlined };

// A themed button with an optional leading glyph.
QPushButton *themedButton(const QString &text, ButtonKind kind, std::optional<Glyph> glyph = std::nullopt,
                          QWidget *parent = nullptr);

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
// items are centred at a bounded width.
QWidget *sectionScroll(QWidget *heading, const QList<QWidget *> &children, QWidget *parent = nullptr);

// A surface card keyed `key` holding a message in the body style and, optionally, an action below.
QWidget *messageCard(const QString &key, const QString &message, QWidget *leading = nullptr, QWidget *action = nullptr);

}  // namespace qf
