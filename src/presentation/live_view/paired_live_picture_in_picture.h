#pragma once
// The paired live view's picture-in-picture: the button's rules, the entry, and the media fence that
// keeps the window video only. Before the window may open, and for as long as it owns the video,
// this viewer does not talk, does not record and does not play the camera's audio: the fence takes
// custody of the remote audio under the live peer's privacy hold, stops talk and recording, and
// re-checks on every change while the window owns the video; whenever it cannot prove silence it
// hangs the session up. After picture-in-picture it gives the audio back as the user left it (the
// restore). Preparation, enforcement and restore are each single flight, started on a later turn,
// and every wait on media is bounded. UI thread only; session and actions outlive it.
#include "core/async/shared_operation.h"
#include "presentation/live_view/live_view_actions.h"
#include "presentation/live_view/paired_live_view_session.h"
#include "presentation/live_view/picture_in_picture_controller.h"

#include <QObject>
#include <QPointer>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

// The outcome of quieting talk, recording and remote audio before picture-in-picture.
enum class PictureInPictureMediaFenceResult { safe, waitingForPeer, pendingTransition, failed };

// The aspect asked of the window for a video of `width` x `height` turned by `quarterTurns`: the
// ratio clamped to 0.5-2.0, the shorter side 1000. An unknown size counts as 16:9.
QSize pictureInPictureAspect(int width, int height, int quarterTurns);

struct PairedLivePictureInPictureOptions {
  // Picture-in-picture may be offered (the shell allows it only while App Lock is off).
  bool enabled = false;
  // A controller owned by the opener; absent, an enabled view makes and owns its own.
  LiveViewPictureInPictureController *controller = nullptr;
  // Told when picture-in-picture starts or stops owning the video.
  std::function<void(bool owned)> onChanged;
};

class PairedLivePictureInPicture : public QObject {
  Q_OBJECT

 public:
  using FenceResult = PictureInPictureMediaFenceResult;
  static constexpr std::chrono::milliseconds kMediaWait{3000};
  static constexpr std::chrono::milliseconds kRecordingWait{8000};
  static constexpr std::chrono::milliseconds kPendingRetryPause{60};
  static constexpr int kMaxPendingAttempts = 4;
  static constexpr int kMaxGenerationRestarts = 16;

  // What the screen lends: its focus mode, message area, lifecycle and frame.
  struct Host {
    std::function<bool()> focusModeOpen;
    std::function<void()> closeFocusMode;
    std::function<void()> clearMessages;
    std::function<Qt::ApplicationState()> lifecycleState;
    // Applies the visibility of the current lifecycle state without reconciling picture-in-picture.
    std::function<void()> applyLifecycleVisibility;
    // Draws the route's current frame now.
    std::function<void()> drawFrame;
    std::function<int()> quarterTurns;
  };

  PairedLivePictureInPicture(PairedLiveViewSession *session, LiveViewActions *actions,
                             PairedLivePictureInPictureOptions options, Host host, QObject *parent = nullptr);
  ~PairedLivePictureInPicture() override;

  LiveViewPictureInPictureController *controller() const { return controller_; }
  bool enabled() const { return options_.enabled; }
  // The window owns the video: phase `entering` or `active`.
  bool ownsVideo() const { return controller_ && controller_->ownsVisibleLifecycle(); }
  bool entering() const { return entering_; }
  bool retrying() const { return retrying_; }
  bool routeExitRequested() const { return routeExitRequested_; }
  bool restorePending() const { return restorePending_; }
  // A preparation, enforcement or restore of the fence is running.
  bool fenceWorkRunning() const { return preparation_ || enforcement_ || restore_; }
  // The route shows the video-only surface.
  bool showsVideoOnly() const { return entering_ || ownsVideo(); }

  bool canEnter() const;
  bool canRetry() const;
  bool buttonShown() const;
  bool buttonEnabled() const { return canEnter() || canRetry(); }
  bool buttonBusy() const;
  bool buttonOffersRetry() const { return controller_ && controller_->state().lastFailure.has_value(); }

  QCoro::Task<> handleButton();
  // The header's button: starts handleButton() and returns.
  void pressButton();
  QCoro::Task<> enter();
  QCoro::Task<FenceResult> prepareFence();
  QCoro::Task<> enforceFence();
  QCoro::Task<> restoreRemoteAudio();
  QCoro::Task<> reconcileAfterResume();
  // Leaving the route while the window owns the video: close the window first, then routeExitCompleted().
  void requestRouteExit();

  // The screen's notifications.
  void handleLiveStateChanged();
  void handleCaptureStateChanged();
  void handleVisibility(LiveViewVisibility visibility, bool reconcile);

  // Once: no more work; an owning window is closed and a controller made here disposed after it.
  void dispose();

 signals:
  void changed();
  void messageShown(const QString &message);
  void routeExitCompleted();

 private:
  struct LiveRead;
  LivePeerController *live() const;
  bool holdInForce() const;
  bool resumed() const;
  bool fenced(const QString &sessionId) const;
  bool liveVideoFor(const std::optional<QString> &sessionId) const;
  QSize aspect() const;
  QCoro::Task<> enterSteps();
  static QCoro::Task<> pressQuietly(QPointer<PairedLivePictureInPicture> self);
  static QCoro::Task<> checkBeforeNativeEntry(QPointer<PairedLivePictureInPicture> self, QString sessionId);
  static QCoro::Task<> initializeThenApply(QPointer<PairedLivePictureInPicture> self,
                                           QPointer<LiveViewPictureInPictureController> controller);
  QCoro::Task<FenceResult> runPreparation(SharedOperation<FenceResult> operation);
  QCoro::Task<FenceResult> performFence();
  QCoro::Task<> runEnforcement(SharedOperation<void> operation);
  QCoro::Task<> runRestore(SharedOperation<void> operation);
  QCoro::Task<> performRestore();
  SharedOperation<bool> startRelease();
  void releaseSettled(const SharedOperation<bool> &release);
  void failClosed();
  void handleControllerChanged();
  void scheduleStateApplication();
  void completeRouteExit();
  void endCustody();
  void requestEnforcement();
  void requestRestore();

  QPointer<PairedLiveViewSession> session_;
  QPointer<LiveViewActions> actions_;
  PairedLivePictureInPictureOptions options_;
  Host host_;
  QPointer<LiveViewPictureInPictureController> controller_;
  std::unique_ptr<LiveViewPictureInPictureController> ownedController_;
  bool ownedReported_ = false;
  bool entering_ = false;
  bool retrying_ = false;
  bool routeExitRequested_ = false;
  bool restorePending_ = false;
  bool wasAudible_ = false;
  std::optional<QString> custodySessionId_;
  bool holdConfirmed_ = false;
  int restoreGeneration_ = 0;
  int enforcementGeneration_ = 0;
  std::optional<SharedOperation<FenceResult>> preparation_;
  std::optional<SharedOperation<void>> enforcement_;
  std::optional<SharedOperation<void>> restore_;
  std::optional<SharedOperation<bool>> release_;
  bool disposed_ = false;
};

}  // namespace qf
