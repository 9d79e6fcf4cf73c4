#pragma once
// The one codec of the paired signalling channel: exactly one compact JSON object per text frame, an
// exact key set per type, bounded canonical values and a validation pass that also runs before every
// encode. Refusals throw SignalingProtocolException; nothing is repaired. Immutable, any thread.
#include "network/signaling/signaling_messages.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <variant>

namespace qf {

// One frame as the socket delivered it: a text frame or a binary one.
using SignalingFrame = std::variant<QString, QByteArray>;

class SignalingMessageCodec {
 public:
  static constexpr qsizetype kMaximumMessageBytes = 98'304;

  // The one instance the program shares.
  static const SignalingMessageCodec &shared();

  std::unique_ptr<SignalingMessage> decode(const SignalingFrame &frame) const;
  std::unique_ptr<SignalingMessage> decode(const QString &text) const { return decode(SignalingFrame(text)); }
  // The compact text of a locally built message. A decoded message ("outbound_origin_not_allowed")
  // and the two server-only types, peer-ready and error ("outbound_type_not_allowed"), are refused.
  QString encode(const SignalingMessage &message) const;
};

}  // namespace qf
