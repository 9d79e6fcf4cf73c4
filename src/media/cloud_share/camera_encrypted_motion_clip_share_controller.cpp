/*
 * Carries a motion event from a prepared binding to an uploaded encrypted clip. prepareMotionEvent
 * registers the event; its published alert and its committed local clip may then arrive in either
 * order, but they are recorded with the port one after the other, and an event with both recorded
 * is queued for the single drain. Disabling, lost eligibility, a new initialisation and closing
 * raise generation_, which coroutines compare after a wait, together with the alive_ flag, to drop
 * outdated results. setEnabled has no effect until initialize has loaded the readiness, and
 * closing is final.
 */
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"

#include "media/cloud_share/camera_encrypted_motion_clip_share_rules.h"

#include <algorithm>

namespace qf {

using namespace clip_share_detail;

namespace {

// Abandons every binding together and waits for all; failures are ignored.
QCoro::Task<> abandonBindings(std::shared_ptr<EncryptedMotionClipCloudPort> port,
                              std::vector<EncryptedMotionClipEventBinding> bindings) {
  // The calls are all made before the first wait, so one slow abandon does not hold back the start
  // of the others.
  std::vector<QCoro::Task<>> running;
  for (auto &binding : bindings) {
    // A throw from the call itself, before there is a task to wait for, skips this binding only.
    try {
      running.push_back(ignoringFailure(port->abandonEventBinding(std::move(binding))));
    } catch (...) {
    }
  }
  for (auto &task : running) co_await std::move(task);
}

// The close's steps over what they need rather than over the controller, so that one destroyed
// unclosed leaves them running: the abandons of the unpublished bindings beside the transport cancel
// (already started; a running upload, up to a whole clip, ends now instead of being waited for, and
// the port's queued abandons need not wait behind it), then the running drain and recovery, then the
// port itself, whose failure is the only one reported.
QCoro::Task<> closeSteps(std::shared_ptr<EncryptedMotionClipCloudPort> port,
                         std::vector<EncryptedMotionClipEventBinding> bindings, QCoro::Task<> cancelling,
                         std::optional<SharedOperation<>> drain, std::optional<SharedOperation<>> recovery) {
  co_await abandonBindings(port, std::move(bindings));
  co_await std::move(cancelling);
  co_await settledResult(std::move(drain));
  co_await settledResult(std::move(recovery));
  auto closing = port->close();
  co_await std::move(closing);
}

}  // namespace

CameraEncryptedMotionClipShareController::CameraEncryptedMotionClipShareController(
    std::shared_ptr<EncryptedMotionClipCloudPort> port, QObject *parent, std::chrono::milliseconds eventDeadline)
    : QObject(parent), port_(std::move(port)), eventDeadline_(eventDeadline) {
  // The parameter has been moved from, so the member is tested. With null refused here, the
  // methods below use port_ unchecked.
  if (!port_) throw std::invalid_argument("A cloud port is required.");
}

// The shared flag is cleared first: a coroutine or completion handler that runs from now on sees
// the controller gone and leaves its members alone. The weak pointers alone would not tell them
// while the destructor is still running.
CameraEncryptedMotionClipShareController::~CameraEncryptedMotionClipShareController() {
  *alive_ = false;
  // After close() the pipeline is already empty and the closing steps were started there, so they
  // are not started a second time.
  if (closed_) return;
  closed_ = true;
  ++generation_;
  // A controller that goes without close() still abandons its unpublished bindings and closes the
  // port; nothing waits for that.
  std::vector<EncryptedMotionClipEventBinding> bindings = clearPipeline();
  // The lambda captures by reference and so relies on being called before start returns.
  // closeSteps takes its arguments by value and needs nothing of the controller afterwards.
  SharedOperation<>::start(
      [&] { return closeSteps(port_, std::move(bindings), cancelTransport(), drain_, recovery_); });
}

void CameraEncryptedMotionClipShareController::setState(CameraEncryptedMotionClipShareState state) {
  // Once closed, state_ is frozen and no signal goes out, so callers need not test closed_ before
  // publishing. An equal state is not signalled either.
  if (closed_ || state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

bool CameraEncryptedMotionClipShareController::registered(const EventPtr &event) const {
  const auto found = events_.find(event->binding.handle());
  // The pointers are compared, not just the handles: after clearPipeline another event could stand
  // under the same handle, and a late step of the old one must not act on it.
  return found != events_.end() && found->second == event;
}

// The event is taken by value because a caller may pass the map's own element, as
// abandonPreparedMotionEvent does, and the erase below would destroy it while still in use.
// Removing an event that is no longer registered does nothing.
void CameraEncryptedMotionClipShareController::removeEvent(EventPtr event) {
  if (!registered(event)) return;
  events_.erase(event->binding.handle());
  handleByKey_.erase(occurrenceKey(event->binding.occurredAtUtc()));
  queue_.erase(std::remove(queue_.begin(), queue_.end(), event), queue_.end());
  if (event->timer) event->timer->stop();
}

CameraEncryptedMotionClipShareController::EventPtr CameraEncryptedMotionClipShareController::currentEvent(
    const EncryptedMotionClipEventBinding &binding) const {
  // Alert results that arrive after sharing was turned off or lost its prerequisites find no event
  // and are ignored by the callers.
  if (closed_ || !state_.enabled || !state_.canEnable()) return nullptr;
  const auto found = events_.find(binding.handle());
  if (found == events_.end() || !sameBinding(found->second->binding, binding)) return nullptr;
  return found->second;
}

// Empties the pipeline and returns the bindings the caller still has to abandon. Events whose
// publication was recorded are dropped here too, but left out of the result, so they are not
// abandoned. The callers here raise generation_ first, so that running steps see themselves
// outdated.
std::vector<EncryptedMotionClipEventBinding> CameraEncryptedMotionClipShareController::clearPipeline() {
  std::vector<EncryptedMotionClipEventBinding> unpublished;
  for (const auto &[handle, event] : events_) {
    if (!event->publicationRecorded) unpublished.push_back(event->binding);
    if (event->timer) event->timer->stop();
  }
  events_.clear();
  handleByKey_.clear();
  // This does not stop a running prepare. It finds its generation outdated when the port answers
  // and abandons its binding itself.
  preparing_.clear();
  queue_.clear();
  return unpublished;
}

// For callers that cannot wait, such as signal handlers. Both a throw from the call and a failure
// of the task are swallowed, so the caller's own path goes on.
void CameraEncryptedMotionClipShareController::abandonBestEffort(EncryptedMotionClipEventBinding binding) {
  try {
    QCoro::connect(ignoringFailure(port_->abandonEventBinding(std::move(binding))), this, [] {});
  } catch (...) {
  }
}

QCoro::Task<> CameraEncryptedMotionClipShareController::abandonAll(
    std::vector<EncryptedMotionClipEventBinding> bindings) {
  return abandonBindings(port_, std::move(bindings));
}

// Callers that overlap share one cancel: while cancel_ is set, a further call waits for the
// running operation instead of asking the port again.
QCoro::Task<> CameraEncryptedMotionClipShareController::cancelTransport() {
  if (!cancel_) {
    SharedOperation<> operation;
    // Stored before the run, so that a call made meanwhile finds it and the completion handler has
    // something to reset even if the operation ends at once.
    cancel_ = operation;
    const quint64 serial = ++serial_;
    cancelSerial_ = serial;
    std::weak_ptr<bool> alive = alive_;
    // Only the port is captured, so the cancel can go on after the controller is destroyed.
    operation.run([port = port_]() { return ignoringFailure(port->cancelActiveTransport()); },
                  [this, alive, serial](bool) {
                    // The serial keeps a late completion from clearing a newer cancel that has
                    // taken the place of this one.
                    if (!alive.expired() && *alive.lock() && cancel_ && cancelSerial_ == serial) cancel_.reset();
                  });
  }
  return settledResult(cancel_);
}

void CameraEncryptedMotionClipShareController::publishQueueFull() {
  auto next = state_;
  ++next.droppedEventCount;
  // A drop during an upload is counted but does not replace the upload's phase and message; the
  // failure is shown only when nothing is uploading.
  if (next.phase != Phase::uploading) {
    next.phase = Phase::failure;
    next.statusMessage = QStringLiteral(
        "Cloud sharing is busy. The encrypted local clip is still saved; no automatic backfill was queued.");
  }
  setState(std::move(next));
}

// Turns sharing off after the port reported an unreadable journal. The raised generation and the
// cleared enabled flag stop the drain and the recording steps at their next check. The abandons
// and the cancel are started without waiting, because this runs inside the very steps that are
// being ended.
void CameraEncryptedMotionClipShareController::failClosedOnUnreadableJournal() {
  ++generation_;
  const auto bindings = clearPipeline();
  recoverableCount_ = 0;
  auto next = state_;
  next.phase = Phase::unavailable;
  next.enabled = false;
  next.pendingUploadCount = 0;
  next.confirmedRecoverableUploadCount = 0;
  next.readiness.reset();
  next.uploadJournalUnreadable = true;
  next.uploadJournalRepaired = false;
  next.statusMessage = kJournalUnreadable;
  setState(std::move(next));
  for (const auto &binding : bindings) abandonBestEffort(binding);
  QCoro::connect(cancelTransport(), this, [] {});
}

QCoro::Task<> CameraEncryptedMotionClipShareController::initialize() {
  if (closed_) co_return;
  // A second initialize raises the number again, which makes the first one stop at its next check
  // instead of publishing its readiness.
  const quint64 generation = ++generation_;
  // Taken before clearPipeline, which would empty events_ and hide that there is work to clean up.
  // A first run with nothing started goes straight to loading the readiness.
  const bool cleanup = initialized_ || state_.enabled || !events_.empty() || drain_ || recovery_;
  const auto bindings = clearPipeline();
  auto next = state_;
  next.phase = Phase::checking;
  next.enabled = false;
  next.confirmedRecoverableUploadCount = 0;
  next.readiness.reset();
  next.statusMessage.reset();
  next.uploadJournalUnreadable = false;
  setState(std::move(next));
  std::weak_ptr<bool> alive = alive_;
  if (cleanup) {
    auto abandoning = abandonAll(bindings);
    co_await std::move(abandoning);
    if (alive.expired() || !*alive.lock()) co_return;
    auto cancelling = cancelTransport();
    co_await std::move(cancelling);
    if (alive.expired() || !*alive.lock() || !current(generation)) co_return;
  }
  std::optional<EncryptedMotionClipCloudReadiness> readiness;
  std::exception_ptr failure;
  try {
    auto loading = port_->loadReadiness();
    readiness = co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired() || !*alive.lock() || !current(generation)) co_return;
  // Set after a failed load as well. Whether sharing can then be turned on is left to canEnable.
  initialized_ = true;
  // state_ is copied anew because setEligibility may have turned the flags on during the wait;
  // that path does not raise generation_, and the copy made before the wait would undo it.
  next = state_;
  if (failure) {
    const bool unreadable = unreadableJournal(failure);
    // Other failures tell nothing about the pending uploads, so the count from an earlier load is
    // kept for them.
    if (unreadable) recoverableCount_ = 0;
    next.phase = Phase::unavailable;
    next.enabled = false;
    next.confirmedRecoverableUploadCount = 0;
    next.readiness.reset();
    next.uploadJournalUnreadable = unreadable;
    if (unreadable) next.uploadJournalRepaired = false;
    next.statusMessage = unreadable ? kJournalUnreadable : kNeedsEnrollment;
    setState(std::move(next));
    co_return;
  }
  recoverableCount_ = readiness->recoverablePendingUploadCount();
  next.readiness = readiness;
  next.confirmedRecoverableUploadCount = readiness->confirmedRecoverablePendingUploadCount();
  // Even a ready port leaves sharing off; it takes a call of setEnabled to start it.
  next.phase = readiness->isReady() ? Phase::disabled : Phase::unavailable;
  if (!readiness->isReady()) {
    next.statusMessage = kNeedsEnrollment;
  } else if (recoverableCount_ > 0) {
    next.statusMessage = pendingRecoveryMessage(recoverableCount_);
  } else {
    next.statusMessage.reset();
  }
  setState(std::move(next));
}

void CameraEncryptedMotionClipShareController::setEligibility(bool cameraModeEligible, bool foregroundAlertsEnabled,
                                                              bool postTriggerClipsEnabled) {
  if (closed_) return;
  const bool allOn = cameraModeEligible && foregroundAlertsEnabled && postTriggerClipsEnabled;
  const bool busy = drain_.has_value() || recovery_.has_value();
  const bool changed = cameraModeEligible != state_.cameraModeEligible ||
                       foregroundAlertsEnabled != state_.foregroundAlertsEnabled ||
                       postTriggerClipsEnabled != state_.postTriggerClipsEnabled;
  // A repeated call normally does nothing. The exception is a repeat with a flag off while a drain
  // or recovery is still running: with (false, true, true) given twice, the second call clears and
  // cancels again.
  if (!changed && (allOn || !busy)) return;
  auto next = state_;
  next.cameraModeEligible = cameraModeEligible;
  next.foregroundAlertsEnabled = foregroundAlertsEnabled;
  next.postTriggerClipsEnabled = postTriggerClipsEnabled;
  if (!allOn) {
    ++generation_;
    const auto bindings = clearPipeline();
    // state_ still holds the values from before this call, so the test concerns the old state, not
    // next.
    if (state_.prerequisitesReady()) {
      next.phase = Phase::disabled;
      next.statusMessage = kNeedsPrerequisites;
    } else if (busy) {
      next.phase = Phase::unavailable;
      next.statusMessage = kNeedsEnrollment;
    }
    next.enabled = false;
    next.pendingUploadCount = 0;
    // Published before the abandons and the cancel start, so that a drain woken by them already
    // finds enabled false and takes no further event.
    setState(std::move(next));
    for (const auto &binding : bindings) abandonBestEffort(binding);
    QCoro::connect(cancelTransport(), this, [] {});
    return;
  }
  if (state_.prerequisitesReady()) {
    next.phase = Phase::disabled;
    if (recoverableCount_ > 0) {
      next.statusMessage = pendingRecoveryMessage(recoverableCount_);
    } else {
      next.statusMessage.reset();
    }
  }
  setState(std::move(next));
}

QCoro::Task<> CameraEncryptedMotionClipShareController::setEnabled(bool enabled) {
  if (closed_ || !initialized_ || enabled == state_.enabled) co_return;
  if (enabled) {
    if (!state_.canEnable()) co_return;
    // Raised for turning on as well, so that nothing begun before this moment counts as part of
    // the new run.
    ++generation_;
    auto next = state_;
    next.enabled = true;
    next.phase = Phase::ready;
    next.statusMessage.reset();
    setState(std::move(next));
    // Comes after setState, so that the recovery starts with enabled already set.
    startPendingRecoveryIfNeeded();
    co_return;
  }
  ++generation_;
  const auto bindings = clearPipeline();
  auto next = state_;
  next.enabled = false;
  next.pendingUploadCount = 0;
  next.phase = state_.prerequisitesReady() ? Phase::disabled : Phase::unavailable;
  // When the prerequisites are not ready, the message that explains why stays.
  if (state_.prerequisitesReady()) next.statusMessage.reset();
  setState(std::move(next));
  std::weak_ptr<bool> alive = alive_;
  auto abandoning = abandonAll(bindings);
  co_await std::move(abandoning);
  // Only the controller's existence matters here, since no state is published after the wait.
  if (alive.expired() || !*alive.lock()) co_return;
  auto cancelling = cancelTransport();
  co_await std::move(cancelling);
}

QCoro::Task<std::optional<EncryptedMotionClipEventBinding>>
CameraEncryptedMotionClipShareController::prepareMotionEventWithDeadline(QDateTime occurrence) {
  // Run as a shared operation because the prepare outlives the deadline: the caller gets nothing
  // at kPrepareDeadline, while the port's answer may still come.
  auto operation = SharedOperation<std::optional<EncryptedMotionClipEventBinding>>::start(
      [this, occurrence]() { return prepareMotionEvent(occurrence); });
  std::weak_ptr<bool> alive = alive_;
  auto bounded = settledWithin(operation, kPrepareDeadline);
  const bool timedOut = co_await std::move(bounded);
  if (timedOut) {
    // A binding that comes too late has already been registered by prepareMotionEvent, yet no
    // caller knows of it. It is taken out of the pipeline and abandoned, or it would hold a place
    // until its timer fires.
    QCoro::connect(operation.result(), this, [this, alive](std::optional<EncryptedMotionClipEventBinding> late) {
      if (late && !alive.expired() && *alive.lock()) abandonPreparedMotionEvent(*late);
    });
    co_return std::nullopt;
  }
  auto result = operation.result();
  co_return co_await std::move(result);
}

QCoro::Task<std::optional<EncryptedMotionClipEventBinding>>
CameraEncryptedMotionClipShareController::prepareMotionEvent(QDateTime occurrence) {
  if (closed_ || !state_.enabled || !state_.canEnable() || recovery_) co_return std::nullopt;
  const qint64 key = occurrenceKey(occurrence);
  // Prepares under way count towards the limit. With one place left and two events, the first puts
  // its marker in before it waits, and the second is refused. A second event with the same
  // occurrence key is refused and counted as dropped too.
  if (static_cast<int>(events_.size() + preparing_.size()) >= kPipelineLimit || handleByKey_.contains(key) ||
      preparing_.contains(key)) {
    publishQueueFull();
    co_return std::nullopt;
  }
  // The marker reserves the place and lets handleLocalClipFailed leave a note for an event that
  // has no binding yet.
  auto marker = std::make_shared<Preparing>();
  preparing_[key] = marker;
  const quint64 generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  const auto dropMarker = [&] {
    if (alive.expired() || !*alive.lock()) return;
    // Only this call's own marker is erased. After clearPipeline a newer prepare may have put
    // another one under the same key.
    const auto found = preparing_.find(key);
    if (found != preparing_.end() && found->second == marker) preparing_.erase(found);
  };
  std::optional<EncryptedMotionClipEventBinding> binding;
  bool prepareFailed = false;
  std::exception_ptr failure;
  try {
    auto preparing = port_->prepareEventBinding(occurrence.toUTC());
    binding = co_await std::move(preparing);
    if (occurrenceKey(binding->occurredAtUtc()) != key) throw std::runtime_error("encrypted event occurrence mismatch");
  } catch (...) {
    prepareFailed = true;
    // Kept for later, because C++ allows no co_await inside a catch handler and the abandon below
    // has to be awaited.
    failure = std::current_exception();
  }
  if (prepareFailed) {
    // There is a binding here when the port answered with the wrong occurrence: it was assigned
    // before the check threw, so it still has to be given back.
    if (binding) {
      auto abandoning = ignoringFailure(port_->abandonEventBinding(*binding));
      co_await std::move(abandoning);
    }
    dropMarker();
    if (!alive.expired() && *alive.lock() && current(generation) && unreadableJournal(failure)) {
      failClosedOnUnreadableJournal();
    } else if (!alive.expired() && *alive.lock() && current(generation)) {
      auto next = state_;
      next.phase = Phase::failure;
      ++next.failedUploadCount;
      next.statusMessage = QStringLiteral(
          "Encrypted sharing could not prepare this event. The ordinary alert and local clip continue independently.");
      setState(std::move(next));
    }
    co_return std::nullopt;
  }
  // During the wait sharing may have been turned off or the local clip may have failed. The
  // binding has no use then and is abandoned without counting a failed upload.
  if (alive.expired() || !*alive.lock() || !current(generation) || !state_.enabled || !state_.canEnable() ||
      marker->clipFailed) {
    dropMarker();
    auto abandoning = ignoringFailure(port_->abandonEventBinding(*binding));
    co_await std::move(abandoning);
    co_return std::nullopt;
  }
  // No wait lies between this and the registration below, so no other prepare can take the freed
  // place in between.
  dropMarker();
  // The handle is known only from the port's answer, so a clash of handles cannot be found before
  // the call.
  if (events_.contains(binding->handle()) || handleByKey_.contains(key)) {
    abandonBestEffort(*binding);
    publishQueueFull();
    co_return std::nullopt;
  }
  auto event = std::make_shared<PendingEvent>(*binding);
  event->timer = std::make_unique<QTimer>();
  event->timer->setSingleShot(true);
  // The event owns its timer, so a strong pointer in the timer's own connection would keep both
  // alive for ever.
  connect(event->timer.get(), &QTimer::timeout, this, [this, weak = std::weak_ptr<PendingEvent>(event)] {
    if (auto held = weak.lock()) QCoro::connect(expireEvent(held), this, [] {});
  });
  // The deadline counts from the registration, not from the occurrence, and ends when the event is
  // queued.
  event->timer->start(eventDeadline_);
  events_[binding->handle()] = event;
  handleByKey_[key] = binding->handle();
  co_return binding;
}

void CameraEncryptedMotionClipShareController::abandonPreparedMotionEvent(
    const EncryptedMotionClipEventBinding &binding) {
  const auto found = events_.find(binding.handle());
  if (found != events_.end() && sameBinding(found->second->binding, binding)) removeEvent(found->second);
  // The port is told even if the event has already left the pipeline, since the caller may hold a
  // binding that a reset dropped.
  abandonBestEffort(binding);
}

void CameraEncryptedMotionClipShareController::handleLocalClipFailed(const QDateTime &occurrence) {
  const qint64 key = occurrenceKey(occurrence);
  const auto handle = handleByKey_.find(key);
  if (handle != handleByKey_.end()) {
    // A copy of the pointer, so that the binding can still be read after removeEvent has erased
    // the map's element.
    const EventPtr event = events_.at(handle->second);
    removeEvent(event);
    abandonBestEffort(event->binding);
    return;
  }
  const auto marker = preparing_.find(key);
  // Without a binding there is nothing to abandon yet; prepareMotionEvent reads the flag after its
  // wait and does it then.
  if (marker != preparing_.end()) marker->second->clipFailed = true;
}

void CameraEncryptedMotionClipShareController::handleCommittedLocalClip(const MediaLibraryItem &item) {
  if (closed_) return;
  if (item.kind() != MediaLibraryKind::clip || item.trigger() != MediaLibraryTrigger::motion ||
      item.mimeType() != QLatin1String("video/mp4") ||
      item.storageProtection() == MediaStorageProtection::legacyPlaintext) {
    return;
  }
  const auto handle = handleByKey_.find(occurrenceKey(item.capturedAtUtc()));
  // The clip is matched by occurrence key alone. The camera is compared in enqueueIfComplete, once
  // the publication is there.
  if (handle == handleByKey_.end() || !state_.enabled) return;
  const EventPtr event = events_.at(handle->second);
  // The first clip of an occurrence counts; a later one does not replace it.
  if (event->clip || !state_.canEnable()) return;
  event->clip = item;
  recordLocalIfReady(event);
}

void CameraEncryptedMotionClipShareController::handleAlertPublished(
    const EncryptedMotionClipEventBinding &binding, const EncryptedMotionClipAlertPublication &publication) {
  const EventPtr event = currentEvent(binding);
  if (!event || event->publication) return;
  // A publication with another time is ignored, and the event keeps waiting until its timer ends
  // it.
  if (publication.occurredAtUtc().toMSecsSinceEpoch() != binding.occurredAtUtc().toMSecsSinceEpoch()) return;
  event->publication = publication;
  QCoro::connect(recordPublication(event, generation_), this, [] {});
}

void CameraEncryptedMotionClipShareController::handleAlertFailed(const EncryptedMotionClipEventBinding &binding) {
  const EventPtr event = currentEvent(binding);
  if (!event) return;
  removeEvent(event);
  abandonBestEffort(event->binding);
}

std::optional<EncryptedMotionClipEventBinding> CameraEncryptedMotionClipShareController::bindingForDigest(
    const QByteArray &eventKeyDigest) const {
  for (const auto &[handle, event] : events_) {
    if (event->binding.eventKeyDigestSha256() == eventKeyDigest) return event->binding;
  }
  return std::nullopt;
}

// Runs one recording step at the port and answers true only if it succeeded and the event still
// belongs to the current run. On false the caller just stops: the event is then either gone from
// the pipeline already or has been removed and reported here.
QCoro::Task<bool> CameraEncryptedMotionClipShareController::recordEventStep(EventPtr event, quint64 generation,
                                                                            std::function<QCoro::Task<>()> step,
                                                                            QString failureMessage) {
  std::weak_ptr<bool> alive = alive_;
  bool failed = false;
  std::exception_ptr failure;
  try {
    auto recording = step();
    co_await std::move(recording);
  } catch (...) {
    failed = true;
    failure = std::current_exception();
  }
  if (alive.expired() || !*alive.lock() || !current(generation) || !registered(event)) co_return false;
  if (!failed) co_return true;
  // failClosedOnUnreadableJournal clears the whole pipeline, this event included, so it is not
  // removed separately.
  if (unreadableJournal(failure)) {
    failClosedOnUnreadableJournal();
    co_return false;
  }
  // Removed before the wait, which frees its place at once and stops the timer, so that the expiry
  // cannot report the same event again.
  removeEvent(event);
  auto abandoning = ignoringFailure(port_->abandonEventBinding(event->binding));
  co_await std::move(abandoning);
  if (alive.expired() || !*alive.lock()) co_return false;
  auto next = state_;
  next.phase = Phase::failure;
  ++next.failedUploadCount;
  next.statusMessage = std::move(failureMessage);
  setState(std::move(next));
  co_return false;
}

QCoro::Task<> CameraEncryptedMotionClipShareController::recordPublication(EventPtr event, quint64 generation) {
  std::shared_ptr<EncryptedMotionClipCloudPort> port = port_;
  auto recording = recordEventStep(
      event, generation, [port, event] { return port->recordAlertPublished(event->binding, *event->publication); },
      QStringLiteral(
          "The alert was sent, but its encrypted clip binding could not be confirmed. The local clip remains saved."));
  if (!co_await std::move(recording)) co_return;
  event->publicationRecorded = true;
  recordLocalIfReady(event);
}

void CameraEncryptedMotionClipShareController::recordLocalIfReady(const EventPtr &event) {
  // Called both when the clip arrives and when the publication has been recorded; whichever comes
  // second passes. If the clip is first, publicationRecorded is still false and the call returns,
  // and recordPublication calls again later. localRecordingStarted keeps the step from running
  // twice.
  if (!event->publicationRecorded || !event->clip || event->localRecordingStarted) return;
  event->localRecordingStarted = true;
  QCoro::connect(recordLocalCommit(event, generation_), this, [] {});
}

QCoro::Task<> CameraEncryptedMotionClipShareController::recordLocalCommit(EventPtr event, quint64 generation) {
  std::shared_ptr<EncryptedMotionClipCloudPort> port = port_;
  auto recording = recordEventStep(
      event, generation, [port, event] { return port->recordLocalClip(event->binding, *event->clip); },
      QStringLiteral("The encrypted local clip was saved, but its sealed cloud recovery could not be recorded."));
  if (!co_await std::move(recording)) co_return;
  event->localClipRecorded = true;
  enqueueIfComplete(event);
}

void CameraEncryptedMotionClipShareController::enqueueIfComplete(const EventPtr &event) {
  if (!event->publicationRecorded || !event->localClipRecorded || !event->clip || !event->publication ||
      event->queued) {
    return;
  }
  // A mismatch leaves the event unqueued with its timer running, so expireEvent removes and
  // reports it at the deadline.
  if (event->clip->cameraId() != event->publication->cameraId() ||
      event->clip->capturedAtUtc().toMSecsSinceEpoch() != event->publication->occurredAtUtc().toMSecsSinceEpoch()) {
    return;
  }
  event->queued = true;
  // From here on the upload may take longer than the event deadline without being expired.
  if (event->timer) event->timer->stop();
  queue_.push_back(event);
  auto next = state_;
  next.phase = Phase::uploading;
  next.pendingUploadCount = static_cast<int>(queue_.size());
  next.statusMessage.reset();
  setState(std::move(next));
  startDrainIfNeeded();
}

void CameraEncryptedMotionClipShareController::startDrainIfNeeded() {
  // One drain runs at a time; an event queued meanwhile is picked up by its loop or by the restart
  // below.
  if (drain_ || closed_ || !state_.enabled) return;
  SharedOperation<> operation;
  drain_ = operation;
  const quint64 serial = ++serial_;
  drainSerial_ = serial;
  std::weak_ptr<bool> alive = alive_;
  operation.run([this, generation = generation_]() { return drain(generation); },
                [this, alive, serial](bool) {
                  if (alive.expired() || !*alive.lock() || !drain_ || drainSerial_ != serial) return;
                  drain_.reset();
                  // If sharing is turned off and on during an upload, the old drain ends as
                  // outdated and leaves the new events in the queue. This starts a drain with the
                  // current generation for them.
                  if (!closed_ && state_.enabled && !queue_.empty()) startDrainIfNeeded();
                });
}

QCoro::Task<> CameraEncryptedMotionClipShareController::drain(quint64 generation) {
  std::weak_ptr<bool> alive = alive_;
  const auto live = [&] { return !alive.expired() && *alive.lock() && current(generation) && state_.enabled; };
  while (live() && !queue_.empty()) {
    // The event stays in the queue while it uploads and so counts as pending: with two queued, the
    // state shows 2 during the first upload and 1 during the second.
    const EventPtr event = queue_.front();
    auto next = state_;
    next.phase = Phase::uploading;
    next.pendingUploadCount = static_cast<int>(queue_.size());
    setState(std::move(next));
    // The starting value makes a throw from the port count as a failed upload.
    EncryptedMotionClipCloudUploadOutcome outcome = EncryptedMotionClipCloudUploadOutcome::failed;
    try {
      auto uploading = port_->uploadCommittedClip(event->binding, *event->clip);
      outcome = (co_await std::move(uploading)).outcome();
    } catch (...) {
    }
    // An outdated drain publishes nothing, not even a finished upload; whoever raised the
    // generation has already cleared the queue.
    if (!live()) co_return;
    // Either way the event leaves the pipeline: a failed upload stays with the port's journal, which
    // the next resume picks up, and its place is free for new events at once.
    removeEvent(event);
    next = state_;
    next.pendingUploadCount = static_cast<int>(queue_.size());
    if (outcome == EncryptedMotionClipCloudUploadOutcome::stored) {
      ++next.uploadedClipCount;
      if (queue_.empty()) {
        next.phase = Phase::ready;
        next.statusMessage = QStringLiteral("Encrypted cloud copy confirmed. The local encrypted clip remains saved.");
      } else {
        next.phase = Phase::uploading;
        next.statusMessage.reset();
      }
    } else {
      // Counted so that the upload can be offered for recovery later. If more events are queued,
      // the next round sets the phase back to uploading, while the failure message stays until an
      // upload is stored.
      ++recoverableCount_;
      next.phase = Phase::failure;
      ++next.failedUploadCount;
      next.statusMessage = kUploadFailed;
    }
    setState(std::move(next));
  }
}

QCoro::Task<> CameraEncryptedMotionClipShareController::expireEvent(EventPtr event) {
  // The timeout may arrive after the event was queued or removed; it then belongs to the drain or
  // to nobody.
  if (closed_ || event->queued || !registered(event)) co_return;
  removeEvent(event);
  std::weak_ptr<bool> alive = alive_;
  auto abandoning = ignoringFailure(port_->abandonEventBinding(event->binding));
  co_await std::move(abandoning);
  // The generation is not compared: the event is already removed, and its expiry is counted unless
  // the controller has closed.
  if (alive.expired() || !*alive.lock() || closed_) co_return;
  auto next = state_;
  next.phase = Phase::failure;
  ++next.failedUploadCount;
  next.statusMessage = QStringLiteral(
      "Encrypted sharing expired while waiting for the matching alert and local clip. Any local clip remains saved.");
  setState(std::move(next));
}

QCoro::Task<> CameraEncryptedMotionClipShareController::close() {
  // Calls made while a close is running, or after it succeeded, get the result of that same close.
  if (close_) return close_->result();
  closed_ = true;
  ++generation_;
  std::vector<EncryptedMotionClipEventBinding> bindings = clearPipeline();
  SharedOperation<> operation;
  close_ = operation;
  const quint64 serial = ++serial_;
  closeSerial_ = serial;
  std::weak_ptr<bool> alive = alive_;
  operation.run([&] { return closeSteps(port_, std::move(bindings), cancelTransport(), drain_, recovery_); },
                [this, alive, serial](bool failed) {
                  if (alive.expired() || !*alive.lock()) return;
                  // A close that failed before it finished is forgotten: a later call tries again.
                  if (!failed) {
                    closeFinished_ = true;
                  } else if (!closeFinished_ && close_ && closeSerial_ == serial) {
                    // closed_ stays set, so a new attempt finds an empty pipeline and goes on to
                    // cancel and close the port again.
                    close_.reset();
                  }
                });
  // Taken from the local operation, because a close that failed at once has already reset close_.
  return operation.result();
}

}  // namespace qf
