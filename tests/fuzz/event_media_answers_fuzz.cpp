// Feeds the cloud encrypted event media client's answer readers one decoded answer each, and its
// error model one error body. Input: a selector byte, then the JSON text. Only
// ControlPlaneEncryptedEventProtocolException may escape a reader, and an accepted answer must keep
// its record's promises: matching fingerprints, a recipient set whose digest recomputes from its
// recipients in order and whose every binding verifies, readiness available exactly when a recipient
// is registered, a server code of [a-z0-9_]{1,128}.
#include "fuzz_support.h"
#include "json_answer_feed.h"
#include "network/event_media/encrypted_event_http.h"
#include "network/event_media/encrypted_event_media_answer_readers.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

namespace {

namespace answers = qf::encrypted_event_answers;

void readEventMediaAnswer(std::uint8_t selector, const qf::Json &body) {
  switch (selector % 7) {
    case 0: {
      const auto registration = answers::registration(body);
      QF_FUZZ_CHECK(qf::sha256(registration.fields().publicKey) == registration.publicKeyFingerprintSha256());
      QF_FUZZ_CHECK(qf::sha256(registration.devicePublicKeySpki()) == registration.fields().deviceFingerprintSha256);
      break;
    }
    case 1: {
      const auto readiness = answers::readiness(body);
      QF_FUZZ_CHECK(readiness.recipientSetAvailable() == (readiness.registeredRecipientCount() > 0));
      break;
    }
    case 2: answers::uploadCredential(body); break;
    case 3: {
      const auto set = answers::recipientSet(body, answers::recipients(answers::recipientList(body)));
      QF_FUZZ_CHECK(set.computeDigest() == set.recipientSetDigestSha256());
      for (const auto &recipient : set.recipients()) QF_FUZZ_CHECK(recipient.verifyBinding());
      break;
    }
    case 4: answers::commitResult(body); break;
    case 5: {
      const auto grant = answers::playbackGrant(body);
      QF_FUZZ_CHECK(qf::sha256(grant.fields().cameraPublicKeySpki) == grant.fields().cameraPublicKeyFingerprintSha256);
      QF_FUZZ_CHECK(grant.ciphertextSha256().size() == 32);
      break;
    }
    case 6: {
      const auto policy = answers::playbackPolicy(body);
      QF_FUZZ_CHECK(policy.fields().grantRevision >= 1);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const QByteArray text = qf::fuzz::bytesOf(data + 1, size - 1);
  if (data[0] == 0xFF) {
    // The error model: any body gives a server code of the allowed form or none, never a failure.
    const auto code = qf::encrypted_event_http::apiErrorCode("application/json", text);
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]{1,128}")));
    if (code) QF_FUZZ_CHECK(form.match(QString::fromStdString(*code)).hasMatch());
    const auto failure = qf::encrypted_event_http::httpFailure(static_cast<int>(size % 600), code);
    QF_FUZZ_CHECK(!failure.code().empty());
    return 0;
  }
  return qf::fuzz::feedPickedJsonAnswer<qf::ControlPlaneEncryptedEventProtocolException>(
      data, size, [](std::uint8_t pick, const qf::Json &body) {
        if (body.is_object()) readEventMediaAnswer(pick, body);
      });
}
