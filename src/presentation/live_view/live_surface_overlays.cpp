/*
 * Lays a label row and a centred message, both built once, over the video surface, with a status
 * pill that each render replaces. render copies a state into these widgets and ends in place,
 * which works out the positions; the event filter runs place again when the surface is resized or
 * shown. neededHeight repeats place's sums from size hints, so the insets and minimum heights in
 * the two have to change together.
 */
#include "presentation/live_view/live_surface_overlays.h"

#include "presentation/common/icon_source.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/quillfence_theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace qf {
namespace {

constexpr int kPillInset = 14;
constexpr int kBottomSide = 16;
constexpr int kBottomInset = 14;
// Widest text column. Its uses add 56 for the message's 28 pixel margins left and right, which
// makes that widget at most 526 wide.
constexpr int kMessageMaxWidth = 470;

// Qt applies this to the widget's children too, so clicks and drags over an overlay reach the
// surface beneath.
void passive(QWidget *widget) { widget->setAttribute(Qt::WA_TransparentForMouseEvents); }

QLabel *wrappedLabel(QuillfenceTextStyle style) {
  auto *label = new QLabel;
  QuillfenceTheme::dark().styleLabel(label, style);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

}  // namespace

LiveSurfaceOverlays::LiveSurfaceOverlays(QWidget *surface) : QObject(surface), surface_(surface) {
  bottomRow_ = new QWidget(surface);
  bottomRow_->setObjectName(QStringLiteral("paired-live-surface-label-row"));
  passive(bottomRow_);
  auto *row = new QHBoxLayout(bottomRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  cameraLabel_ = new QLabel;
  cameraLabel_->setObjectName(QStringLiteral("paired-live-surface-camera-label"));
  cameraLabel_->setStyleSheet(QStringLiteral("color: #F5F7FA; font-weight: 600;"));
  // Readable over a bright picture.
  auto *shadow = new QGraphicsDropShadowEffect(cameraLabel_);
  shadow->setBlurRadius(8);
  shadow->setOffset(0, 0);
  shadow->setColor(Qt::black);
  cameraLabel_->setGraphicsEffect(shadow);
  cameraLabel_->setMinimumWidth(0);
  // Ignored drops the text's own width from the layout, so a long name cannot push the audio icon
  // out of the row; place shortens the text to fit.
  cameraLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(cameraLabel_, 1);
  audio_ = new QLabel;
  audio_->setObjectName(QStringLiteral("paired-live-surface-audio"));
  row->addWidget(audio_);

  stateMessage_ = new QWidget(surface);
  stateMessage_->setObjectName(QStringLiteral("paired-live-surface-state"));
  passive(stateMessage_);
  auto *column = new QVBoxLayout(stateMessage_);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(8);
  stateTitle_ = wrappedLabel(QuillfenceTextStyle::titleLarge);
  stateText_ = wrappedLabel(QuillfenceTextStyle::bodyMedium);
  // A busy phase turns a ring where the phase's icon stands otherwise.
  stateProgress_ = new ProgressRing(34, 3);
  stateProgress_->setObjectName(QStringLiteral("paired-live-loading"));
  stateIcon_ = new IconView("camera"_icon, Qt::white, 46);
  stateIcon_->setObjectName(QStringLiteral("paired-live-phase-icon"));
  column->addWidget(stateProgress_);
  column->addWidget(stateIcon_);
  column->addWidget(stateTitle_);
  column->addWidget(stateText_);
  surface->installEventFilter(this);
}

void LiveSurfaceOverlays::render(const LiveSurfaceOverlayState &state) {
  if (!surface_) return;
  delete status_;
  status_ = new StatusPill(state.phase.label, state.phase.tone, livePhaseIconName(state.phase.icon), false, surface_);
  status_->setObjectName(QStringLiteral("paired-live-surface-status"));
  passive(status_);
  status_->show();

  cameraText_ = state.cameraLabel;
  cameraLabel_->setToolTip(cameraText_);
  cameraLabel_->setAccessibleName(cameraText_);
  if (state.remoteAudioAvailable) {
    const QString tip = state.remoteAudioMuted ? QStringLiteral("Remote audio is muted on this device")
                                               : QStringLiteral("Remote audio is available");
    const IconName speaker = state.remoteAudioMuted ? "speaker-off"_icon : "speaker"_icon;
    audio_->setPixmap(iconPixmap(speaker, QColor(0xF5, 0xF7, 0xFA), 18, audio_->devicePixelRatioF()));
    markIconName(audio_, speaker);
    audio_->setToolTip(tip);
    audio_->setAccessibleName(tip);
    audio_->show();
  } else {
    audio_->hide();
  }
  bottomRow_->show();

  stateTitle_->setText(state.phase.title);
  stateTitle_->setObjectName(QStringLiteral("paired-live-surface-phase-") + state.phaseKey);
  stateText_->setText(state.phase.message);
  stateProgress_->setVisible(state.phase.busy);
  stateIcon_->setVisible(!state.phase.busy);
  stateIcon_->setIcon(livePhaseIconName(state.phase.icon), state.phase.tone);
  stateMessage_->setVisible(!state.video);
  place();
}

QRect LiveSurfaceOverlays::captionGeometry() const { return bottomRow_->geometry(); }

int LiveSurfaceOverlays::neededHeight(int width) const {
  // isHidden reports the widget's own setting, while isVisible would also be false before the
  // surface is shown; the height can thus be asked for in advance.
  if (stateMessage_->isHidden()) return 0;
  const int top = kPillInset + (status_ ? status_->sizeHint().height() : 0) + 4;
  const int message = stateMessage_->heightForWidth(std::min(width, kMessageMaxWidth + 56));
  const int row = std::max(bottomRow_->sizeHint().height(), 22);
  // With a pill 24 high, a message of 200 and a row hint of 18, top is 14 + 24 + 4 = 42 and the
  // result 42 + 200 + 22 + 14 = 278. The minimum size hint takes over when heightForWidth gives
  // -1.
  return top + std::max(message, stateMessage_->minimumSizeHint().height()) + row + kBottomInset;
}

bool LiveSurfaceOverlays::eventFilter(QObject *watched, QEvent *event) {
  // Show matters as well as Resize: in a hidden surface audio_ does not count as visible, so place
  // left its icon no room beside the name.
  if (watched == surface_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) place();
  return false;
}

void LiveSurfaceOverlays::place() {
  if (!surface_) return;
  const int width = surface_->width();
  const int height = surface_->height();
  if (status_) {
    status_->setMaximumWidth(std::max(0, width - 2 * kPillInset));
    status_->resize(std::min(status_->sizeHint().width(), std::max(0, width - 2 * kPillInset)),
                    status_->sizeHint().height());
    status_->move(kPillInset, kPillInset);
    status_->raise();
  }
  const int rowHeight = std::max(bottomRow_->sizeHint().height(), 22);
  bottomRow_->setGeometry(kBottomSide, height - kBottomInset - rowHeight, std::max(0, width - 2 * kBottomSide),
                          rowHeight);
  // One line, shortened with an ellipsis when the surface is narrower than the name.
  const int audioWidth = audio_->isVisible() ? audio_->sizeHint().width() + 8 : 0;
  // Works from the full name, not the label's text, so a widened surface brings back letters cut
  // earlier. On a 300 wide surface the row is 268, and an 18 wide audio icon plus the spacing of 8
  // leaves 242.
  cameraLabel_->setText(cameraLabel_->fontMetrics().elidedText(cameraText_, Qt::ElideRight,
                                                               std::max(0, bottomRow_->width() - audioWidth)));
  bottomRow_->raise();
  if (!stateMessage_->isHidden()) {
    const int messageWidth = std::min(width, kMessageMaxWidth + 56);
    const int top = status_ ? status_->geometry().bottom() + 4 : 0;
    const int available = std::max(0, height - top - rowHeight - kBottomInset);
    const int needed = stateMessage_->heightForWidth(messageWidth);
    // A message taller than the free space is cut to it rather than laid over the row. For a
    // height of 400, top 41 and row 22, 323 is free; a message of 200 then starts at 41 + 61 =
    // 102.
    const int shown = std::min(available, needed > 0 ? needed : stateMessage_->sizeHint().height());
    stateMessage_->setGeometry((width - messageWidth) / 2, top + (available - shown) / 2, messageWidth, shown);
    stateMessage_->raise();
  }
}

}  // namespace qf
