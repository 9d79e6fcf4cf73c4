/*
 * Builds the byte string that devices sign. ControlPlaneTranscriptBuilder only appends to bytes_,
 * so the order of calls is part of the result, and signer and verifier must make the same calls.
 * Each add method checks its input before appending, so a refused field leaves the transcript as
 * it was.
 */
#include "security/identity/control_plane_transcript_builder.h"

namespace qf {
namespace {

void appendLength(QByteArray &out, std::size_t length) {
  if (length > static_cast<std::size_t>(ControlPlaneTranscriptBuilder::kMaxFieldBytes))
    throw ControlPlaneTranscriptFormatError("A transcript field may not exceed 2147483647 bytes.");
  // Most significant byte first: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((length >> shift) & 0xFF));
}

}  // namespace

QByteArray controlPlaneLengthPrefixedText(const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  out.reserve(4 + utf8.size());
  // Counts UTF-8 bytes, not QString's UTF-16 units: "é" as one unit gives length 2.
  appendLength(out, static_cast<std::size_t>(utf8.size()));
  out.append(utf8);
  return out;
}

ControlPlaneTranscriptBuilder::ControlPlaneTranscriptBuilder(const QString &label) {
  if (label.isEmpty()) throw ControlPlaneTranscriptFormatError("A transcript label may not be empty.");
  bytes_ = label.toUtf8();
  bytes_.append('\0');
}

// The length keeps field borders distinct: "ab" then "c" differs from "a" then "bc".
ControlPlaneTranscriptBuilder &ControlPlaneTranscriptBuilder::addBytes(ByteView bytes) {
  appendLength(bytes_, bytes.size());
  bytes_.append(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return *this;
}

ControlPlaneTranscriptBuilder &ControlPlaneTranscriptBuilder::addText(const QString &text) {
  bytes_.append(controlPlaneLengthPrefixedText(text));
  return *this;
}

ControlPlaneTranscriptBuilder &ControlPlaneTranscriptBuilder::addSignedInt64(qint64 value) {
  if (value < 0) throw ControlPlaneTranscriptFormatError("A transcript integer may not be negative.");
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.append(static_cast<char>((value >> shift) & 0xFF));
  return *this;
}

}  // namespace qf
