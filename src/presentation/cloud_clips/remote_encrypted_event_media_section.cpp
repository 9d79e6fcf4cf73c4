#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"

#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/common/surface_card.h"
#include "presentation/events/safe_camera_labels.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

namespace qf {

namespace {

using Phase = RemoteEncryptedEventMediaPhase;

constexpr int kTwoColumnWidth = 760;
constexpr int kGap = 12;

QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QLabel *textLabel(const QString &text, const QString &name = QString()) {
  auto *label = new QLabel(text);
  label->setWordWrap(true);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

QWidget *card(QWidget *content, const QString &key) {
  auto *surface = new SurfaceCard(content, QMargins(16, 16, 16, 16));
  surface->setObjectName(key);
  return surface;
}

}  // namespace

QString formatRemoteClipLocalTime(const QDateTime &occurredAtUtc) {
  const QDateTime local = occurredAtUtc.toLocalTime();
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(local.date().year(), 4, 10, QLatin1Char('0'))
      .arg(two(local.date().month()), two(local.date().day()), two(local.time().hour()), two(local.time().minute()));
}

RemoteEncryptedEventMediaSection::RemoteEncryptedEventMediaSection(RemoteEncryptedEventMediaController *controller,
                                                                   QMap<QString, QString> cameraNames, QWidget *parent,
                                                                   SavedClipPlayerOptions playerOptions)
    : QWidget(parent),
      controller_(controller),
      cameraNames_(std::move(cameraNames)),
      playerOptions_(std::move(playerOptions)) {
  setObjectName(QStringLiteral("remote-encrypted-event-media-section"));
  setAccessibleName(QStringLiteral("Authorized encrypted event clips"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(kGap);
  if (controller_) {
    connect(controller_, &RemoteEncryptedEventMediaController::stateChanged, this,
            &RemoteEncryptedEventMediaSection::rebuild);
  }
  rebuild();
}

void RemoteEncryptedEventMediaSection::setCameraNames(QMap<QString, QString> cameraNames) {
  cameraNames_ = std::move(cameraNames);
  rebuild();
}

void RemoteEncryptedEventMediaSection::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const int columns = event->size().width() >= kTwoColumnWidth ? 2 : 1;
  if (columns != columns_) rebuild();
}

void RemoteEncryptedEventMediaSection::rebuild() {
  while (QLayoutItem *item = layout_->takeAt(0)) {
    // Hidden at once: the old blocks stay children until the event loop deletes them.
    if (QWidget *widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  if (!controller_) return;
  const RemoteEncryptedEventMediaState &state = controller_->state();
  const bool busy = state.phase == Phase::loading || state.phase == Phase::openingPlayback;

  QSet<QString> cameraIds(cameraNames_.keyBegin(), cameraNames_.keyEnd());
  QStringList protectedValues;
  for (const auto &clip : state.clips) {
    cameraIds.insert(clip->cameraId());
    protectedValues << clip->assetId() << clip->alertId();
  }
  const SafeCameraLabels labels(cameraIds, protectedValues, cameraNames_);

  auto *header = new QWidget;
  auto *headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  auto *icon = new QLabel(QStringLiteral("\u2601"));
  icon->setAccessibleName(QString());
  headerRow->addWidget(icon, 0, Qt::AlignTop);
  auto *titles = new QVBoxLayout;
  titles->addWidget(textLabel(QStringLiteral("Encrypted Space clips"), QStringLiteral("remote-encrypted-media-title")));
  titles->addWidget(textLabel(QStringLiteral(
      "Only media returned by current Space authorization appears here. The server stores ciphertext. Playback uses "
      "a new device-bound grant and bounded in-memory decryption through a short-lived local capability\u2014never "
      "a plaintext media file. Downloaded plaintext cannot be recalled. No backfill, continuous recording, or "
      "cloud-retention guarantee.")));
  headerRow->addLayout(titles, 1);
  auto *refresh = new QToolButton;
  refresh->setObjectName(QStringLiteral("refresh-remote-encrypted-event-media"));
  refresh->setText(QStringLiteral("\u21bb"));
  refresh->setToolTip(QStringLiteral("Refresh authorized encrypted clips"));
  refresh->setAccessibleName(QStringLiteral("Refresh authorized encrypted clips"));
  refresh->setEnabled(!busy);
  QPointer<RemoteEncryptedEventMediaController> controller = controller_;
  connect(refresh, &QToolButton::clicked, this, [controller] {
    if (controller) (void)SharedOperation<>::start([controller] { return controller->refresh(); });
  });
  headerRow->addWidget(refresh, 0, Qt::AlignTop);
  layout_->addWidget(header);

  if (state.statusMessage) {
    auto *message = textLabel(*state.statusMessage, QStringLiteral("remote-encrypted-media-message-text"));
    auto *surface = card(message, QStringLiteral("remote-encrypted-media-message"));
    surface->setStyleSheet(QStringLiteral("background-color: rgba(244, 184, 96, 40);"));
    surface->setAccessibleName(*state.statusMessage);
    layout_->addWidget(surface);
  }

  if (busy && state.clips.empty()) {
    auto *progress = new QProgressBar;
    progress->setRange(0, 0);
    layout_->addWidget(card(progress, QStringLiteral("remote-encrypted-media-loading")));
    return;
  }
  if (state.clips.empty()) {
    layout_->addWidget(card(textLabel(QStringLiteral("No currently authorized encrypted motion clips are available.")),
                            QStringLiteral("remote-encrypted-media-empty")));
    return;
  }
  columns_ = width() >= kTwoColumnWidth ? 2 : 1;
  auto *grid = new QWidget;
  grid->setObjectName(QStringLiteral("remote-encrypted-media-%1-columns").arg(columns_));
  auto *gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setHorizontalSpacing(kGap);
  gridLayout->setVerticalSpacing(kGap);
  int index = 0;
  for (const auto &clip : state.clips) {
    const QString label = labels.labelFor(clip->cameraId());
    const QString time = formatRemoteClipLocalTime(clip->occurredAtUtc());
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(textLabel(QStringLiteral("\U0001F512 Encrypted motion clip")));
    column->addWidget(textLabel(label));
    auto *when = textLabel(time);
    when->setStyleSheet(QStringLiteral("color: gray; font-size: small;"));
    column->addWidget(when);
    auto *openButton = new QPushButton(QStringLiteral("\u25b6 Request secure playback"));
    openButton->setObjectName(QStringLiteral("open-remote-encrypted-clip-%1").arg(index));
    openButton->setEnabled(!busy);
    const QString assetId = clip->assetId();
    QPointer<RemoteEncryptedEventMediaSection> self = this;
    connect(openButton, &QPushButton::clicked, this, [self, assetId] {
      if (self) self->open(assetId);
    });
    column->addWidget(openButton);
    auto *surface = card(content, QStringLiteral("remote-encrypted-clip-%1").arg(index));
    surface->setAccessibleName(QStringLiteral("Encrypted post-trigger motion clip. Camera ") + label +
                               QStringLiteral(". Occurred ") + time +
                               QStringLiteral(". Server ciphertext. Playback requires a fresh device-bound grant."));
    gridLayout->addWidget(surface, index / columns_, index % columns_);
    ++index;
  }
  layout_->addWidget(grid);
}

void RemoteEncryptedEventMediaSection::open(const QString &assetId) {
  if (!controller_) return;
  const auto &clips = controller_->state().clips;
  const auto found =
      std::find_if(clips.begin(), clips.end(), [&assetId](const auto &clip) { return clip->assetId() == assetId; });
  if (found == clips.end()) return;
  auto *screen = new RemoteEncryptedClipPlaybackScreen(controller_, *found, kPlayerOperationTimeout, playerOptions_);
  if (ProtectedNavigator *navigator = ProtectedNavigator::of(this)) {
    navigator->push(screen);
    return;
  }
  screen->setAttribute(Qt::WA_DeleteOnClose);
  screen->setParent(this, Qt::Window);
  screen->show();
}

}  // namespace qf
