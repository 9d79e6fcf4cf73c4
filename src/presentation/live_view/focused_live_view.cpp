/*
 * Covers a host widget with a black full-size video surface, fades it in and puts the window into
 * full screen. Key presses on the surface or the exit button pass through eventFilter first, and
 * those on the view itself go to keyPressEvent; both end in handleKey. Each way out calls
 * requestExit, which restores the window, fades out from the current opacity and then hides, emits
 * exited() and schedules deletion. The exit button and the optional tray are positioned by hand,
 * so each resize places them again.
 */
#include "presentation/live_view/focused_live_view.h"

#include "presentation/common/icon_source.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace qf {

FocusedLiveView::FocusedLiveView(QWidget *host, LiveVideoPresentationController *presentation,
                                 const QString &cameraLabel)
    : QWidget(host),
      surface_(new LiveVideoSurface(presentation, this)),
      exit_(new QPushButton(this)),
      opacity_(new QGraphicsOpacityEffect(this)) {
  setObjectName(QString::fromLatin1(kKey));
  setAccessibleName(QStringLiteral("Full-screen live view for ") + cameraLabel);
  // A plain child widget paints no background by default; without this the host would show through
  // wherever the video does not cover it.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);
  setFocusPolicy(Qt::StrongFocus);

  surface_->setObjectName(QStringLiteral("paired-live-focus-video-surface"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(surface_, 1);
  // The exit floats over the video's top right corner: a round icon-only button on translucent black.
  exit_->setObjectName(QStringLiteral("paired-live-focus-exit"));
  exit_->setFixedSize(kExitSize, kExitSize);
  setButtonIcon(exit_, "fullscreen-exit"_icon, QColor(0xF5, 0xF7, 0xFA), 24);
  exit_->setToolTip(QStringLiteral("Exit full-screen live view (Escape or F)"));
  exit_->setAccessibleName(QStringLiteral("Exit full-screen live view"));
  exit_->setCursor(Qt::PointingHandCursor);
  // No padding, and the focus ring inside the 48 px: the application's buttons pad their labels by
  // 20 px a side, which would widen this icon-only circle past its corner (and the window's edge).
  exit_->setStyleSheet(
      QStringLiteral("QPushButton { background: rgba(0, 0, 0, 184); border: 2px solid transparent; border-radius: %1px;"
                     " padding: 0; min-width: %2px; min-height: %2px; }"
                     "QPushButton:focus { border-color: #5FE0C0; }")
          .arg(kExitSize / 2)
          .arg(kExitSize - 4));
  connect(exit_, &QPushButton::clicked, this, &FocusedLiveView::requestExit);
  // The surface takes the keys; the mode's own keys come first.
  surface_->installEventFilter(this);
  exit_->installEventFilter(this);
  // The host is watched only for its resizes, which eventFilter turns into this view's new
  // geometry, as no layout manages it.
  host->installEventFilter(this);

  setGeometry(host->rect());
  setGraphicsEffect(opacity_);
  fade_.setTargetObject(opacity_);
  fade_.setPropertyName("opacity");
  fade_.setStartValue(0.0);
  fade_.setEndValue(1.0);
  fade_.setDuration(kFadeInMs);
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  // Set before show(), so the view does not flash at full opacity before the animation's first
  // step.
  opacity_->setOpacity(0.0);
  show();
  raise();
  placeExit();
  exit_->setFocus(Qt::OtherFocusReason);
  fade_.start();
  QWidget *window = host->window();
  // A window that is already full screen is left alone and not remembered, so leaving focus mode
  // does not take it out of a state this view did not set.
  if (!window->isFullScreen()) {
    fullScreenWindow_ = window;
    windowStateBefore_ = window->windowState();
    // Adding the flag keeps the other state bits, such as maximized, and windowStateBefore_ brings
    // back exactly the earlier combination.
    window->setWindowState(windowStateBefore_ | Qt::WindowFullScreen);
  }
}

// Covers destruction without requestExit, for example when the host is deleted while focus mode is
// open.
FocusedLiveView::~FocusedLiveView() { restoreWindow(); }

void FocusedLiveView::restoreWindow() {
  if (!fullScreenWindow_) return;
  // Forgetting the window first makes a second call do nothing. That matters because both
  // requestExit and the destructor come here, and the user may have changed the window's state in
  // between.
  QPointer<QWidget> window = std::exchange(fullScreenWindow_, nullptr);
  window->setWindowState(windowStateBefore_);
}

void FocusedLiveView::setTray(QWidget *tray, int maxWidth) {
  tray_ = tray;
  trayMaxWidth_ = maxWidth;
  tray->setParent(this);
  // Changing a widget's parent hides it in Qt, so it has to be shown again.
  tray->show();
  placeTray();
}

void FocusedLiveView::placeTray() {
  if (!tray_) return;
  // Leaves 12 px on each side when space is short. For a limit of 920, a 1000 px view gives a 920
  // px tray at x = 40, and a 600 px view gives 576 px at x = 12.
  const int width = std::min(trayMaxWidth_, this->width() - 24);
  const int height = tray_->sizeHint().height();
  tray_->setGeometry((this->width() - width) / 2, this->height() - 58 - height, width, height);
  tray_->raise();
}

void FocusedLiveView::placeExit() {
  exit_->move(width() - kExitMargin - kExitSize, kExitMargin);
  exit_->raise();
}

void FocusedLiveView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  placeExit();
  placeTray();
}

void FocusedLiveView::requestExit() {
  // Only the first request counts; a second would restart the fade and connect the finished
  // handler twice.
  if (exitRequested_) return;
  exitRequested_ = true;
  restoreWindow();
  exit_->setEnabled(false);
  fade_.stop();
  // Starts from the present opacity, so leaving halfway through the fade-in does not jump to full
  // brightness first.
  fade_.setStartValue(opacity_->opacity());
  fade_.setEndValue(0.0);
  fade_.setDuration(kFadeOutMs);
  fade_.setEasingCurve(QEasingCurve::InCubic);
  // Connected only now, because the same animation object also runs the fade-in, whose end must
  // not close the view.
  connect(&fade_, &QPropertyAnimation::finished, this, [this] {
    hide();
    emit exited();
    // Deletion is deferred, since this code still runs inside a signal from fade_, a member of the
    // object being deleted.
    deleteLater();
  });
  fade_.start();
}

bool FocusedLiveView::handleKey(QKeyEvent *event) {
  // Shift is not in the mask, so Shift+F leaves as well.
  if (event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) return false;
  if (event->key() != Qt::Key_Escape && event->key() != Qt::Key_F) return false;
  requestExit();
  return true;
}

bool FocusedLiveView::eventFilter(QObject *watched, QEvent *event) {
  if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  // Returning false passes other keys on to the watched widget, so Space still presses the exit
  // button and the surface keeps its own keys.
  if ((watched == surface_ || watched == exit_) && event->type() == QEvent::KeyPress)
    return handleKey(static_cast<QKeyEvent *>(event));
  return QWidget::eventFilter(watched, event);
}

void FocusedLiveView::keyPressEvent(QKeyEvent *event) {
  if (!handleKey(event)) QWidget::keyPressEvent(event);
}

}  // namespace qf
