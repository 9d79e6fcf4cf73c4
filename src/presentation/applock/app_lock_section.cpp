/*
 * Shows the App Lock policy and forwards requests to change it. The switch and the accessible row
 * both lead to the controller's requestEnabled(), and both are held back by interactive() while
 * the controller is busy. Neither changes the policy shown: that comes back through stateChanged,
 * which runs render(). Layout is separate from state, as resizeEvent() picks one of two
 * arrangements and arrange() moves the same widgets between them.
 */
#include "presentation/applock/app_lock_section.h"

#include "presentation/common/accessible_leaf.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QResizeEvent>

namespace qf {

std::optional<QString> appLockSectionNoticeText(AppLockNotice notice) {
  switch (notice) {
    case AppLockNotice::none: return std::nullopt;
    case AppLockNotice::canceled: return QStringLiteral("The operating-system prompt was canceled.");
    case AppLockNotice::rejected: return QStringLiteral("Authentication did not succeed.");
    case AppLockNotice::unsupportedPlatform: return QStringLiteral("App Lock is not supported on this platform.");
    case AppLockNotice::notConfigured:
      return QStringLiteral("Set up device security in the operating system, then try again.");
    case AppLockNotice::temporarilyUnavailable:
      return QStringLiteral("The operating-system authentication prompt is temporarily unavailable.");
    case AppLockNotice::lockedOut:
      return QStringLiteral("Authentication is locked by the operating system. Try again later.");
    case AppLockNotice::storageUnavailable:
      return QStringLiteral("The App Lock policy could not be verified in secure storage.");
  }
  // Reached only by a value outside the cases above, which then shows no notice.
  return std::nullopt;
}

QString appLockSectionSemanticLabel(const AppLockState &state) {
  QString label = state.enabled
                      ? QStringLiteral("App Lock is on. Turning it off requires operating-system authentication.")
                      : QStringLiteral("App Lock is off. Turning it on requires operating-system authentication.");
  // The notice follows the policy sentence. With the lock off and a canceled prompt, the label
  // ends "...requires operating-system authentication. The operating-system prompt was canceled."
  if (const auto notice = appLockSectionNoticeText(state.notice)) label += QLatin1Char(' ') + *notice;
  return label;
}

bool appLockSectionSwitchBelow(double availableWidth, double textScale) {
  // Both limits are exclusive: 520 wide at scale 1.3 keeps the switch beside the text, while 519
  // wide, or a scale of 1.31, moves it below.
  return availableWidth < 520 || textScale > 1.3;
}

AppLockSection::AppLockSection(AppLockController *controller, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      controlRow_(new QWidget),
      rowTitle_(plainTextLabel(QString(), QuillfenceTextStyle::titleMedium)),
      rowSubtitle_(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium)),
      switch_(new ToggleSwitch),
      rowLayout_(nullptr),
      rowTexts_(new QWidget),
      notice_(plainTextLabel(QString(), QuillfenceTextStyle::bodyLarge)) {
  setObjectName(QStringLiteral("app-lock-section"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(plainTextLabel(QStringLiteral("App Lock"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral(
          "Require operating-system authentication before Quillfence loads cameras, events, or saved media."),
      QuillfenceTextStyle::bodyMedium));

  auto *cardContent = new QWidget;
  auto *cardColumn = new QVBoxLayout(cardContent);
  cardColumn->setContentsMargins(0, 0, 0, 0);
  cardColumn->setSpacing(14);

  controlRow_->setObjectName(QString::fromLatin1(kControlKey));
  controlRow_->setFocusPolicy(Qt::NoFocus);
  // For assistive technology the row is one toggle read as its label; its texts and its switch (a
  // control without words of its own) are not read apart from it.
  makeNewAccessibleToggleLeaf(controlRow_, {[this] { return controller_ && controller_->state().enabled; },
                                            [this] { return interactive(); }, [this] { activateControl(); }});
  auto *texts = new QVBoxLayout(rowTexts_);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(rowTitle_);
  texts->addWidget(rowSubtitle_);
  switch_->setObjectName(QString::fromLatin1(kSwitchKey));
  // A starting arrangement, since no real width is known yet; resizeEvent() corrects it when the
  // section gets its size.
  arrange(false);
  cardColumn->addWidget(controlRow_);

  auto *info = new QFrame;
  info->setObjectName(QStringLiteral("app-lock-information"));
  // The id selector keeps the background and rounding on this frame; a rule without a selector
  // would also apply to the icon and label inside.
  info->setStyleSheet(QStringLiteral("#app-lock-information { background: %1; border-radius: 14px; }")
                          .arg(QColor::fromRgb(theme_colors::kFieldFill).name()));
  auto *infoRow = new QHBoxLayout(info);
  infoRow->setContentsMargins(14, 12, 14, 12);
  infoRow->addWidget(new IconView("verified-user"_icon, QColor::fromRgb(theme_colors::kInformation), 20), 0,
                     Qt::AlignTop);
  infoRow->addWidget(plainTextLabel(QStringLiteral("Your password stays with the operating system. Quillfence "
                                                   "receives only success or failure."),
                                    QuillfenceTextStyle::bodyMedium),
                     1);
  cardColumn->addWidget(info);

  notice_->setObjectName(QString::fromLatin1(kNoticeKey));
  QPalette palette = notice_->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgb(theme_colors::kWarning));
  notice_->setPalette(palette);
  cardColumn->addWidget(notice_);

  column->addWidget(new SurfaceCard(cardContent, QMargins(20, 20, 20, 20)));

  // Listens to clicked, not toggled, because render() calls setChecked(), which emits toggled but
  // never clicked. With toggled, showing a new policy would itself request a change.
  connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) {
    if (!interactive()) return;
    controller_->requestEnabled(checked);
    // The switch shows the policy in force until the controller publishes another.
    render();
  });
  if (controller_) connect(controller_, &AppLockController::stateChanged, this, &AppLockSection::render);
  render();
}

// Also the null check for its callers: once this returns true they may use controller_ directly.
bool AppLockSection::interactive() const {
  if (!controller_) return false;
  const AppLockPhase phase = controller_->state().phase;
  return phase != AppLockPhase::initializing && phase != AppLockPhase::authenticating;
}

void AppLockSection::activateControl() {
  if (!interactive()) return;
  // The wanted value is the opposite of the controller's policy, not of the switch, so it does not
  // depend on what the switch happens to show.
  const bool wanted = !controller_->state().enabled;
  controller_->requestEnabled(wanted);
}

void AppLockSection::render() {
  // Without a controller the default state is shown, and interactive() leaves the switch disabled.
  const AppLockState state = controller_ ? controller_->state() : AppLockState{};
  rowTitle_->setText(state.enabled ? QStringLiteral("Lock is on") : QStringLiteral("Lock is off"));
  rowSubtitle_->setText(
      state.enabled ? QStringLiteral("Private content is hidden at startup and whenever the app leaves the foreground.")
                    : QStringLiteral("Quillfence opens without an additional device-authentication prompt."));
  switch_->setChecked(state.enabled);
  switch_->setEnabled(interactive());
  controlRow_->setAccessibleName(appLockSectionSemanticLabel(state));
  // Comes after the name and the switch are updated, so what is announced matches the new state.
  announceAccessibleToggleState(controlRow_);
  const auto notice = appLockSectionNoticeText(state.notice);
  // The text is emptied as well as hidden, so an old notice does not linger in the label.
  notice_->setText(notice.value_or(QString()));
  notice_->setVisible(notice.has_value());
}

void AppLockSection::arrange(bool below) {
  switchBelow_ = below;
  // A widget accepts a new layout only once the old one is gone. Deleting a layout also deletes
  // its nested row but not the widgets, which stay children of controlRow_ and are placed again
  // below. On the first call the pointer is null and nothing happens.
  delete rowLayout_;
  auto *outer = new QVBoxLayout(controlRow_);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(12);
  auto *row = new QHBoxLayout;
  row->setSpacing(14);
  // The tile has no member of its own and is found by name among the row's children. It is created
  // on the first call; without the lookup each rearrangement would add another.
  auto *tile = controlRow_->findChild<IconTile *>(QStringLiteral("app-lock-icon-tile"));
  if (!tile) {
    tile = new IconTile("lock"_icon, QColor::fromRgb(theme_colors::kAccent), 44, false);
    tile->setObjectName(QStringLiteral("app-lock-icon-tile"));
  }
  row->addWidget(tile, 0, Qt::AlignTop);
  // The title and subtitle travel inside this one widget, so their own layout survives the
  // rearrangement.
  row->addWidget(rowTexts_, 1);
  if (!below) row->addWidget(switch_, 0, Qt::AlignVCenter);
  outer->addLayout(row);
  if (below) outer->addWidget(switch_, 0, Qt::AlignLeft);
  rowLayout_ = outer;
}

void AppLockSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const bool below = appLockSectionSwitchBelow(event->size().width(), textScaleFactor());
  // Rebuilds only when the limit is crossed: going from 600 to 560 wide at normal text size
  // changes nothing, going on to 500 moves the switch below.
  if (below != switchBelow_) arrange(below);
}

}  // namespace qf
