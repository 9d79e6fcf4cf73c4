#include "app/startup/quillfence_window.h"

#include <QVBoxLayout>

namespace qf {

void QuillfenceWindow::setUp() {
  setWindowTitle(QStringLiteral("Quillfence"));
  setLayoutDirection(Qt::LeftToRight);
  setAutoFillBackground(true);
  resize(1100, 760);
  setMinimumSize(360, 360);
}

QuillfenceWindow::QuillfenceWindow(const ContentBuilder &buildContent, QWidget *parent)
    : QWidget(parent), cover_(new WindowOverlayPrivacyCover(this)) {
  setUp();
  // The host's screen is an empty frame until the scheduler exists; the content is built into it then.
  auto *frame = new QWidget;
  host_ = new ScreenHost([frame] { return frame; });
  scheduler_ = new FrameTimingsPrivacyCoverFrameScheduler(this);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(host_);
  auto *frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->addWidget(buildContent(*this));
}

QuillfenceWindow::QuillfenceWindow(const ScreenHost::ScreenBuilder &buildHome, QWidget *parent)
    : QWidget(parent), cover_(new WindowOverlayPrivacyCover(this)) {
  setUp();
  // The cover exists before any content; the scheduler comes last so its sentinel lies on top.
  host_ = new ScreenHost(buildHome);
  scheduler_ = new FrameTimingsPrivacyCoverFrameScheduler(this);
  gate_ = new NativePrivacyCoverRevealGate(host_, cover_, scheduler_, kRevealLimit);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(gate_);
}

}  // namespace qf
