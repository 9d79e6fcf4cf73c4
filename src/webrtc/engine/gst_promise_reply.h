#pragma once
// The reply to a GstPromise that webrtcbin answers, as a coroutine on the UI thread. webrtcbin
// replies on its own thread; the reply is copied there and posted to the thread of `context`.
// No reply within 15 s fails with EngineError "engine_timeout"; a reply carrying an error fails
// with "operation_failed". When `context` goes first, a late reply is dropped.
#include "webrtc/engine/gst_holders.h"

#include <QObject>

#include <QCoroTask>

#include <functional>

namespace qf::gst {

// `send` hands the promise to webrtcbin (it is called once, before the first suspension).
// Returns the reply structure, or null when the promise was answered without one.
QCoro::Task<GstStructureHolder> awaitPromiseReply(QObject *context, std::function<void(GstPromise *)> send);

}  // namespace qf::gst
