#include "webrtc/engine/gst_runtime.h"

#include "webrtc/engine/gst_holders.h"

#include <QMetaObject>

#include <gst/gst.h>

#include <mutex>

namespace qf::gst {

namespace {

void dropLog(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

}  // namespace

void ensureGstreamerReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing GStreamer or the libraries under it would print reaches the terminal: the product
    // keeps no log. (GLib's structured-log writer is left alone: it may be set only once per
    // process, and a second setter aborts.)
    g_log_set_default_handler(dropLog, nullptr);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_init(nullptr, nullptr);
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    gst_debug_remove_log_function(gst_debug_log_default);
  });
}

void postToUi(QObject *context, std::function<void()> work) {
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

bool hasElement(const char *factoryName) {
  return static_cast<bool>(GstRef<GstElementFactory>(gst_element_factory_find(factoryName)));
}

}  // namespace qf::gst
