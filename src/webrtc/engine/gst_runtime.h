#pragma once
// GStreamer for this process: initialised once, with every debug and log output switched off so
// the engine prints nothing. Also the one way engine code hands work from GStreamer's streaming
// threads to the Qt UI thread.
#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace qf::gst {

// Idempotent; safe to call from the UI thread before any GStreamer use. Blocks until GStreamer is
// ready, also while the background start below runs.
void ensureGstreamerReady();

// Starts GStreamer on a thread of its own and returns at once, so a fresh profile's scan of every
// plugin runs beside whatever the UI thread does. Calling it again does nothing. An engine built
// before the start does not wait for it: its operations do (gstreamerReady()).
void startGstreamerInBackground();
// The same once `pause` has passed on the calling thread's event loop, unless something began the
// start in the meantime. On a fresh profile the plugin scan slows every request the window answers,
// those of assistive technology reading its first screen among them, so the process entry leaves the
// first screen a moment to itself; an operation that needs GStreamer sooner begins the start at once.
void startGstreamerInBackgroundAfter(std::chrono::milliseconds pause);
// Makes GStreamer's start the background start's without beginning it yet: engines built from now
// on do not wait for GStreamer, startGstreamerInBackground() begins the start when the process has a
// moment for it, and the first engine operation that needs GStreamer begins it if nothing has. The
// process entry calls it first thing, so the first screen is drawn before a fresh profile's scan of
// every plugin competes with it, and joinGstreamerStart() before it returns.
void deferGstreamerStart();
// Whether the background start has begun (it may still be running).
bool gstreamerStartBegun();
void joinGstreamerStart();
bool isGstreamerReady();
// Completes once GStreamer is ready: begins a deferred start and awaits the background start when
// there is one, else initialises here.
QCoro::Task<> gstreamerReady();
bool gstreamerStartsInBackground();

// Queues work on the thread of `context` (the engine, on the UI thread). The work is dropped when
// the context is gone by the time it would run.
void postToUi(QObject *context, std::function<void()> work);

// True when GStreamer has an element factory of that name.
bool hasElement(const char *factoryName);

}  // namespace qf::gst
