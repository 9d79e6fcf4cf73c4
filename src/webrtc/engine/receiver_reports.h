#pragma once
// The RTCP report blocks a peer connection's receiver sends back, kept per SSRC of ours. The RTP
// session keeps only the last block of each reporter, whichever of our senders it is about, so when
// one receiver reports on the audio and the video sender of a bundled connection, webrtcbin's
// statistics show one of the two and the other sender seems never reported on (its fraction lost,
// its loss counters and its report mark are missing). The log reads every block as the RTCP arrives
// (the RTP session's "on-receiving-rtcp", on its streaming thread) and keeps the latest per SSRC;
// the UI thread reads it when the statistics are taken, with how many blocks on that SSRC came.
// Locked: written and read on two threads.
#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qf::gst {

struct ReceiverReportBlock {
  std::uint32_t ssrc = 0;             // the sender the block is about
  double fractionLost = 0;            // 0..1, since the receiver's report before
  std::int32_t packetsLost = 0;       // cumulative
  std::uint32_t highestSequence = 0;  // extended highest sequence number received
  // The blocks on this sender the log has read, this one included (the log counts them): what tells
  // a reader of the statistics one report from the next.
  std::uint64_t reportsReceived = 0;
  bool operator==(const ReceiverReportBlock &) const = default;
};

class ReceiverReportLog {
 public:
  void note(const ReceiverReportBlock &block);
  // Every report block of the receiver and sender reports in one compound RTCP packet.
  void noteRtcp(GstBuffer *rtcp);
  std::optional<ReceiverReportBlock> latest(std::uint32_t ssrc) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, ReceiverReportBlock> latest_;
};

// Feeds `log` from every RTP session webrtcbin makes in `webrtc` from now on. The log lives as long
// as the longest of the sessions and its owner.
void watchReceiverReports(GstElement *webrtc, const std::shared_ptr<ReceiverReportLog> &log);

}  // namespace qf::gst
