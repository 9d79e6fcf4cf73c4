#pragma once
// The one source of the icons every screen draws: the packaged icon font, built into the application
// and loaded once, on first use. An icon is named in code only through the `_icon` literal, by the
// font's own name ("delete_forever"), the same name with hyphens ("delete-forever"), or a description
// kept in one table ("moon"). Drawn in any colour at any size; a name the font lacks is a fault of the
// caller (std::invalid_argument), never a blank square. UI thread only.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace qf {

class IconName;
constexpr IconName operator""_icon(const char *text, std::size_t length);

class IconName {
 public:
  // The name as written where the icon is used.
  constexpr std::string_view written() const { return written_; }
  // The font's name of the icon ("moon" → "dark_mode", "delete-forever" → "delete_forever").
  QString fontName() const;

  constexpr bool operator==(const IconName &other) const { return written_ == other.written_; }

 private:
  friend constexpr IconName operator""_icon(const char *text, std::size_t length);
  constexpr explicit IconName(std::string_view written) : written_(written) {}

  std::string_view written_;
};

constexpr IconName operator""_icon(const char *text, std::size_t length) {
  return IconName(std::string_view(text, length));
}

// The icon font could not be loaded: the build lacks it, which is a fault of the development setup.
class IconFontUnavailable : public std::runtime_error {
 public:
  IconFontUnavailable() : std::runtime_error("The packaged icon font could not be loaded") {}
};

class IconFont {
 public:
  // Loads the font the first time; throws IconFontUnavailable when it cannot be loaded.
  static const IconFont &instance();

  // The font's name for a written name: the name itself, hyphens read as underscores, or the
  // description table; nothing when the font has no such icon.
  static std::optional<QString> resolve(std::string_view written);
  // The code point of one of the font's own names.
  static std::optional<char16_t> codePoint(const QString &fontName);

  QFont font(int pixelSize) const;
  const QString &family() const { return family_; }

 private:
  explicit IconFont(QString family) : family_(std::move(family)) {}
  QString family_;
};

// The icon drawn in `color`, `size` pixels square, sharp at the given device pixel ratio.
QPixmap iconPixmap(IconName name, const QColor &color, int size, qreal devicePixelRatio = 2.0);
// The icon as a QIcon for buttons and actions.
QIcon themedIcon(IconName name, const QColor &color, int size = 24);

// The property under which a widget tells which icon it shows, for tests and tools.
inline constexpr char kIconNameProperty[] = "iconName";
// Records on `widget` the font's name of the icon it shows (an empty name when it shows none).
void markIconName(QWidget *widget, std::optional<IconName> name);
// Sets a button's icon from the font in `color` and records its name.
template <typename Button>
void setButtonIcon(Button *button, IconName name, const QColor &color, int size = 18) {
  button->setIcon(themedIcon(name, color, size));
  button->setIconSize(QSize(size, size));
  markIconName(button, name);
}

// An icon at a fixed size, hidden from assistive technology. Its icon name is the "iconName" property.
class IconView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString iconName READ iconName)

 public:
  IconView(IconName name, const QColor &color, int size, QWidget *parent = nullptr);
  QString iconName() const { return name_.fontName(); }
  const QColor &color() const { return color_; }
  void setIcon(IconName name, const QColor &color);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  IconName name_;
  QColor color_;
};

// An icon on a tinted tile, circular or rounded (emblems, icon tiles); hidden from assistive
// technology. `iconSize` defaults to half the tile.
class IconTile : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString iconName READ iconName)

 public:
  IconTile(IconName name, const QColor &color, int size, bool circular, QWidget *parent = nullptr, int iconSize = 0);
  QString iconName() const { return name_.fontName(); }
  void setIcon(IconName name, const QColor &color);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  IconName name_;
  QColor color_;
  bool circular_;
  int iconSize_;
};

}  // namespace qf
