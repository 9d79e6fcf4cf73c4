#pragma once
// The application's one top-level window: title "Quillfence", the native privacy cover over it from
// the start, and its home screen inside the privacy-cover reveal gate (reveal limit 2 s) and a screen
// host, so a screen whose build fails shows the closed surface. UI thread only.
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

  explicit QuillfenceWindow(const ScreenHost::ScreenBuilder &buildHome, QWidget *parent = nullptr);

  WindowOverlayPrivacyCover *privacyCover() const { return cover_; }
  ScreenHost *screenHost() const { return host_; }
  NativePrivacyCoverRevealGate *revealGate() const { return gate_; }

 private:
  WindowOverlayPrivacyCover *cover_;
  ScreenHost *host_;
  NativePrivacyCoverRevealGate *gate_;
  FrameTimingsPrivacyCoverFrameScheduler *scheduler_;
};

}  // namespace qf
