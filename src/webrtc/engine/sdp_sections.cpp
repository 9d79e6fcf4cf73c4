/*
 * Reads media sections out of SDP text line by line, and separately hands the whole text to
 * GStreamer's parser. The text readers share one line splitter and trim each line before matching
 * its prefix; a new m= line closes the section before it. Unknown lines are skipped, so malformed
 * text gives fewer results instead of an error, while the GStreamer parse returns an empty holder
 * on failure.
 */
#include "webrtc/engine/sdp_sections.h"

#include <QRegularExpression>

namespace qf::gst {

namespace {

QStringList sdpLines(const QString &sdp) {
  // CRLF comes first in the alternation, so it counts as one break and leaves no empty line
  // between its two characters.
  static const QRegularExpression breaks(QStringLiteral("\r\n|\n|\r"));
  return sdp.split(breaks);
}

}  // namespace

std::optional<int> SdpSection::payloadFor(const QString &encoding) const {
  // The keys are stored in upper case, so "opus" and "OPUS" find the same entry.
  auto it = payloads.find(encoding.toUpper());
  if (it == payloads.end()) return std::nullopt;
  return it->second;
}

std::vector<SdpSection> sdpSections(const QString &sdp) {
  std::vector<SdpSection> sections;
  for (const QString &raw : sdpLines(sdp)) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1String("m="))) {
      // "m=video 9 UDP/TLS/RTP/SAVPF 96" gives the kind "video".
      sections.push_back({line.mid(2).section(QLatin1Char(' '), 0, 0), QString(), {}});
    } else if (!sections.empty() && line.startsWith(QLatin1String("a=mid:"))) {
      sections.back().mid = line.mid(6).trimmed();
    } else if (!sections.empty() && line.startsWith(QLatin1String("a=rtpmap:"))) {
      const QString rest = line.mid(9);
      bool ok = false;
      const int payload = rest.section(QLatin1Char(' '), 0, 0).toInt(&ok);
      // "96 H264/90000" gives payload 96 and the name "H264"; clock rate and channels are cut off
      // at the slash.
      const QString name = rest.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('/'), 0, 0).toUpper();
      // The first payload type of an encoding is the one the offerer prefers.
      if (ok && !sections.back().payloads.contains(name)) sections.back().payloads[name] = payload;
    }
  }
  return sections;
}

std::vector<QString> sdpMids(const QString &sdp) {
  std::vector<QString> mids;
  for (const auto &section : sdpSections(sdp)) mids.push_back(section.mid);
  return mids;
}

QString msidStreamFor(const QString &sdp, const QString &mid) {
  bool inSection = false;
  // An a=msid line may stand before the section's a=mid, so the stream is remembered until the mid
  // is known. The next m= line clears it, which also discards a session-level value.
  QString stream;
  for (const QString &raw : sdpLines(sdp)) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1String("m="))) {
      // The wanted section has ended without a stream, and a later section must not supply one.
      if (inSection) break;
      stream.clear();
    } else if (line.startsWith(QLatin1String("a=mid:"))) {
      inSection = line.mid(6).trimmed() == mid;
    } else if (line.startsWith(QLatin1String("a=msid:")) && stream.isEmpty()) {
      stream = line.mid(7).section(QLatin1Char(' '), 0, 0);
    }
    if (inSection && !stream.isEmpty()) return stream;
  }
  return inSection ? stream : QString();
}

GstSdpMessageHolder parseSdpMessage(const QString &sdp) {
  const QByteArray bytes = sdp.toUtf8();
  if (bytes.isEmpty()) return {};  // the parser asserts on an empty buffer
  GstSdpMessageHolder message;
  gst_sdp_message_new(message.out());
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(bytes.constData()),
                                   static_cast<guint>(bytes.size()), message.get()) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message.get()) == 0) {
    return {};
  }
  return message;
}

}  // namespace qf::gst
