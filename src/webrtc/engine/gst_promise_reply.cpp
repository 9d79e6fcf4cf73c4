/*
 * Turns a callback-style GstPromise into a coroutine with a time limit. The promise's change
 * function copies the reply and queues it to the context's thread, where it settles a shared
 * outcome; a timer can settle the same outcome with a timeout error. The coroutine waits on that
 * outcome, then sorts the reply into empty, error or a structure for the caller.
 */
#include "webrtc/engine/gst_promise_reply.h"

#include "core/async/shared_operation.h"
#include "webrtc/engine/engine_error.h"
#include "webrtc/engine/gst_runtime.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace qf::gst {

namespace {
constexpr auto kPromiseTimeout = std::chrono::seconds(15);
}

QCoro::Task<GstStructureHolder> awaitPromiseReply(QObject *context, std::function<void(GstPromise *)> send) {
  using Reply = std::shared_ptr<GstStructureHolder>;
  struct Waiter {
    QPointer<QObject> context;
    SharedOperation<Reply> outcome;
  };
  auto *waiter = new Waiter{context, {}};  // freed by the promise's destroy notify
  // The coroutine needs its own handle on the outcome, since the waiter is freed with the promise,
  // possibly before the coroutine resumes.
  auto outcome = waiter->outcome;
  GstPromiseRef promise(gst_promise_new_with_change_func(
      [](GstPromise *promise, gpointer data) {
        auto *waiter = static_cast<Waiter *>(data);
        // The promise is already settled when this runs, so the wait only reads the result; an
        // interrupted or expired promise gives null.
        const GstStructure *structure =
            gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
        auto copy =
            std::make_shared<GstStructureHolder>(structure != nullptr ? gst_structure_copy(structure) : nullptr);
        auto outcome = waiter->outcome;
        if (waiter->context) postToUi(waiter->context, [outcome, copy]() mutable { outcome.succeed(copy); });
      },
      waiter, [](gpointer data) { delete static_cast<Waiter *>(data); }));
  QTimer::singleShot(kPromiseTimeout, context, [outcome]() mutable {
    outcome.fail(std::make_exception_ptr(EngineError{"engine_timeout", "The WebRTC engine did not answer in time."}));
  });
  send(promise.get());
  promise.reset();
  Reply structure = co_await outcome.result();
  if (!structure || !*structure) co_return GstStructureHolder();
  const GValue *errorValue = gst_structure_get_value(structure->get(), "error");
  // A field named error that holds another type is not treated as a failure.
  if (errorValue != nullptr && G_VALUE_HOLDS(errorValue, G_TYPE_ERROR)) {
    const GError *error = static_cast<const GError *>(g_value_get_boxed(errorValue));
    throw EngineError{"operation_failed", error != nullptr ? error->message : "The operation failed."};
  }
  // The shared reply may have other holders: the caller gets its own copy.
  co_return GstStructureHolder(gst_structure_copy(structure->get()));
}

}  // namespace qf::gst
