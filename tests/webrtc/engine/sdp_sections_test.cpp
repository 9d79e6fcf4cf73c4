/*
 * Checks how an SDP text is cut into its media sections and what can be read from them: the mids,
 * the payload type behind an encoding name and the stream that a section's msid names. The tests
 * lean on one offer, kOffer, whose traps are a session-level rtpmap, an msid placed before its mid
 * and a non-numeric payload type. The last test hands that offer to GStreamer's SDP parser and
 * reads the mids back from the text it writes.
 */
#include "webrtc/engine/sdp_sections.h"

#include <gtest/gtest.h>

#include <vector>

namespace qf::gst {
namespace {

// A bundled offer of the shape the viewer sends: audio, video and a data section, with the
// session-level lines that must not be taken for a section's.
const char kOffer[] =
    "v=0\n"
    "o=- 1 0 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1 2\n"
    "a=msid-semantic: WMS session-stream\n"
    "a=rtpmap:0 PCMU/8000\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\n"
    "a=mid:0\n"
    "a=rtpmap:111 opus/48000/2\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=msid:talk-stream talk-track\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 104 96\n"
    "a=msid:camera-stream camera-track\n"
    "a=mid:1\n"
    "a=rtpmap:102 H264/90000\n"
    "a=rtpmap:104 H264/90000\n"
    "a=rtpmap:96 VP8/90000\n"
    "a=rtpmap:x H264/90000\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "a=mid:2\n";

// kOffer holds bare line feeds, so replacing them gives the same offer with another line end, for
// instance CRLF.
QString withLineEnds(const char *lf, const char *ending) {
  return QString::fromLatin1(lf).replace(QLatin1Char('\n'), QString::fromLatin1(ending));
}

TEST(SdpSections, SectionsComeInOrderWithMidsAndFirstPayloadsWhateverTheLineEnds) {
  for (const char *ending : {"\n", "\r\n", "\r"}) {
    // Written as hex because a bare line end would be invisible in a failure: CRLF shows as 0d0a.
    SCOPED_TRACE(QByteArray(ending).toHex().toStdString());
    const auto sections = sdpSections(withLineEnds(kOffer, ending));
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].kind, "audio");
    EXPECT_EQ(sections[1].kind, "video");
    EXPECT_EQ(sections[2].kind, "application");
    EXPECT_EQ(sdpMids(withLineEnds(kOffer, ending)), (std::vector<QString>{"0", "1", "2"}));
    // Encoding names are matched without case; the first payload type of a name is the offerer's choice.
    EXPECT_EQ(sections[0].payloadFor("OPUS"), 111);
    EXPECT_EQ(sections[0].payloadFor("opus"), 111);
    // Payload type 0 is a real answer, so a missing name has to give nullopt and not zero.
    EXPECT_EQ(sections[0].payloadFor("PCMU"), 0);
    // 102 and 104 both map to H264 in this section; 102 stands first and wins.
    EXPECT_EQ(sections[1].payloadFor("H264"), 102);
    EXPECT_EQ(sections[1].payloadFor("VP8"), 96);
    EXPECT_EQ(sections[1].payloadFor("OPUS"), std::nullopt);
    // The session-level rtpmap belongs to no section.
    EXPECT_TRUE(sections[2].payloads.empty());
  }
}

TEST(SdpSections, SectionsWithoutMidsKeepTheirPlace) {
  const auto sections = sdpSections("v=0\r\nm=video 9 RTP/AVP 96\r\nm=audio 9 RTP/AVP 111\r\na=mid:a\r\n");
  ASSERT_EQ(sections.size(), 2u);
  // The mid of the audio section that follows must not slip back into this one, which has none and
  // stays empty.
  EXPECT_EQ(sections[0].mid, "");
  EXPECT_EQ(sections[1].mid, "a");
  EXPECT_TRUE(sdpSections("v=0\r\ns=-\r\n").empty());
}

// A stream is looked up by mid, and an empty text stands for both an unknown mid and a section
// without msid, so a caller can't tell the two apart.
TEST(SdpSections, MsidStreamIsTheOneOfTheSectionWithThatMid) {
  struct Case {
    const char *name;
    const char *sdp;
    const char *mid;
    const char *stream;
  };
  const Case cases[] = {
      {"first section", kOffer, "0", "talk-stream"},
      {"msid before the mid line", kOffer, "1", "camera-stream"},
      {"section without msid", kOffer, "2", ""},
      {"unknown mid", kOffer, "7", ""},
      {"no msid does not borrow the next section's",
       "v=0\nm=audio 9 RTP/AVP 111\na=mid:0\nm=video 9 RTP/AVP 96\na=mid:1\na=msid:other x\n", "0", ""},
      {"a stream-less msid is passed on as is", "v=0\nm=video 9 RTP/AVP 96\na=mid:v\na=msid:- t\n", "v", "-"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(msidStreamFor(QString::fromLatin1(c.sdp), QString::fromLatin1(c.mid)), QString::fromLatin1(c.stream))
        << c.name;
  }
}

TEST(SdpSections, ParseGivesWebrtcbinAMessageOnlyForReadableSdpWithMedia) {
  struct Case {
    const char *name;
    QString sdp;
    bool readable;
  };
  const Case cases[] = {
      {"offer", withLineEnds(kOffer, "\r\n"), true},
      {"no media section", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    GstSdpMessageHolder message = parseSdpMessage(c.sdp);
    EXPECT_EQ(static_cast<bool>(message), c.readable) << c.name;
    if (message) EXPECT_EQ(gst_sdp_message_medias_len(message.get()), 3u) << c.name;
  }
  // The text of the message keeps the sections in their order.
  GstSdpMessageHolder message = parseSdpMessage(withLineEnds(kOffer, "\r\n"));
  ASSERT_TRUE(message);
  // The text is newly allocated and belongs to the caller, hence the holder.
  GTextHolder text(gst_sdp_message_as_text(message.get()));
  EXPECT_EQ(sdpMids(QString::fromUtf8(text.get())), (std::vector<QString>{"0", "1", "2"}));
}

}  // namespace
}  // namespace qf::gst
