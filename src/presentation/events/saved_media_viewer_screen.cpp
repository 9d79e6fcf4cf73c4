/*
 * Shows one saved snapshot or clip as a page, drawing whatever state its controller holds. The
 * constructor builds the bar and a long-lived clip panel, wires the buttons and slider to the
 * controller, renders once and then starts the load. From then on each stateChanged() runs
 * render(), which throws away the old body and picks a new one from the state, while the clip
 * panel is merely shown or hidden and refreshed by renderClip(). A new player reaches
 * attachVideo() during the load, so its surface is in place before the controller publishes that
 * player. User actions flow back through the controller, whose finished() is passed on to the
 * host.
 */
#include "presentation/events/saved_media_viewer_screen.h"

#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/surface_card.h"
#include "presentation/events/media_presentation_formatters.h"
#include "presentation/events/saved_media_library_section.h"
#include "presentation/events/saved_media_views.h"
#include "presentation/parts/screen_parts.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

// Both strings are UTF-8 literals with static lifetime, turned into QString at each lookup.
struct FailureText {
  const char *title;
  const char *message;
};

// Indexed by the numeric value of SavedMediaViewerFailure, so the rows must keep the enum's order:
// missing is 0 and takes the first row, inUse is 6 and takes the last. A new enumerator needs its
// row at the same position, or later failures show the wrong text.
const FailureText kFailureTexts[] = {
    {"Saved media is missing",
     "The library entry no longer matches an available file. Close this viewer and refresh saved media."},
    {"Saved media is damaged", "Quillfence could not verify or decode this item, so it was not displayed."},
    {"Device storage is unavailable", "Quillfence could not safely read this item from private app storage."},
    {"Snapshot is too large to open safely", "The item remains saved, but this build will not load it into memory."},
    {"Saved media format is unsupported",
     "Update Quillfence to read this saved format, or use a platform that supports its playback."},
    {"Clip could not be played",
     "The native player did not open this verified local clip. The file remains saved; close and reopen this viewer "
     "to request a fresh private playback capability."},
    {"Saved media is in use",
     "A background transfer is still reading this item, so it was not deleted. Close this viewer and try again "
     "shortly."},
};

// Truncates toward zero, so 1999 µs becomes 1 ms.
qint64 toMs(std::chrono::microseconds value) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(value).count();
}

// A snapshot on the media surface's dark rounded frame, drawn whole at the largest size the frame's
// room allows, centred, and fitted again on every resize: never cut at its sides or its top, so what
// the camera saw at its edges stays in view.
class SavedSnapshotPicture final : public QWidget {
 public:
  static constexpr int kInnerSpacing = 12;

  explicit SavedSnapshotPicture(QImage image) : image_(std::move(image)) {
    setMinimumSize(160, 120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  // Fits the image into 960 x 720 and adds the 12-pixel border on both sides. A 1920 x 1080
  // snapshot scales to 960 x 540 and so asks for 984 x 564. Smaller images are scaled up by the
  // same rule.
  QSize sizeHint() const override {
    return image_.size().scaled(QSize(960, 720), Qt::KeepAspectRatio) + QSize(2 * kInnerSpacing, 2 * kInnerSpacing);
  }

 protected:
  // Fills the rounded frame first, then fits the image into what the border leaves. In a 424 x 324
  // widget the room is 400 x 300, so a 1600 x 900 image is drawn at 400 x 225 with the dark frame
  // showing above and below it.
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()), 20, 20);
    painter.fillPath(frame, QColor(0x05, 0x07, 0x0A));
    const QRect room = rect().adjusted(kInnerSpacing, kInnerSpacing, -kInnerSpacing, -kInnerSpacing);
    // A side of 24 pixels or less leaves nothing inside the border, so there is no size to scale
    // to.
    if (room.isEmpty()) return;
    QRect shown(QPoint(0, 0), image_.size().scaled(room.size(), Qt::KeepAspectRatio));
    shown.moveCenter(room.center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(shown, image_);
  }

 private:
  QImage image_;
};

}  // namespace

// The lookup has no range check: the argument must be one of the declared enumerators.
QString savedMediaViewerFailureTitle(SavedMediaViewerFailure failure) {
  return QString::fromUtf8(kFailureTexts[static_cast<int>(failure)].title);
}

QString savedMediaViewerFailureMessage(SavedMediaViewerFailure failure) {
  return QString::fromUtf8(kFailureTexts[static_cast<int>(failure)].message);
}

SavedMediaViewerScreen::SavedMediaViewerScreen(QString itemId, LocalMediaLibraryController *library,
                                               SavedMediaViewerOptions options, QWidget *parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("saved-media-viewer-screen"));
  setAutoFillBackground(true);
  // Read before options is moved into the controller, because its members must not be relied on
  // afterwards.
  const bool videoSurface = options.videoSurface;
  controller_ = new SavedMediaViewerController(std::move(itemId), library, std::move(options), this);
  // Registered before start(), so that the first player already finds its surface. Without a video
  // surface nothing is registered, video_ stays null, and the clip panel shows the controls with
  // an empty frame.
  if (videoSurface) controller_->setPlayerCreated([this](SavedClipPlayer *player) { attachVideo(player); });

  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto *bar = new QHBoxLayout;
  bar->setContentsMargins(8, 8, 8, 8);
  close_ = themedButton(QString(), ButtonKind::text, "arrow-back"_icon);
  close_->setObjectName(QStringLiteral("close-saved-media-viewer"));
  close_->setToolTip(QStringLiteral("Close saved media"));
  close_->setAccessibleName(QStringLiteral("Close saved media"));
  connect(close_, &QPushButton::clicked, controller_, &SavedMediaViewerController::close);
  title_ = plainTextLabel(QStringLiteral("Saved media"), QuillfenceTextStyle::titleLarge, false);
  title_->setObjectName(QStringLiteral("saved-media-viewer-title"));
  delete_ = themedButton(QString(), ButtonKind::text, "delete"_icon);
  delete_->setObjectName(QStringLiteral("delete-from-saved-media-viewer"));
  // Goes through confirmDelete() rather than straight to the controller, since deletion needs a
  // dialog that this widget has to parent.
  connect(delete_, &QPushButton::clicked, this, [this] { confirmDelete(); });
  bar->addWidget(close_);
  bar->addWidget(title_, 1);
  bar->addWidget(delete_);
  column->addLayout(bar);
  bodyLayout_ = new QVBoxLayout;
  column->addLayout(bodyLayout_, 1);

  clipPanel_ = new QWidget;
  clipPanel_->setObjectName(QStringLiteral("saved-media-content-surface"));
  auto *clipColumn = new QVBoxLayout(clipPanel_);
  clipColumn->setContentsMargins(12, 12, 12, 12);
  clipColumn->setSpacing(12);
  videoFrame_ = new QWidget;
  videoFrame_->setStyleSheet(QStringLiteral("background: black; border-radius: 12px;"));
  videoFrame_->setMinimumHeight(180);
  // attachVideo() adds the surface through videoFrame_->layout(), so the frame must have a layout
  // before any player is created.
  auto *videoLayout = new QVBoxLayout(videoFrame_);
  videoLayout->setContentsMargins(0, 0, 0, 0);
  clipColumn->addWidget(videoFrame_, 1);
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName(QStringLiteral("saved-clip-position"));
  clipColumn->addWidget(slider_);
  auto *controls = new QHBoxLayout;
  controls->addStretch(1);
  toggle_ = themedButton(QStringLiteral("Play"), ButtonKind::filled, "play_arrow"_icon);
  toggle_->setObjectName(QStringLiteral("toggle-saved-clip-playback"));
  controls->addWidget(toggle_);
  controls->addSpacing(12);
  time_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium, false);
  time_->setObjectName(QStringLiteral("saved-clip-time"));
  controls->addWidget(time_);
  controls->addStretch(1);
  clipColumn->addLayout(controls);
  clipPanel_->hide();
  // Never moved once built: an OpenGL surface that changes windows loses the player's drawing context.
  bodyLayout_->addWidget(clipPanel_, 7);
  connect(toggle_, &QPushButton::clicked, controller_, &SavedMediaViewerController::togglePlayback);
  // A drag is reported in three steps: press begins the scrub at the current value, each move
  // updates it, and release ends it. The values are milliseconds, as renderClip() sets the range
  // in that unit.
  connect(slider_, &QSlider::sliderPressed, this, [this] { controller_->beginScrub(slider_->value()); });
  connect(slider_, &QSlider::sliderMoved, this, [this](int value) { controller_->updateScrub(value); });
  connect(slider_, &QSlider::sliderReleased, controller_, &SavedMediaViewerController::endScrub);

  connect(controller_, &SavedMediaViewerController::stateChanged, this, [this] { render(); });
  connect(controller_, &SavedMediaViewerController::finished, this, &SavedMediaViewerScreen::finished);
  // Using this as the context object ends the connection with the screen, although qGuiApp
  // outlives it. App Lock access is asked afresh at each change of state.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    controller_->applicationStateChanged(state, AppLockAccessScope::canAccessContent(this));
  });
  // Comes after every widget exists, because render() touches them without null checks. The
  // controller's state begins with loading set, so this first pass shows the loading card before
  // start() has done anything.
  render();
  controller_->start();
}

// Runs while this class's members are still alive. The controller is a child object and would
// otherwise go later, in the base class destructor, when video_ and the other members are already
// destroyed.
SavedMediaViewerScreen::~SavedMediaViewerScreen() { controller_->dispose(); }

// allowPop wins over the other flags: with closing set the page is held until allowPop turns true,
// and then it may go even if closing is still set.
bool SavedMediaViewerScreen::mayGoBack() const {
  const SavedMediaViewerState &state = controller_->state();
  // An idle viewer goes at once: its disposal releases the clip or snapshot it holds. Only a deletion
  // or a close under way keeps it until that ends.
  return state.allowPop || (!state.deleting && !state.closing);
}

// Called by the controller for each new player, before that player initialises. It shows the panel
// at once instead of waiting for a render, and render() then keeps it visible while loading lasts.
void SavedMediaViewerScreen::attachVideo(SavedClipPlayer *player) {
  // A surface left from an earlier player is deleted from the event loop, not here. Its layout
  // drops it on deletion, and video_ already points to the new surface by then.
  if (video_) video_->deleteLater();
  video_ = player->buildVideo(videoFrame_);
  video_->setObjectName(QStringLiteral("saved-clip-video"));
  videoFrame_->layout()->addWidget(video_);
  clipPanel_->show();
}

// The key becomes the object name of the card, not of the widget that is returned. Title and
// message are also joined into one semantic label, such as "Opening saved media. Verifying this
// item…".
QWidget *SavedMediaViewerScreen::statusView(const QString &key, const QString &title, const QString &message,
                                            bool busy) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setSpacing(12);
  if (busy) {
    column->addWidget(new ProgressRing(32, 3), 0, Qt::AlignHCenter);
  } else {
    column->addWidget(new IconView("error"_icon, QColor(theme_colors::kError), 32), 0, Qt::AlignHCenter);
  }
  QLabel *titleLabel = plainTextLabel(title, QuillfenceTextStyle::titleLarge);
  titleLabel->setAlignment(Qt::AlignCenter);
  QLabel *messageLabel = plainTextLabel(message, QuillfenceTextStyle::bodyLarge);
  messageLabel->setAlignment(Qt::AlignCenter);
  column->addWidget(titleLabel);
  column->addWidget(messageLabel);
  auto *card = new SurfaceCard(content, QMargins(24, 24, 24, 24));
  card->setObjectName(key);
  card->setSemanticLabel(title + QStringLiteral(". ") + message);
  card->setMaximumWidth(520);
  return centeredColumn(card, 520);
}

// With no key given, the name is built from the failure, so missing gives
// "saved-media-viewer-missing". A caller passes its own key to tell apart two causes that share
// the same text.
QWidget *SavedMediaViewerScreen::failureView(SavedMediaViewerFailure failure, const QString &key) {
  return statusView(key.isEmpty() ? QStringLiteral("saved-media-viewer-") + savedMediaViewerFailureName(failure) : key,
                    savedMediaViewerFailureTitle(failure), savedMediaViewerFailureMessage(failure), false);
}

// The heading takes grid row 0 across both columns, so entry i sits in row i + 1. An item with a
// duration has five entries in rows 1 to 5, and row 6 takes the spare height; without one, the
// stretch falls on row 5.
QWidget *SavedMediaViewerScreen::detailsCard(const MediaLibraryItem &item) {
  auto *content = new QWidget;
  auto *grid = new QGridLayout(content);
  grid->addWidget(plainTextLabel(QStringLiteral("Capture details"), QuillfenceTextStyle::titleMedium), 0, 0, 1, 2);
  QList<std::pair<QString, QString>> rows{{QStringLiteral("Type"), mediaLibraryKindLabel(item.kind())},
                                          {QStringLiteral("Captured"), formatMediaLocalDateTime(item.capturedAtUtc())},
                                          {QStringLiteral("Trigger"), mediaLibraryTriggerLabel(item.trigger())},
                                          {QStringLiteral("Size"), formatMediaByteLength(item.byteLength())}};
  if (item.duration()) rows.append({QStringLiteral("Duration"), formatMediaDuration(*item.duration())});
  grid->setColumnMinimumWidth(0, 78);
  for (int i = 0; i < rows.size(); ++i) {
    grid->addWidget(plainTextLabel(rows.at(i).first, QuillfenceTextStyle::bodyMedium, false), i + 1, 0);
    grid->addWidget(plainTextLabel(rows.at(i).second, QuillfenceTextStyle::bodyLarge), i + 1, 1);
  }
  // Whatever height the card is given beyond its rows stays below them.
  grid->setRowStretch(static_cast<int>(rows.size()) + 1, 1);
  auto *card = new SurfaceCard(content, QMargins(16, 16, 16, 16));
  card->setObjectName(QStringLiteral("saved-media-viewer-details"));
  return card;
}

// Must cope with any combination of state flags, as it runs on every stateChanged(). The bar and
// clip panel are updated in place; body_ is replaced each time, so nothing may keep a pointer to a
// widget inside it.
void SavedMediaViewerScreen::render() {
  const SavedMediaViewerState &state = controller_->state();
  const ResolvedMediaAsset *asset = controller_->asset();
  const bool clip = asset && asset->item().kind() == MediaLibraryKind::clip;
  title_->setText(!asset ? QStringLiteral("Saved media")
                  : clip ? QStringLiteral("Saved clip")
                         : QStringLiteral("Saved snapshot"));
  close_->setEnabled(!state.closing && !state.deleting);
  delete_->setEnabled(asset && !state.loading && !state.deleting && !state.closing);
  setButtonBusy(delete_, state.deleting, buttonForeground(ButtonKind::text));
  delete_->setToolTip(asset ? QStringLiteral("Delete saved media")
                            : QStringLiteral("Delete unavailable while media is loading"));
  delete_->setAccessibleName(delete_->toolTip());
  // The old body leaves the layout and the screen now but is deleted later, so it is still a live
  // object while the event that led here finishes.
  if (body_) {
    bodyLayout_->removeWidget(body_);
    retireView(body_);
    body_ = nullptr;
  }
  const bool showClip = clip && !state.loading && !state.deleting && !state.failure && controller_->player() &&
                        controller_->player()->isInitialized();
  // A player being opened is not the controller's yet: its surface stays while the load runs.
  if (!controller_->player() && video_ && !state.loading) video_->deleteLater();
  // The order of these branches sets priority: loading hides an earlier failure, and a running
  // deletion hides it too. A failure outranks a missing asset, so its specific text is shown
  // instead of the general one.
  if (state.loading) {
    body_ = statusView(QStringLiteral("saved-media-viewer-loading"), QStringLiteral("Opening saved media"),
                       QStringLiteral("Verifying this item in Quillfence’s private media library."), true);
  } else if (state.deleting) {
    body_ = statusView(QStringLiteral("saved-media-viewer-deleting"), QStringLiteral("Deleting saved media"),
                       QStringLiteral("Waiting for private storage to confirm the permanent deletion."), true);
  } else if (state.failure) {
    body_ = failureView(*state.failure);
  } else if (!asset) {
    // Nothing is loading, failed or held, so the page falls back to a failure view rather than
    // staying blank.
    body_ = failureView(SavedMediaViewerFailure::storageUnavailable);
  } else if (clip && !showClip) {
    // Loading, deletion and failure are already ruled out here, so the clip has either no player
    // or one that is not initialised.
    body_ = failureView(SavedMediaViewerFailure::playbackUnavailable);
  } else {
    // Chosen from the width at this render: 900 puts the details beside a snapshot, 899 puts them
    // below. For a clip, body_ holds just the details, because picture and controls live in
    // clipPanel_ above it.
    const bool wide = width() >= 900;
    body_ = new QWidget;
    QBoxLayout *layout =
        wide ? static_cast<QBoxLayout *>(new QHBoxLayout(body_)) : static_cast<QBoxLayout *>(new QVBoxLayout(body_));
    layout->setContentsMargins(wide ? 24 : 16, wide ? 24 : 16, wide ? 24 : 16, wide ? 24 : 16);
    layout->setSpacing(wide ? 20 : 16);
    if (!clip) {
      // The cast is unchecked and rests on the kind: whatever is not a clip is treated as a
      // snapshot asset. A further kind would need its own branch before this one.
      const auto &snapshot = static_cast<const ResolvedSnapshotAsset &>(*asset);
      const QImage image = QImage::fromData(snapshot.bytes());
      if (image.isNull()) {
        // This body was never added to bodyLayout_ or shown, so it can be deleted directly. The
        // early return skips the shared addWidget() below, which is why the replacement is added
        // here.
        delete body_;
        body_ = failureView(SavedMediaViewerFailure::corrupt, QStringLiteral("saved-snapshot-corrupt-state"));
        bodyLayout_->addWidget(body_);
        return;
      }
      auto *picture = new SavedSnapshotPicture(image);
      picture->setObjectName(QStringLiteral("saved-media-content-surface"));
      layout->addWidget(picture, 7);
    }
    // The details at the height of their rows, at the top beside the media or under it: the media takes
    // the rest, so that no row stretches to share it.
    QWidget *details = detailsCard(asset->item());
    if (wide) details->setFixedWidth(300);
    layout->addWidget(details, 0, wide ? Qt::AlignTop : Qt::Alignment());
  }
  // The panel also stays visible while a surface exists and the load is running, since the player
  // being opened draws into it; the loading card then sits below the panel.
  clipPanel_->setVisible(showClip || (video_ && state.loading));
  bodyLayout_->addWidget(body_);
  // renderClip() uses the player without a null check; showClip guarantees that there is one and
  // that it is initialised.
  if (showClip) renderClip();
}

void SavedMediaViewerScreen::renderClip() {
  SavedClipPlayer *player = controller_->player();
  const SavedMediaViewerState &state = controller_->state();
  const qint64 durationMs = toMs(player->duration());
  // A duration that is zero or unknown still gives a range of 0 to 1, which keeps the slider
  // usable and the bounds of the clamp in order. The time label uses the real duration, so it
  // shows zero and not this 1.
  const qint64 maximum = durationMs > 0 ? durationMs : 1;
  // A scrub in progress takes precedence over the player's own position. With a 10000 ms clip, a
  // reported position of 12000 is shown as 10000.
  const qint64 position = std::clamp(state.scrubPositionMs.value_or(toMs(player->position())), qint64(0), maximum);
  slider_->setRange(0, static_cast<int>(maximum));
  // Setting the value during a drag would pull the handle from under the pointer and emit
  // sliderMoved, feeding the old position back into updateScrub().
  if (!slider_->isSliderDown()) slider_->setValue(static_cast<int>(position));
  const QString positionText = formatMediaDuration(std::chrono::milliseconds(position));
  const QString durationText = formatMediaDuration(std::chrono::milliseconds(std::max<qint64>(durationMs, 0)));
  slider_->setAccessibleName(QStringLiteral("Clip position ") + positionText + QStringLiteral(" of ") + durationText);
  const bool enabled = !state.deleting && !state.closing;
  slider_->setEnabled(enabled);
  toggle_->setEnabled(enabled);
  toggle_->setText(player->isPlaying() ? QStringLiteral("Pause") : QStringLiteral("Play"));
  const IconName toggleIcon = player->isPlaying() ? "pause"_icon : "play_arrow"_icon;
  // The icon is replaced only when its name differs, so renders that merely advance the position
  // leave it alone.
  if (toggle_->property(kIconNameProperty).toString() != toggleIcon.fontName()) {
    setButtonIcon(toggle_, toggleIcon, buttonForeground(ButtonKind::filled));
  }
  time_->setText(positionText + QStringLiteral(" / ") + durationText);
}

void SavedMediaViewerScreen::confirmDelete() {
  const ResolvedMediaAsset *asset = controller_->asset();
  if (!asset) return;
  // Taken by value now, because the asset may have been released by the time the dialog is built.
  const QString kind = mediaLibraryKindWord(asset->item().kind());
  QPointer<SavedMediaViewerScreen> self(this);
  controller_->requestDelete([self, kind]() -> QCoro::Task<bool> {
    // The screen may be gone when the controller asks, and that counts as a refusal. The inner
    // coroutine captures nothing, so it does not depend on the temporary lambda that created it,
    // which is destroyed before the task is awaited.
    if (!self) return []() -> QCoro::Task<bool> { co_return false; }();
    return confirmInDialog(savedMediaConfirmationDialog(
        self, QStringLiteral("Delete saved %1?").arg(kind),
        QStringLiteral("This permanently removes this %1 from this device. This cannot be undone.").arg(kind),
        QStringLiteral("cancel-viewer-delete"), QStringLiteral("confirm-viewer-delete")));
  });
}

}  // namespace qf
