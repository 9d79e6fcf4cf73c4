#pragma once
// Shares new motion event clips as end-to-end encrypted cloud copies, off by default and on only
// after the user confirmed. Each committed motion event gets a binding from the cloud port before its
// alert is sent; once both the alert is published and the local clip is committed, both facts are
// recorded with the port and the sealed clip is uploaded, one at a time. At most 4 events are in the
// pipeline; an upload that failed gives its place back at once (the port's journal keeps it for the
// next resume). An upload journal that cannot be read or verified turns sharing off and keeps it off
// until the owner's explicit repair. The local clip always stays in the local library. Observable: one immutable state,
// stateChanged() on every change, nothing after close. No failure reaches the screen as an exception.
// Destroyed without close(), it still abandons its unpublished bindings and closes the port, without
// waiting. UI thread only.
#include "core/async/shared_operation.h"
#include "domain/media/media_library_item.h"
#include "media/cloud_upload/encrypted_motion_clip_cloud_port.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

enum class CameraEncryptedMotionClipSharePhase { unavailable, checking, disabled, ready, uploading, failure };

struct CameraEncryptedMotionClipShareState {
  CameraEncryptedMotionClipSharePhase phase = CameraEncryptedMotionClipSharePhase::checking;
  bool enabled = false;
  bool cameraModeEligible = false;
  bool postTriggerClipsEnabled = false;
  bool foregroundAlertsEnabled = false;
  int pendingUploadCount = 0;
  int uploadedClipCount = 0;
  int failedUploadCount = 0;
  int droppedEventCount = 0;
  int confirmedRecoverableUploadCount = 0;
  std::optional<EncryptedMotionClipCloudReadiness> readiness;
  std::optional<QString> statusMessage;
  // The port's upload journal cannot be read or verified: sharing stays off until the owner repairs it.
  bool uploadJournalUnreadable = false;
  // A repair removed unreadable journal records in this controller's life.
  bool uploadJournalRepaired = false;

  bool prerequisitesReady() const { return readiness && readiness->isReady(); }
  bool canEnable() const {
    return prerequisitesReady() && cameraModeEligible && postTriggerClipsEnabled && foregroundAlertsEnabled;
  }
  bool canRecoverConfirmedUpload() const {
    return confirmedRecoverableUploadCount > 0 && !enabled && phase != CameraEncryptedMotionClipSharePhase::checking &&
           phase != CameraEncryptedMotionClipSharePhase::uploading;
  }
  bool operator==(const CameraEncryptedMotionClipShareState &) const = default;
};

class CameraEncryptedMotionClipShareController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPipelineLimit = 4;
  static constexpr std::chrono::milliseconds kEventDeadline{180'000};
  static constexpr std::chrono::milliseconds kPrepareDeadline{500};

  // `eventDeadline`: how long an event waits for its alert and clip (tests shorten it).
  explicit CameraEncryptedMotionClipShareController(std::shared_ptr<EncryptedMotionClipCloudPort> port,
                                                    QObject *parent = nullptr,
                                                    std::chrono::milliseconds eventDeadline = kEventDeadline);
  ~CameraEncryptedMotionClipShareController() override;

  const CameraEncryptedMotionClipShareState &state() const { return state_; }

  QCoro::Task<> initialize();
  void setEligibility(bool cameraModeEligible, bool foregroundAlertsEnabled, bool postTriggerClipsEnabled);
  QCoro::Task<> setEnabled(bool enabled);
  QCoro::Task<std::optional<EncryptedMotionClipEventBinding>> prepareMotionEventWithDeadline(QDateTime occurrence);
  QCoro::Task<std::optional<EncryptedMotionClipEventBinding>> prepareMotionEvent(QDateTime occurrence);
  void abandonPreparedMotionEvent(const EncryptedMotionClipEventBinding &binding);
  void handleCommittedLocalClip(const MediaLibraryItem &item);
  void handleLocalClipFailed(const QDateTime &occurrence);
  void handleAlertPublished(const EncryptedMotionClipEventBinding &binding,
                            const EncryptedMotionClipAlertPublication &publication);
  void handleAlertFailed(const EncryptedMotionClipEventBinding &binding);
  // The binding of the registered event whose event key has this digest (the alert side knows only it).
  std::optional<EncryptedMotionClipEventBinding> bindingForDigest(const QByteArray &eventKeyDigest) const;
  QCoro::Task<> recoverConfirmedPendingUploads();
  // Repairs an unreadable upload journal through the port, then checks readiness again.
  QCoro::Task<> repairUploadJournal();
  QCoro::Task<> close();
  bool isClosed() const { return closed_; }

 signals:
  void stateChanged();

 private:
  struct PendingEvent {
    explicit PendingEvent(EncryptedMotionClipEventBinding b) : binding(std::move(b)) {}
    EncryptedMotionClipEventBinding binding;
    std::unique_ptr<QTimer> timer;
    std::optional<MediaLibraryItem> clip;
    std::optional<EncryptedMotionClipAlertPublication> publication;
    bool publicationRecorded = false;
    bool localRecordingStarted = false;
    bool localClipRecorded = false;
    bool queued = false;
  };
  struct Preparing {
    bool clipFailed = false;
  };
  using EventPtr = std::shared_ptr<PendingEvent>;

  void setState(CameraEncryptedMotionClipShareState state);
  // By value: the caller's pointer may live in the very map entry this erases.
  void removeEvent(EventPtr event);
  EventPtr currentEvent(const EncryptedMotionClipEventBinding &binding) const;
  std::vector<EncryptedMotionClipEventBinding> clearPipeline();
  void abandonBestEffort(EncryptedMotionClipEventBinding binding);
  QCoro::Task<> abandonAll(std::vector<EncryptedMotionClipEventBinding> bindings);
  QCoro::Task<> cancelTransport();
  void publishQueueFull();
  // Sharing goes off and stays off until the journal is repaired; every pending event is dropped.
  void failClosedOnUnreadableJournal();
  void startPendingRecoveryIfNeeded();
  QCoro::Task<> pendingRecovery(quint64 generation, int n);
  // Awaits one journal record of `event`. On a failure the event leaves, its binding is abandoned and
  // `failureMessage` is shown. True when it was recorded and the event is still this generation's.
  QCoro::Task<bool> recordEventStep(EventPtr event, quint64 generation, std::function<QCoro::Task<>()> step,
                                    QString failureMessage);
  QCoro::Task<> recordPublication(EventPtr event, quint64 generation);
  void recordLocalIfReady(const EventPtr &event);
  QCoro::Task<> recordLocalCommit(EventPtr event, quint64 generation);
  void enqueueIfComplete(const EventPtr &event);
  void startDrainIfNeeded();
  QCoro::Task<> drain(quint64 generation);
  QCoro::Task<> expireEvent(EventPtr event);
  QCoro::Task<> recoverConfirmedRun(quint64 generation, int n);
  bool registered(const EventPtr &event) const;
  bool current(quint64 generation) const { return !closed_ && generation == generation_; }

  std::shared_ptr<EncryptedMotionClipCloudPort> port_;
  std::chrono::milliseconds eventDeadline_;
  CameraEncryptedMotionClipShareState state_;
  std::map<QString, EventPtr> events_;
  std::map<qint64, QString> handleByKey_;
  std::map<qint64, std::shared_ptr<Preparing>> preparing_;
  std::deque<EventPtr> queue_;
  std::optional<SharedOperation<>> drain_;
  std::optional<SharedOperation<>> recovery_;
  std::optional<SharedOperation<>> cancel_;
  std::optional<SharedOperation<>> close_;
  quint64 generation_ = 0;
  // Which operation each slot holds, so that a settle clears only its own.
  quint64 serial_ = 0;
  quint64 cancelSerial_ = 0;
  quint64 recoverySerial_ = 0;
  quint64 drainSerial_ = 0;
  quint64 closeSerial_ = 0;
  int recoverableCount_ = 0;
  bool initialized_ = false;
  bool closed_ = false;
  bool closeFinished_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
