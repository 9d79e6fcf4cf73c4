/*
 * Turns an icon's written name into a glyph of the packaged icon font and paints it into pixmaps,
 * button icons and two small widgets. A name passes first through IconFont::resolve, which gives
 * the font's own name, then through codePoint, which gives the character that paintIcon draws as
 * text. The pixmap functions and both widgets share paintIcon, so an icon comes from the same
 * glyph wherever it is drawn. The font family is loaded on the first call of IconFont::instance(),
 * whereas resolving a name needs only the compiled tables.
 */
#include "presentation/common/icon_source.h"

#include "presentation/common/quillfence_theme.h"

#include <QFontDatabase>
#include <QFile>
#include <QPainter>
#include <QPaintEvent>

#include <algorithm>
#include <array>
#include <iterator>

namespace qf {
namespace {

// The value is a single UTF-16 unit, so paintIcon can build its text from one QChar.
struct CodePoint {
  std::string_view name;
  char16_t value;
};

// The font's own table (name → code point), generated at build time from the package's stylesheet
// variables and sorted by name.
constexpr CodePoint kCodePoints[] = {
#include "presentation/common/icon_code_points.inc"
};

// resolve() returns fontName without looking it up, so a new row must spell a name exactly as
// kCodePoints has it.
struct Description {
  std::string_view description;
  std::string_view fontName;
};

// Icons the screens name by what they show rather than by the font's name. One meaning, one icon:
// every screen that says "moon" draws the same crescent.
constexpr std::array kDescriptions{
    Description{"add-photo", "add_a_photo"},
    Description{"admin-settings", "admin_panel_settings"},
    Description{"administrator-shield", "admin_panel_settings"},
    Description{"arrow", "arrow_forward"},
    Description{"avatar", "account_circle"},
    Description{"bad-shield", "gpp_bad"},
    Description{"battery-level", "battery_std"},
    Description{"battery-unknown", "battery_unknown"},
    Description{"bell", "notifications"},
    Description{"bell-outlined", "notifications_none"},
    Description{"broken-link", "link_off"},
    Description{"broken-shield", "gpp_bad"},
    Description{"camera", "videocam"},
    Description{"camera-off", "videocam_off"},
    Description{"cellular", "signal_cellular_alt"},
    Description{"charging-battery", "battery_charging_full"},
    Description{"chevron", "chevron_right"},
    Description{"clock", "schedule"},
    Description{"copy", "content_copy"},
    Description{"crossed-out-camera", "no_photography"},
    Description{"crossed-out-person", "person_off"},
    Description{"desktop", "desktop_windows"},
    Description{"device", "devices"},
    Description{"disabled-display", "desktop_access_disabled"},
    Description{"encryption", "enhanced_encryption"},
    Description{"erased-device", "phonelink_erase"},
    Description{"expand", "expand_more"},
    Description{"film", "movie"},
    Description{"filter-off", "filter_alt_off"},
    Description{"full-battery", "battery_full"},
    Description{"full-screen", "fullscreen"},
    Description{"globe", "public"},
    Description{"grid", "grid_view"},
    Description{"home-and-work", "home_work"},
    Description{"hourglass", "hourglass_empty"},
    Description{"information", "info"},
    Description{"inventory", "inventory_2"},
    Description{"lock-on-device", "phonelink_lock"},
    Description{"locked-phone", "phonelink_lock"},
    Description{"locked-phone-link", "phonelink_lock"},
    Description{"microphone", "mic"},
    Description{"microphone-outlined", "mic_none"},
    Description{"moon", "dark_mode"},
    Description{"moon-outlined", "nightlight"},
    Description{"motion", "directions_run"},
    Description{"muted-microphone", "mic_off"},
    Description{"muted-speaker", "volume_off"},
    Description{"no-camera", "no_photography"},
    Description{"open-full", "open_in_full"},
    Description{"opened-mail", "drafts"},
    Description{"other-devices", "devices_other"},
    Description{"padlock", "lock"},
    Description{"paste", "content_paste"},
    Description{"phone", "smartphone"},
    Description{"phone-with-check", "mobile_friendly"},
    Description{"picture-in-picture", "picture_in_picture_alt"},
    Description{"plug", "power"},
    Description{"plus", "add"},
    Description{"privacy", "privacy_tip"},
    Description{"qr-scanner", "qr_code_scanner"},
    Description{"record", "fiber_manual_record"},
    Description{"repair", "build"},
    Description{"reset-view", "fit_screen"},
    Description{"restart", "restart_alt"},
    Description{"scanner", "qr_code_scanner"},
    Description{"screen-lock", "screen_lock_portrait"},
    Description{"shield-alert", "gpp_maybe"},
    Description{"shield-with-person", "admin_panel_settings"},
    Description{"shield-with-plus", "add_moderator"},
    Description{"space-camera", "camera_outdoor"},
    Description{"speaker", "volume_up"},
    Description{"speaker-off", "volume_off"},
    Description{"sun", "light_mode"},
    Description{"swap", "swap_horiz"},
    Description{"task-done", "task_alt"},
    Description{"touch", "touch_app"},
    Description{"unfold", "unfold_more"},
    Description{"verified-shield", "verified_user"},
    Description{"video-camera", "videocam"},
    Description{"video-off-camera", "videocam_off"},
    Description{"visibility-off", "visibility_off"},
    Description{"warning-shield", "gpp_maybe"},
    Description{"wifi-without-signal", "signal_wifi_0_bar"},
    Description{"wired-network", "settings_ethernet"},
    Description{"zone", "crop_free"},
};

// Binary search, which holds only while kCodePoints stays sorted by name in the byte order of
// string_view.
const CodePoint *findCodePoint(std::string_view name) {
  const auto *end = std::end(kCodePoints);
  const auto *found = std::lower_bound(std::begin(kCodePoints), end, name,
                                       [](const CodePoint &entry, std::string_view key) { return entry.name < key; });
  // lower_bound gives the first entry not less than the name, which for an absent name is its
  // neighbour or the end; hence both tests.
  return found != end && found->name == name ? found : nullptr;
}

// Registers the font with Qt from memory and returns the family name Qt reports for it, which
// IconFont::font later asks for. A missing resource, rejected data and a font without families all
// end in IconFontUnavailable.
QString loadFamily() {
  QFile file(QStringLiteral(":/quillfence/icons/MaterialIcons-Regular.ttf"));
  if (!file.open(QIODevice::ReadOnly)) throw IconFontUnavailable();
  const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
  // addApplicationFontFromData returns -1 on failure; the empty list then leads to the throw
  // below.
  const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) throw IconFontUnavailable();
  return families.first();
}

}  // namespace

// Resolved anew on each call, as the object holds only the written text. "moon" gives "dark_mode";
// a name found in neither table throws.
QString IconName::fontName() const {
  const std::optional<QString> name = IconFont::resolve(written_);
  if (!name) throw std::invalid_argument("The icon font has no icon of this name");
  return *name;
}

// If loadFamily() throws, the static stays uninitialised and the next call tries to load again;
// after a success the same object is returned.
const IconFont &IconFont::instance() {
  static const IconFont font(loadFamily());
  return font;
}

// Descriptions are tried first and win over a font name spelled the same: "camera" gives
// "videocam". Anything else has its hyphens turned into underscores and must then be in
// kCodePoints, so "delete-forever" becomes "delete_forever".
std::optional<QString> IconFont::resolve(std::string_view written) {
  for (const Description &entry : kDescriptions) {
    if (entry.description == written)
      return QString::fromLatin1(entry.fontName.data(), qsizetype(entry.fontName.size()));
  }
  std::string name(written);
  std::replace(name.begin(), name.end(), '-', '_');
  if (!findCodePoint(name)) return std::nullopt;
  return QString::fromStdString(name);
}

// Expects a name already resolved: descriptions and hyphens are not translated here.
std::optional<char16_t> IconFont::codePoint(const QString &fontName) {
  const CodePoint *entry = findCodePoint(fontName.toStdString());
  if (!entry) return std::nullopt;
  return entry->value;
}

QFont IconFont::font(int pixelSize) const {
  QFont font(family_);
  // Qt does not accept a pixel size of zero or less, so a box that has shrunk to nothing still
  // asks for 1.
  font.setPixelSize(std::max(1, pixelSize));
  // Without merging, Qt does not take a missing glyph from some other font.
  font.setStyleStrategy(QFont::NoFontMerging);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

namespace {

void paintIcon(QPainter &painter, IconName name, const QColor &color, const QRectF &box) {
  // The name is resolved before the font is loaded, so an unknown name throws even where the font
  // is unavailable. The dereference relies on the resolved name having an entry in kCodePoints.
  const char16_t glyph = *IconFont::codePoint(name.fontName());
  // The shorter side sets the glyph size, fractions dropped: a box of 30 by 18.5 gives 18 pixels.
  const int size = static_cast<int>(std::min(box.width(), box.height()));
  QFont font;
  try {
    font = IconFont::instance().font(size);
  } catch (const IconFontUnavailable &) {
    // The application checks the font before its first screen and stops without it; nothing to paint.
    return;
  }
  // The caller's font, pen and hints come back at restore().
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(box, Qt::AlignCenter, QString(QChar(glyph)));
  painter.restore();
}

}  // namespace

// `size` is in logical pixels: 24 at a ratio of 2 makes a 48 by 48 pixmap, which the painter still
// addresses as 24 by 24. The ratio must therefore be set before the painter is opened.
QPixmap iconPixmap(IconName name, const QColor &color, int size, qreal devicePixelRatio) {
  QPixmap pixmap(qRound(size * devicePixelRatio), qRound(size * devicePixelRatio));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's content is undefined until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintIcon(painter, name, color, QRectF(0, 0, size, size));
  // Painting has to end before the pixmap is returned, as the painter would otherwise still be
  // active on it.
  painter.end();
  return pixmap;
}

// The colours are baked into the pixmaps, so a change of colour needs a new icon. Both are drawn
// at iconPixmap's default ratio of 2: a size of 18 holds 36 by 36 pixels.
QIcon themedIcon(IconName name, const QColor &color, int size) {
  QIcon icon(iconPixmap(name, color, size));
  // Disabled buttons show the same icon in the colour of their text: whatever colour it had enabled
  // (dark content on an accent fill, say), it stays visible on a disabled button's fill.
  icon.addPixmap(iconPixmap(name, QColor::fromRgb(theme_colors::kDisabledContent), size), QIcon::Disabled);
  return icon;
}

// Needs a widget that is not null. An unknown name throws before the property is changed.
void markIconName(QWidget *widget, std::optional<IconName> name) {
  widget->setProperty(kIconNameProperty, name ? name->fontName() : QString());
}

IconView::IconView(IconName name, const QColor &color, int size, QWidget *parent)
    : QWidget(parent), name_(name), color_(color) {
  name_.fontName();  // an unknown name fails here, where it is made
  setFixedSize(size, size);
  setFocusPolicy(Qt::NoFocus);
}

void IconView::setIcon(IconName name, const QColor &color) {
  // Checked before anything is stored: if it throws, the widget keeps its former icon and colour.
  name.fontName();
  name_ = name;
  color_ = color;
  update();
}

void IconView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  paintIcon(painter, name_, color_, QRectF(rect()));
}

// An `iconSize` of zero or less means half the tile, rounded down: a tile of 41 gets an icon of
// 20. As in IconView, an unknown name throws from the constructor.
IconTile::IconTile(IconName name, const QColor &color, int size, bool circular, QWidget *parent, int iconSize)
    : QWidget(parent), name_(name), color_(color), circular_(circular), iconSize_(iconSize > 0 ? iconSize : size / 2) {
  name_.fontName();
  setFixedSize(size, size);
  setFocusPolicy(Qt::NoFocus);
}

void IconTile::setIcon(IconName name, const QColor &color) {
  name.fontName();
  name_ = name;
  color_ = color;
  update();
}

// Paints the tile first and the icon over it, both from color_: the tile at 16% opacity, the icon
// in the colour as given.
void IconTile::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor tint = color_;
  tint.setAlphaF(0.16);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint);
  const QRectF area(rect());
  if (circular_) {
    painter.drawEllipse(area);
  } else {
    painter.drawRoundedRect(area, 12, 12);
  }
  // Centres the icon's box: in a tile of 40 with an icon of 20, the centre is 20 and the box runs
  // from 10 to 30 on both axes.
  const QRectF box(area.center().x() - iconSize_ / 2.0, area.center().y() - iconSize_ / 2.0, iconSize_, iconSize_);
  paintIcon(painter, name_, color_, box);
}

}  // namespace qf
