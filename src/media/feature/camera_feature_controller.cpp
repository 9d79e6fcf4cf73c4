#include "media/feature/camera_feature_controller.h"

#include <QCoroFuture>

namespace qf {
namespace {

QCoro::Task<> runFeatureWork(std::function<QCoro::Task<>()> work) {
  auto running = work();
  co_await std::move(running);
}

}  // namespace

CameraFeatureLifecycle::CameraFeatureLifecycle(QObject *parent) : QObject(parent) {}

CameraFeatureLifecycle::~CameraFeatureLifecycle() = default;

void CameraFeatureLifecycle::keep(QFuture<void> settled) {
  const quint64 id = nextTrackId_++;
  tracked_.emplace(id, settled);
  // The continuation dies with this object; until then it forgets the settled entry.
  settled.then(this, [this, id] { tracked_.erase(id); });
}

SharedOperation<> CameraFeatureLifecycle::track(std::function<QCoro::Task<>()> work) {
  SharedOperation<> operation;
  // Kept before the work runs: work that settles at once still finds its entry.
  keep(operation.settledFuture());
  operation.run([work = std::move(work)]() { return runFeatureWork(work); });
  return operation;
}

bool CameraFeatureLifecycle::hasTrackedWork() const {
  for (const auto &[id, settled] : tracked_) {
    if (!settled.isFinished()) return true;
  }
  return false;
}

QCoro::Task<> CameraFeatureLifecycle::settleTracked() {
  const std::weak_ptr<const bool> alive = alive_;
  while (!alive.expired()) {
    std::optional<QFuture<void>> pending;
    for (const auto &[id, settled] : tracked_) {
      if (!settled.isFinished()) {
        pending = settled;
        break;
      }
    }
    if (!pending) co_return;
    co_await *pending;
  }
}

SharedOperation<> CameraFeatureLifecycle::beginClose() {
  if (closing_) return *closing_;
  closed_ = true;
  ++generation_;
  const std::weak_ptr<const bool> alive = alive_;
  SharedOperation<> operation;
  closing_ = operation;
  operation.run([this]() { return closeFeature(); },
                [this, alive](bool failed) {
                  // A failed close is forgotten, so that a later close() tries again.
                  if (failed && !alive.expired()) closing_.reset();
                });
  return operation;
}

QCoro::Task<> CameraFeatureLifecycle::close() { return beginClose().result(); }

void CameraFeatureLifecycle::dispose() {
  if (!closed_) beginClose();
  disconnect(this, &CameraFeatureLifecycle::stateChanged, nullptr, nullptr);
}

}  // namespace qf
