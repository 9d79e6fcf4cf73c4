#include "app/startup/quillfence_window.h"

#include <QVBoxLayout>

namespace qf {

QuillfenceWindow::QuillfenceWindow(const ScreenHost::ScreenBuilder &buildHome, QWidget *parent)
    : QWidget(parent), cover_(new WindowOverlayPrivacyCover(this)) {
  setWindowTitle(QStringLiteral("Quillfence"));
  setLayoutDirection(Qt::LeftToRight);
  setAutoFillBackground(true);
  resize(1100, 760);
  setMinimumSize(360, 360);
  // The cover exists before any content; the scheduler comes last so its sentinel lies on top.
  host_ = new ScreenHost(buildHome);
  scheduler_ = new FrameTimingsPrivacyCoverFrameScheduler(this);
  gate_ = new NativePrivacyCoverRevealGate(host_, cover_, scheduler_, kRevealLimit);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(gate_);
}

}  // namespace qf
