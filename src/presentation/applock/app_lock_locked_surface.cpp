/*
 * Turns an App Lock state into the text, progress ring and single button of the locked screen. The
 * constructor builds the widgets once, and render() then refills them for each state. The button
 * has one permanent click connection that runs whatever action_ holds, so render() changes what a
 * click does by replacing action_. The surface keeps no copy of the state, and a caller must
 * render again after a change.
 */
#include "presentation/applock/app_lock_locked_surface.h"

#include "presentation/common/progress_ring.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {

AppLockSurfaceCopy appLockSurfaceCopyFor(const AppLockState &state) {
  // The texts hold typographic apostrophes, so they must be decoded as UTF-8; Latin-1 would garble
  // them.
  const auto copy = [](const char *title, const char *message) {
    return AppLockSurfaceCopy{QString::fromUtf8(title), QString::fromUtf8(message)};
  };
  // A busy phase hides an older notice: authenticating again after a rejected attempt shows
  // "Confirm it’s you", not the failure.
  if (state.phase == AppLockPhase::initializing) {
    return copy("Securing Quillfence",
                "Checking this installation’s App Lock policy before loading private cameras or media.");
  }
  if (state.phase == AppLockPhase::authenticating) {
    return copy("Confirm it’s you", "Complete the secure prompt from your operating system to continue.");
  }
  // There is no default case, so a compiler that checks enum switches can point out a notice added
  // later without a text.
  switch (state.notice) {
    case AppLockNotice::none:
      return copy("Quillfence is locked", "Unlock with your device security to view cameras, events, and saved media.");
    case AppLockNotice::canceled:
      return copy("Quillfence is locked", "The secure device prompt was canceled. Unlock when you’re ready.");
    case AppLockNotice::rejected:
      return copy("Quillfence is locked", "Authentication did not succeed. Try the secure device prompt again.");
    case AppLockNotice::unsupportedPlatform:
      return copy("App Lock is unavailable here",
                  "This installation has App Lock enabled, but this platform has no vetted Quillfence "
                  "authenticator. Private content remains hidden.");
    case AppLockNotice::notConfigured:
      return copy("Device security is required", "Set up a password for your user account, then try again.");
    case AppLockNotice::temporarilyUnavailable:
      return copy("Couldn’t authenticate",
                  "The secure device prompt is temporarily unavailable. Private content remains hidden.");
    case AppLockNotice::lockedOut:
      return copy("Authentication is locked",
                  "Your operating system temporarily blocked more attempts. Unlock the device or wait, then retry.");
    case AppLockNotice::storageUnavailable:
      return copy("App Lock could not be verified",
                  "Private content remains hidden because secure storage is unavailable or contains an invalid "
                  "policy.");
  }
  // Reached only by a value outside the cases above, which reads as plainly locked.
  return copy("Quillfence is locked", "Unlock with your device security to view cameras, events, and saved media.");
}

AppLockLockedSurface::AppLockLockedSurface(QWidget *parent)
    : QWidget(parent),
      title_(plainTextLabel(QString(), QuillfenceTextStyle::headlineMedium)),
      message_(plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium)),
      progress_(new ProgressRing(36, 3)),
      button_(themedButton(QString(), ButtonKind::filled)),
      column_(new QWidget) {
  setObjectName(QString::fromLatin1(kKey));
  const QColor accent = QColor::fromRgb(theme_colors::kAccent);
  auto *column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(new IconTile("shield"_icon, accent, 72, true), 0, Qt::AlignHCenter);
  title_->setAlignment(Qt::AlignHCenter);
  message_->setAlignment(Qt::AlignHCenter);
  column->addWidget(title_);
  column->addWidget(message_);
  progress_->setObjectName(QString::fromLatin1(kProgressKey));
  column->addWidget(progress_, 0, Qt::AlignHCenter);
  button_->setObjectName(QString::fromLatin1(kUnlockKey));
  column->addWidget(button_, 0, Qt::AlignHCenter);
  // Connected once here; action_ is looked up at click time, so rendering again needs no
  // reconnecting and cannot stack up several handlers.
  connect(button_, &QPushButton::clicked, this, [this] {
    if (action_) action_();
  });

  auto *footer = new QWidget;
  auto *footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(0, 8, 0, 0);
  footerRow->addStretch();
  footerRow->addWidget(new IconView("verified-user"_icon, QColor::fromRgb(theme_colors::kMutedText), 18));
  footerRow->addWidget(plainTextLabel(QString::fromUtf8(kFooter), QuillfenceTextStyle::bodyMedium, false));
  footerRow->addStretch();
  column->addWidget(footer);
  // Assistive technology reads the column as one live region; its texts are not read on their own.
  column_->setAccessibleName(QString());

  QWidget *centred = centeredColumn(column_, 520);
  auto *scroll = new QScrollArea;
  // The content follows the viewport's width, so the column is laid out again on resize and
  // scrolls when the window is too short for it.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(centred);
  scroll->viewport()->setAutoFillBackground(false);
  // Must come after setWidget(), which switches the background fill of the widget it is given back
  // on.
  centred->setAutoFillBackground(false);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  // Fills the labels, which were created empty, and hides the button until a caller supplies real
  // callbacks.
  render(AppLockState{}, {}, {});
}

void AppLockLockedSurface::render(const AppLockState &state, std::function<void()> onUnlock,
                                  std::function<void()> onRetryStorage) {
  const AppLockSurfaceCopy copy = appLockSurfaceCopyFor(state);
  title_->setText(copy.title);
  message_->setText(copy.message);
  // Title and message are joined into one name because the column is read as a whole, for example
  // "Quillfence is locked. Authentication did not succeed. Try the secure device prompt again."
  column_->setAccessibleName(copy.title + QStringLiteral(". ") + copy.message);
  const bool busy = state.phase == AppLockPhase::initializing || state.phase == AppLockPhase::authenticating;
  progress_->setVisible(busy);
  const bool storage = state.notice == AppLockNotice::storageUnavailable;
  // The notice picks one callback and the other is dropped. After storageUnavailable the button
  // retries reading the policy; after canceled it asks to unlock.
  action_ = storage ? std::move(onRetryStorage) : std::move(onUnlock);
  // On an unsupported platform the button stays hidden even though action_ is set, because no
  // prompt could succeed there. A busy phase hides it whatever the notice.
  const bool showButton = !busy && state.notice != AppLockNotice::unsupportedPlatform && action_ != nullptr;
  if (showButton) {
    button_->setText(QString::fromUtf8(storage ? "Retry secure storage" : "Unlock"));
    setButtonIcon(button_, storage ? "refresh"_icon : "lock-open"_icon, QColor::fromRgb(theme_colors::kOnAccent));
  }
  button_->setVisible(showButton);
}

}  // namespace qf
