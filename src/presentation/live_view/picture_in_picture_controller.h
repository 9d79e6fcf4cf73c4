#pragma once
// Hands a live view's remote video to the native picture-in-picture window and takes it back. It
// owns the native conversation: one initialization, entry, reconcile and close at a time (each
// shared by its callers), entries the native side answers late confirmed by bounded status checks,
// and closes verified by a status read. No operation throws: a failure ends in a state carrying it.
// While the window may still own the video (an unanswered entry, a refused close) the phase stays
// `entering` or `active`, so screens keep the video off the main window. Made without a port it uses
// the desktop's, which has no native support. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/live_view/picture_in_picture_port.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace qf {

class LiveViewPictureInPictureController : public QObject {
  Q_OBJECT

 public:
  struct Limits {
    // Every native status, entry and close request, and the screen's pre-native callback.
    std::chrono::milliseconds nativeRequest{3000};
    // The first confirmation check of an ambiguous entry; each later one waits twice as long.
    std::chrono::milliseconds confirmationBase{3000};
    // Between a close the native side accepted and the status read that verifies it.
    std::chrono::milliseconds closeSettle{100};
  };
  static constexpr int kMaxConfirmationChecks = 3;
  // Runs right before the native entry request; a throw or a late end cancels the entry.
  using BeforeNativeEntry = std::function<QCoro::Task<>()>;

  explicit LiveViewPictureInPictureController(QObject *parent = nullptr);
  LiveViewPictureInPictureController(std::shared_ptr<LiveViewPictureInPictureNativePort> port, Limits limits,
                                     QObject *parent = nullptr);
  ~LiveViewPictureInPictureController() override;

  const LiveViewPictureInPictureState &state() const { return state_; }
  bool available() const { return state_.available(); }
  bool active() const { return state_.phase == LiveViewPictureInPicturePhase::active; }
  bool entering() const { return state_.phase == LiveViewPictureInPicturePhase::entering; }
  bool ownsVisibleLifecycle() const { return state_.ownsVisibleLifecycle(); }
  bool canEnter() const { return state_.phase == LiveViewPictureInPicturePhase::ready && !close_; }
  bool disposed() const { return disposed_; }

  // Whether picture-in-picture is available.
  QCoro::Task<bool> initialize();
  // Whether the window opened or may be opening (confirmation then follows).
  QCoro::Task<bool> enter(int aspectWidth, int aspectHeight, BeforeNativeEntry beforeNativeEntry);
  // Whether the native window is active; the screens call it when the application is resumed.
  QCoro::Task<bool> reconcile();
  // Whether the window is closed, or there was nothing to close.
  QCoro::Task<bool> close();
  // Once; afterwards no state changes and no notifications. Its owner calls it while the phase is
  // neither `entering` nor `active`.
  void dispose();

 signals:
  void stateChanged();

 private:
  using Failure = LiveViewPictureInPictureFailure;
  using Phase = LiveViewPictureInPicturePhase;

  void setState(Phase phase, std::optional<Failure> failure = std::nullopt);
  QCoro::Task<> runInitialize(SharedOperation<bool> attempt);
  void finishInitialize(const SharedOperation<bool> &attempt, bool result);
  void subscribe();
  void handleActiveEvent(int generation, bool active);
  void handleEventFailure(int generation, Failure failure);
  QCoro::Task<> runEntry(SharedOperation<bool> attempt, int aspectWidth, int aspectHeight,
                         BeforeNativeEntry beforeNativeEntry);
  QCoro::Task<> followLateEntry(SharedOperation<bool> request, int generation);
  void handleLateEntry(int generation, std::optional<bool> accepted, bool failed);
  bool isCurrentEntry(const SharedOperation<bool> &attempt) const;
  void completeEntry(const SharedOperation<bool> &attempt, bool result);
  void completePendingEntry(bool result);
  void failEntry(const SharedOperation<bool> &attempt, Failure failure);
  void clearMarker(int generation);
  void startConfirmation();
  void scheduleConfirmation();
  void cancelConfirmation();
  QCoro::Task<> runConfirmationCheck(int generation);
  void applyNativeTruth(const LiveViewPictureInPictureNativeStatus &status, std::optional<Failure> inactiveFailure);
  QCoro::Task<bool> runReconcile(SharedOperation<bool> operation, int generation);
  QCoro::Task<bool> runClose(SharedOperation<bool> operation);
  QCoro::Task<bool> closeNatively();
  void keepOwnership(Failure failure);

  std::shared_ptr<LiveViewPictureInPictureNativePort> port_;
  Limits limits_;
  LiveViewPictureInPictureState state_;
  std::optional<SharedOperation<bool>> initialization_;
  std::optional<SharedOperation<bool>> entry_;
  std::optional<SharedOperation<bool>> reconcile_;
  std::optional<SharedOperation<bool>> close_;
  NativeEventSubscription events_;
  int eventGeneration_ = 0;
  int stateGeneration_ = 0;
  int nativeEntryGeneration_ = 0;
  std::optional<int> pendingNativeEntry_;
  int confirmationGeneration_ = 0;
  int confirmationAttempts_ = 0;
  QTimer *confirmationTimer_;
  bool nativeAvailable_ = false;
  bool initialized_ = false;
  bool disposed_ = false;
};

}  // namespace qf
