#include "presentation/alerts/foreground_motion_alert_section.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace qf {
namespace {

QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QString dateTimeText(const QDateTime &t) {
  return QStringLiteral("%1-%2-%3 %4:%5:%6")
      .arg(t.date().year(), 4, 10, QLatin1Char('0'))
      .arg(two(t.date().month()), two(t.date().day()), two(t.time().hour()), two(t.time().minute()),
           two(t.time().second()));
}

QLabel *textLabel(const QString &text, const QString &name, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

}  // namespace

QString formatAlertUtc(const QDateTime &instant) { return dateTimeText(instant.toUTC()) + QStringLiteral(" UTC"); }

QString formatAlertLocal(const QDateTime &instant) {
  const QDateTime local = instant.toLocalTime();
  const int offset = local.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  return dateTimeText(local) + QStringLiteral(" UTC") + (offset < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
         two(minutes / 60) + QLatin1Char(':') + two(minutes % 60);
}

QString spaceAlertsUnreadLabel(int count) {
  return QStringLiteral("%1 unread Space alert%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

ForegroundMotionAlertSection::ForegroundMotionAlertSection(ForegroundMotionAlertController *controller,
                                                           QMap<QString, QString> cameraNames, QWidget *parent)
    : QWidget(parent), controller_(controller), cameraNames_(std::move(cameraNames)) {
  setObjectName(QStringLiteral("foreground-space-alerts-section"));
  setAccessibleName(QStringLiteral("Space alerts"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  if (controller_) {
    connect(controller_, &ForegroundMotionAlertController::stateChanged, this, &ForegroundMotionAlertSection::rebuild);
  }
  rebuild();
}

void ForegroundMotionAlertSection::setCameraNames(QMap<QString, QString> cameraNames) {
  cameraNames_ = std::move(cameraNames);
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

QWidget *ForegroundMotionAlertSection::heading(bool busy, bool paused, int unread, bool refreshable,
                                               const QString &reason) {
  auto *box = new QWidget(content_);
  auto *row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  auto *texts = new QVBoxLayout();
  auto *titleRow = new QHBoxLayout();
  titleRow->addWidget(textLabel(QStringLiteral("Space alerts"), QStringLiteral("space-alerts-title"), box));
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
  row->addLayout(texts, 1);
  auto *refresh = new QPushButton(busy ? QStringLiteral("…") : QStringLiteral("⟳"), box);
  refresh->setObjectName(QStringLiteral("refresh-foreground-space-alerts"));
  refresh->setMinimumSize(48, 48);
  refresh->setEnabled(refreshable);
  if (refreshable) {
    refresh->setToolTip(QStringLiteral("Refresh Space alerts"));
    refresh->setAccessibleName(QStringLiteral("Refresh Space alerts"));
    connect(refresh, &QPushButton::clicked, this, [this] {
      if (controller_) controller_->retry();
    });
  } else {
    refresh->setToolTip(reason.isEmpty() ? QStringLiteral("Refresh Space alerts unavailable.") : reason);
    refresh->setAccessibleName(QStringLiteral("Refresh Space alerts unavailable. ") +
                               (reason.isEmpty() ? QStringLiteral("Refresh is unavailable.") : reason));
  }
  row->addWidget(refresh, 0, Qt::AlignTop);
  return box;
}

QWidget *ForegroundMotionAlertSection::statusCard(bool busy, const QString &title, const QString &body,
                                                  const QString &key) {
  auto *card = new QWidget(content_);
  card->setObjectName(key);
  card->setAccessibleName(title + QStringLiteral(". ") + body);
  auto *column = new QVBoxLayout(card);
  if (busy) {
    auto *ring = new QProgressBar(card);
    ring->setRange(0, 0);
    column->addWidget(ring);
  }
  column->addWidget(textLabel(title, key + QStringLiteral("-title"), card));
  column->addWidget(textLabel(body, key + QStringLiteral("-body"), card));
  return card;
}

QWidget *ForegroundMotionAlertSection::alertCard(int index, const ControlPlaneMotionAlert &alert,
                                                 const QString &label) {
  auto *card = new QWidget(content_);
  card->setObjectName(QStringLiteral("foreground-space-alert-%1").arg(index));
  const QString local = formatAlertLocal(alert.occurredAt());
  const QString utc = formatAlertUtc(alert.occurredAt());
  const QString received = formatAlertLocal(alert.recordedAt());
  const bool clip = alert.encryptedMedia().has_value();
  card->setAccessibleName(QStringLiteral("Motion detected. Camera %1. Occurred %2. UTC %3. Received %4. ")
                              .arg(label, local, utc, received) +
                          (clip ? QStringLiteral("Encrypted clip available. Playback requires current authorization.")
                                : QStringLiteral("Metadata only. No remote media or playback.")));
  auto *column = new QVBoxLayout(card);
  column->addWidget(textLabel(QStringLiteral("Motion detected"), QString(), card));
  auto *camera = textLabel(label, QStringLiteral("alert-camera-label"), card);
  camera->setMaximumHeight(camera->fontMetrics().lineSpacing() * 2 + 4);
  column->addWidget(camera);
  auto *rows = new QGridLayout();
  const std::pair<QString, QString> metadata[] = {{QStringLiteral("Local"), local},
                                                  {QStringLiteral("Camera"), label},
                                                  {QStringLiteral("UTC"), utc},
                                                  {QStringLiteral("Received"), received}};
  int r = 0;
  for (const auto &[name, value] : metadata) {
    auto *key = textLabel(name, QString(), card);
    key->setFixedWidth(72);
    rows->addWidget(key, r, 0);
    rows->addWidget(textLabel(value, QString(), card), r++, 1);
  }
  column->addLayout(rows);
  column->addWidget(
      textLabel(clip ? QStringLiteral("Encrypted clip available · current authorization required for playback")
                     : QStringLiteral("Metadata only · no remote media or playback"),
                QStringLiteral("alert-media-note"), card));
  return card;
}

void ForegroundMotionAlertSection::rebuild() {
  if (content_) {
    // Detached at once (a press inside it may still be running), deleted on the next turn.
    layout_->removeWidget(content_);
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto *column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(content_);
  const ForegroundMotionAlertState state = controller_ ? controller_->state() : ForegroundMotionAlertState{};
  using Phase = ForegroundMotionAlertPhase;
  const bool busy = state.phase == Phase::configuring || state.phase == Phase::refreshing;
  const bool paused =
      state.phase != Phase::disconnected && state.phase != Phase::configuring && !state.foregroundPolling;
  const bool refreshable = !busy && state.phase != Phase::disconnected;
  const QString reason = state.phase == Phase::disconnected ? QStringLiteral("No authorized Space is connected.")
                         : busy ? QStringLiteral("Wait for the current alert operation to finish.")
                                : QString();
  column->addWidget(heading(busy, paused, state.unreadCount, refreshable, reason));
  const bool gridShown =
      !(state.phase == Phase::disconnected || (busy && state.alerts.empty())) && !state.alerts.empty();
  if (!gridShown) shown_ = kGridStep;
  if (state.phase == Phase::disconnected) {
    column->addWidget(
        statusCard(false, QStringLiteral("Connect an account"),
                   QStringLiteral("A current authorized Space is required for foreground alert delivery."),
                   QStringLiteral("space-alerts-status")));
    return;
  }
  if (busy && state.alerts.empty()) {
    column->addWidget(statusCard(true, QStringLiteral("Checking Space alerts"),
                                 QStringLiteral("Reading the authorized metadata feed for this Space."),
                                 QStringLiteral("space-alerts-status")));
    return;
  }
  if (state.errorMessage) {
    auto *warning = textLabel(*state.errorMessage, QStringLiteral("foreground-space-alerts-error"), content_);
    warning->setAccessibleName(QStringLiteral("Space alerts warning. ") + *state.errorMessage);
    column->addWidget(warning);
  }
  if (state.alerts.empty()) {
    column->addWidget(statusCard(false, QStringLiteral("No Space alerts"),
                                 QStringLiteral("Foreground alerts from opted-in enrolled cameras will appear here."),
                                 QStringLiteral("space-alerts-status")));
    return;
  }
  const int columns = width() >= 760 ? 2 : 1;
  auto *grid = new QWidget(content_);
  grid->setObjectName(QStringLiteral("space-alerts-grid-%1-columns").arg(columns));
  auto *cells = new QGridLayout(grid);
  cells->setSpacing(12);
  const int count = std::min<int>(shown_, static_cast<int>(state.alerts.size()));
  const SafeCameraLabels labels = cameraLabels(state.alerts);
  for (int i = 0; i < count; ++i) {
    const auto &alert = state.alerts[static_cast<std::size_t>(i)];
    cells->addWidget(alertCard(i, alert, labels.labelFor(alert.cameraId())), i / columns, i % columns);
  }
  column->addWidget(grid);
  const int hidden = static_cast<int>(state.alerts.size()) - count;
  if (hidden > 0) {
    const int more = std::min(hidden, kGridStep);
    auto *button =
        new QPushButton(QStringLiteral("Show %1 more alert%2").arg(more).arg(more == 1 ? "" : "s"), content_);
    button->setObjectName(QStringLiteral("show-more-space-alerts"));
    connect(button, &QPushButton::clicked, this, [this] {
      shown_ += kGridStep;
      rebuild();
    });
    column->addWidget(button);
  }
}

}  // namespace qf
