#include "presentation/watch/watch_camera_cards.h"

#include "presentation/common/breakpoint_row.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/status_pill.h"
#include "presentation/parts/screen_parts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Timers take whole milliseconds: round up so the flag never turns before the instant itself.
int watchTimerMs(microseconds remaining) {
  const qint64 ms = (remaining.count() + 999) / 1000;
  return static_cast<int>(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max()));
}

QColor watchTone(QRgb rgb) { return QColor::fromRgb(rgb); }

// The picture area: a large icon on a darker field, with an overlay in its top left corner.
// At least 72 high, and as high as its corner pills need where they stand one above the other.
class WatchPictureArea final : public QWidget {
 public:
  QSize minimumSizeHint() const override { return QWidget::minimumSizeHint().expandedTo(QSize(0, 72)); }
};

QWidget *watchPictureArea(IconName icon, QWidget *topLeft, QWidget *topRight) {
  auto *area = new WatchPictureArea;
  area->setAutoFillBackground(true);
  QPalette palette = area->palette();
  palette.setColor(QPalette::Window, watchTone(theme_colors::kWindowBackground));
  area->setPalette(palette);
  area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto *grid = new QGridLayout(area);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->addWidget(new IconView(icon, watchTone(theme_colors::kMutedText), 48), 0, 0, 2, 2, Qt::AlignCenter);
  if (topLeft && topRight) {
    // Side by side while both show whole; in a narrower card the right one stands under the left one.
    const QMargins margins = grid->contentsMargins();
    BreakpointRule rule;
    rule.minWidth = margins.left() + topLeft->sizeHint().width() + 8 + topRight->sizeHint().width() + margins.right();
    BreakpointPlacement placement;
    placement.firstInRow = Qt::AlignLeft | Qt::AlignTop;
    placement.secondInRow = Qt::AlignRight | Qt::AlignTop;
    placement.firstStacked = Qt::AlignLeft;
    placement.secondStacked = Qt::AlignRight;
    placement.rowSpacing = 8;
    placement.stackSpacing = 6;
    auto *corners = new BreakpointRow(topLeft, topRight, rule, placement);
    corners->measure(area);
    grid->addWidget(corners, 0, 0, 1, 2, Qt::AlignTop);
  } else if (topLeft) {
    grid->addWidget(topLeft, 0, 0, Qt::AlignLeft | Qt::AlignTop);
  }
  grid->setRowStretch(1, 1);
  return area;
}

void clearWatchLayout(QLayout *layout) {
  while (QLayoutItem *item = layout->takeAt(0)) {
    if (QWidget *widget = item->widget()) widget->deleteLater();
    if (QLayout *child = item->layout()) {
      clearWatchLayout(child);
      delete child;
    }
    delete item;
  }
}

// A tinted chip with the readiness label and detail, announced only by the semantic label.
QWidget *cameraReadinessBadge(const QString &cameraId, const CameraReadinessPresentation &presentation) {
  auto *semantics = new QWidget;
  semantics->setObjectName(QStringLiteral("camera-readiness-semantics-") + cameraId);
  semantics->setAccessibleName(presentation.description);
  auto *outer = new QVBoxLayout(semantics);
  outer->setContentsMargins(0, 0, 0, 0);
  auto *chip = new QFrame;
  chip->setObjectName(QStringLiteral("camera-readiness-") + cameraId);
  chip->setMaximumWidth(260);
  QColor fill = presentation.color;
  fill.setAlphaF(0.14);
  QColor border = presentation.color;
  border.setAlphaF(0.40);
  chip->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                          .arg(chip->objectName(), fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
  auto *row = new QHBoxLayout(chip);
  row->setContentsMargins(8, 4, 10, 4);
  row->setSpacing(6);
  row->addWidget(new IconView(iconName(presentation.icon), presentation.color, 14), 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(0);
  QLabel *label = plainTextLabel(presentation.label, QuillfenceTextStyle::labelSmall, false);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(presentation.color.name()));
  // Room below the line: the descenders of "Ready for viewers" reach the label's last rows otherwise.
  label->setContentsMargins(0, 0, 0, 2);
  label->setMinimumHeight(label->sizeHint().height());
  texts->addWidget(label);
  if (presentation.lastReadyLabel) {
    QLabel *lastReady = plainTextLabel(*presentation.lastReadyLabel, QuillfenceTextStyle::bodyMedium, false);
    lastReady->setMinimumHeight(lastReady->sizeHint().height());
    texts->addWidget(lastReady);
  }
  row->addLayout(texts);
  outer->addWidget(chip);
  return semantics;
}

// The viewer-slot line of a Space camera's card, and below it why the card cannot be opened (the slot
// reason) or, for a camera whose waited-for slot is free, what the shell announced: it stays on the card
// until the camera is opened from it.
void addSlotLines(QGridLayout *texts, const WatchSpaceCamera &camera, const CameraReadinessPresentation &readiness,
                  const QString &freedNote) {
  const AccountSpaceCameraView &view = camera.view;
  texts->addWidget(plainTextLabel(view.viewerSlotAvailabilityLabel(), QuillfenceTextStyle::bodyMedium, false), 2, 0, 1,
                   2);
  const bool blocked = !readiness.allowsOpen || view.priorityPreemptionAvailable;
  if (!blocked && freedNote.isEmpty()) return;
  // Why the camera cannot simply be opened, or that a place is free, is read whole: a narrow card
  // gives it the lines it needs (its picture area gives up the height) rather than cutting it short.
  const QString text = blocked ? spaceCameraBlockedReason(camera, readiness) : freedNote;
  QLabel *line = plainTextLabel(text, QuillfenceTextStyle::bodyMedium, true);
  line->setAccessibleName(text);
  line->setObjectName((blocked ? QStringLiteral("authorized-space-camera-blocked-")
                               : QStringLiteral("authorized-space-camera-slot-free-")) +
                      view.id);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(readiness.color.name()));
  texts->addWidget(line, 3, 0, 1, 2);
}

}  // namespace

PairedCameraCard::PairedCameraCard(PairCredential credential, UtcClock now, std::function<void()> onOpen,
                                   QWidget *parent)
    : SurfaceCard(new QWidget, QMargins(0, 0, 0, 0), parent),
      credential_(std::move(credential)),
      now_(now ? std::move(now) : UtcClock(systemUtcNow)),
      onOpen_(std::move(onOpen)) {
  setObjectName(QStringLiteral("paired-camera-") + credential_.pairId());
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    expired_ = true;
    render();
  });
  auto *column = new QVBoxLayout(child());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  picture_ = new QWidget;
  picture_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  new QVBoxLayout(picture_);
  picture_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(picture_, 1);
  textRow_ = new QWidget;
  auto *row = new QHBoxLayout(textRow_);
  row->setContentsMargins(16, 12, 16, 14);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  // One line where the card is wide enough; wrapped rather than cut where it is not.
  title_ = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium);
  status_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  texts->addWidget(title_);
  texts->addWidget(status_);
  row->addLayout(texts, 1);
  column->addWidget(textRow_);
  scheduleExpiry();
  render();
}

void PairedCameraCard::update(PairCredential credential, std::function<void()> onOpen) {
  const bool expiryChanged = credential.expiresAt() != credential_.expiresAt();
  credential_ = std::move(credential);
  onOpen_ = std::move(onOpen);
  if (expiryChanged) scheduleExpiry();
  render();
}

bool PairedCameraCard::expired() const { return expired_ || credential_.expiresAt() <= now_(); }

void PairedCameraCard::scheduleExpiry() {
  timer_.stop();
  const microseconds remaining = credential_.expiresAt() - now_();
  expired_ = remaining <= microseconds::zero();
  if (!expired_) timer_.start(watchTimerMs(remaining));
}

void PairedCameraCard::render() {
  const QString shortId = pairedCameraShortId(credential_.pairId());
  const microseconds remaining = credential_.expiresAt() - now_();
  const bool isExpired = expired_ || remaining <= microseconds::zero();
  setSemanticLabel(QStringLiteral("Paired camera ") + shortId +
                   (isExpired ? QStringLiteral(", protected link expired") : QStringLiteral(", protected link ready")));
  if (isExpired) {
    setOnTap({});
  } else {
    setOnTap([this] {
      if (onOpen_ && !expired()) onOpen_();
    });
  }
  clearWatchLayout(picture_->layout());
  pill_ = isExpired
              ? new StatusPill(QStringLiteral("Link expired"), watchTone(theme_colors::kWarning), "broken-link"_icon)
              : new StatusPill(QStringLiteral("Ready to connect"), watchTone(theme_colors::kInformation), "link"_icon);
  picture_->layout()->addWidget(watchPictureArea("shield"_icon, pill_, nullptr));
  title_->setText(QStringLiteral("Paired camera ") + shortId);
  status_->setText(isExpired ? QStringLiteral("Protected credential • expired") : pairedCameraLifetimeText(remaining));
  if (trailing_) trailing_->deleteLater();
  trailing_ = new IconView(isExpired ? "broken-link"_icon : "chevron"_icon, watchTone(theme_colors::kMutedText), 22);
  trailing_->setObjectName(isExpired ? QStringLiteral("paired-camera-broken-link")
                                     : QStringLiteral("paired-camera-chevron"));
  static_cast<QHBoxLayout *>(textRow_->layout())->addWidget(trailing_, 0, Qt::AlignVCenter);
}

AuthorizedSpaceCameraCard::AuthorizedSpaceCameraCard(WatchSpaceCamera camera, const MonotonicClock *monotonic,
                                                     UtcClock now, std::function<void()> onOpen, QWidget *parent)
    : SurfaceCard(new QWidget, QMargins(0, 0, 0, 0), parent),
      camera_(std::move(camera)),
      monotonic_(monotonic ? monotonic : &systemMonotonicClock()),
      now_(now ? std::move(now) : UtcClock(systemUtcNow)),
      onOpen_(std::move(onOpen)) {
  setObjectName(QStringLiteral("authorized-space-camera-") + camera_.view.id);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    deadlinePassed_ = true;
    render();
  });
  auto *column = new QVBoxLayout(child());
  column->setContentsMargins(0, 0, 0, 0);
  content_ = child();
  scheduleReadinessDeadline();
  render();
}

void AuthorizedSpaceCameraCard::update(WatchSpaceCamera camera, std::function<void()> onOpen) {
  const AccountSpaceCameraView &a = camera_.view;
  const AccountSpaceCameraView &b = camera.view;
  const bool unchanged = a.readiness == b.readiness && a.lastReadyAtUtcMs == b.lastReadyAtUtcMs &&
                         a.readyLeaseDuration == b.readyLeaseDuration &&
                         a.readyLeaseObservedAt == b.readyLeaseObservedAt &&
                         a.isThisInstallation == b.isThisInstallation;
  camera_ = std::move(camera);
  onOpen_ = std::move(onOpen);
  if (!unchanged) scheduleReadinessDeadline();
  render();
}

void AuthorizedSpaceCameraCard::setOnBlockedTap(std::function<void(const QString &reason)> onBlocked) {
  onBlocked_ = std::move(onBlocked);
  render();
}

CameraReadinessPresentation AuthorizedSpaceCameraCard::presentation() const {
  return watchCameraReadiness(camera_, deadlinePassed_, monotonic_->now());
}

bool AuthorizedSpaceCameraCard::openable() const {
  return !camera_.view.isThisInstallation && camera_.permissions.contains(QStringLiteral("live_view")) &&
         presentation().allowsOpen && static_cast<bool>(onOpen_);
}

void AuthorizedSpaceCameraCard::scheduleReadinessDeadline() {
  timer_.stop();
  deadlinePassed_ = false;
  if (camera_.view.isThisInstallation || camera_.view.readiness != AccountSpaceCameraReadiness::ready) return;
  const Micros remaining = camera_.view.readyLeaseRemainingAt(monotonic_->now());
  if (remaining > Micros::zero()) {
    timer_.start(watchTimerMs(remaining));
  } else {
    deadlinePassed_ = true;
  }
}

void AuthorizedSpaceCameraCard::render() {
  const AccountSpaceCameraView &view = camera_.view;
  const bool own = view.isThisInstallation;
  const CameraReadinessPresentation readiness = presentation();
  const bool canOpen = openable();
  const QString permissionText = spaceCameraPermissionText(camera_.permissions);
  const QString unavailableReason = readiness.allowsOpen ? QStringLiteral("Live view is unavailable here.")
                                                         : spaceCameraBlockedReason(camera_, readiness);
  const QString freedNote = own ? QString() : spaceCameraFreedSlotNote(camera_);
  if (own) {
    setSemanticLabel(view.name + QStringLiteral(", this installation, use Camera Mode on this device"));
  } else {
    QStringList parts{view.name + QStringLiteral(", authorized Space camera"), readiness.description, permissionText,
                      spaceCameraPriorityText(camera_.priorityCeiling)};
    if (!freedNote.isEmpty()) parts << freedNote.chopped(1);
    if (canOpen) {
      parts << QStringLiteral("Open starts a fresh one-use live session");
    } else {
      parts << QStringLiteral("Open unavailable") << unavailableReason;
    }
    setSemanticLabel(parts.join(QStringLiteral(". ")));
  }
  if (canOpen) {
    setOnTap([this] {
      if (openable()) onOpen_();
    });
  } else if (!own && onBlocked_) {
    // A tap on a card that cannot be opened says why, rather than doing nothing.
    setOnTap([this, unavailableReason] {
      if (onBlocked_) onBlocked_(unavailableReason);
    });
  } else {
    setOnTap({});
  }

  clearWatchLayout(content_->layout());
  auto *column = static_cast<QVBoxLayout *>(content_->layout());
  QWidget *topLeft =
      own ? static_cast<QWidget *>(new StatusPill(QStringLiteral("This device"), watchTone(theme_colors::kInformation)))
          : cameraReadinessBadge(view.id, readiness);
  QWidget *topRight = nullptr;
  if (!own) {
    topRight =
        new StatusPill(spaceCameraPriorityText(camera_.priorityCeiling, true), watchTone(theme_colors::kInformation));
    topRight->setAccessibleName(spaceCameraPriorityText(camera_.priorityCeiling) + QStringLiteral(" ceiling"));
    // Its one word whole beside a wider readiness badge ("Priority opening") in a narrow card.
    topRight->setMinimumWidth(topRight->sizeHint().width());
  }
  column->addWidget(watchPictureArea("space-camera"_icon, topLeft, topRight), 1);

  // The trailing control stands beside the name and the permission line; the lines below take the
  // card's whole width, so that a narrow card keeps the viewer-slot line whole.
  auto *textRow = new QWidget;
  auto *texts = new QGridLayout(textRow);
  texts->setContentsMargins(16, 12, 16, 14);
  texts->setHorizontalSpacing(8);
  texts->setVerticalSpacing(2);
  texts->setColumnStretch(0, 1);
  // One line, ellipsised when the card is narrower than the name; the whole name stays its accessible name.
  QLabel *name = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium);
  setLineLimitedText(name, view.name, 1);
  texts->addWidget(name, 0, 0);
  QLabel *permissions = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium, true);
  setLineLimitedText(permissions, own ? QStringLiteral("This device • use Camera Mode") : permissionText, 2);
  texts->addWidget(permissions, 1, 0, Qt::AlignTop);
  if (!own) addSlotLines(texts, camera_, readiness, freedNote);
  if (own) {
    auto *icon = new IconView("devices"_icon, watchTone(theme_colors::kMutedText), 22);
    icon->setToolTip(QStringLiteral("Use the global Camera Mode button on this device"));
    texts->addWidget(icon, 0, 1, 2, 1, Qt::AlignVCenter);
  } else {
    auto *play = new QPushButton;
    play->setObjectName(QStringLiteral("open-authorized-space-camera-") + view.id);
    // Drawn on the filled button's accent, in the colour the theme keeps for content on it.
    setButtonIcon(play, "play_arrow"_icon, watchTone(theme_colors::kOnAccent), 24);
    // A round 48 x 48 target: an icon-only button takes no text padding from the card's texts.
    setButtonIconOnly(play, true);
    play->setFixedSize(48, 48);
    play->setEnabled(canOpen);
    play->setAccessibleName(canOpen ? QStringLiteral("Open ") + view.name + QStringLiteral(" live view")
                                    : QStringLiteral("Open unavailable. ") + unavailableReason);
    play->setToolTip(canOpen ? QStringLiteral("Open a fresh authorized live session") : unavailableReason);
    connect(play, &QPushButton::clicked, this, [this] {
      if (openable()) onOpen_();
    });
    texts->addWidget(play, 0, 1, 2, 1, Qt::AlignVCenter);
  }
  column->addWidget(textRow);
}

}  // namespace qf
