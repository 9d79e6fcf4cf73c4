/*
 * Collects what the remote receiver reports about each of our SSRCs. A watcher on the webrtcbin
 * finds every rtpsession element, those already inside and those added later, and connects the
 * element's internal session to the shared log. Each arriving RTCP buffer is then validated,
 * mapped and walked packet by packet, and its report blocks are stored under the log's mutex.
 * Readers get a copy of the latest block for an SSRC, so they hold no lock afterwards.
 */
#include "webrtc/engine/receiver_reports.h"

#include <gst/rtp/gstrtcpbuffer.h>

namespace qf::gst {

namespace {

using SharedLog = std::shared_ptr<ReceiverReportLog>;

void noteBlocks(ReceiverReportLog &log, GstRTCPPacket *packet) {
  const guint count = gst_rtcp_packet_get_rb_count(packet);
  for (guint i = 0; i < count; ++i) {
    guint32 ssrc = 0;
    guint8 fraction = 0;
    gint32 lost = 0;
    guint32 highest = 0;
    guint32 jitter = 0;
    guint32 lsr = 0;
    guint32 dlsr = 0;
    gst_rtcp_packet_get_rb(packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
    // The fraction is an 8-bit fixed-point value: 64 becomes 0.25, and 255, the highest, stays
    // just below 1. The report count is left at 0 here because note() fills it in.
    log.note({ssrc, fraction / 256.0, lost, highest});
  }
}

void onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer data) {
  static_cast<SharedLog *>(data)->get()->noteRtcp(buffer);
}

// Each signal connection owns its own heap-allocated shared_ptr, deleted with the closure; this is
// what keeps the log alive while a session can still call it.
void releaseLog(gpointer data, GClosure *) { delete static_cast<SharedLog *>(data); }

// An rtpsession element: its internal session reports what arrives to the log.
void watchSession(GstElement *element, const SharedLog &log) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (factory == nullptr || !g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpsession")) {
    return;
  }
  GObject *session = nullptr;
  g_object_get(element, "internal-session", &session, nullptr);
  if (session == nullptr) return;
  g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(&onReceivingRtcp), new SharedLog(log), &releaseLog,
                        GConnectFlags(0));
  // g_object_get handed over a reference, and the connection does not need it.
  g_object_unref(session);
}

void onDeepElementAdded(GstBin *, GstBin *, GstElement *element, gpointer data) {
  watchSession(element, *static_cast<SharedLog *>(data));
}

}  // namespace

void ReceiverReportLog::note(const ReceiverReportBlock &block) {
  std::lock_guard lock(mutex_);
  ReceiverReportBlock &kept = latest_[block.ssrc];
  // The incoming block carries no count, so the old one is saved before the overwrite: after two
  // blocks on an SSRC the third stores 3. A first block starts from a fresh entry with 0.
  const std::uint64_t received = kept.reportsReceived + 1;
  kept = block;
  kept.reportsReceived = received;
}

void ReceiverReportLog::noteRtcp(GstBuffer *rtcp) {
  // The reduced check also accepts RTCP that does not start with a sender or receiver report.
  if (!gst_rtcp_buffer_validate_reduced(rtcp)) return;
  GstRTCPBuffer mapped = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(rtcp, GST_MAP_READ, &mapped)) return;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&mapped, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) noteBlocks(*this, &packet);
  }
  gst_rtcp_buffer_unmap(&mapped);
}

std::optional<ReceiverReportBlock> ReceiverReportLog::latest(std::uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  auto it = latest_.find(ssrc);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

void watchReceiverReports(GstElement *webrtc, const std::shared_ptr<ReceiverReportLog> &log) {
  g_signal_connect_data(webrtc, "deep-element-added", G_CALLBACK(&onDeepElementAdded), new SharedLog(log), &releaseLog,
                        GConnectFlags(0));
  GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK:
        watchSession(GST_ELEMENT(g_value_get_object(&item)), log);
        // Drops the reference to the element but keeps the value's type for the next round.
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC: gst_iterator_resync(elements); break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

}  // namespace qf::gst
