#include "webrtc/engine/gst_runtime.h"

#include "webrtc/engine/gst_holders.h"

#include <QFuture>
#include <QMetaObject>
#include <QPromise>

#include <QCoroFuture>

#include <alsa/asoundlib.h>
#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace qf::gst {

namespace {

void dropLog(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// The sound library prints every failure of its own (a machine without a sound card: several lines
// for each audio sink opened) before returning it; the return reaches the audio sink, whose error
// reaches the application through the pipeline as before.
void dropSoundLibraryError(const char *, int, const char *, int, const char *, ...) {}

struct Readiness {
  std::atomic<bool> ready{false};
  std::atomic<bool> inBackground{false};
  QPromise<void> promise;  // finished once GStreamer is ready; thread-safe
  std::atomic<bool> begun{false};
  std::mutex startLock;  // guards start
  std::thread start;

  Readiness() { promise.start(); }
};

Readiness &readiness() {
  static Readiness state;
  return state;
}

}  // namespace

void startGstreamerInBackground() {
  Readiness &state = readiness();
  state.inBackground.store(true);
  const std::lock_guard<std::mutex> guard(state.startLock);
  if (state.begun.exchange(true) || state.ready.load()) return;
  state.start = std::thread([] { ensureGstreamerReady(); });
}

void startGstreamerInBackgroundAfter(std::chrono::milliseconds pause) {
  QTimer::singleShot(pause, [] { startGstreamerInBackground(); });
}

void deferGstreamerStart() { readiness().inBackground.store(true); }

bool gstreamerStartBegun() { return readiness().begun.load(); }

void joinGstreamerStart() {
  Readiness &state = readiness();
  std::thread start;
  {
    const std::lock_guard<std::mutex> guard(state.startLock);
    start = std::move(state.start);
  }
  if (start.joinable()) start.join();
}

bool isGstreamerReady() { return readiness().ready.load(); }

bool gstreamerStartsInBackground() { return readiness().inBackground.load(); }

QCoro::Task<> gstreamerReady() {
  Readiness &state = readiness();
  if (state.ready.load()) co_return;
  if (!state.inBackground.load()) {
    ensureGstreamerReady();
    co_return;
  }
  startGstreamerInBackground();  // begins a deferred start; nothing when the start has begun
  QFuture<void> ready = state.promise.future();
  co_await ready;
}

void ensureGstreamerReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing GStreamer or the libraries under it would print reaches the terminal: the product
    // keeps no log. (GLib's structured-log writer is left alone: it may be set only once per
    // process, and a second setter aborts.)
    g_log_set_default_handler(dropLog, nullptr);
    snd_lib_error_set_handler(&dropSoundLibraryError);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_init(nullptr, nullptr);
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    gst_debug_remove_log_function(gst_debug_log_default);
    Readiness &state = readiness();
    state.ready.store(true);
    state.promise.finish();
  });
}

void postToUi(QObject *context, std::function<void()> work) {
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

bool hasElement(const char *factoryName) {
  return static_cast<bool>(GstRef<GstElementFactory>(gst_element_factory_find(factoryName)));
}

}  // namespace qf::gst
