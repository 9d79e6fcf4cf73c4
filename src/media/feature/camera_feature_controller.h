#pragma once
// The lifecycle every Camera Mode feature controller shares (rolling history, event clips, motion,
// motion settings, sound): one immutable state published with stateChanged() only when it changed and
// never after close, a generation counter every continuation compares, work kept until it settles,
// and one close. close() marks the controller closed and raises the generation at once, then runs the
// feature's own teardown; later calls await the same operation (a failed close may be called again),
// and dispose() begins it without waiting and drops the listeners. UI thread only.
#include "core/async/shared_operation.h"

#include <QFuture>
#include <QObject>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qf {

class CameraFeatureLifecycle : public QObject {
  Q_OBJECT

 public:
  ~CameraFeatureLifecycle() override;

  bool isClosed() const { return closed_; }
  // The first call begins closing; every later call awaits the same operation.
  QCoro::Task<> close();
  // Begins closing when not yet closed, without waiting, and drops every listener.
  void dispose();

 signals:
  void stateChanged();

 protected:
  explicit CameraFeatureLifecycle(QObject *parent);

  // The feature's teardown. Runs once close has begun (the controller is closed and the generation
  // raised); its part before the first wait runs at once. It may outlive the controller: after a wait
  // it touches the controller only while alive() says so.
  virtual QCoro::Task<> closeFeature() = 0;

  qint64 generation() const { return generation_; }
  qint64 nextGeneration() { return ++generation_; }
  bool isCurrent(qint64 generation) const { return !closed_ && generation_ == generation; }
  // Expires when the controller is destroyed: continuations that may outlive it check it first.
  std::weak_ptr<const bool> alive() const { return alive_; }

  // Keeps `operation` until it settles; settleTracked() waits for it.
  template <typename T>
  SharedOperation<T> track(SharedOperation<T> operation) {
    keep(operation.settledFuture());
    return operation;
  }
  // Starts `work` as a kept operation; its failure stays with the operation.
  SharedOperation<> track(std::function<QCoro::Task<>()> work);
  bool hasTrackedWork() const;
  // Waits until every kept operation, also those kept meanwhile, has settled.
  QCoro::Task<> settleTracked();

 private:
  void keep(QFuture<void> settled);
  SharedOperation<> beginClose();

  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  std::map<quint64, QFuture<void>> tracked_;
  quint64 nextTrackId_ = 0;
  std::optional<SharedOperation<>> closing_;
  qint64 generation_ = 0;
  bool closed_ = false;
};

// A feature controller over one immutable `State` (comparable with ==).
template <typename State>
class CameraFeatureController : public CameraFeatureLifecycle {
 public:
  const State &state() const { return state_; }

 protected:
  explicit CameraFeatureController(QObject *parent, State initial = State())
      : CameraFeatureLifecycle(parent), state_(std::move(initial)) {}

  // Publishes `next` when it differs; nothing once closed.
  void setState(State next) {
    if (isClosed() || next == state_) return;
    state_ = std::move(next);
    emit stateChanged();
  }

 private:
  State state_;
};

}  // namespace qf
