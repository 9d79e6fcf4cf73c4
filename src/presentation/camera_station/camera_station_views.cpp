/*
 * Draws the station's header and camera panel, turning a capture state into a label, a detail, a
 * tone and either a picture or a message. Callers pass new states to render(); the preview keeps
 * the last one, so that a new frame from the bound renderer can redraw through the same method.
 * Picture and message are two pages of one stack. The pills and notes float above that stack
 * outside any layout, so placePills() has to run after they are created, after the panel is
 * resized and after the stack switches pages.
 */
#include "presentation/camera_station/camera_station_views.h"

#include "media/capture/camera_capture_controller.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {

namespace {

// QRgb is a plain integer, so these can be constexpr; they turn into QColor where a tone is
// needed.
constexpr QRgb kStationBlue = qRgb(0x78, 0xA6, 0xFF);
constexpr QRgb kStationRed = qRgb(0xFF, 0x66, 0x75);
constexpr QRgb kStationAmber = qRgb(0xF4, 0xB8, 0x60);
constexpr QRgb kStationGrey = qRgb(0xAF, 0xBA, 0xC9);
constexpr QRgb kStationTeal = qRgb(0x5F, 0xE0, 0xC0);
constexpr int kPreviewRadius = 16;
constexpr int kPreviewMessageWidth = 440;

// The result becomes the end of the header label's object name, such as camera-state-paused, so a
// change here breaks whatever finds the label by that name. Privacy and suspension share "paused".
QString capturePhaseName(CameraCapturePhase phase) {
  switch (phase) {
    case CameraCapturePhase::idle: return QStringLiteral("idle");
    case CameraCapturePhase::starting: return QStringLiteral("starting");
    case CameraCapturePhase::active: return QStringLiteral("active");
    case CameraCapturePhase::paused: return QStringLiteral("paused");
    case CameraCapturePhase::error: return QStringLiteral("error");
    case CameraCapturePhase::stopped: return QStringLiteral("stopped");
  }
  return {};
}

}  // namespace

// Paused is the one phase split further: the privacy reason says the hardware is released, while
// another reason, or none, reads as suspended. The error detail is taken from the failure, so it
// varies within one phase.
CameraCapturePresentation CameraCapturePresentation::from(const CameraCaptureState &state) {
  switch (state.phase) {
    case CameraCapturePhase::idle:
      return {QStringLiteral("CAMERA READY"), QStringLiteral("Preparing the local media pipeline"), kStationBlue};
    case CameraCapturePhase::starting:
      return {QStringLiteral("STARTING CAMERA"), QStringLiteral("Requesting camera and microphone access"),
              kStationBlue};
    case CameraCapturePhase::active:
      return {QStringLiteral("CAMERA ACTIVE"), QStringLiteral("Local camera and microphone capture active"),
              kStationRed};
    case CameraCapturePhase::paused:
      if (state.pauseReason == CameraPauseReason::privacy) {
        return {QStringLiteral("PRIVACY PAUSED"), QStringLiteral("Camera and microphone hardware released"),
                kStationBlue};
      }
      return {QStringLiteral("CAMERA SUSPENDED"), QStringLiteral("Waiting for the app to return to the foreground"),
              kStationBlue};
    case CameraCapturePhase::error:
      return {QStringLiteral("CAMERA UNAVAILABLE"), cameraCaptureFailureText(state.failure), kStationAmber};
    case CameraCapturePhase::stopped:
      return {QStringLiteral("CAMERA STOPPED"), QStringLiteral("Camera and microphone hardware released"),
              kStationGrey};
  }
  return {};
}

// Uses the device's own label when it says something: "  HD Webcam " becomes "HD Webcam". A
// missing or blank label, or the demonstration camera's, falls back to the side the camera faces.
QString cameraStationCameraName(const CameraCaptureState &state) {
  const QString label = state.cameraLabel.value_or(QString()).trimmed();
  if (!label.isEmpty() && label != QStringLiteral("Demonstration camera")) return label;
  return state.isFrontCamera ? QStringLiteral("Front camera") : QStringLiteral("Rear camera");
}

// Builds the row with empty texts; render() fills them and gives the label its object name. The
// left margin of 34 keeps the texts clear of the dot that paintEvent() draws from x 14 to 24, so
// the two have to change together.
CameraStationHeader::CameraStationHeader(std::function<void()> onStopCameraMode, QWidget *parent)
    : QWidget(parent), tone_(kStationBlue) {
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(34, 12, 12, 12);
  row->setSpacing(12);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  label_ = plainTextLabel(QString(), QuillfenceTextStyle::labelLarge, false);
  QFont spaced = label_->font();
  spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  label_->setFont(spaced);
  detail_ = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  detail_->setObjectName(QStringLiteral("camera-state-detail"));
  // With no minimum and its width hint ignored, a long detail cannot force the header wider; it
  // takes the room left in the row, and render() has it cut to fit.
  detail_->setMinimumWidth(0);
  detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(label_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
  close_ = new QToolButton;
  close_->setObjectName(QStringLiteral("station-close-button"));
  setButtonIcon(close_, "close"_icon, QColor::fromRgb(theme_colors::kStrongText), 22);
  close_->setToolTip(QStringLiteral("Stop Camera Mode"));
  close_->setAccessibleName(QStringLiteral("Stop Camera Mode"));
  row->addWidget(close_);
  // The callback is tested before use because calling an empty std::function throws.
  connect(close_, &QToolButton::clicked, this, [onStopCameraMode = std::move(onStopCameraMode)] {
    if (onStopCameraMode) onStopCameraMode();
  });
}

// The texts go straight into the labels, while the dot changes at the repaint that update()
// schedules, which reads the tone kept in tone_.
void CameraStationHeader::render(const CameraCaptureState &state) {
  const auto presentation = CameraCapturePresentation::from(state);
  tone_ = presentation.tone;
  label_->setObjectName(QStringLiteral("camera-state-") + capturePhaseName(state.phase));
  label_->setText(presentation.label);
  const QString detail = presentation.detail;
  // The tooltip holds the whole sentence, since the visible line may be cut short.
  detail_->setToolTip(detail);
  // One line, cut with an ellipsis only where the header lacks the room, and cut again at every new
  // width: the header widens after it was first drawn (the window grows to its size, full screen).
  setLineLimitedText(detail_, detail, 1);
  update();
}

// The dot is 10 wide and its centre lies 9 above the header's middle, nearer the upper text line:
// in a header 60 high it spans y 16 to 26.
void CameraStationHeader::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tone_);
  painter.drawEllipse(QRectF(14, height() / 2.0 - 14, 10, 10));
}

CameraPreviewSurface::CameraPreviewSurface(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("camera-preview-surface"));
  setAccessibleName(QStringLiteral("Live local camera preview"));
}

// QImage shares its pixel data, so keeping the frame here does not copy the picture. A null image
// is allowed and leaves plain black at the next paint.
void CameraPreviewSurface::setFrame(const QImage &frame, bool mirrored) {
  frame_ = frame;
  mirrored_ = mirrored;
  update();
}

void CameraPreviewSurface::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (frame_.isNull()) return;
  // Whole, not cropped: a wide picture cut to a tall panel would hide what happens at its sides.
  const QSizeF scaled = QSizeF(frame_.size()).scaled(size(), Qt::KeepAspectRatio);
  // Centres the scaled picture and leaves the rest black: a 1920x1080 frame in a 400x600 panel
  // becomes 400x225, drawn at x 0 and y 187.5.
  QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height());
  // Together the two calls map x to width - x, which flips the picture in place because the target
  // is centred. The order matters: scaling before translating would put the picture outside the
  // widget.
  if (mirrored_) {
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, frame_);
}

// Sets up both pages; their content comes with render(). The capture pointer may be null, in which
// case no renderer is bound. The first message box is an empty placeholder without an object name,
// so no message key matches it.
CameraStationPreview::CameraStationPreview(CameraCaptureController *capture, std::function<void()> onRetryCamera,
                                           QWidget *parent)
    : QWidget(parent), capture_(capture), onRetryCamera_(std::move(onRetryCamera)) {
  setObjectName(QStringLiteral("camera-preview-panel"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  surface_ = new CameraPreviewSurface;
  messagePage_ = new QScrollArea;
  auto *scroll = static_cast<QScrollArea *>(messagePage_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The scroll area and its viewport are made transparent so that the rounded card painted by
  // paintEvent() shows behind a message.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  messageBox_ = new QWidget;
  scroll->setWidget(messageBox_);
  stack_->addWidget(surface_);
  stack_->addWidget(messagePage_);
}

// Runs at the start of each render, so a renderer the capture has replaced is picked up there. An
// unchanged one returns early, which keeps frameChanged from being connected twice and drawing
// each frame more than once; a replaced one is disconnected first, so its late frames no longer
// redraw the panel.
void CameraStationPreview::bindRenderer() {
  RTCVideoRenderer *renderer = capture_ ? capture_->previewRenderer() : nullptr;
  if (renderer == renderer_.data()) return;
  if (renderer_) disconnect(renderer_, nullptr, this, nullptr);
  renderer_ = renderer;
  if (!renderer) return;
  connect(renderer, &RTCVideoRenderer::frameChanged, this, [this] { render(state_, previewVisible_); });
}

// Handles new states as well as new frames: the page and picture are settled on each call, the
// pills only when something about them may have changed. On a frame call the state argument is a
// reference to state_ itself, so state_ must not be cleared or altered while the argument is still
// being read.
void CameraStationPreview::render(const CameraCaptureState &state, bool previewVisible) {
  bindRenderer();
  // Has to be worked out before the members are overwritten. A missing live pill counts as a
  // change, so the first render builds the pills even if the state equals the default one, and
  // renders outside the active phase rebuild them too. A new frame during live capture changes
  // none of the three and skips that work.
  const bool stateChanged = !(state == state_) || previewVisible != previewVisible_ || !livePill_;
  state_ = state;
  previewVisible_ = previewVisible;
  const bool active = state.phase == CameraCapturePhase::active;
  const bool privacy = state.phase == CameraCapturePhase::paused && state.pauseReason == CameraPauseReason::privacy;
  const QImage frame = renderer_ ? renderer_->currentFrame() : QImage();
  const QWidget *shownBefore = stack_->currentWidget();

  // The order decides which message wins. A hidden preview comes before the phases, so even an
  // error shows "Local preview hidden"; privacy has to be tested before the general paused case;
  // the last two branches are reached only while active, without and with a frame.
  if (!previewVisible) {
    showMessage(QStringLiteral("camera-preview-hidden"), QStringLiteral("Local preview hidden"),
                active ? QStringLiteral("Local camera and microphone capture remains active.")
                       : QStringLiteral("No camera image is shown on this screen."),
                kStationBlue, false, false);
  } else if (state.phase == CameraCapturePhase::starting) {
    showMessage(QStringLiteral("camera-starting"), QStringLiteral("Starting camera securely"),
                QStringLiteral("Requesting local camera and microphone access…"), kStationBlue, true, false);
  } else if (state.phase == CameraCapturePhase::error) {
    showMessage(QStringLiteral("camera-error"), QStringLiteral("Camera unavailable"),
                cameraCaptureFailureText(state.failure), kStationAmber, false, true);
  } else if (privacy) {
    showMessage(QStringLiteral("camera-privacy-paused"), QStringLiteral("Privacy shutter closed"),
                QStringLiteral("The camera and microphone have been released."), kStationBlue, false, false);
  } else if (state.phase == CameraCapturePhase::paused) {
    showMessage(QStringLiteral("camera-suspended"), QStringLiteral("Camera suspended"),
                QStringLiteral("The mobile app left the foreground. Capture will resume here."), kStationBlue, false,
                false);
  } else if (!active) {
    showMessage(QStringLiteral("camera-ready"), QStringLiteral("Camera ready"),
                QStringLiteral("Start Camera Mode to begin local capture."), kStationBlue, false, false);
  } else if (frame.isNull()) {
    showMessage(QStringLiteral("camera-first-frame"), QStringLiteral("Waiting for first frame"),
                QStringLiteral("The camera is active and preparing the preview…"), kStationBlue, true, false);
  } else {
    // A front camera's picture is mirrored at painting only; the frame itself stays as it was
    // captured.
    surface_->setFrame(frame, state.isFrontCamera);
    stack_->setCurrentWidget(surface_);
  }
  // Drops the surface's last picture once capture is not active, so that no old image is left in
  // it behind the message.
  if (!active) surface_->setFrame(QImage(), false);

  if (!stateChanged) {
    // The stack raises the page it switches to: the pills go back on top of it.
    if (stack_->currentWidget() != shownBefore) placePills();
    return;
  }
  // The pills are replaced rather than updated. The pointers are cleared because placePills()
  // takes a non-null one as a pill to place, and not every state creates them again.
  delete livePill_;
  delete namePill_;
  livePill_ = nullptr;
  namePill_ = nullptr;
  if (active) {
    livePill_ = new StatusPill(QStringLiteral("Live"), QColor(kStationTeal), std::nullopt, true, this);
    livePill_->setObjectName(QStringLiteral("camera-preview-live-pill"));
  }
  // The camera's name stays up during a privacy pause, when the live pill is gone. Neither pill
  // depends on previewVisible, so a hidden preview still shows that capture is live.
  if (active || privacy) {
    namePill_ = new StatusPill(cameraStationCameraName(state), QColor(kStationBlue), std::nullopt, true, this);
    namePill_->setObjectName(QStringLiteral("camera-preview-name-pill"));
  }
  placePills();
}

// Builds a new message page and switches the stack to it. The key names the box, tells whether its
// page is already up and picks the icon; busy puts a progress ring in the icon's place, and retry
// adds the button that calls onRetryCamera_.
void CameraStationPreview::showMessage(const QString &key, const QString &title, const QString &message,
                                       const QColor &tone, bool busy, bool retry) {
  // Frames arriving behind a message, as with a hidden preview, would otherwise rebuild the same
  // page each time. The name alone is not enough: the box keeps it while the picture is in front,
  // and then the stack still has to switch back.
  if (messageBox_->objectName() == key && stack_->currentWidget() == messagePage_) return;
  auto *scroll = static_cast<QScrollArea *>(messagePage_);
  // The texts take the column's whole width (at most 440), centred in the panel: a wrapped title or
  // message is then measured at the width it is drawn at and gets every line it wraps into.
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  if (busy) {
    column->addWidget(new ProgressRing(32, 3, tone), 0, Qt::AlignHCenter);
  } else {
    // Messages that are not busy and have no icon of their own, namely hidden, privacy paused and
    // suspended, take the visibility-off one.
    const IconName icon = key == QStringLiteral("camera-ready")   ? "camera"_icon
                          : key == QStringLiteral("camera-error") ? "camera-off"_icon
                                                                  : "visibility-off"_icon;
    auto *view = new IconView(icon, tone, 42);
    view->setObjectName(key + QStringLiteral("-icon"));
    column->addWidget(view, 0, Qt::AlignHCenter);
  }
  QLabel *titleLabel = plainTextLabel(title, QuillfenceTextStyle::titleLarge);
  titleLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(titleLabel);
  QLabel *messageLabel = plainTextLabel(message, QuillfenceTextStyle::bodyMedium);
  messageLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(messageLabel);
  if (retry) {
    QPushButton *button = themedButton(QStringLiteral("Retry camera"), ButtonKind::filled);
    button->setObjectName(QStringLiteral("retry-camera-button"));
    connect(button, &QPushButton::clicked, this, [this] {
      if (onRetryCamera_) onRetryCamera_();
    });
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  // The member moves to the new box before setWidget() deletes the old one, so it is not left
  // pointing at a deleted widget.
  messageBox_ = centeredColumn(content, kPreviewMessageWidth);
  messageBox_->setObjectName(key);
  scroll->setWidget(messageBox_);  // the old message box is deleted by the scroll area
  stack_->setCurrentWidget(messagePage_);
}

// The label's existence is the state: present means a viewer is talking. A call that changes
// nothing returns at once, so the announcement is made once per start of talking and not on each
// call.
void CameraStationPreview::setViewerTalking(bool talking) {
  if (talking == (talking_ != nullptr)) return;
  if (!talking) {
    delete talking_;
    talking_ = nullptr;
    return;
  }
  const QString text = QStringLiteral("A viewer is talking through this camera.");
  talking_ = new QLabel(text, this);
  talking_->setObjectName(QStringLiteral("camera-viewer-talking"));
  talking_->setWordWrap(true);
  talking_->setStyleSheet(
      QStringLiteral("QLabel { background: rgba(8, 11, 16, 210); color: #5FE0C0; "
                     "border: 1px solid #5FE0C0; border-radius: 10px; padding: 6px 10px; "
                     "font-weight: 600; }"));
  // A child added to a visible parent stays hidden until it is shown; placePills() sizes, raises
  // and shows the label before it is announced.
  placePills();
  announceLiveRegion(talking_, text);
}

// The same text again returns early and is not announced twice. A different text replaces the
// label and is announced, and an empty optional removes it. Deleting a null pointer does nothing,
// so the first note needs no case of its own.
void CameraStationPreview::setSpaceNote(const std::optional<QString> &note) {
  if (note && spaceNote_ && spaceNote_->text() == *note) return;
  delete spaceNote_;
  spaceNote_ = nullptr;
  if (!note) return;
  spaceNote_ = new QLabel(*note, this);
  spaceNote_->setObjectName(QStringLiteral("camera-space-note"));
  spaceNote_->setWordWrap(true);
  spaceNote_->setStyleSheet(
      QStringLiteral("QLabel { background: rgba(8, 11, 16, 210); color: #FF6675; "
                     "border: 1px solid #FF6675; border-radius: 10px; padding: 6px 10px; "
                     "font-weight: 600; }"));
  placePills();
  announceLiveRegion(spaceNote_, *note);
}

// Sizes, places, raises and shows the floating labels, since no layout does it for them. Those
// that do not exist are skipped, so it may be called in any state.
void CameraStationPreview::placePills() {
  if (livePill_) {
    livePill_->adjustSize();
    livePill_->move(16, 16);
    livePill_->raise();
    livePill_->show();
  }
  // Across the top of the picture, after the live pill, within the panel's width; the Space note
  // below the talk line when both stand.
  const int left = livePill_ ? 16 + livePill_->width() + 8 : 16;
  int top = 16;
  for (QLabel *line : {talking_, spaceNote_}) {
    if (!line) continue;
    // With a live pill 60 wide, left is 84, and a panel 500 wide leaves 400: a line that wants 520
    // gets 400 and the height it needs when wrapped there. If that height is 34, the next line
    // starts at 16 + 34 + 8 = 58. The lower bound of 1 keeps the width positive in a very narrow
    // panel.
    const int shown = std::min(std::max(1, width() - left - 16), line->sizeHint().width());
    line->resize(shown, line->heightForWidth(shown));
    line->move(left, top);
    line->raise();
    line->show();
    top += line->height() + 8;
  }
  if (namePill_) {
    namePill_->adjustSize();
    // Measured up from the bottom edge: a pill 28 high in a panel 400 high sits at y 356.
    namePill_->move(16, height() - namePill_->height() - 16);
    namePill_->raise();
    namePill_->show();
  }
}

// The line widths depend on the panel's width and the name pill on its height, so both are worked
// out again at each new size.
void CameraStationPreview::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  placePills();
}

// Paints the rounded card behind both pages; it shows around a message, while the picture surface
// fills its own area with black.
void CameraStationPreview::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(rect()), kPreviewRadius, kPreviewRadius);
  painter.fillPath(rounded, QColor(theme_colors::kCardSurface));
}

}  // namespace qf
