#pragma once
// What the paired live view does with its live session, without drawing: the viewer start, retry
// (a new session after the end, else a reconnect), end, and the one hang-up of each session; the
// reset of the presentation when the session changes, drops out of connected or reconnects; and the
// reaction to the view's visibility (unfocused stops talk; hidden closes focus mode, resets the
// presentation, stops talk and hangs up). A session that drops into `reconnecting` (the media path or
// the camera went away) is reconnected by itself, again after each failed attempt for a bounded number
// of attempts, so a camera that comes back is shown again without a tap; after that the failure and
// the retry button stay. UI thread only; the controller must outlive it.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_controller.h"
#include "presentation/live_view/live_video_presentation.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace qf {

class PairedLiveViewSession : public QObject {
  Q_OBJECT

 public:
  static constexpr const char *kHangUpReason = "viewer-left";
  // Automatic reconnect attempts after a drop (each waits at most the signalling's peer wait), and
  // the pause between a failed attempt and the next.
  static constexpr int kAutomaticReconnectAttempts = 6;
  static constexpr int kAutomaticReconnectPauseMs = 1000;

  PairedLiveViewSession(LivePeerController *controller, QString sessionId,
                        LiveVideoPresentationController *presentation, QObject *parent = nullptr);

  LivePeerController *controller() const { return controller_; }
  bool retrying() const { return retrying_; }
  bool reconnectingAutomatically() const { return autoReconnecting_ || autoReconnectQueued_; }
  bool ending() const { return ending_; }
  bool hangUpIssued() const { return hangUp_.has_value(); }
  int presentationGeneration() const { return presentationGeneration_; }
  // Connected with remote video: zoom, pan, rotation and focus mode act only then.
  bool hasLiveVideo() const;

  // Starts the viewer session; a failure shows in the live state.
  void startViewer();
  QCoro::Task<> retry();
  QCoro::Task<> endLiveView();
  // The one hang-up of this session; later calls share it.
  QCoro::Task<> hangUpOnce();
  void applyVisibility(LiveViewVisibility visibility);
  // The view is going away: hang up once, without waiting.
  void leave() { ensureHangUp(); }

 signals:
  void changed();
  // The view went hidden: focus mode must close.
  void closeFocusModeRequested();

 private:
  void handleLiveStateChanged();
  void resetPresentation();
  void ensureHangUp();
  void reconnectAutomatically();
  QCoro::Task<> runAutomaticReconnect();
  bool automaticReconnectAllowed() const;

  QPointer<LivePeerController> controller_;
  QString sessionId_;
  QPointer<LiveVideoPresentationController> presentation_;
  std::optional<SharedOperation<void>> hangUp_;
  bool retrying_ = false;
  bool ending_ = false;
  bool autoReconnecting_ = false;
  bool autoReconnectQueued_ = false;
  int autoReconnectAttempts_ = 0;
  int presentationGeneration_ = 0;
  LivePeerPhase observedPhase_ = LivePeerPhase::idle;
  std::optional<QString> observedSessionId_;
};

}  // namespace qf
