#pragma once
// The media sections of an SDP text, in order: kind, mid and the first payload type of each
// encoding; the stream a section's msid names; and the checked parse into a GstSDPMessage that
// webrtcbin takes. The text readers never refuse anything (webrtcbin's parser is the judge of
// validity) and hold no state: any thread.
#include "webrtc/engine/gst_holders.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace qf::gst {

struct SdpSection {
  QString kind;                     // "audio", "video", "application", ...
  QString mid;                      // empty when the section has no a=mid
  std::map<QString, int> payloads;  // upper-case encoding name -> first payload type for it

  std::optional<int> payloadFor(const QString &encoding) const;
};

// Every m= section in order, session-level lines ignored. Lines may end in CRLF, LF or CR.
std::vector<SdpSection> sdpSections(const QString &sdp);

// The mids of the sections in order (empty for a section without one).
std::vector<QString> sdpMids(const QString &sdp);

// The stream id of the first a=msid line of the section with that mid; empty when there is none.
QString msidStreamFor(const QString &sdp, const QString &mid);

// The SDP as webrtcbin's message type; null when it does not parse or has no media section.
GstSdpMessageHolder parseSdpMessage(const QString &sdp);

}  // namespace qf::gst
