/*
 * Switches the station's detection controllers on in stages and off together. Activation starts
 * rolling history and sound without waiting, then brings up event clips, the motion config and
 * finally motion, rechecking after each wait that it is still wanted. The generation number is
 * what cancels it: every new activation or deactivation raises it, and an older activation stops
 * at its next check. Deactivation is shared by its callers, and a new activation waits for one in
 * progress.
 */
#include "media/station/camera_station_detection.h"

#include <QPointer>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qf {

namespace {

// Waits for every step; the first failure is raised once all have ended.
QCoro::Task<> awaitAllDetectionSteps(std::vector<QCoro::Task<>> steps) {
  // Keeps the first exception and goes on waiting, so no step is left unfinished when the caller
  // sees the failure.
  std::exception_ptr failure;
  for (auto &step : steps) {
    try {
      co_await std::move(step);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Lets a function that is not a coroutine return a task that has already finished.
QCoro::Task<> completedDetectionStep() { co_return; }

void startDetectionStep(QCoro::Task<> step) {
  // The controllers report their own failures in their states.
  SharedOperation<>::start([&step]() { return std::move(step); });
}

}  // namespace

CameraStationDetectionWork::CameraStationDetectionWork(std::shared_ptr<CameraStationDetectionPorts> ports,
                                                       QObject *parent)
    : QObject(parent), ports_(std::move(ports)) {
  if (!ports_) throw std::invalid_argument("detection ports are required");
}

MotionDetectionLens CameraStationDetectionWork::activeLens() const {
  return ports_->captureUsesFrontCamera() ? MotionDetectionLens::user : MotionDetectionLens::environment;
}

// With both empty, the comparison in activate cannot match, so the config is applied again even if
// the profile is the same.
void CameraStationDetectionWork::forgetAppliedProfile() {
  appliedLens_.reset();
  appliedProfile_.reset();
}

bool CameraStationDetectionWork::stillWanted(qint64 generation) const {
  return !ports_->stationDisposed() && generation == generation_;
}

QCoro::Task<> CameraStationDetectionWork::activate() {
  // The object may be destroyed during any wait below. The guard detects that, and the local ports
  // copy stays usable without touching members.
  QPointer<CameraStationDetectionWork> self(this);
  auto ports = ports_;
  if (deactivation_) {
    auto deactivating = deactivation_->result();
    co_await std::move(deactivating);
    if (!self) co_return;
  }
  // Checked after the wait, since the wish or the capture phase may have changed during it.
  if (!ports->detectionDesired() || ports->capturePhase() != CameraCapturePhase::active) co_return;
  const qint64 generation = ++generation_;
  startDetectionStep(ports->setRollingHistoryCameraActive(true));
  startDetectionStep(ports->setSoundMediaActive(true, ports->captureMicrophoneEnabled()));
  const MotionDetectionLens lens = activeLens();
  ports->selectMotionLens(lens);
  const std::optional<MotionDetectionProfile> profile = ports->confirmedProfile(lens);
  if (!profile) {
    // Motion and event clips wait for a confirmed profile; rolling history and sound run regardless.
    forgetAppliedProfile();
    std::vector<QCoro::Task<>> stopping;
    stopping.push_back(ports->setMotionCameraActive(false));
    stopping.push_back(ports->setEventClipsCameraActive(false));
    auto waiting = awaitAllDetectionSteps(std::move(stopping));
    co_await std::move(waiting);
    co_return;
  }
  // Event clips are ready before motion starts, so the first motion event finds them active.
  auto clips = ports->setEventClipsCameraActive(true);
  co_await std::move(clips);
  if (!self || !stillWanted(generation)) co_return;
  // Skips the config when lens and profile are those last applied. They are recorded only after
  // success, so a failed attempt is repeated by the next activation.
  if (appliedLens_ != lens || appliedProfile_ != *profile) {
    auto applying = ports->applyMotionConfig(profile->toConfig());
    co_await std::move(applying);
    if (!self || !stillWanted(generation)) co_return;
    appliedLens_ = lens;
    appliedProfile_ = *profile;
  }
  if (!stillWanted(generation) || !ports->detectionDesired() || ports->capturePhase() != CameraCapturePhase::active) {
    co_return;
  }
  auto motion = ports->setMotionCameraActive(true);
  co_await std::move(motion);
  if (!self || ports->stationDisposed()) co_return;
  // Detection may have become unwanted while motion was starting; everything is then switched off
  // again, including what this call started.
  if (!ports->detectionDesired() || ports->capturePhase() != CameraCapturePhase::active) {
    auto deactivating = deactivate();
    co_await std::move(deactivating);
  }
}

void CameraStationDetectionWork::handleCommittedMotionEvent(const MotionDetectionEvent &event) {
  if (!ports_->detectionDesired()) return;
  const qint64 key = event.occurredAt().toMSecsSinceEpoch();
  // Keys are whole milliseconds, so two events within the same one count as a duplicate. The 129th
  // key pushes out the oldest, which would then be accepted again.
  if (std::find(committedEventKeys_.begin(), committedEventKeys_.end(), key) != committedEventKeys_.end()) return;
  committedEventKeys_.push_back(key);
  while (committedEventKeys_.size() > kMaximumCommittedEventKeys) committedEventKeys_.pop_front();
  startDetectionStep(ports_->handleClipMotionEvent(event));
}

QCoro::Task<> CameraStationDetectionWork::handleConfirmedMotionActivity() {
  if (!ports_->detectionDesired()) return completedDetectionStep();
  return ports_->noteClipActivity();
}

QCoro::Task<> CameraStationDetectionWork::deactivate() {
  if (deactivation_) return deactivation_->result();
  // Makes a waiting activation stale before the controllers are told to stop.
  ++generation_;
  std::vector<QCoro::Task<>> steps;
  // QCoro tasks begin running when called, so all four stops are under way before the first is
  // awaited.
  steps.push_back(ports_->setMotionCameraActive(false));
  steps.push_back(ports_->setEventClipsCameraActive(false));
  steps.push_back(ports_->setRollingHistoryCameraActive(false));
  steps.push_back(ports_->setSoundMediaActive(false, false));
  SharedOperation<> operation;
  // Stored before the run, so that a completion arriving at once finds it and can clear it.
  deactivation_ = operation;
  const qint64 deactivationId = ++deactivationCount_;
  QPointer<CameraStationDetectionWork> self(this);
  operation.run([&steps]() { return awaitAllDetectionSteps(std::move(steps)); },
                [self, deactivationId](bool) {
                  // Clears the stored operation only if no later deactivation has taken its place.
                  if (self && self->deactivationCount_ == deactivationId) self->deactivation_.reset();
                });
  return operation.result();
}

}  // namespace qf
