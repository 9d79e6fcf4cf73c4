// Feeds the signalling codec one inbound text frame as a relay would deliver it. Only the codec's
// own refusal may escape; an accepted message re-encodes from its local copy (peer-ready and error
// excepted), and that text decodes again to the same text, or, for a relayed type, is refused only
// for its missing origin.
#include "fuzz_support.h"
#include "network/signaling/signaling_message_codec.h"

#include <QString>

namespace {

using qf::SignalingMessageType;
using qf::SignalingProtocolException;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto &codec = qf::SignalingMessageCodec::shared();
  const QString frame = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  std::unique_ptr<qf::SignalingMessage> message;
  try {
    message = codec.decode(frame);
  } catch (const SignalingProtocolException &refusal) {
    QF_FUZZ_CHECK(!refusal.code().empty());
    return 0;
  }
  QF_FUZZ_CHECK(!message->printed().empty());
  if (message->kind() == SignalingMessageType::peerReady || message->kind() == SignalingMessageType::error) return 0;
  const QString wire = codec.encode(*message->localCopy());
  const bool channel = message->kind() == SignalingMessageType::ping || message->kind() == SignalingMessageType::pong;
  try {
    const auto again = codec.decode(wire);
    QF_FUZZ_CHECK(channel);
    QF_FUZZ_CHECK(codec.encode(*again->localCopy()) == wire);
  } catch (const SignalingProtocolException &refusal) {
    QF_FUZZ_CHECK(!channel && refusal.code() == "missing_message_origin");
  }
  return 0;
}
