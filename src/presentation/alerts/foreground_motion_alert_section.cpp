/*
 * Draws the controller's state as a heading followed by a status card or a grid of alert cards.
 * Nothing is updated in place: a changed state, new camera names, another column count or a press
 * on the button for more alerts makes rebuild() throw the content away and build it again from a
 * snapshot. What must outlive a rebuild is kept in members, namely how many cards are unfolded,
 * the last announced text and the width the grid was laid out for. Input goes the other way only
 * through the refresh button, which calls the controller's retry().
 */
#include "presentation/alerts/foreground_motion_alert_section.h"

#include "presentation/common/accessible_leaf.h"
#include "presentation/common/breakpoint_row.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/steady_columns.h"
#include "presentation/common/surface_card.h"
#include "presentation/events/events_screen.h"
#include "presentation/events/scroll_anchor.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace qf {
namespace {

// Pads to two digits, so 7 becomes "07"; a longer number is not cut.
QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A fixed form that does not follow the system's locale, for example "2024-03-05 07:08:09". It
// names no zone, so the callers convert the instant first and add the zone themselves.
QString dateTimeText(const QDateTime &t) {
  return QStringLiteral("%1-%2-%3 %4:%5:%6")
      .arg(t.date().year(), 4, 10, QLatin1Char('0'))
      .arg(two(t.date().month()), two(t.date().day()), two(t.time().hour()), two(t.time().minute()),
           two(t.time().second()));
}

// The parent owns the label. An empty name is passed for texts that need no object name.
QLabel *textLabel(const QString &text, const QString &name, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

// Two columns from 760 wide at a text scale up to 1.3, else one.
int alertGridColumns(int width) { return width >= 760 && textScaleFactor() <= 1.3 ? 2 : 1; }

// An icon beside a text, as one row.
QHBoxLayout *iconRow(IconView *icon, QWidget *text) {
  // The row has no parent yet, so the caller must add it to a layout or set it on a widget. The
  // text takes all the spare width, and the icon stays at the top when the text wraps.
  auto *row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(text, 1);
  return row;
}

}  // namespace

QString formatAlertUtc(const QDateTime &instant) { return dateTimeText(instant.toUTC()) + QStringLiteral(" UTC"); }

QString formatAlertLocal(const QDateTime &instant) {
  const QDateTime local = instant.toLocalTime();
  // The offset is that of this instant, so alerts from before and after a clock change can show
  // different ones. For -12600 seconds the absolute value gives 210 minutes, and 210 / 60 and 210
  // % 60 give "UTC-03:30". Taking the absolute value first keeps the sign out of both parts.
  const int offset = local.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  return dateTimeText(local) + QStringLiteral(" UTC") + (offset < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
         two(minutes / 60) + QLatin1Char(':') + two(minutes % 60);
}

QString spaceAlertsUnreadLabel(int count) {
  // Only 1 takes the singular: "1 unread Space alert", but "0 unread Space alerts" and "3 unread
  // Space alerts".
  return QStringLiteral("%1 unread Space alert%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

ForegroundMotionAlertSection::ForegroundMotionAlertSection(ForegroundMotionAlertController *controller,
                                                           QMap<QString, QString> cameraNames, QWidget *parent)
    : QWidget(parent), controller_(controller), cameraNames_(std::move(cameraNames)) {
  setObjectName(QStringLiteral("foreground-space-alerts-section"));
  setAccessibleName(QStringLiteral("Space alerts"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // Without a controller the section still works and shows the disconnected card, since rebuild()
  // then uses a default state.
  if (controller_) {
    connect(controller_, &ForegroundMotionAlertController::stateChanged, this, &ForegroundMotionAlertSection::rebuild);
  }
  rebuild();
}

void ForegroundMotionAlertSection::setCameraNames(QMap<QString, QString> cameraNames) {
  cameraNames_ = std::move(cameraNames);
  // The names are part of the card texts and their spoken labels, so all cards are made again.
  rebuild();
}

SafeCameraLabels ForegroundMotionAlertSection::cameraLabels(const std::vector<ControlPlaneMotionAlert> &alerts) const {
  // Every camera of the Space and of the alerts, with every identifier the screen must not show.
  QSet<QString> cameraIds(cameraNames_.keyBegin(), cameraNames_.keyEnd());
  QStringList protectedValues;
  for (const auto &alert : alerts) {
    cameraIds.insert(alert.cameraId());
    protectedValues << alert.alertId();
    if (alert.encryptedMedia()) protectedValues << alert.encryptedMedia()->assetId();
  }
  return SafeCameraLabels(cameraIds, protectedValues, cameraNames_);
}

// Parents its widgets to content_, so rebuild() has to create that before it calls this or one of
// the card functions.
QWidget *ForegroundMotionAlertSection::heading(bool busy, bool paused, int unread, bool refreshable,
                                               const QString &reason) {
  auto *box = new QWidget(content_);
  auto *texts = new QVBoxLayout(box);
  texts->setContentsMargins(0, 0, 0, 0);
  auto *titleRow = new QHBoxLayout();
  titleRow->addWidget(textLabel(QStringLiteral("Space alerts"), QStringLiteral("space-alerts-title"), box));
  // No pill is shown at zero. From 100 on it reads "99+" to stay small, while its accessible name
  // still gives the exact number.
  if (unread > 0) {
    auto *pill = textLabel(unread < 100 ? QString::number(unread) : QStringLiteral("99+"),
                           QStringLiteral("space-alerts-unread-count"), box);
    pill->setAccessibleName(spaceAlertsUnreadLabel(unread));
    pill->setMinimumSize(28, 28);
    pill->setAlignment(Qt::AlignCenter);
    pill->setStyleSheet(QStringLiteral("background:#c62828;color:white;border-radius:14px;padding:0 8px;"));
    titleRow->addWidget(pill);
  }
  titleRow->addStretch();
  texts->addLayout(titleRow);
  texts->addWidget(textLabel(
      QStringLiteral(
          "Motion metadata shared by authorized cameras. Updates arrive only while Quillfence is foregrounded."),
      QStringLiteral("space-alerts-subtitle"), box));
  if (paused) {
    auto *pill = textLabel(QStringLiteral("Live updates paused"), QStringLiteral("space-alerts-polling-paused"), box);
    pill->setAccessibleName(QStringLiteral("Live Space alert updates paused"));
    texts->addWidget(pill);
  }
  QPushButton *refresh = eventsRefreshButton();
  refresh->setObjectName(QStringLiteral("refresh-foreground-space-alerts"));
  // A small ring turns in the icon's place while busy.
  setButtonBusy(refresh, busy, QColor::fromRgb(theme_colors::kAccent));
  // A disabled button says why: the reason goes into both the tooltip and the accessible name, so
  // it is not left to the greyed look alone.
  refresh->setEnabled(refreshable);
  if (refreshable) {
    refresh->setToolTip(QStringLiteral("Refresh Space alerts"));
    refresh->setAccessibleName(QStringLiteral("Refresh Space alerts"));
    // retry() chooses between loading the read position again and polling. Its task is dropped
    // here, as the outcome comes back through stateChanged().
    connect(refresh, &QPushButton::clicked, this, [this] {
      if (controller_) controller_->retry();
    });
  } else {
    // rebuild() gives a reason whenever refreshing is off; the fixed texts serve a call that
    // passes none.
    refresh->setToolTip(reason.isEmpty() ? QStringLiteral("Refresh Space alerts unavailable.") : reason);
    refresh->setAccessibleName(QStringLiteral("Refresh Space alerts unavailable. ") +
                               (reason.isEmpty() ? QStringLiteral("Refresh is unavailable.") : reason));
  }
  // The texts and the control share a row from 520 wide at a text scale up to 1.3; otherwise the control
  // stands right-aligned below the texts, 10 apart.
  BreakpointPlacement placement;
  placement.secondInRow = Qt::AlignTop;
  placement.secondStacked = Qt::AlignRight;
  placement.stackSpacing = 10;
  auto *heading = new BreakpointRow(box, refresh, {520, 1.3}, placement, content_);
  heading->setObjectName(QStringLiteral("space-alerts-heading"));
  return heading;
}

QWidget *ForegroundMotionAlertSection::statusCard(bool busy, std::optional<IconName> icon, const QString &title,
                                                  const QString &body, const QString &key) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  // Busy wins over an icon, and with neither the card starts with its title. The object names are
  // built from the key, so "space-alerts-status" gives "space-alerts-status-progress" for the
  // ring.
  if (busy) {
    auto *ring = new ProgressRing(28, 3);
    ring->setObjectName(key + QStringLiteral("-progress"));
    column->addWidget(ring);
  } else if (icon) {
    auto *view = new IconView(*icon, QColor::fromRgb(theme_colors::kMutedText), 28);
    view->setObjectName(key + QStringLiteral("-icon"));
    column->addWidget(view);
  }
  column->addWidget(textLabel(title, key + QStringLiteral("-title"), content));
  column->addWidget(textLabel(body, key + QStringLiteral("-body"), content));
  auto *card = new SurfaceCard(content, QMargins(16, 16, 16, 16), content_);
  card->setObjectName(key);
  const QString label = title + QStringLiteral(". ") + body;
  card->setSemanticLabel(label);
  // A busy card is a live region: a screen reader says the check is running without the person moving there.
  if (busy) announceOnce(card, label);
  return card;
}

QWidget *ForegroundMotionAlertSection::errorCard(const QString &message) {
  auto *content = new QWidget;
  auto *icon = new IconView("warning"_icon, QColor::fromRgb(theme_colors::kWarning), 22);
  icon->setObjectName(QStringLiteral("foreground-space-alerts-error-icon"));
  auto *text = textLabel(message, QStringLiteral("foreground-space-alerts-error-text"), content);
  QHBoxLayout *row = iconRow(icon, text);
  row->setContentsMargins(0, 0, 0, 0);
  content->setLayout(row);
  auto *card = new SurfaceCard(content, QMargins(16, 14, 16, 14), content_);
  card->setObjectName(QStringLiteral("foreground-space-alerts-error"));
  QColor tint = QColor::fromRgb(theme_colors::kWarning);
  // The warning colour at 12 % opacity, so the card is tinted and the text on it stays readable.
  tint.setAlphaF(0.12);
  card->setColor(tint);
  card->setSemanticLabel(QStringLiteral("Space alerts warning. ") + message);
  // A live region: the warning is heard when it appears or changes.
  announceOnce(card, QStringLiteral("Space alerts warning. ") + message);
  return card;
}

QWidget *ForegroundMotionAlertSection::alertCard(int index, const ControlPlaneMotionAlert &alert,
                                                 const QString &label) {
  auto *inner = new QWidget;
  const QString local = formatAlertLocal(alert.occurredAt());
  const QString utc = formatAlertUtc(alert.occurredAt());
  const QString received = formatAlertLocal(alert.recordedAt());
  // Whether the alert has encrypted media decides the icon, the note and the end of the spoken
  // label together, so the three cannot disagree.
  const bool clip = alert.encryptedMedia().has_value();
  QWidget *card = inner;
  auto *column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  auto *tile = new IconTile("motion"_icon, QColor::fromRgb(theme_colors::kAccent), 40, false);
  tile->setObjectName(QStringLiteral("alert-motion-icon"));
  auto *titles = new QVBoxLayout;
  titles->addWidget(textLabel(QStringLiteral("Motion detected"), QString(), card));
  auto *camera = textLabel(label, QStringLiteral("alert-camera-label"), card);
  // Limits the camera label to about two lines: at a line spacing of 16 the height is at most 36.
  // A longer name is cut here but stands in full in the Camera row below.
  camera->setMaximumHeight(camera->fontMetrics().lineSpacing() * 2 + 4);
  titles->addWidget(camera);
  auto *top = new QHBoxLayout;
  top->setSpacing(12);
  top->addWidget(tile, 0, Qt::AlignTop);
  top->addLayout(titles, 1);
  column->addLayout(top);
  auto *rows = new QGridLayout();
  const std::pair<QString, QString> metadata[] = {{QStringLiteral("Local"), local},
                                                  {QStringLiteral("Camera"), label},
                                                  {QStringLiteral("UTC"), utc},
                                                  {QStringLiteral("Received"), received}};
  int r = 0;
  // The row number is raised only with the value's cell, so a name and its value land in the same
  // row.
  for (const auto &[name, value] : metadata) {
    // A column 72 wide, wider where a larger text needs it to show its labels whole.
    auto *key = textLabel(name, QString(), card);
    // Unwrapped and of fixed policy, the names keep their natural width, and the values, which may
    // wrap, take the rest.
    key->setWordWrap(false);
    key->setMinimumWidth(72);
    key->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    rows->addWidget(key, r, 0);
    rows->addWidget(textLabel(value, QString(), card), r++, 1);
  }
  column->addLayout(rows);
  auto *noteIcon =
      new IconView(clip ? "encryption"_icon : "information"_icon, QColor::fromRgb(theme_colors::kInformation), 18);
  noteIcon->setObjectName(QStringLiteral("alert-media-note-icon"));
  column->addLayout(
      iconRow(noteIcon,
              textLabel(clip ? QStringLiteral("Encrypted clip available · current authorization required for playback")
                             : QStringLiteral("Metadata only · no remote media or playback"),
                        QStringLiteral("alert-media-note"), card)));
  auto *surface = new SurfaceCard(inner, QMargins(16, 16, 16, 16), content_);
  // Named by its place in the grid and not by the alert's id. The same alert therefore gets
  // another name when newer ones arrive above it, which is why the scroll anchor below uses the id
  // instead.
  surface->setObjectName(QStringLiteral("foreground-space-alert-%1").arg(index));
  // One node for assistive technology: the card reads as its label alone, the texts inside are not read.
  surface->setSemanticLabel(QStringLiteral("Motion detected. Camera %1. Occurred %2. UTC %3. Received %4. ")
                                .arg(label, local, utc, received) +
                            (clip ? QStringLiteral("Encrypted clip available. Playback requires current authorization.")
                                  : QStringLiteral("Metadata only. No remote media or playback.")));
  makeAccessibleLeaf(surface);
  // The card rebuilt for the same alert takes this one's place on screen.
  setScrollAnchorKey(surface, alert.alertId());
  return surface;
}

// Each rebuild makes a new card, so without the comparison the same warning would be read out at
// every state change. One remembered text is enough: a build shows either the busy card or the
// error card, never both. The mark is set for an unchanged text too, because it says that a live
// region is on screen.
void ForegroundMotionAlertSection::announceOnce(QWidget *region, const QString &text) {
  if (text != announced_) announceLiveRegion(region, text);
  announced_ = text;
  liveShown_ = true;
}

void ForegroundMotionAlertSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // columns_ is 0 while no grid is shown, and the status cards need no rebuild for a new width.
  // With a grid, the width it was laid out at is compared along with the present one, and only a
  // different column count rebuilds it.
  if (columns_ > 0 && steadyColumns(columns_, laidOutWidth_, alertGridColumns(width()), width()) != columns_) {
    rebuild();
  }
}

void ForegroundMotionAlertSection::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // A new application font is a new text scale.
  if (event->type() == QEvent::FontChange && columns_ > 0 && alertGridColumns(width()) != columns_) rebuild();
}

void ForegroundMotionAlertSection::rebuild() {
  // New cards arrive at the top while motion goes on: what the person points at below stays in place.
  holdScrollAnchorDuring(this);
  // Set before anything else, so the early returns below leave it at 0 and a resize during the
  // build does not start another one.
  columns_ = 0;
  // A build that shows no live region forgets the last announcement, so that it is heard when it returns.
  liveShown_ = false;
  // Runs its destructor on each way out, including the early returns, so no branch has to remember
  // to clear the text. A warning that goes away and later comes back in the same words is thus
  // announced again.
  struct ForgetUnshown {
    ForegroundMotionAlertSection *section;
    ~ForgetUnshown() {
      if (!section->liveShown_) section->announced_.clear();
    }
  } forget{this};
  if (content_) {
    // Detached at once (a press inside it may still be running), deleted on the next turn.
    layout_->removeWidget(content_);
    // The button for more alerts calls rebuild() from its own clicked slot and lies inside this
    // content, so deleting it here directly would destroy the sender during its signal.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto *column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(content_);
  // A copy, so the whole build draws from one consistent state.
  const ForegroundMotionAlertState state = controller_ ? controller_->state() : ForegroundMotionAlertState{};
  using Phase = ForegroundMotionAlertPhase;
  // Busy covers both the loading of the read position and the first read of an empty list. A poll
  // behind a shown list keeps the ready phase and so does not disable the refresh button.
  const bool busy = state.phase == Phase::configuring || state.phase == Phase::refreshing;
  // Disconnected and configuring are left out because polling has not begun there, and calling it
  // paused would mislead.
  const bool paused =
      state.phase != Phase::disconnected && state.phase != Phase::configuring && !state.foregroundPolling;
  const bool refreshable = !busy && state.phase != Phase::disconnected;
  const QString reason = state.phase == Phase::disconnected ? QStringLiteral("No authorized Space is connected.")
                         : busy ? QStringLiteral("Wait for the current alert operation to finish.")
                                : QString();
  column->addWidget(heading(busy, paused, state.unreadCount, refreshable, reason));
  // Amounts to being connected and having alerts; a busy phase does not hide alerts already held.
  const bool gridShown =
      !(state.phase == Phase::disconnected || (busy && state.alerts.empty())) && !state.alerts.empty();
  // The unfolded number survives rebuilds as long as a grid is shown, so a new alert does not fold
  // the list up. Once the grid disappears, the next one starts with a single step again.
  if (!gridShown) shown_ = kGridStep;
  if (state.phase == Phase::disconnected) {
    column->addWidget(
        statusCard(false, "lock"_icon, QStringLiteral("Connect an account"),
                   QStringLiteral("A current authorized Space is required for foreground alert delivery."),
                   QStringLiteral("space-alerts-status")));
    return;
  }
  // Only an empty list gives way to the checking card. With alerts held, the build goes on and
  // leaves them on screen.
  if (busy && state.alerts.empty()) {
    column->addWidget(statusCard(true, std::nullopt, QStringLiteral("Checking Space alerts"),
                                 QStringLiteral("Reading the authorized metadata feed for this Space."),
                                 QStringLiteral("space-alerts-status")));
    return;
  }
  // Stands above the content and does not replace it: after a failed refresh the alerts already
  // read stay visible below the warning.
  if (state.errorMessage) column->addWidget(errorCard(*state.errorMessage));
  if (state.alerts.empty()) {
    column->addWidget(statusCard(false, "bell"_icon, QStringLiteral("No Space alerts"),
                                 QStringLiteral("Foreground alerts from opted-in enrolled cameras will appear here."),
                                 QStringLiteral("space-alerts-status")));
    return;
  }
  const int columns = alertGridColumns(width());
  // Remembered for resizeEvent() and changeEvent(), which compare against them to decide whether
  // the grid still fits.
  columns_ = columns;
  laidOutWidth_ = width();
  auto *grid = new QWidget(content_);
  grid->setObjectName(QStringLiteral("space-alerts-grid-%1-columns").arg(columns));
  auto *cells = new QGridLayout(grid);
  cells->setSpacing(12);
  // shown_ grows in whole steps and may pass the number of alerts, hence the limit.
  const int count = std::min<int>(shown_, static_cast<int>(state.alerts.size()));
  // Worked out from all alerts, including those still folded away, so unfolding more cards does
  // not change what the labels are based on.
  const SafeCameraLabels labels = cameraLabels(state.alerts);
  for (int i = 0; i < count; ++i) {
    const auto &alert = state.alerts[static_cast<std::size_t>(i)];
    // Fills row by row, newest first: with two columns, card 3 goes to row 1, column 1; with one
    // column, to row 3, column 0.
    cells->addWidget(alertCard(i, alert, labels.labelFor(alert.cameraId())), i / columns, i % columns);
  }
  column->addWidget(grid);
  const int hidden = static_cast<int>(state.alerts.size()) - count;
  if (hidden > 0) {
    // The button names what a press will really add: with 3 alerts hidden and a larger step it
    // says 3, with 1 hidden it says "Show 1 more alert".
    const int more = std::min(hidden, kGridStep);
    auto *button =
        new QPushButton(QStringLiteral("Show %1 more alert%2").arg(more).arg(more == 1 ? "" : "s"), content_);
    button->setObjectName(QStringLiteral("show-more-space-alerts"));
    connect(button, &QPushButton::clicked, this, [this] {
      // Raised before the rebuild, which reads it. The scroll anchor held there keeps the cards in
      // view in place while the new ones are added.
      shown_ += kGridStep;
      rebuild();
    });
    column->addWidget(button);
  }
}

}  // namespace qf
