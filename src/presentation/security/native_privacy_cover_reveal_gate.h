#pragma once
// Wraps a screen shown without the App Lock gate and removes the native privacy cover over it once a
// fresh frame has been drawn: after the first frame and after every resume. Every frame counts as
// safe. Any other lifecycle state moves the gate's generation on, which ends a running reveal.
// The child is shown unchanged. UI thread only.
#include "platform/privacy_cover/platform_native_privacy_cover.h"
#include "platform/privacy_cover/privacy_cover_frame_scheduler.h"
#include "platform/privacy_cover/privacy_cover_reveal_handshake.h"

#include <QWidget>

#include <chrono>
#include <optional>

namespace qf {

class NativePrivacyCoverRevealGate : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kOwnerLabel = "Quillfence privacy cover";

  // Neither the cover nor the scheduler is owned; both must outlive the gate.
  NativePrivacyCoverRevealGate(QWidget *child, PlatformNativePrivacyCover *cover, PrivacyCoverFrameScheduler *scheduler,
                               std::chrono::milliseconds frameTimeout = std::chrono::seconds(2),
                               QWidget *parent = nullptr);
  ~NativePrivacyCoverRevealGate() override;

  QWidget *child() const { return child_; }
  qint64 generation() const { return generation_; }

  // The application's lifecycle as the platform reports it; connected to the application state.
  void handleLifecycleState(Qt::ApplicationState state);

 private:
  void afterFirstFrame();
  void armNextGeneration();
  void advanceGeneration();

  QWidget *child_;
  PrivacyCoverFrameScheduler *scheduler_;
  PrivacyCoverRevealHandshake handshake_;
  qint64 generation_ = 0;
  std::optional<Qt::ApplicationState> lifecycleState_;  // unknown until the first notification
};

}  // namespace qf
