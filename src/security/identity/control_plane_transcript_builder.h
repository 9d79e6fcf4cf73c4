#pragma once
// The length-prefixed binary transcripts that devices sign for the control plane: the UTF-8 label and
// one 0x00 byte, then, in call order, byte fields and text fields as a 4-byte big-endian length and
// the bytes, and integers as 8 bytes big-endian without a length. Lengths are limited to
// 2,147,483,647 although they are written in 4 bytes. Misuse throws ControlPlaneTranscriptFormatError.
#include "security/crypto/byte_view.h"

#include <QString>

#include <stdexcept>

namespace qf {

class ControlPlaneTranscriptFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The 4-byte big-endian UTF-8 length, then the UTF-8 bytes.
QByteArray controlPlaneLengthPrefixedText(const QString &text);

class ControlPlaneTranscriptBuilder {
 public:
  static constexpr qint64 kMaxFieldBytes = 2147483647;

  // An empty label is refused.
  explicit ControlPlaneTranscriptBuilder(const QString &label);

  ControlPlaneTranscriptBuilder &addBytes(ByteView bytes);
  ControlPlaneTranscriptBuilder &addBytes(const QByteArray &bytes) { return addBytes(byteView(bytes)); }
  ControlPlaneTranscriptBuilder &addText(const QString &text);
  // Refuses negative values.
  ControlPlaneTranscriptBuilder &addSignedInt64(qint64 value);
  // The accumulated bytes (a copy; the builder may continue).
  QByteArray takeBytes() const { return bytes_; }

 private:
  QByteArray bytes_;
};

}  // namespace qf
