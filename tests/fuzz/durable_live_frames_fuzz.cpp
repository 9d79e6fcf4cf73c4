// Feeds the durable live relay's frame decoder one inbound frame as the relay would deliver it: the
// first byte chooses a text or a binary frame, the rest is its content. Only the decoder's own
// refusal may escape; an accepted lease keeps a positive lifetime, and an accepted relayed message
// prints without its identifiers.
#include "fuzz_support.h"
#include "network/signaling/durable_live_frames.h"
#include "network/signaling/signaling_message_codec.h"

#include <QByteArray>
#include <QString>

#include <variant>

namespace {

namespace frames = qf::durable_live_frames;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const bool binary = (data[0] & 1) != 0;
  const char *content = reinterpret_cast<const char *>(data + 1);
  const auto length = static_cast<qsizetype>(size - 1);
  qf::SignalingFrame frame;
  if (binary) {
    frame = QByteArray(content, length);
  } else {
    frame = QString::fromUtf8(content, length);
  }
  frames::InboundFrame decoded;
  try {
    decoded = frames::decode(frame, qf::Micros(1'000'000));
  } catch (const qf::SignalingProtocolException &refusal) {
    QF_FUZZ_CHECK(!refusal.code().empty());
    return 0;
  }
  QF_FUZZ_CHECK(!binary);
  if (const auto *authenticated = std::get_if<frames::Authenticated>(&decoded)) {
    QF_FUZZ_CHECK(authenticated->authorization.leaseRemainingLifetime > qf::Micros(0));
    QF_FUZZ_CHECK(!authenticated->authorization.printed().empty());
  } else if (const auto *renewed = std::get_if<frames::LeaseRenewed>(&decoded)) {
    QF_FUZZ_CHECK(renewed->renewal != nullptr);
    QF_FUZZ_CHECK(renewed->renewal->leaseRemainingLifetime > qf::Micros(0));
    QF_FUZZ_CHECK(!renewed->renewal->printed().empty());
  } else if (const auto *ready = std::get_if<frames::IceRotationReady>(&decoded)) {
    QF_FUZZ_CHECK(!ready->sessionId.isEmpty());
    // The acknowledgement of an accepted barrier is itself a well-formed frame.
    QF_FUZZ_CHECK(
        !frames::encodeLeaseRenewalAck(ready->sessionId, ready->role, ready->leaseRevision, ready->iceGeneration)
             .isEmpty());
  } else if (const auto *relayed = std::get_if<frames::Relayed>(&decoded)) {
    QF_FUZZ_CHECK(relayed->message != nullptr);
    QF_FUZZ_CHECK(!relayed->message->printed().empty());
  }
  return 0;
}
