/*
 * Turns camera entries into cards that show readiness, power, network and the age of the last
 * health report, and that go stale on their own. The inventory lays the cards out in a grid and
 * passes refresh requests to its caller. Each card sets two timers from the clock, one for the
 * ready lease and one for the health report; when one fires it sets its flag and rebuild makes the
 * whole body anew. The free functions hold the age arithmetic and the wording, and do not depend
 * on any widget.
 */
#include "presentation/devices/camera_health_inventory.h"

#include "presentation/common/camera_readiness_presentation.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/responsive_grid_layout.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>

#include <algorithm>

namespace qf {
namespace {

using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

QWidget *healthRow(IconName icon, const QString &text) {
  auto *row = new QWidget;
  auto *layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new IconView(icon, QColor::fromRgb(theme_colors::kInformation), 18));
  // The stretch gives the text all the width the icon leaves.
  layout->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium), 1);
  return row;
}

IconName powerIcon(CameraPowerState power) {
  switch (power) {
    case CameraPowerState::battery: return "battery-level"_icon;
    case CameraPowerState::charging: return "charging-battery"_icon;
    case CameraPowerState::full: return "full-battery"_icon;
    case CameraPowerState::external: return "plug"_icon;
    case CameraPowerState::unknown: break;
  }
  // Reached by unknown and by a value outside the enum, so a row always has an icon.
  return "battery-unknown"_icon;
}

IconName networkIcon(CameraNetworkTransport transport) {
  switch (transport) {
    case CameraNetworkTransport::wifi: return "wifi"_icon;
    case CameraNetworkTransport::cellular: return "cellular"_icon;
    case CameraNetworkTransport::ethernet: return "wired-network"_icon;
    case CameraNetworkTransport::other: return "globe"_icon;
    case CameraNetworkTransport::unknown: break;
  }
  return "wifi-without-signal"_icon;
}

}  // namespace

// Adds two spans: from the report to the snapshot that carried it, both UTC stamps, and from that
// snapshot's arrival until now on the monotonic clock. This machine's wall clock takes no part, so
// setting it does not change an age. A report at 10:00:00 in a snapshot of 10:02:00, seen 30
// seconds ago, is 2 min 30 s old.
Micros cameraHealthAge(const CameraHealthEntry &entry, Micros monotonicNow) {
  // Zero here means that there is no report, not a fresh one, so callers have to look at
  // entry.health as well.
  if (!entry.health) return Micros::zero();
  // A report stamped later than its snapshot counts as no gap instead of making the age negative.
  const qint64 serverGapMs =
      std::max<qint64>(0, entry.camera.cameraSnapshotAtUtcMs - entry.health->observedAtUtc().toMSecsSinceEpoch());
  return std::chrono::milliseconds(serverGapMs) +
         nonNegativeMonotonicElapsed(entry.camera.readyLeaseObservedAt, monotonicNow);
}

// Whole units, rounded down: 59 s is "just now", 119 s is 1 min, 3 h 59 min is 3 hr and 47 h is 1
// d. The last line relies on the tests above it having taken everything under an hour and from 24
// hours on.
QString cameraHealthAgeLabel(Micros age) {
  if (age < seconds(60)) return QStringLiteral("confirmed just now");
  if (age < hours(1)) return QStringLiteral("confirmed %1 min ago").arg(duration_cast<minutes>(age).count());
  if (age >= hours(24)) return QStringLiteral("confirmed %1 d ago").arg(duration_cast<hours>(age).count() / 24);
  return QStringLiteral("confirmed %1 hr ago").arg(duration_cast<hours>(age).count());
}

QString cameraPowerLabel(const CameraHealthSnapshot &health) {
  QString text;
  // The percentage is optional and goes before the state: 80 while charging reads "80% ·
  // Charging", and without it the state stands alone.
  if (health.batteryPercentage()) text = QString::number(*health.batteryPercentage()) + QStringLiteral("% · ");
  switch (health.powerState()) {
    case CameraPowerState::battery: return text + QStringLiteral("On battery");
    case CameraPowerState::charging: return text + QStringLiteral("Charging");
    case CameraPowerState::full: return text + QStringLiteral("Battery full");
    case CameraPowerState::external: return text + QStringLiteral("External power");
    case CameraPowerState::unknown: return text + QStringLiteral("Power state unknown");
  }
  return text + QStringLiteral("Power state unknown");
}

QString cameraNetworkLabel(CameraNetworkTransport transport) {
  switch (transport) {
    case CameraNetworkTransport::wifi: return QStringLiteral("Wi-Fi connection");
    case CameraNetworkTransport::cellular: return QStringLiteral("Cellular connection");
    case CameraNetworkTransport::ethernet: return QStringLiteral("Ethernet connection");
    case CameraNetworkTransport::other: return QStringLiteral("Other network connection");
    case CameraNetworkTransport::unknown: return QStringLiteral("Network type unknown");
  }
  return QStringLiteral("Network type unknown");
}

QString cameraHealthText(bool isOwner, const CameraHealthEntry &entry, bool current, Micros age) {
  // Ownership is tested first, so a viewer who is not an owner gets this text even when the entry
  // carries a report.
  if (!isOwner) return QStringLiteral("Owner-only health");
  if (!entry.health) return QStringLiteral("Health not reported");
  return (current ? QStringLiteral("Current") : QStringLiteral("Last report")) + QStringLiteral(" · ") +
         cameraHealthAgeLabel(age);
}

CameraHealthCard::CameraHealthCard(CameraHealthEntry entry, bool isOwner, const MonotonicClock &clock, QWidget *parent)
    : QWidget(parent), entry_(std::move(entry)), isOwner_(isOwner), clock_(clock) {
  readyLeaseTimer_.setSingleShot(true);
  healthTimer_.setSingleShot(true);
  connect(&readyLeaseTimer_, &QTimer::timeout, this, [this] {
    readyLeaseExpired_ = true;
    rebuild();
  });
  connect(&healthTimer_, &QTimer::timeout, this, [this] {
    healthExpired_ = true;
    rebuild();
  });
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Must run before rebuild, which reads the two expired flags set here.
  scheduleDeadlines();
  rebuild();
}

// Starts from a clean state, with both timers stopped and both flags cleared, then for each
// deadline either starts its timer or, if it has already passed, sets its flag. It does not
// redraw; the caller does that.
void CameraHealthCard::scheduleDeadlines() {
  readyLeaseTimer_.stop();
  healthTimer_.stop();
  readyLeaseExpired_ = false;
  healthExpired_ = false;
  const Micros now = clock_.now();
  const auto startIn = [](QTimer &timer, Micros left) {
    // Rounded up to whole milliseconds, so the timer is not set short of the deadline: 1.5 ms left
    // becomes 2. The floor of 1 keeps the wait above zero.
    timer.start(static_cast<int>(std::max<qint64>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
  };
  // Only another installation's camera that reports ready has a lease to run out; for the rest the
  // flag stays false and no timer runs.
  if (!entry_.camera.isThisInstallation && entry_.camera.readiness == AccountSpaceCameraReadiness::ready) {
    const Micros remaining = entry_.camera.readyLeaseRemainingAt(now);
    if (remaining > Micros::zero()) {
      startIn(readyLeaseTimer_, remaining);
    } else {
      readyLeaseExpired_ = true;
    }
  }
  if (entry_.health) {
    // What is left of the time a report counts as current. An age equal to that limit leaves zero
    // and is expired at once.
    const Micros left = kCameraHealthCurrentFor - cameraHealthAge(entry_, now);
    if (left > Micros::zero()) {
      startIn(healthTimer_, left);
    } else {
      healthExpired_ = true;
    }
  }
}

// Replaces the whole body instead of updating its labels, so it keeps no pointers into the old
// one. It runs from the constructor, from both timers and from resizeEvent, and reads the clock
// afresh each time.
void CameraHealthCard::rebuild() {
  if (body_) {
    // Hidden at once because deleteLater waits for the event loop, and until then the old card
    // would show beside the new one.
    body_->hide();
    body_->deleteLater();
  }
  const Micros now = clock_.now();
  const CameraReadinessPresentation presentation =
      CameraReadinessPresentation::fromCamera(entry_.camera, readyLeaseExpired_, now);
  const Micros age = cameraHealthAge(entry_, now);
  // Both tests are needed: the flag keeps a report stale once its timer has fired, and the age
  // catches a rebuild, say on a resize, that comes after the limit but before the timer has been
  // handled.
  const bool current = !healthExpired_ && age <= kCameraHealthCurrentFor;
  const QString healthText = cameraHealthText(isOwner_, entry_, current, age);

  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto *header = new QHBoxLayout;
  header->addWidget(new IconTile(iconName(presentation.icon), presentation.color, 40, false), 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  QLabel *name = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium);
  setLineLimitedText(name, entry_.camera.name, 1);  // ends in "…" when narrower than the name
  titles->addWidget(name);
  titles->addWidget(plainTextLabel(
      entry_.camera.isThisInstallation ? QStringLiteral("This installation") : QStringLiteral("Authorized camera"),
      QuillfenceTextStyle::bodyMedium, false));
  header->addLayout(titles, 1);
  auto *pill = new StatusPill(presentation.label, presentation.color, std::nullopt, true);
  pill->setObjectName(QStringLiteral("camera-health-status"));
  const bool pillInRow = width() >= 340 && textScaleFactor() <= 1.3;
  // Remembered so that resizeEvent can tell whether the new width calls for the other arrangement.
  pillInRow_ = pillInRow;
  if (pillInRow) header->addWidget(pill, 0, Qt::AlignTop);
  column->addLayout(header);
  if (!pillInRow) column->addWidget(pill, 0, Qt::AlignRight);
  column->addWidget(healthRow("people"_icon, entry_.camera.viewerSlotAvailabilityLabel()));
  // Collects what is read aloud, in the order it is spoken; power and network join it only in the
  // branch that shows them.
  QStringList semantic{entry_.camera.name, presentation.description, healthText};
  // The same order of cases as in cameraHealthText, so the rows and the spoken text agree. The
  // snapshot is read only in the last branch, where a report is known to exist.
  if (!isOwner_) {
    column->addWidget(healthRow("shield"_icon, QStringLiteral("Power and network health is owner-only")));
  } else if (!entry_.health) {
    column->addWidget(healthRow("history"_icon, QStringLiteral("Waiting for a Camera Mode health report")));
  } else {
    const CameraHealthSnapshot &snapshot = entry_.health->snapshot();
    const QString power = cameraPowerLabel(snapshot);
    const QString network = cameraNetworkLabel(snapshot.networkTransport());
    column->addWidget(healthRow(powerIcon(snapshot.powerState()), power));
    column->addWidget(healthRow(networkIcon(snapshot.networkTransport()), network));
    column->addWidget(healthRow(current ? "verified"_icon : "history"_icon, healthText));
    semantic << power << network;
  }
  auto *card = new SurfaceCard(content, QMargins(18, 18, 18, 18));
  body_ = card;
  layout()->addWidget(card);
  // One container for assistive technology.
  for (QString &part : semantic) {
    while (part.endsWith(QLatin1Char('.'))) part.chop(1);
  }
  // Closing full stops were taken off each part, so the joining ones do not double: "Porch",
  // "Ready." and "Health not reported" become "Porch. Ready. Health not reported."
  setAccessibleName(semantic.join(QStringLiteral(". ")) + QLatin1Char('.'));
}

void CameraHealthCard::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // The pill sits at the end of the header from 340 wide, otherwise below it.
  if ((width() >= 340 && textScaleFactor() <= 1.3) != pillInRow_) rebuild();
}

// Builds its content once from the view it is given and has no way to update it; new data calls
// for a new widget.
CameraHealthInventory::CameraHealthInventory(CameraHealthInventoryView view, std::function<void()> onRefresh,
                                             const MonotonicClock &clock, QWidget *parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("camera-health-inventory"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto *titleRow = new QHBoxLayout;
  auto *titles = new QVBoxLayout;
  titles->addWidget(plainTextLabel(QStringLiteral("Space cameras"), QuillfenceTextStyle::titleLarge));
  titles->addWidget(plainTextLabel(
      view.isOwner ? QStringLiteral("Latest authenticated readiness, power, and broad network type. No network name, "
                                    "address, signal strength, temperature, media, or history is collected.")
                   : QStringLiteral("Authorized camera readiness. Power and network health is visible only to Space "
                                    "owners."),
      QuillfenceTextStyle::bodyMedium));
  titleRow->addLayout(titles, 1);
  auto *refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refresh-camera-health"));
  refresh->setToolTip(QStringLiteral("Refresh Space camera health"));
  refresh->setAccessibleName(refresh->toolTip());
  setButtonIcon(refresh, "refresh"_icon, QColor::fromRgb(theme_colors::kAccent), 24);
  // The callback is copied into the connection, so it outlives the constructor's argument; an
  // empty one makes the button do nothing.
  connect(refresh, &QToolButton::clicked, this, [onRefresh] {
    if (onRefresh) onRefresh();
  });
  titleRow->addWidget(refresh, 0, Qt::AlignTop);
  column->addLayout(titleRow);
  if (view.cameras.empty()) {
    column->addWidget(messageCard(QStringLiteral("camera-health-empty"),
                                  QStringLiteral("No cameras are enrolled or shared with this Space yet.")));
    // The title and the refresh button are already in place, so an empty list can still be
    // refreshed.
    return;
  }
  auto *grid = new QWidget;
  auto *tiles = new ResponsiveTileLayout(grid, 3);
  const auto keyGrid = [grid](int columns) {
    grid->setObjectName(QStringLiteral("camera-health-grid-%1-columns").arg(columns));
  };
  // Names the grid for the column count it starts with; the connection below renames it when the
  // count changes, so the name tells the current count.
  keyGrid(tiles->columns());
  connect(tiles, &ResponsiveTileLayout::columnsChanged, grid, keyGrid);
  int index = 0;
  for (CameraHealthEntry &entry : view.cameras) {
    // The view was taken by value, so moving its entries out leaves the caller's data alone. From
    // here on the entry is spent and only the card may be used.
    auto *card = new CameraHealthCard(std::move(entry), view.isOwner, clock);
    card->setObjectName(QStringLiteral("camera-health-card-%1").arg(index++));
    tiles->addWidget(card);
  }
  column->addWidget(grid);
}

}  // namespace qf
