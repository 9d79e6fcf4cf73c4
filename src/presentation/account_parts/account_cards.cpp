/*
 * Turns a banner kind or a plain tone into a finished card widget. accountBanner picks tone and
 * icon, lays them out beside the message and passes the row to tintedAccountCard, which colours
 * the surface through blended.
 */
#include "presentation/account_parts/account_cards.h"

#include "presentation/common/live_region.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

namespace qf {
namespace {

using namespace account_tones;

// Mixes each channel in a straight line from the card surface to the tone. A surface channel of
// 0.2 and a tone channel of 1.0 at share 0.10 give 0.28. Keep share between 0 and 1, or a channel
// can leave its valid range.
QColor blended(QRgb tone, double share) {
  const QColor base = QColor::fromRgb(theme_colors::kCardSurface);
  const QColor over = QColor::fromRgb(tone);
  return QColor::fromRgbF(base.redF() + (over.redF() - base.redF()) * share,
                          base.greenF() + (over.greenF() - base.greenF()) * share,
                          base.blueF() + (over.blueF() - base.blueF()) * share);
}

}  // namespace

QWidget *tintedAccountCard(QRgb tone, QWidget *content, const QString &key, double share) {
  auto *card = new SurfaceCard(content, QMargins(18, 16, 18, 16));
  card->setColor(blended(tone, share));
  if (!key.isEmpty()) card->setObjectName(key);
  return card;
}

QWidget *accountBanner(AccountBanner kind, const QString &text, const QString &key) {
  // Whatever is neither error nor success becomes a warning, here and in the icon choice below; a
  // new kind needs a branch in both.
  const QRgb tone = kind == AccountBanner::error ? kError : kind == AccountBanner::success ? kSuccess : kWarning;
  const IconName icon = kind == AccountBanner::error     ? "error"_icon
                        : kind == AccountBanner::success ? "check"_icon
                                                         : "warning"_icon;
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto *iconView = new IconView(icon, QColor::fromRgb(tone), 20);
  iconView->setObjectName(QStringLiteral("account-banner-icon"));
  row->addWidget(iconView, 0, Qt::AlignTop);
  row->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyLarge), 1);
  QWidget *card = tintedAccountCard(tone, content, key);
  // Shown or changed: assistive technology reads it like a live region.
  announceLiveRegion(card, text);
  return card;
}

}  // namespace qf
