/*
 * Puts the station's header, camera preview and controls on one screen and keeps them in step with
 * the controller it creates and owns. Data flows one way: the controller signals a change, and
 * render() reads its current state and hands it to the views. User actions go back as calls on the
 * controller, which asks its questions through dialogs supplied here and signals when the screen
 * should close. A resize chooses between a stacked and a side-by-side arrangement of the same
 * widgets.
 */
#include "presentation/camera_station/camera_station_screen.h"

#include "media/capture/camera_capture_controller.h"
#include "media/station/durable_camera_live_runtime.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_controls.h"
#include "presentation/camera_station/camera_station_dialogs.h"
#include "presentation/camera_station/camera_station_views.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/scroll_content_fit.h"
#include "presentation/common/surface_card.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>

namespace qf {

namespace {

constexpr int kTransientMessageMs = 4000;
constexpr int kWideControlsWidth = 350;
constexpr int kNarrowControlsWidth = 320;
constexpr int kNarrowControlsBelowWidth = 1000;

// Two ways to qualify for side by side: enough width at whatever height, or a smaller width when
// the window is also short, where stacking would squeeze both parts. The width limits are
// inclusive, the height limit is not.
bool splitLayoutFor(QSize size) {
  return size.width() >= CameraStationScreen::kSplitMinWidth ||
         (size.width() >= CameraStationScreen::kSplitNarrowMinWidth &&
          size.height() < CameraStationScreen::kSplitMaxShortHeight);
}

}  // namespace

CameraStationScreen::CameraStationScreen(CameraStationScreenConfig config, QWidget *parent)
    : QWidget(parent), onClosed_(std::move(config.onClosed)) {
  setObjectName(QStringLiteral("camera-station-screen"));
  // The palette's Window colour set below is painted only because the background is filled
  // automatically.
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor(theme_colors::kWindowBackground));
  setPalette(dark);

  // Comes before the views, which are given the controller or its capture. As a child of this
  // screen it does not outlive it, so the dialog lambdas can capture this. config has been moved
  // from after this line.
  controller_ = new CameraStationController(std::move(config.services), std::move(config.pairedCredential), this);
  // The dialogs open over this screen; the controller asks them and awaits the answers.
  controller_->setDialogs(
      {[this] { return cameraModeStopDialog(this); },
       [this](CameraContinuousRecordingWindow current) { return continuousRecordingWindowQuestion(this, current); },
       [this] { return enrollmentCameraNameQuestion(this); }, [this] { return abandonDurableRecoveryDialog(this); },
       [this] { return confirmEncryptedMotionClipSharingDialog(this); },
       [this] { return repairEncryptedMotionUploadJournalDialog(this); },
       [this] { return clearEndedCameraEnrollmentDialog(this); }});

  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 12);
  column->setSpacing(8);
  header_ = new CameraStationHeader([this] { confirmStop(); });
  column->addWidget(header_);
  body_ = new QBoxLayout(QBoxLayout::TopToBottom);
  body_->setSpacing(12);
  column->addLayout(body_, 1);
  preview_ = new CameraStationPreview(&controller_->capture(), [this] { controller_->retryCamera(); });
  controls_ = new CameraStationControls(controller_, [this] { confirmStop(); });
  auto *card = new SurfaceCard(controls_, QMargins(0, 0, 0, 0));
  card->setObjectName(QStringLiteral("station-controls-card"));
  controlsScroll_ = new QScrollArea;
  controlsScroll_->setObjectName(QStringLiteral("station-controls-scroll"));
  controlsScroll_->setWidgetResizable(true);
  controlsScroll_->setFrameShape(QFrame::NoFrame);
  controlsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  controlsScroll_->setWidget(card);
  keepScrollContentFitted(controlsScroll_);
  // The preview must be added first: applyLayout() addresses the two by position, 0 for the
  // preview and 1 for the controls.
  body_->addWidget(preview_, 4);
  body_->addWidget(controlsScroll_, 5);

  // A child of the screen but in no layout, so it floats over the content and has to be placed by
  // hand.
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("station-transient-message"));
  message_->setWordWrap(true);
  message_->setStyleSheet(
      QStringLiteral("QLabel { background: #192233; color: #F5F7FA; padding: 12px; "
                     "border-radius: 8px; }"));
  message_->hide();

  // Connected once the views exist, as render() uses all three without a null check.
  connect(controller_, &CameraStationController::changed, this, &CameraStationScreen::render);
  connect(controller_, &CameraStationController::transientMessage, this, &CameraStationScreen::showTransientMessage);
  connect(controller_, &CameraStationController::closeRequested, this, [this] {
    if (onClosed_) onClosed_();
  });
  // Fills the views with the starting state; the signal above only reports later changes.
  render();
  applyLayout();
}

CameraStationScreen::~CameraStationScreen() = default;

void CameraStationScreen::render() {
  const CameraCaptureState &capture = controller_->capture().state();
  header_->render(capture);
  preview_->render(capture, controller_->previewVisible());
  preview_->setViewerTalking(controller_->viewerTalking());
  // A camera removed from its Space says so where its person looks, not only in the controls below.
  const DurableCameraLiveRuntime *runtime = controller_->durableLive();
  // A null runtime makes ended false, so the dereference below is reached only with a runtime
  // present.
  const bool ended = runtime && runtime->state().phase == DurableCameraLivePhase::authorityEnded;
  // The runtime's own message comes first, the standard text is the fallback, and nullopt
  // withdraws a note set earlier.
  preview_->setSpaceNote(ended ? std::optional<QString>(runtime->state().message.value_or(
                                     QString::fromUtf8(durable_camera_text::kAuthorityEnded)))
                               : std::nullopt);
  controls_->render();
}

void CameraStationScreen::applyLayout() {
  split_ = splitLayoutFor(size());
  if (split_) {
    body_->setDirection(QBoxLayout::LeftToRight);
    // The preview takes all the spare width, and the controls keep a fixed one: 320 in a window
    // 999 wide, 350 from 1000 on.
    body_->setStretch(0, 1);
    body_->setStretch(1, 0);
    controlsScroll_->setFixedWidth(width() < kNarrowControlsBelowWidth ? kNarrowControlsWidth : kWideControlsWidth);
  } else {
    body_->setDirection(QBoxLayout::TopToBottom);
    // Stacked, the height is shared 4 to 5: 900 pixels to share give about 400 to the preview and
    // 500 to the controls.
    body_->setStretch(0, 4);
    body_->setStretch(1, 5);
    // setFixedWidth() had set both minimum and maximum, so both must be released, or the controls
    // would stay a narrow column after leaving the split layout.
    controlsScroll_->setMinimumWidth(0);
    controlsScroll_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
}

void CameraStationScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  applyLayout();
  // A hidden message needs no placing now; showTransientMessage() does it on the next show.
  if (message_->isVisible()) {
    message_->setFixedWidth(std::min(width() - 32, 560));
    message_->adjustSize();
    message_->move((width() - message_->width()) / 2, height() - message_->height() - 16);
  }
}

void CameraStationScreen::showTransientMessage(const QString &message) {
  message_->setText(message);
  // The width is fixed before adjustSize() because the wrapped height depends on it. A window 400
  // wide gives 368; one 800 wide gives the limit of 560, placed at x = 120.
  message_->setFixedWidth(std::min(width() - 32, 560));
  message_->adjustSize();
  message_->move((width() - message_->width()) / 2, height() - message_->height() - 16);
  // Brings the label in front of its sibling widgets, which would otherwise be able to cover it.
  message_->raise();
  message_->show();
  QPointer<QLabel> label(message_);
  QTimer::singleShot(kTransientMessageMs, message_, [label, message] {
    // Only the timer of the text now showing may hide it. If A appears at 0 s and B at 3 s, A's
    // timer finds B at 4 s and leaves it, and B goes at 7 s.
    if (label && label->text() == message) label->hide();
  });
}

// True tells the caller it may leave now, since the stop is already confirmed. False means stay:
// the stop has only been requested, and onClosed_ is called when the controller emits
// closeRequested.
bool CameraStationScreen::requestBack() {
  if (controller_->stopConfirmed()) return true;
  confirmStop();
  return false;
}

// The header, the controls and requestBack() all come through here, so a stop is requested the
// same way from each.
void CameraStationScreen::confirmStop() { controller_->requestStop(); }

QCoro::Task<> CameraStationScreen::close() { return controller_->close(); }

}  // namespace qf
