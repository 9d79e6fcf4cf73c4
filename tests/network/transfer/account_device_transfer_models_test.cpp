// The transfer values and their transcripts: byte layouts checked against an independent writer,
// signatures that bind every field, the activation's bounds and stored form, the status answer's
// shapes, the terminal scope, and the printed forms that never show an identifier or key.
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_results.h"
#include "network/transfer/account_device_transfer_status.h"
#include "network/transfer/account_device_transfer_transcripts.h"

#include "network/wire/canonical_base64url.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "support/test_helpers.h"
#include "network/transfer/transfer_test_values.h"

#include <QtEndian>

#include <botan/bigint.h>
#include <botan/ec_group.h>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::kTransferOrigin;
using testing::TransferFixture;
using testing::transferIdentity;
using testing::transferIdOf;
using testing::transferLongIdOf;

// Each helper runs a callable and gives the code of the named exception type, or nothing when no
// exception comes. Broken rules of the transfer values and broken rules of the wire answers have
// separate types, hence two helpers.
constexpr auto transferCodeOf = testing::codeOf<AccountDeviceTransferProtocolException>;
constexpr auto wireCodeOf = testing::codeOf<ControlPlaneProtocolException>;

// An independent writer of the length-prefixed layout.
struct LayoutWriter {
  // The label is followed by one zero byte and has no length of its own. Building a QByteArray
  // from a C string leaves its terminator out, so the zero is appended by hand.
  explicit LayoutWriter(const char *label) : bytes(label) { bytes.append('\0'); }
  // Each value follows its length as four big-endian bytes: "viewer" becomes 00 00 00 06 and then
  // its six letters. The lengths keep neighbours apart; without them "ab" and "c" would give the
  // same bytes as "a" and "bc".
  LayoutWriter &field(const QByteArray &value) {
    char length[4];
    qToBigEndian<quint32>(static_cast<quint32>(value.size()), length);
    bytes.append(length, 4).append(value);
    return *this;
  }
  LayoutWriter &text(const char *value) { return field(QByteArray(value)); }
  // The length counts UTF-8 bytes, not characters, so a label with an accented letter gets a
  // larger count than its number of letters.
  LayoutWriter &text(const QString &value) { return field(value.toUtf8()); }
  // Numbers are always eight big-endian bytes and carry no length, since their width cannot vary.
  LayoutWriter &number(qint64 value) {
    char raw[8];
    qToBigEndian<qint64>(value, raw);
    bytes.append(raw, 8);
    return *this;
  }
  // The chained calls return a reference to a temporary writer, so a caller must copy these bytes
  // within the same expression, as the tests do by storing them in a QByteArray.
  QByteArray bytes;
};

// The transcripts build on one another: the intent's digest goes into the request, the activation
// and the status, and the digests of request and activation go into the receipt. A change to the
// intent layout therefore changes all five, and the expected bytes have to be built in this order.
TEST(AccountDeviceTransferTranscriptTest, EachTranscriptHasItsByteExactLayout) {
  const TransferFixture fx;
  // The transcripts carry the 32 decoded bytes of the request id and not its base64url text,
  // unlike the pair and relay session ids, which go in as text.
  const QByteArray requestIdBytes(32, '\x05');
  const QByteArray intentBytes = LayoutWriter("quillfence-account-device-transfer-intent-v1")
                                     .field(requestIdBytes)
                                     .text(fx.label)
                                     .text("viewer")
                                     .field(fx.destination.publicKeySpki())
                                     .field(fx.destination.fingerprintSha256())
                                     .bytes;
  // The request repeats the intent's label, kind, key and fingerprint and adds the pair, the relay
  // session and the device id. The signature therefore holds for one relay session only.
  const QByteArray requestBytes = LayoutWriter("quillfence-account-device-transfer-request-v1")
                                      .text(fx.pairId)
                                      .text(fx.relaySessionId)
                                      .field(requestIdBytes)
                                      .text("dest:1")
                                      .text(fx.label)
                                      .text("viewer")
                                      .field(fx.destination.publicKeySpki())
                                      .field(fx.destination.fingerprintSha256())
                                      .field(sha256(intentBytes))
                                      .bytes;
  // Each id, and the nonce, is filled with a different byte, so two fields written in the wrong
  // order would show up as a difference. The two closing numbers are creation and expiry, 300
  // seconds apart.
  const QByteArray activationBytes = LayoutWriter("quillfence-account-device-transfer-activate-v1")
                                         .field(QByteArray(16, '\x01'))
                                         .field(QByteArray(16, '\x02'))
                                         .field(QByteArray(16, '\x03'))
                                         .field(QByteArray(16, '\x04'))
                                         .field(fx.source.fingerprintSha256())
                                         .field(QByteArray(16, '\x06'))
                                         .field(fx.destination.publicKeySpki())
                                         .field(fx.destination.fingerprintSha256())
                                         .text(fx.label)
                                         .text("viewer")
                                         .text("software_protected")
                                         .field(sha256(intentBytes))
                                         .text("account_device_transfer.activate")
                                         .text(kTransferOrigin)
                                         .text("quillfence-control-plane")
                                         .field(QByteArray(32, '\x07'))
                                         .number(1700000000000)
                                         .number(1700000300000)
                                         .bytes;
  // The receipt carries the other two transcripts only as 32-byte digests. Its key and fingerprint
  // are those of the source, while the request and the activation carry the destination's key.
  const QByteArray receiptBytes = LayoutWriter("quillfence-account-device-transfer-receipt-v1")
                                      .text(fx.pairId)
                                      .text(fx.relaySessionId)
                                      .field(requestIdBytes)
                                      .text("source:1")
                                      .field(sha256(requestBytes))
                                      .field(sha256(activationBytes))
                                      .field(fx.source.publicKeySpki())
                                      .field(fx.source.fingerprintSha256())
                                      .bytes;
  // Its label and its action text differ from those of the activation, so a signature made to ask
  // for a status can never pass as one that activates.
  const QByteArray statusBytes = LayoutWriter("quillfence-account-device-transfer-status-v1")
                                     .field(requestIdBytes)
                                     .text(fx.label)
                                     .text("viewer")
                                     .text("software_protected")
                                     .field(fx.destination.publicKeySpki())
                                     .field(fx.destination.fingerprintSha256())
                                     .field(sha256(intentBytes))
                                     .text("account_device_transfer.status")
                                     .text(kTransferOrigin)
                                     .text("quillfence-control-plane")
                                     .bytes;

  EXPECT_EQ(fx.intent().transcriptBytes(), intentBytes);
  EXPECT_EQ(fx.intent().digestSha256(), sha256(intentBytes));
  EXPECT_EQ(fx.request().transcriptBytes(), requestBytes);
  EXPECT_EQ(fx.activation().transcriptBytes(), activationBytes);
  EXPECT_EQ(fx.receipt().transcriptBytes(), receiptBytes);
  // The status transcript is built from the intent and an origin alone; kind, assurance, action
  // and audience are not passed in, so this comparison also pins their fixed texts.
  EXPECT_EQ(AccountDeviceTransferStatusTranscript(fx.intent(), kTransferOrigin).transcriptBytes(), statusBytes);
}

TEST(AccountDeviceTransferTranscriptTest, ProofsBindTheirSignerAndEveryField) {
  const TransferFixture fx;
  const auto request = fx.request();
  const QByteArray destinationProof = request.sign(fx.destination);
  EXPECT_TRUE(request.verify(destinationProof));
  // Signing with the wrong identity fails at once, so no proof is made that the other side could
  // only reject.
  EXPECT_EQ(transferCodeOf([&] { request.sign(fx.source); }), "destination_identity_mismatch");

  // The same request over another relay session, or signed by another key, does not verify.
  const auto elsewhere =
      AccountDeviceTransferRequestTranscript::forIntent(fx.intent(), fx.pairId, QString(22, 'S'), "dest:1");
  // The relay session of 22 characters is well formed, so the transcript can be built and the
  // difference shows only in verify().
  EXPECT_FALSE(elsewhere.verify(destinationProof));
  // Zero is not a valid value for either half of a signature, and 63 bytes is one too few. Both
  // give false and not an exception, so a caller can pass received bytes straight to verify().
  EXPECT_FALSE(request.verify(QByteArray(64, '\0')));
  EXPECT_FALSE(request.verify(destinationProof.left(63)));

  // n - s is the high-S twin of a valid signature: refused.
  static const Botan::EC_Group group("secp256r1");
  // In ECDSA, r with n - s satisfies the same equation as r with s, so a plain check would accept
  // both. Taking only the low form leaves one accepted encoding of a signature, which matters
  // because the receipt digest is computed over signature bytes.
  QByteArray high = destinationProof;
  // A signature is 64 bytes, r and then s, so s starts at offset 32.
  const Botan::BigInt s(reinterpret_cast<const std::uint8_t *>(high.constData()) + 32, 32);
  // The fixed width of 32 bytes keeps leading zeros; a shorter encoding would move the bytes of s
  // and test a damaged signature instead of the twin.
  const auto twin = Botan::BigInt::encode_1363(group.get_order() - s, 32);
  std::copy(twin.begin(), twin.end(), high.begin() + 32);
  EXPECT_FALSE(request.verify(high));

  const auto receipt = fx.receipt();
  const QByteArray sourceProof = receipt.sign(fx.source);
  EXPECT_TRUE(receipt.verify(sourceProof));
  EXPECT_EQ(transferCodeOf([&] { receipt.sign(fx.destination); }), "source_identity_mismatch");
  const auto activationProof = fx.activation().createProof(fx.destination);
  EXPECT_EQ(transferCodeOf([&] { fx.activation().createProof(fx.source); }), "destination_identity_mismatch");
  // The activation signature is the first argument and the source's proof the second, but the
  // digest takes the transcript, then the source's proof, then the activation signature, as the
  // next check spells out.
  const QByteArray digest = receipt.receiptDigestSha256(activationProof.signature(), sourceProof);
  EXPECT_EQ(digest, sha256(receipt.transcriptBytes() + sourceProof + activationProof.signature()));
  // Swapped arguments are accepted and give another digest. The method checks the form of a
  // signature and not whose it is, so a caller has to keep the order and verify the proofs
  // separately.
  EXPECT_NE(digest, receipt.receiptDigestSha256(sourceProof, activationProof.signature()));
  // The high form is refused here too, so that one exchange cannot end up with two receipt
  // digests.
  EXPECT_EQ(transferCodeOf([&] { receipt.receiptDigestSha256(high, sourceProof); }), "invalid_signature");

  const auto status = AccountDeviceTransferStatusProof::create(fx.destination, fx.intent(), kTransferOrigin);
  EXPECT_TRUE(status.verify());
  EXPECT_EQ(transferCodeOf([&] { AccountDeviceTransferStatusProof::create(fx.source, fx.intent(), kTransferOrigin); }),
            "destination_identity_mismatch");
  // received() takes the parts as they came and does not throw for a signature that fails to
  // match. Only verify() tells, and here the origin in the rebuilt transcript is not the one that
  // was signed.
  EXPECT_FALSE(AccountDeviceTransferStatusProof::received(fx.intent(), QStringLiteral("https://other.example"),
                                                          status.signature())
                   .verify());
  // The 14 characters are the opening brace, the quoted name, the colon and the next brace:
  // deviceKey comes first and holds an object.
  EXPECT_EQ(writeCanonicalJson(status.toJson()).substr(0, 14), "{\"deviceKey\":{");
}

TEST(AccountDeviceTransferTranscriptTest, RefusesMalformedInputsWithTheirCodes) {
  const TransferFixture fx;
  const QByteArray spki = fx.destination.publicKeySpki();
  const QByteArray fingerprint = fx.destination.fingerprintSha256();
  // A correct digest for the fixture's intent, so that the cases built with it are refused for
  // their one changed input and not for the digest.
  const QByteArray digest = fx.intent().digestSha256();
  struct Case {
    const char *name;
    std::function<void()> build;
    const char *code;
  };
  // The inner lambda copies everything it uses. It runs only in the loop at the end, long after
  // this lambda's parameters are gone, so capturing them by reference would leave it with dead
  // strings.
  const auto request = [&](QString pairId, QString relay, QString requestId, QString device, QString label,
                           QByteArray intentDigest) {
    return [=] {
      AccountDeviceTransferRequestTranscript(device, label, fingerprint, intentDigest, pairId, spki, relay, requestId);
    };
  };
  // Many cases miss a length by one: 90 of 91 key bytes, 21 of 22 characters, 31 of 32 digest
  // bytes. The digest of another label is well formed, but the request works out the intent's
  // digest again from its own fields, and "Other" gives a different one.
  const Case cases[] = {
      {"129-byte label", [&] { AccountDeviceTransferIntent(fx.requestId, QString(129, 'a'), spki, fingerprint); },
       "invalid_device_label"},
      {"label with a control character",
       [&] { AccountDeviceTransferIntent(fx.requestId, QStringLiteral("a\tb"), spki, fingerprint); },
       "invalid_device_label"},
      {"padded request id", [&] { AccountDeviceTransferIntent(fx.requestId + "=", fx.label, spki, fingerprint); },
       "invalid_device_transfer_request_id"},
      {"16-byte request id", [&] { AccountDeviceTransferIntent(transferIdOf('\x01'), fx.label, spki, fingerprint); },
       "invalid_device_transfer_request_id"},
      {"90-byte key", [&] { AccountDeviceTransferIntent(fx.requestId, fx.label, spki.left(90), fingerprint); },
       "invalid_public_key"},
      {"foreign fingerprint",
       [&] { AccountDeviceTransferIntent(fx.requestId, fx.label, spki, fx.source.fingerprintSha256()); },
       "public_key_fingerprint_mismatch"},
      {"7-character pair id", request("abcdefg", fx.relaySessionId, fx.requestId, "d", fx.label, digest),
       "invalid_pair_id"},
      {"21-character relay session", request(fx.pairId, QString(21, 'R'), fx.requestId, "d", fx.label, digest),
       "invalid_relay_session_id"},
      {"device id with a space", request(fx.pairId, fx.relaySessionId, fx.requestId, "a b", fx.label, digest),
       "invalid_device_id"},
      {"31-byte intent digest", request(fx.pairId, fx.relaySessionId, fx.requestId, "d", fx.label, digest.left(31)),
       "invalid_transfer_intent_digest"},
      {"digest of another label",
       request(fx.pairId, fx.relaySessionId, fx.requestId, "d", QStringLiteral("Other"), digest),
       "transfer_intent_digest_mismatch"},
      {"receipt with a short request digest",
       [&] {
         // The intent digest fills the other digest place here, as a receipt holds nothing from
         // which it could work that digest out again; only the 31-byte one breaks a rule.
         AccountDeviceTransferReceiptTranscript(digest, fx.pairId, fx.relaySessionId, fx.requestId, digest.left(31),
                                                fx.source.fingerprintSha256(), "s", fx.source.publicKeySpki());
       },
       "invalid_request_transcript_digest"},
      {"receipt with a foreign source fingerprint",
       [&] {
         // The fingerprint is a real one, but it belongs to the destination's key while the key
         // passed is the source's. The receipt hashes the key and compares.
         AccountDeviceTransferReceiptTranscript(digest, fx.pairId, fx.relaySessionId, fx.requestId, digest, fingerprint,
                                                "s", fx.source.publicKeySpki());
       },
       "public_key_fingerprint_mismatch"},
      {"status for a foreign origin form",
       [&] { AccountDeviceTransferStatusTranscript(fx.intent(), QStringLiteral("http://cp.example.test")); },
       "invalid_authentication_origin"},
  };
  for (const auto &c : cases) EXPECT_EQ(transferCodeOf(c.build), c.code) << c.name;
}

TEST(AccountDeviceTransferActivationTest, LifetimeAndFieldChecks) {
  const TransferFixture fx;
  // Each case changes one or two fields of an otherwise valid activation, so the code names the
  // rule that the change broke.
  struct Case {
    const char *name;
    std::function<void(ControlPlaneAccountDeviceTransferActivationFields &)> change;
    const char *code;  // nullptr: accepted
  };
  // The times must be in UTC. An equal instant held with another offset is refused, as the local
  // time case shows.
  const auto at = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); };
  // From 1700000000000, an expiry at 1700000600000 is exactly 600000 ms later and accepted; one
  // millisecond more is refused. The id ending in "+" has the right 22 characters but uses the
  // standard base64 alphabet, and padding is refused as well, so an id has one spelling only.
  const Case cases[] = {
      {"600 s lifetime", [&](auto &f) { f.expiresAt = at(1700000600000); }, nullptr},
      {"600.001 s lifetime", [&](auto &f) { f.expiresAt = at(1700000600001); }, "invalid_transfer_expiry"},
      {"expiry equal to creation", [&](auto &f) { f.expiresAt = f.createdAt; }, "invalid_transfer_expiry"},
      {"local time", [&](auto &f) { f.createdAt = f.createdAt.toOffsetFromUtc(3600); }, "invalid_transfer_expiry"},
      {"created at the epoch",
       [&](auto &f) {
         // The lifetime of 1000 ms is within bounds, so the refusal is for the creation time,
         // which must be greater than zero.
         f.createdAt = at(0);
         f.expiresAt = at(1000);
       },
       "invalid_transfer_expiry"},
      {"short source fingerprint", [](auto &f) { f.sourceFingerprintSha256.chop(1); }, "invalid_source_fingerprint"},
      {"standard alphabet transfer id", [](auto &f) { f.transferId = QString(21, 'A') + "+"; }, "invalid_transfer_id"},
      {"padded account id", [](auto &f) { f.accountId += "=="; }, "invalid_account_id"},
      {"camera destination", [](auto &f) { f.destinationKind = "camera"; }, "invalid_destination_kind"},
      {"hardware destination", [](auto &f) { f.destinationAssurance = "hardware_backed"; },
       "invalid_destination_assurance"},
      {"other action", [](auto &f) { f.action = "account_device_transfer.status"; }, "invalid_transfer_action"},
      {"origin with a path", [](auto &f) { f.origin += "/v1"; }, "invalid_authentication_origin"},
      {"audience with a space", [](auto &f) { f.audience = "quillfence control"; }, "invalid_audience"},
      {"short nonce", [](auto &f) { f.activationNonce = transferIdOf('\x07'); }, "invalid_activation_nonce"},
  };
  for (const auto &c : cases) {
    // Fields are taken anew from the fixture for each case; otherwise the changes would pile up
    // and a later case could fail for an earlier one's reason.
    auto fields = fx.activationFields();
    c.change(fields);
    // The braces matter: with round brackets this statement would declare a new variable called
    // fields and would not build an activation from the changed ones.
    const auto code = transferCodeOf([&] { ControlPlaneAccountDeviceTransferActivation{fields}; });
    if (c.code) {
      EXPECT_EQ(code, c.code) << c.name;
    } else {
      EXPECT_FALSE(code) << c.name;
    }
  }
  const auto activation = fx.activation();
  // The expiry instant itself already counts as expired: 1700000299999 is the last millisecond at
  // which the activation can be used.
  EXPECT_FALSE(activation.isExpiredAt(at(1700000299999)));
  EXPECT_TRUE(activation.isExpiredAt(at(1700000300000)));
}

TEST(AccountDeviceTransferActivationTest, StoredFormRoundTripsAndRefusesEveryDefect) {
  const TransferFixture fx;
  const auto activation = fx.activation();
  const Json stored = activation.toStoredJson();
  // The stored form keeps the order in which its keys were written; sorted by name, accountId
  // would come before transferId.
  EXPECT_EQ(stored.begin().key(), "transferId");
  EXPECT_EQ(stored.size(), 18u);
  // Reading back goes through the same kind of checks as a new activation, so the round trip also
  // shows that the written form passes its own reader.
  EXPECT_TRUE(ControlPlaneAccountDeviceTransferActivation::fromStoredJson(stored).hasSameStoredValue(activation));

  struct Case {
    const char *name;
    std::function<void(Json &)> change;
    const char *code;
  };
  // A wrong set of keys, a wrong type or a time of 0 gives the general code, while text that
  // decodes to a wrong length or an unknown kind gives the code of its field. A creation time of 0
  // thus has another code here than when it is set through the fields.
  const Case cases[] = {
      {"a 19th key", [](Json &j) { j["extra"] = 1; }, "invalid_stored_activation"},
      {"a missing key", [](Json &j) { j.erase("origin"); }, "invalid_stored_activation"},
      {"a time as text", [](Json &j) { j["createdAtEpochMs"] = "1700000000000"; }, "invalid_stored_activation"},
      {"a time of 0", [](Json &j) { j["createdAtEpochMs"] = 0; }, "invalid_stored_activation"},
      {"a null label", [](Json &j) { j["destinationLabel"] = nullptr; }, "invalid_stored_activation"},
      {"a 90-byte key",
       [](Json &j) { j["destinationPublicKeySpki"] = canonicalBase64Url(QByteArray(90, '\x01')).toStdString(); },
       "invalid_destination_public_key"},
      {"a 31-byte digest",
       [](Json &j) { j["intentDigestSha256"] = canonicalBase64Url(QByteArray(31, '\x01')).toStdString(); },
       "invalid_transfer_intent_digest"},
      {"another kind", [](Json &j) { j["destinationKind"] = "both"; }, "invalid_destination_kind"},
  };
  for (const auto &c : cases) {
    Json changed = stored;
    c.change(changed);
    EXPECT_EQ(transferCodeOf([&] { ControlPlaneAccountDeviceTransferActivation::fromStoredJson(changed); }), c.code)
        << c.name;
  }

  auto other = fx.activationFields();
  // The new nonce is just as valid as the old one, so the two activations differ in this field and
  // nothing else.
  other.activationNonce = transferLongIdOf('\x08');
  EXPECT_FALSE(activation.hasSameStoredValue(ControlPlaneAccountDeviceTransferActivation(other)));
}

TEST(AccountDeviceTransferStatusTest, StatusResultsCarryExactlyTheirFields) {
  using Status = ControlPlaneAccountDeviceTransferStatus;
  using Reason = ControlPlaneDeviceTransferInvalidationReason;
  // Declared as an optional so that the conditional expressions below can choose between it and an
  // empty value; a plain string and nullopt have no common type.
  const std::optional<QString> id = transferIdOf('\x01');
  // One flag covers the transfer id and the destination key id, so the table tries both present or
  // both missing, never one alone.
  struct Case {
    Status status;
    bool ids;
    std::optional<Reason> reason;
    bool accepted;
  };
  // Absent and unobserved carry nothing, pending and activated carry both ids, and invalidated
  // carries both ids and a reason. The refused rows each break this by one step: ids where none
  // belong, a reason on a pending transfer, no reason on an invalidated one, and no ids on an
  // activated one.
  const Case cases[] = {
      {Status::absent, false, std::nullopt, true},        {Status::unobserved, false, std::nullopt, true},
      {Status::pending, true, std::nullopt, true},        {Status::activated, true, std::nullopt, true},
      {Status::invalidated, true, Reason::expired, true}, {Status::absent, true, std::nullopt, false},
      {Status::pending, true, Reason::expired, false},    {Status::invalidated, true, std::nullopt, false},
      {Status::activated, false, std::nullopt, false},
  };
  for (const auto &c : cases) {
    const auto code = wireCodeOf([&] {
      ControlPlaneAccountDeviceTransferStatusResult(c.ids ? id : std::nullopt, c.reason, c.status,
                                                    c.ids ? id : std::nullopt);
    });
    EXPECT_EQ(code.has_value(), !c.accepted) << printedTransferStatus(c.status);
    if (code) EXPECT_EQ(*code, "device_transfer_status_scope_mismatch");
  }
  // Status names must match exactly, including their case.
  EXPECT_EQ(wireCodeOf([] { controlPlaneAccountDeviceTransferStatusFromWire("Pending"); }),
            "invalid_device_transfer_status");
  const Json wire{{"status", "invalidated"},
                  {"transferId", transferIdOf('\x01').toStdString()},
                  {"destinationDeviceKeyId", transferIdOf('\x02').toStdString()},
                  {"reason", "clock_regression"}};
  EXPECT_EQ(parseAccountDeviceTransferStatus(wire).reason(), Reason::clockRegression);
  Json unknownReason = wire;
  // A reason the client does not know is refused and not mapped to some default, so a new reason
  // on the service needs a change in the client too.
  unknownReason["reason"] = "unknown";
  EXPECT_EQ(wireCodeOf([&] { parseAccountDeviceTransferStatus(unknownReason); }),
            "invalid_device_transfer_invalidation_reason");
  Json extra = wire;
  // The answer must have exactly its own keys; even a harmless extra one is refused.
  extra["replayed"] = false;
  EXPECT_EQ(wireCodeOf([&] { parseAccountDeviceTransferStatus(extra); }), "unexpected_response_shape");
}

TEST(AccountDeviceTransferResultsTest, TerminalScopeAndPrintedFormsHideEveryValue) {
  const TransferFixture fx;
  const QByteArray digest(32, '\x0a');
  const AccountDeviceTransferTerminalScope scope(fx.requestId, transferIdOf('\x01'), transferIdOf('\x02'), digest);
  QByteArray otherDigest = digest;
  // Only the last byte differs, so a comparison that stopped before the end of the digest would
  // call the two scopes equal.
  otherDigest[31] = '\x0b';
  EXPECT_TRUE(scope.hasSameScope(
      AccountDeviceTransferTerminalScope(fx.requestId, transferIdOf('\x01'), transferIdOf('\x02'), digest)));
  EXPECT_FALSE(scope.hasSameScope(
      AccountDeviceTransferTerminalScope(fx.requestId, transferIdOf('\x01'), transferIdOf('\x02'), otherDigest)));
  // The terminal scope reports through the service exception and not the protocol one, so a
  // handler for protocol exceptions alone is not written for this refusal.
  EXPECT_EQ(testing::codeOf<AccountDeviceTransferServiceException>([&] {
              AccountDeviceTransferTerminalScope(fx.requestId, transferIdOf('\x01'), transferIdOf('\x02'),
                                                 digest.left(31));
            }),
            "invalid_receipt_digest");

  const std::string printed[] = {
      fx.intent().printed(),  fx.request().printed(),
      fx.receipt().printed(), fx.activation().printed(),
      scope.printed(),        AccountDeviceTransferPairScope(fx.pairId, fx.relaySessionId, "a", "b").printed()};
  // Every text is searched for every value, whether or not its type holds it, so a field added to
  // a printed form later is covered as well. The marker check keeps an empty text from passing.
  for (const auto &text : printed) {
    EXPECT_EQ(text.find(fx.requestId.toStdString()), std::string::npos) << text;
    EXPECT_EQ(text.find(fx.pairId.toStdString()), std::string::npos) << text;
    EXPECT_EQ(text.find(fx.label.toStdString()), std::string::npos) << text;
    EXPECT_EQ(text.find(transferIdOf('\x01').toStdString()), std::string::npos) << text;
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  }
  // Times are not hidden: 1700000000000 ms is printed as a UTC date with milliseconds.
  EXPECT_NE(fx.activation().printed().find("createdAt: 2023-11-14T22:13:20.000Z"), std::string::npos);
  // The text of the exception is its class name and the code alone, so a logged refusal does not
  // repeat the input that was refused.
  EXPECT_EQ(AccountDeviceTransferProtocolException("invalid_pair_id").what(),
            std::string("AccountDeviceTransferProtocolException(invalid_pair_id)"));
}

}  // namespace
}  // namespace qf
