/*
 * Asks whether the device is to be a camera or a viewer, with two self-painted buttons that run
 * the caller's callbacks; the choice itself is not stored here. The constructor makes both cards
 * once, and arrange() places the same widgets in a row or a column whenever resizeEvent() sees the
 * width cross the limit. showNotice() can later put a message card above them, using the column_
 * and cards_ set by the constructor.
 */
#include "presentation/role/device_role_screen.h"

#include "presentation/common/live_region.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>

namespace qf {

// The limit itself counts as wide enough: 720 gives two cards side by side, 719 stacks them.
bool deviceRoleCardsSideBySide(double availableWidth) { return availableWidth >= 720; }

// The title and description are child labels in a layout, so the button's own text stays empty and
// the accessible name joins both, as in "Camera. Show a QR code and pairing key for your viewer."
DeviceRoleCard::DeviceRoleCard(const QString &key, const QString &title, const QString &description, QWidget *icon,
                               QWidget *parent)
    : QAbstractButton(parent), content_(new QWidget(this)) {
  setObjectName(key);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(title + QStringLiteral(". ") + description);
  setText(QString());
  auto *row = new QHBoxLayout(content_);
  row->setContentsMargins(20, 20, 20, 20);
  row->setSpacing(16);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleLarge));
  texts->addWidget(plainTextLabel(description, QuillfenceTextStyle::bodyMedium));
  row->addLayout(texts, 1);
  // The card's children never take the press: the whole card is the button.
  for (QWidget *child : content_->findChildren<QWidget *>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The outer layout gives the button the size hint of its content, which an abstract button
  // without text would not work out itself.
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(content_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void DeviceRoleCard::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor border =
      (hasFocus() || isDown()) ? QColor::fromRgb(theme_colors::kAccent) : QColor::fromRgb(theme_colors::kOutline);
  // Focus gives the accent colour and a 2 pixel line; a press without focus gives the colour but
  // keeps 1 pixel.
  painter.setPen(QPen(border, hasFocus() ? 2 : 1));
  painter.setBrush(QColor::fromRgb(theme_colors::kCardSurface));
  // A pen is centred on its path, so the 2 pixel line reaches 1 pixel outwards. Moving the
  // rectangle in by 1 on each side keeps it from being clipped at the widget's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), SurfaceCard::kCornerRadius,
                          SurfaceCard::kCornerRadius);
}

DeviceRoleScreen::DeviceRoleScreen(std::function<void()> onCameraSelected, std::function<void()> onViewerSelected,
                                   QWidget *parent)
    : QWidget(parent), cards_(new QWidget) {
  setObjectName(QStringLiteral("device-role-screen"));
  const QColor accent = QColor::fromRgb(theme_colors::kAccent);
  const QColor information = QColor::fromRgb(theme_colors::kInformation);

  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  // Kept for showNotice(), which inserts into this column long after construction.
  column_ = column;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);
  auto *brand = new QHBoxLayout;
  brand->setSpacing(10);
  brand->addWidget(new IconView("shield"_icon, accent, 28));
  brand->addWidget(plainTextLabel(QStringLiteral("Quillfence"), QuillfenceTextStyle::titleLarge, false));
  brand->addStretch();
  column->addLayout(brand);
  QLabel *question =
      plainTextLabel(QStringLiteral("How will you use this device?"), QuillfenceTextStyle::headlineMedium);
  question->setObjectName(QStringLiteral("device-role-question"));
  question->setAccessibleName(question->text());
  question->setAccessibleDescription(QStringLiteral("heading"));
  column->addWidget(question);

  camera_ = new DeviceRoleCard(QString::fromLatin1(kCameraKey), QStringLiteral("Camera"),
                               QStringLiteral("Show a QR code and pairing key for your viewer."),
                               new IconTile("video-camera"_icon, accent, 48, false));
  viewer_ = new DeviceRoleCard(QString::fromLatin1(kViewerKey), QStringLiteral("Viewer"),
                               QStringLiteral("Watch your cameras. Add one by QR code or pairing key."),
                               new IconTile("devices"_icon, information, 48, false));
  // The callback is copied into the connection and may be empty, in which case a click does
  // nothing.
  connect(camera_, &QAbstractButton::clicked, this, [onCameraSelected] {
    if (onCameraSelected) onCameraSelected();
  });
  connect(viewer_, &QAbstractButton::clicked, this, [onViewerSelected] {
    if (onViewerSelected) onViewerSelected();
  });
  column->addWidget(cards_);
  // Starts stacked so that the cards have a layout and sideBySide_ a matching value; the first
  // resize event switches to a row if there is room.
  arrange(false);

  QWidget *centred = centeredColumn(content, 960);
  auto *scroll = new QScrollArea;
  scroll->setObjectName(QString::fromLatin1(kScrollKey));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(centred);
  scroll->viewport()->setAutoFillBackground(false);
  // Must come after setWidget(), which turns the background fill on for the widget it is given.
  // With both fills off, what lies behind the screen shows through.
  centred->setAutoFillBackground(false);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  // Focus given to the screen goes to the camera card, so the keyboard can be used at once.
  setFocusProxy(camera_);
}

void DeviceRoleScreen::showNotice(const QString &title, const QString &text) {
  if (auto *shown = findChild<SurfaceCard *>(QString::fromLatin1(kNoticeKey))) {
    // deleteLater() waits for the event loop, so the old notice is hidden first and does not show
    // beside the new one.
    shown->hide();
    shown->deleteLater();
  }
  auto *texts = new QWidget;
  auto *column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  QLabel *heading = plainTextLabel(title, QuillfenceTextStyle::titleMedium);
  heading->setObjectName(QString::fromLatin1(kNoticeKey) + QStringLiteral("-title"));
  QLabel *body = plainTextLabel(text, QuillfenceTextStyle::bodyMedium);
  body->setObjectName(QString::fromLatin1(kNoticeKey) + QStringLiteral("-text"));
  column->addWidget(heading);
  column->addWidget(body);
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  const QColor accent = QColor::fromRgb(theme_colors::kAccent);
  row->addWidget(new IconView("check-circle"_icon, accent, 24), 0, Qt::AlignTop);
  row->addWidget(texts, 1);
  auto *card = new SurfaceCard(content, QMargins(16, 14, 16, 14));
  card->setObjectName(QString::fromLatin1(kNoticeKey));
  QColor tint = accent;
  // The accent at 12 percent opacity, so the card is only lightly tinted.
  tint.setAlphaF(0.12);
  card->setColor(tint);
  const QString spoken = title + QStringLiteral(". ") + text;
  card->setSemanticLabel(spoken);
  // Under the question, above the two cards.
  column_->insertWidget(column_->indexOf(cards_), card);
  // Announced last, when the card has its label and its place in the screen.
  announceLiveRegion(card, spoken);
}

void DeviceRoleScreen::arrange(bool sideBySide) {
  sideBySide_ = sideBySide;
  // A widget can hold only one layout, so the old one has to go before the new one is made.
  // Deleting a layout leaves its widgets alive, and on the first call the null pointer is
  // harmless.
  delete cards_->layout();
  QBoxLayout *layout = sideBySide ? static_cast<QBoxLayout *>(new QHBoxLayout(cards_))
                                  : static_cast<QBoxLayout *>(new QVBoxLayout(cards_));
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  // Equal stretch shares the space evenly. Adding a card also makes it a child of cards_, which
  // then owns it.
  layout->addWidget(camera_, 1);
  layout->addWidget(viewer_, 1);
}

void DeviceRoleScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Measured on the whole screen, not on the column inside it, which centeredColumn() is given 960
  // for.
  const bool sideBySide = deviceRoleCardsSideBySide(event->size().width());
  // Rebuilds only when the limit is crossed: from 800 to 700 the cards are stacked, from 700 to
  // 600 nothing is rearranged.
  if (sideBySide != sideBySide_) arrange(sideBySide);
}

}  // namespace qf
