/*
 * Keeps the cancelled flag, the attached reader and any running cancel in one shared state, so
 * copies of the object and the close still in progress see the same values. Cancelling sets the
 * flag synchronously and leaves the closing to a shared operation; attaching checks the flag only
 * after storing the reader.
 */
#include "storage/cloud_media/cloud_event_media_cancellation.h"

#include "core/async/shared_operation.h"
#include "storage/cloud_media/cloud_event_media_exception.h"

#include <QTimer>

#include <QCoroTimer>

#include <optional>
#include <stdexcept>

namespace qf {

struct CloudEventMediaCancellation::State {
  std::shared_ptr<CloudEventPlaintextReader> attached;
  bool cancelled = false;
  std::optional<SharedOperation<>> pendingCancel;
};

namespace {

using State = CloudEventMediaCancellation::State;

QCoro::Task<> closeTakenReader(std::shared_ptr<State> state, std::shared_ptr<CloudEventPlaintextReader> reader) {
  // A later turn of the event loop: the encryption that is reading sees the flag first.
  QTimer turn;
  turn.setSingleShot(true);
  turn.start(0);
  co_await turn;
  // Cancelling before a reader was attached only sets the flag.
  if (!reader) co_return;
  auto closing = reader->close();
  co_await std::move(closing);
  // Skipped when close throws. The comparison spares a different reader attached during the wait.
  if (state->attached == reader) state->attached.reset();
}

}  // namespace

CloudEventMediaCancellation::CloudEventMediaCancellation() : state_(std::make_shared<State>()) {}
CloudEventMediaCancellation::~CloudEventMediaCancellation() = default;

QCoro::Task<> CloudEventMediaCancellation::cancel() {
  if (state_->pendingCancel) return state_->pendingCancel->result();
  state_->cancelled = true;
  std::shared_ptr<State> state = state_;
  std::shared_ptr<CloudEventPlaintextReader> reader = state->attached;
  SharedOperation<> operation;
  // Stored before the run starts, so the completion callback clears it even if it fires at once.
  // The lambdas hold the state itself, which keeps it alive if the cancellation object is
  // destroyed meanwhile.
  state->pendingCancel = operation;
  operation.run([state, reader]() { return closeTakenReader(state, reader); },
                [state](bool) { state->pendingCancel.reset(); });
  return operation.result();
}

bool CloudEventMediaCancellation::isCancelled() const { return state_->cancelled; }

bool CloudEventMediaCancellation::hasAttachedReader() const { return state_->attached != nullptr; }

QCoro::Task<> CloudEventMediaCancellation::attach(std::shared_ptr<CloudEventPlaintextReader> reader) {
  if (state_->attached) throw std::logic_error("A plaintext reader is already attached.");
  state_->attached = std::move(reader);
  // The reader is already stored, so a cancel started below picks it up. If that cancel fails, its
  // error is thrown instead.
  if (!state_->cancelled) co_return;
  auto cancelling = cancel();
  co_await std::move(cancelling);
  throwCloudMediaFailure(CloudEventMediaContainerFailure::cancelled);
}

void CloudEventMediaCancellation::detach(const std::shared_ptr<CloudEventPlaintextReader> &reader) {
  if (state_->attached == reader) state_->attached.reset();
}

void CloudEventMediaCancellation::throwIfCancelled() const {
  if (state_->cancelled) throwCloudMediaFailure(CloudEventMediaContainerFailure::cancelled);
}

}  // namespace qf
