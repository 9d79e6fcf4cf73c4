/*
 * Lifts a native cover in step with two signals, the first drawn frame and changes of the
 * application state. Both lead to the same two steps: the active state cancels the running
 * handshake, raises the generation and arms the handshake for the new number, while another state
 * only cancels and raises. Through isCurrent the handshake can ask whether its generation still
 * counts, so a reveal begun before a change of state no longer passes as current.
 */
#include "presentation/security/native_privacy_cover_reveal_gate.h"

#include <QGuiApplication>
#include <QPointer>
#include <QVBoxLayout>

namespace qf {
namespace {

PrivacyCoverRevealHandshakeOptions gateOptions(NativePrivacyCoverRevealGate *gate, PlatformNativePrivacyCover *cover,
                                               PrivacyCoverFrameScheduler *scheduler,
                                               std::chrono::milliseconds frameTimeout) {
  PrivacyCoverRevealHandshakeOptions options;
  options.cover = [cover] { return cover; };
  options.frameScheduler = [scheduler] { return scheduler; };
  // A handshake armed for generation 3 gets false here as soon as the gate stands at 4.
  options.isCurrent = [gate](qint64 generation) { return gate->generation() == generation; };
  options.frameIsSafe = [] { return true; };
  options.ownerLabel = QString::fromLatin1(NativePrivacyCoverRevealGate::kOwnerLabel);
  options.frameWait = frameTimeout;
  return options;
}

}  // namespace

NativePrivacyCoverRevealGate::NativePrivacyCoverRevealGate(QWidget *child, PlatformNativePrivacyCover *cover,
                                                           PrivacyCoverFrameScheduler *scheduler,
                                                           std::chrono::milliseconds frameTimeout, QWidget *parent)
    : QWidget(parent),
      child_(child),
      scheduler_(scheduler),
      handshake_(gateOptions(this, cover, scheduler, frameTimeout)) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child_) layout->addWidget(child_);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          &NativePrivacyCoverRevealGate::handleLifecycleState);
  if (scheduler_) {
    QPointer<NativePrivacyCoverRevealGate> self(this);
    scheduler_->addPostFrameCallback([self] {
      if (self) self->afterFirstFrame();
    });
    scheduler_->scheduleFrame();
  }
}

NativePrivacyCoverRevealGate::~NativePrivacyCoverRevealGate() {
  // Disconnected first, so that no state change can arm the handshake after it is disposed.
  disconnect(qGuiApp, nullptr, this, nullptr);
  handshake_.dispose();
}

void NativePrivacyCoverRevealGate::afterFirstFrame() {
  // With no state reported yet the application is taken as active; otherwise a start without a
  // notification would leave the handshake unarmed.
  if (!lifecycleState_ || *lifecycleState_ == Qt::ApplicationActive) {
    armNextGeneration();
  } else {
    advanceGeneration();
  }
}

void NativePrivacyCoverRevealGate::handleLifecycleState(Qt::ApplicationState state) {
  lifecycleState_ = state;
  if (state == Qt::ApplicationActive) {
    armNextGeneration();
  } else {
    advanceGeneration();
  }
}

void NativePrivacyCoverRevealGate::armNextGeneration() {
  advanceGeneration();
  handshake_.armFor(generation_);
}

void NativePrivacyCoverRevealGate::advanceGeneration() {
  handshake_.cancel();
  ++generation_;
}

}  // namespace qf
