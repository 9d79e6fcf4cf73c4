#pragma once
// The application's one top-level window: title "Quillfence", the native privacy cover over it from
// the start, and its home screen inside the privacy-cover reveal gate (reveal limit 2 s) and a screen
// host, so a screen whose build fails shows the closed surface. Content that runs its own reveal (the
// App Lock gate) is built with the second constructor: no reveal gate is put around it. UI thread only.
#include "platform/privacy_cover/frame_timings_privacy_cover_frame_scheduler.h"
#include "platform/privacy_cover/window_overlay_privacy_cover.h"
#include "presentation/common/screen_host.h"
#include "presentation/security/native_privacy_cover_reveal_gate.h"

#include <QWidget>

namespace qf {

class QuillfenceWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kRevealLimit{2000};

  using ContentBuilder = std::function<QWidget *(QuillfenceWindow &window)>;

  explicit QuillfenceWindow(const ScreenHost::ScreenBuilder &buildHome, QWidget *parent = nullptr);
  // The content gets the window's cover and frame scheduler and reveals by itself.
  QuillfenceWindow(const ContentBuilder &buildContent, QWidget *parent = nullptr);

  WindowOverlayPrivacyCover *privacyCover() const { return cover_; }
  ScreenHost *screenHost() const { return host_; }
  // Null for content that reveals by itself.
  NativePrivacyCoverRevealGate *revealGate() const { return gate_; }
  PrivacyCoverFrameScheduler *frameScheduler() const { return scheduler_; }

 private:
  void setUp();

  WindowOverlayPrivacyCover *cover_;
  ScreenHost *host_;
  NativePrivacyCoverRevealGate *gate_ = nullptr;
  FrameTimingsPrivacyCoverFrameScheduler *scheduler_;
};

}  // namespace qf
