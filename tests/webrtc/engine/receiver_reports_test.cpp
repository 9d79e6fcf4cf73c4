#include "webrtc/engine/receiver_reports.h"

#include "webrtc/engine/gst_runtime.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qf::gst {
namespace {

class ReceiverReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureGstreamerReady(); }
};

struct Block {
  guint32 ssrc;
  guint8 fraction;  // in 256ths
  gint32 lost;
  guint32 highest;
};

// One compound RTCP packet: a receiver report from `reporter` with `blocks`, then a sender report
// with `senderBlocks` and an SDES packet, as a receiver that also sends (talk audio) writes them.
GstBuffer *compound(guint32 reporter, const std::vector<Block> &blocks, const std::vector<Block> &senderBlocks = {}) {
  GstBuffer *buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
  gst_rtcp_packet_rr_set_ssrc(&packet, reporter);
  for (const Block &b : blocks) gst_rtcp_packet_add_rb(&packet, b.ssrc, b.fraction, b.lost, b.highest, 0, 0, 0);
  if (!senderBlocks.empty()) {
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet);
    gst_rtcp_packet_sr_set_sender_info(&packet, reporter, 0, 0, 0, 0);
    for (const Block &b : senderBlocks) gst_rtcp_packet_add_rb(&packet, b.ssrc, b.fraction, b.lost, b.highest, 0, 0, 0);
  }
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet);
  gst_rtcp_packet_sdes_add_item(&packet, reporter);
  gst_rtcp_buffer_unmap(&rtcp);
  return buffer;
}

// One receiver reports on both senders of a bundled connection in one packet: each sender keeps its
// own block, and the next report replaces only the blocks it carries.
TEST_F(ReceiverReports, EverySendersBlockIsKeptFromOneReceiversReport) {
  constexpr guint32 kAudio = 2222;
  constexpr guint32 kVideo = 1111;
  ReceiverReportLog log;
  std::uint64_t received = 0;
  for (const auto &order : {std::vector<Block>{{kVideo, 64, 3, 900}, {kAudio, 0, 0, 400}},
                            std::vector<Block>{{kAudio, 0, 0, 400}, {kVideo, 64, 3, 900}}}) {
    GstBuffer *buffer = compound(7, order);
    log.noteRtcp(buffer);
    gst_buffer_unref(buffer);
    ++received;
    EXPECT_EQ(log.latest(kVideo), (ReceiverReportBlock{kVideo, 0.25, 3, 900, received}));
    EXPECT_EQ(log.latest(kAudio), (ReceiverReportBlock{kAudio, 0.0, 0, 400, received}));
  }
  // Each block on a sender counts as one more report on it, the same figures again too.
  GstBuffer *later = compound(7, {}, {{kVideo, 0, 4, 1000}});
  log.noteRtcp(later);
  gst_buffer_unref(later);
  EXPECT_EQ(log.latest(kVideo), (ReceiverReportBlock{kVideo, 0.0, 4, 1000, 3}));
  EXPECT_EQ(log.latest(kAudio), (ReceiverReportBlock{kAudio, 0.0, 0, 400, 2}));
  GstBuffer *again = compound(7, {{kVideo, 0, 4, 1000}});
  log.noteRtcp(again);
  gst_buffer_unref(again);
  EXPECT_EQ(log.latest(kVideo), (ReceiverReportBlock{kVideo, 0.0, 4, 1000, 4}));
  EXPECT_FALSE(log.latest(3333));

  // What is not RTCP leaves the log as it was.
  GstBuffer *garbage = gst_buffer_new_allocate(nullptr, 3, nullptr);
  gst_buffer_memset(garbage, 0, 0xff, 3);
  log.noteRtcp(garbage);
  gst_buffer_unref(garbage);
  EXPECT_EQ(log.latest(kVideo), (ReceiverReportBlock{kVideo, 0.0, 4, 1000, 4}));
}

}  // namespace
}  // namespace qf::gst
