#pragma once
// GStreamer for this process: initialised once, with every debug and log output switched off so
// the engine prints nothing. Also the one way engine code hands work from GStreamer's streaming
// threads to the Qt UI thread.
#include <QObject>

#include <QCoroTask>

#include <functional>

namespace qf::gst {

// Idempotent; safe to call from the UI thread before any GStreamer use. Blocks until GStreamer is
// ready, also while the background start below runs.
void ensureGstreamerReady();

// Starts GStreamer on a thread of its own and returns at once, so a fresh profile's scan of every
// plugin runs beside the toolkit's start and the first frame. The process entry calls it once, first
// thing, and joinGstreamerStart() before it returns. An engine built meanwhile does not wait: its
// operations do (gstreamerReady()).
void startGstreamerInBackground();
void joinGstreamerStart();
bool isGstreamerReady();
// Completes once GStreamer is ready: awaits the background start when one runs, else initialises here.
QCoro::Task<> gstreamerReady();
bool gstreamerStartsInBackground();

// Queues work on the thread of `context` (the engine, on the UI thread). The work is dropped when
// the context is gone by the time it would run.
void postToUi(QObject *context, std::function<void()> work);

// True when GStreamer has an element factory of that name.
bool hasElement(const char *factoryName);

}  // namespace qf::gst
