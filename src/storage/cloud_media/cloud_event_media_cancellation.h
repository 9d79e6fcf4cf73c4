#pragma once
// Cooperative cancellation of one encryption, created and owned by its caller. cancel() sets the
// flag at once and, on a later turn of the event loop, closes the plaintext reader the encryption
// attached (a reader whose close fails stays attached and the cancel fails with its error). A cancel
// already running is shared; a finished one forgets itself, so a later cancel runs again. Being
// cancelled is final. Copies share one cancellation. UI thread only.
#include "storage/cloud_media/cloud_event_plaintext.h"

#include <QCoroTask>

#include <memory>

namespace qf {

class CloudEventMediaCancellation {
 public:
  CloudEventMediaCancellation();
  ~CloudEventMediaCancellation();
  CloudEventMediaCancellation(const CloudEventMediaCancellation &) = default;
  CloudEventMediaCancellation &operator=(const CloudEventMediaCancellation &) = default;
  bool sameAs(const CloudEventMediaCancellation &other) const { return state_ == other.state_; }

  QCoro::Task<> cancel();
  bool isCancelled() const;
  bool hasAttachedReader() const;

  // Used by the container. A second reader is a state error ("A plaintext reader is already
  // attached."); attaching once cancelled awaits cancel() and then fails with `cancelled`.
  QCoro::Task<> attach(std::shared_ptr<CloudEventPlaintextReader> reader);
  // Forgets the reader if it is still the attached one.
  void detach(const std::shared_ptr<CloudEventPlaintextReader> &reader);
  // Throws CloudEventMediaContainerException(cancelled) once cancelled.
  void throwIfCancelled() const;

  struct State;  // the implementation's

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
