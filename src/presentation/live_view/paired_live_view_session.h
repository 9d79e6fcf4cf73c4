#pragma once
// What the paired live view does with its live session, without drawing: the viewer start, retry
// (a new session after the end, else a reconnect), end, and the one hang-up of each session; the
// reset of the presentation when the session changes, drops out of connected or reconnects; and the
// reaction to the view's visibility (unfocused stops talk; hidden closes focus mode, resets the
// presentation, stops talk and hangs up). A session that drops into `reconnecting` (the media path or
// the camera went away) is reconnected by itself, again after each failed attempt for a bounded number
// of attempts, so a camera that comes back is shown again without a tap; after that, and after a
// start that failed, the view keeps looking for the camera at a slow pace (one attempt per patient
// pause) for as long as it stays open and failed, the failure and the retry button showing meanwhile.
// Each failure asks the link check once whether the pairing service still knows this pairing: a link
// it no longer knows ends the looking, and the view offers pairing again instead of retries. UI thread
// only; the controller must outlive it.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_controller.h"
#include "presentation/live_view/live_video_presentation.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QTimer;

namespace qf {

class PairedLiveViewSession : public QObject {
  Q_OBJECT

 public:
  static constexpr const char *kHangUpReason = "viewer-left";
  // Automatic reconnect attempts after a drop (each waits at most the signalling's peer wait), and
  // the pause between a failed attempt and the next.
  static constexpr int kAutomaticReconnectAttempts = 6;
  static constexpr int kAutomaticReconnectPauseMs = 1000;
  // The pause between the slow attempts after those.
  static constexpr int kPatientReconnectPauseMs = 20000;
  // The pause before each new look for a camera that paused for privacy (each look waits at most the
  // signalling's peer wait, so the camera is met within moments of opening its shutter).
  static constexpr int kPrivacyLookPauseMs = 1000;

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

  // Whether the pairing service still knows this link: true when it answered that it does not. An
  // unreachable service counts as knowing it.
  using LinkEndedCheck = std::function<QCoro::Task<bool>()>;
  void setLinkEndedCheck(LinkEndedCheck check) { linkEndedCheck_ = std::move(check); }
  // The pairing service no longer knows this link: no retry can connect it.
  bool linkEnded() const { return linkEnded_; }
  // Looking for the camera again at the slow pace.
  bool lookingPatiently() const;
  // The camera ended the session by closing its privacy shutter, and the view looks for it until it
  // serves again (or the person ends or retries the view).
  bool pausedForPrivacy() const { return pausedForPrivacy_; }
  // The last attempt ended because the camera never joined it, and none has reached it since: while
  // the view reconnects, that is what it says.
  bool cameraNotAnswering() const { return cameraNotAnswering_; }
  void setPatientReconnectPauseMs(int pause) { patientPauseMs_ = pause; }
  // The attempt of the reconnect running now, counted from the last time the session was connected:
  // the live state counts every reconnect of the session, and a view that came back from one drop
  // tells the next one from its first attempt.
  int reconnectAttemptOfThisDrop() const;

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
  // After a failure: the slow next attempt, unless one runs or is queued.
  void keepLooking();
  QCoro::Task<> checkLink();
  void lookAfterPrivacyPause();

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
  LinkEndedCheck linkEndedCheck_;
  bool linkEnded_ = false;
  bool pausedForPrivacy_ = false;
  bool cameraNotAnswering_ = false;
  bool privacyLookQueued_ = false;
  quint64 linkCheckGeneration_ = 0;
  QTimer *patientTimer_;
  int patientPauseMs_ = kPatientReconnectPauseMs;
  LivePeerPhase observedPhase_ = LivePeerPhase::idle;
  // The live state's reconnect attempt when the session was last connected (or started).
  int attemptsBeforeThisDrop_ = 0;
  std::optional<QString> observedSessionId_;
};

}  // namespace qf
