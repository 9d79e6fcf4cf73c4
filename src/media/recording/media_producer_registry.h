#pragma once
// Every live object that can still write into the encrypted media library (viewer capture
// services, motion and rolling-history clip recorders) registers here, so that account deletion
// can close all of them, wait until each has really finished, and refuse new ones. Admission closes
// for good at the first close(). The composition root owns exactly one. UI thread only.
#include "core/async/shared_operation.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qf {

class QuillfenceMediaProducerCleanupException : public std::runtime_error {
 public:
  QuillfenceMediaProducerCleanupException() : std::runtime_error("Media producer cleanup is incomplete.") {}
};

class MediaProducerAdmissionClosedError : public std::logic_error {
 public:
  MediaProducerAdmissionClosedError() : std::logic_error("Media producer admission is closed.") {}
};

class QuillfenceMediaProducerRegistry {
 public:
  using Close = std::function<QCoro::Task<>()>;

  QuillfenceMediaProducerRegistry();
  ~QuillfenceMediaProducerRegistry();
  QuillfenceMediaProducerRegistry(const QuillfenceMediaProducerRegistry &) = delete;
  QuillfenceMediaProducerRegistry &operator=(const QuillfenceMediaProducerRegistry &) = delete;

  // `close` asks the producer to release; `completion` settles once its release has succeeded.
  // After close(), the producer is still taken in and closed, and MediaProducerAdmissionClosedError
  // is thrown to the caller.
  void registerProducer(Close close, SharedOperation<> completion);

  // Closes admission; completes once every producer has been closed and has finished, or fails
  // with QuillfenceMediaProducerCleanupException. A failed close may be called again.
  QCoro::Task<> close();

  int producerCount() const;
  bool admissionClosed() const;

 private:
  struct Producer;
  struct State;
  static QCoro::Task<> watchCompletion(std::shared_ptr<State> state, std::shared_ptr<Producer> producer);
  static SharedOperation<> closeProducer(std::shared_ptr<State> state, std::shared_ptr<Producer> producer);
  static QCoro::Task<> runProducerClose(std::shared_ptr<State> state, std::shared_ptr<Producer> producer);
  static QCoro::Task<> drain(std::shared_ptr<State> state);
  static QCoro::Task<> runClose(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qf
