#pragma once
// GStreamer for this process: initialised once, with every debug and log output switched off so
// the engine prints nothing. Also the one way engine code hands work from GStreamer's streaming
// threads to the Qt UI thread.
#include <QObject>

#include <functional>

namespace qf::gst {

// Idempotent; safe to call from the UI thread before any GStreamer use.
void ensureGstreamerReady();

// Queues work on the thread of `context` (the engine, on the UI thread). The work is dropped when
// the context is gone by the time it would run.
void postToUi(QObject *context, std::function<void()> work);

// True when GStreamer has an element factory of that name.
bool hasElement(const char *factoryName);

}  // namespace qf::gst
