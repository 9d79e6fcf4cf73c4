// The asset half of the local service's cloud media group: recipient sets, the ciphertext PUT into
// the data folder, commit, playback grants and the ranged download.
#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/encrypted_event_media_test_endpoints.h"
#include "control_plane_service/encrypted_event_media_test_wire.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/sha256.h"
#include "security/identity/control_plane_signature.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace qf::testing {
namespace {

namespace wire = event_media_wire;

// 134'217'728 is 128 * 1024 * 1024, and createUpload puts the same upper bound on
// ciphertextByteLength. The two have to change together, or a length accepted there could exceed
// what the sink takes.
constexpr qint64 kMaxCiphertextBytes = 134'217'728;

// Makes a file's new name in its folder durable.
bool syncFolderOf(const QString &file) {
  // A rename changes the folder's entry, not the file's contents, so fsync on the file does not
  // cover it. The folder itself has to be opened and synced.
  const int fd =
      ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The result is held in a variable so that the descriptor is closed whether or not the sync
  // worked.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// An absent signature yields false before it is dereferenced, so callers can pass the optional
// from wire::bytes straight in.
bool signedBy(const QByteArray &spki, const QByteArray &message, const std::optional<QByteArray> &signature) {
  return signature && verifyControlPlaneRawLowSP256Signature(message, spki, *signature);
}

}  // namespace

// Streams a ciphertext PUT to "<asset>.part" in the data folder (owner only), counting and hashing
// it; the file is removed unless the upload keeps it, and one that is kept reaches the disk, under
// its name, before the upload is answered.
class EncryptedEventMediaTestEndpoints::UploadSink final : public ServiceBodySink {
 public:
  // A constructor cannot return a refusal, so a failed open or permission change is remembered in
  // failed_ and shows up later, when matches or keepAs returns false. Truncate drops what an
  // earlier attempt left in the same part file.
  explicit UploadSink(QString path) : file_(std::move(path)) {
    failed_ = !file_.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
              !file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }
  // Covers each way an upload can end without being kept: a refusal before the body is examined, a
  // mismatch, or a replay. After a successful rename file_ names the destination, so without the
  // kept_ test this would delete the stored ciphertext.
  ~UploadSink() override {
    if (!kept_) file_.remove();
  }
  qint64 maxBytes() const override { return kMaxCiphertextBytes; }
  void write(const QByteArray &piece) override {
    // Digest and count follow the bytes received, not the bytes written. A short write is
    // therefore tracked separately in failed_, which stays set and rejects the upload even if
    // length and hash agree.
    digest_.update(piece);
    count_ += piece.size();
    if (file_.write(piece) != piece.size()) failed_ = true;
  }
  // Whether the whole upload has this length and digest; nothing is kept.
  bool matches(qint64 length, const QByteArray &sha256) {
    // Finishing the digest ends the sink's hashing, so a sink gets either this call or keepAs, not
    // both. kept_ stays false here, and the destructor then removes the part file.
    file_.close();
    return !failed_ && count_ == length && digest_.finish() == sha256;
  }
  // Moves the whole upload to `destination` when it has this length and digest.
  bool keepAs(const QString &destination, qint64 length, const QByteArray &sha256) {
    // flush hands QFile's buffer to the system and fsync brings it to the disk. Both need the open
    // handle, so they come before close, and they come before the rename so that the final name
    // does not point at data still in memory.
    const bool flushed = file_.isOpen() && file_.flush() && ::fsync(file_.handle()) == 0;
    file_.close();
    if (failed_ || !flushed || count_ != length || digest_.finish() != sha256) return false;
    // QFile::rename does not overwrite an existing file, so the result of an earlier PUT of this
    // asset has to go first. This happens after the checks, so a mismatching upload leaves the
    // earlier file alone.
    QFile::remove(destination);
    // If the rename works but the folder sync fails, kept_ is false while file_ already carries
    // the new name. The destructor then removes the destination, and the caller reports the upload
    // as not stored.
    kept_ = file_.rename(destination) && syncFolderOf(destination);
    return kept_;
  }

 private:
  QFile file_;
  Sha256 digest_;
  qint64 count_ = 0;
  bool failed_ = false;
  bool kept_ = false;
};

// Chooses where a request body goes, from the head alone.
// "/v1/control-plane/encrypted-event-uploads/<id>" splits into four parts with the id at index 3;
// for anything else the null result means this group offers no sink.
std::shared_ptr<ServiceBodySink> EncryptedEventMediaTestEndpoints::openBodySink(const ServiceRequest &head) {
  const QStringList parts = head.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Only an upload of a known asset, named by a canonical id, reaches the data folder.
  if (head.method != "PUT" || parts.size() != 4 || parts[2] != QLatin1String("encrypted-event-uploads") ||
      !wire::base64Url(parts[3], 16) || !assets_.contains(parts[3])) {
    return nullptr;
  }
  // Calling dataDirectory() here also creates the temporary folder when none is set.
  // storedCiphertextPath reads the member directly, so the folder has to exist before keepAs is
  // given its destination.
  return std::make_shared<UploadSink>(dataDirectory() + QStringLiteral("/") + parts[3] + QStringLiteral(".part"));
}

// Hashes one transcript of the clip's identity, its event key and ciphertext digests, the
// recipient count and then each recipient's full key record. Order matters: the same recipients in
// another order give another digest, which is why recipientsFor sorts them.
QByteArray EncryptedEventMediaTestEndpoints::recipientSetDigestOf(const Asset &asset, const QString &assetId,
                                                                  const std::vector<QString> &recipients) const {
  wire::Transcript t("quillfence-encrypted-event-recipient-set-digest-v1");
  t.id(asset.spaceId).id(asset.cameraId).id(asset.alertId).id(assetId).int64(asset.cameraRevision);
  t.raw(asset.eventKeyDigest).raw(asset.ciphertextSha256).uint32(static_cast<quint32>(recipients.size()));
  for (const QString &id : recipients) {
    // at() throws for an unknown id. eraseAccount and restoreState keep each asset's recipients
    // within mediaKeys_, which this lookup depends on.
    const MediaKey &k = mediaKeys_.at(id);
    t.id(k.accountId).id(id).id(k.deviceKeyId).int64(k.revision).text(QString::fromLatin1(wire::kSuite));
    t.raw(k.publicKey).raw(k.fingerprint).lengthPrefixed(k.deviceSpki).raw(k.deviceFingerprint);
    t.text(k.origin).text(QString::fromLatin1(wire::kAudience)).raw(k.bindingSignature);
  }
  return sha256(t.bytes());
}

// Carries each per-recipient value that recipientSetDigestOf hashes, so a reader of the answer has
// what it needs to recompute the digest. A field added to one has to be added to the other.
Json EncryptedEventMediaTestEndpoints::recipientJson(const QString &mediaKeyId) const {
  const MediaKey &k = mediaKeys_.at(mediaKeyId);
  Json json = Json::object();
  json["recipientAccountId"] = k.accountId.toStdString();
  json["recipientMediaKeyId"] = mediaKeyId.toStdString();
  json["recipientDeviceKeyId"] = k.deviceKeyId.toStdString();
  json["mediaKeyRevision"] = k.revision;
  json["algorithm"] = wire::kSuite;
  json["publicKey"] = wire::encoded(k.publicKey).toStdString();
  json["publicKeyFingerprintSha256"] = wire::encoded(k.fingerprint).toStdString();
  json["recipientDevicePublicKeySpki"] = wire::encoded(k.deviceSpki).toStdString();
  json["recipientDeviceFingerprintSha256"] = wire::encoded(k.deviceFingerprint).toStdString();
  json["bindingOrigin"] = k.origin.toStdString();
  json["bindingAudience"] = wire::kAudience;
  json["mediaKeyBindingSignature"] = wire::encoded(k.bindingSignature).toStdString();
  return json;
}

ServiceResponse EncryptedEventMediaTestEndpoints::recipientSet(const QString &spaceId, const QString &cameraId,
                                                               const QString &assetId, const Json &body) {
  if (!hasExactKeys(body, {"cameraRevision", "deviceKeyId", "origin", "audience", "signature"}))
    return wire::badRequest();
  // The value_or defaults only let the transcript be built from an incomplete body. A missing
  // cameraRevision goes in as 0, for example, but refuseUnlessSignedByCamera compares the raw
  // optional with the camera's revision and refuses with 409.
  const QByteArray transcript = wire::Transcript("quillfence-encrypted-event-recipient-set-v1")
                                    .id(spaceId)
                                    .id(cameraId)
                                    .id(assetId)
                                    .int64(wire::integer(body, "cameraRevision").value_or(0))
                                    .id(wire::text(body, "deviceKeyId").value_or(QString()))
                                    .text(wire::text(body, "origin").value_or(QString()))
                                    .text(QString::fromLatin1(wire::kAudience))
                                    .bytes();
  if (auto refused = refuseUnlessSignedByCamera(spaceId, cameraId, body, transcript)) return *refused;
  const auto found = assets_.find(assetId);
  // An asset of another Space or camera gets the same 404 as an unknown one.
  if (found == assets_.end() || found->second.spaceId != spaceId || found->second.cameraId != cameraId) {
    return wire::refusal(404, "asset_not_found");
  }
  Asset &asset = found->second;
  // A committed asset answers with the set it was committed to, so that a camera that lost the
  // commit's answer can repeat its road up to the (replayed) commit.
  if (asset.state != QLatin1String("available")) {
    // Until the commit, each call takes the recipients afresh and replaces the stored set and
    // digest. If a member gained or lost playback since the last call, a commit quoting the
    // earlier digest is refused with "recipient_set_changed".
    asset.recipients = recipientsFor(spaceId, cameraId);
    if (asset.recipients.empty()) return wire::refusal(409, "no_recipients");
    asset.recipientSetDigest = recipientSetDigestOf(asset, assetId, asset.recipients);
  }
  Json list = Json::array();
  // The list keeps the stored order, and commit expects its envelopes in exactly this order.
  for (const QString &id : asset.recipients) list.push_back(recipientJson(id));
  Json answer = Json::object();
  answer["spaceId"] = spaceId.toStdString();
  answer["cameraId"] = cameraId.toStdString();
  answer["cameraRevision"] = asset.cameraRevision;
  answer["alertId"] = asset.alertId.toStdString();
  answer["assetId"] = assetId.toStdString();
  answer["eventKeyDigestSha256"] = wire::encoded(asset.eventKeyDigest).toStdString();
  answer["ciphertextSha256"] = wire::encoded(asset.ciphertextSha256).toStdString();
  answer["recipientSetDigestSha256"] = wire::encoded(asset.recipientSetDigest).toStdString();
  answer["recipients"] = std::move(list);
  return ServiceResponse{200, std::move(answer), {}};
}

// By now the sink already holds the body; this decides whether it is kept. Each early return
// leaves the sink unkept, so its part file goes when the sink is destroyed.
ServiceResponse EncryptedEventMediaTestEndpoints::putCiphertext(const ServiceRequest &request, const QString &assetId) {
  if (request.method != "PUT") return wire::refusal(404, "invalid_request");
  const auto found = assets_.find(assetId);
  if (found == assets_.end()) return wire::refusal(404, "asset_not_found");
  Asset &asset = found->second;
  // The expiry is exclusive: a credential expiring at 5000 is refused when the clock reads 5000.
  if (!request.bearer || QString::fromLatin1(*request.bearer) != asset.uploadCredential ||
      asset.credentialExpiresAtMs <= service_.nowEpochMs()) {
    return wire::refusal(401, "invalid_credential");
  }
  // Parameters and case are ignored, so "Application/Octet-Stream; x=1" is accepted.
  if (request.contentType.split(';').value(0).trimmed().toLower() != "application/octet-stream") {
    return wire::refusal(415, "unsupported_media_type");
  }
  // A request without a sink gives null here, and both branches below turn that into a refusal.
  auto *sink = dynamic_cast<UploadSink *>(request.bodySink.get());
  // A committed asset takes the very same bytes again as a replay and keeps what it holds.
  if (asset.state == QLatin1String("available")) {
    if (!sink || !sink->matches(asset.ciphertextByteLength, asset.ciphertextSha256)) {
      return wire::refusal(409, "conflict");
    }
    ServiceResponse replayed{204, Json(), {}};
    replayed.rawBody = QByteArray();
    return replayed;
  }
  // A refusal leaves the asset's state and credential as they were, so the camera can send the PUT
  // again while the credential lasts.
  if (!sink || !sink->keepAs(storedCiphertextPath(assetId), asset.ciphertextByteLength, asset.ciphertextSha256)) {
    return wire::refusal(400, "ciphertext_mismatch");
  }
  // Set after keepAs has succeeded, so "uploaded" means that the file is on disk under its final
  // name. unreadableCiphertext relies on this when it checks assets in this state.
  asset.state = QStringLiteral("uploaded");
  ServiceResponse done{204, Json(), {}};
  done.rawBody = QByteArray();
  return done;
}

// Turns an uploaded clip into an available one. The bearer credential is checked first, then the
// envelopes against the stored recipients, then two camera signatures. The asset changes only
// after all of them pass.
ServiceResponse EncryptedEventMediaTestEndpoints::commit(const ServiceRequest &request, const QString &spaceId,
                                                         const QString &cameraId, const QString &assetId,
                                                         const Json &body) {
  const auto found = assets_.find(assetId);
  if (found == assets_.end() || found->second.spaceId != spaceId || found->second.cameraId != cameraId) {
    return wire::refusal(404, "asset_not_found");
  }
  Asset &asset = found->second;
  if (!request.bearer || QString::fromLatin1(*request.bearer) != asset.uploadCredential ||
      asset.credentialExpiresAtMs <= service_.nowEpochMs()) {
    return wire::refusal(401, "invalid_credential");
  }
  if (!hasExactKeys(body, {"recipientSetDigestSha256", "envelopes", "manifestSignature", "envelopeSetSignature"})) {
    return wire::badRequest();
  }
  // Captures the asset by reference, so availableAtMs is read when the lambda is called: a replay
  // reports the original time, a first commit the one set just before.
  const auto answer = [&](bool replayed) {
    return ServiceResponse{200,
                           Json{{"assetId", assetId.toStdString()},
                                {"status", "available"},
                                {"availableAtEpochMs", asset.availableAtMs},
                                {"replayed", replayed}},
                           {}};
  };
  // This comes before the recipient checks on purpose: eraseAccount may have shortened the
  // recipients since, and an identical repeat must still replay. The comparison covers the whole
  // body, signatures included, so a newly signed commit with other signature bytes is a conflict.
  if (asset.state == QLatin1String("available")) {
    return asset.commitText == writeCanonicalJson(body) ? answer(true) : wire::refusal(409, "conflict");
  }
  if (asset.state != QLatin1String("uploaded")) return wire::refusal(409, "ciphertext_missing");
  // A missing digest compares unequal as well and gets the same refusal.
  if (wire::bytes(body, "recipientSetDigestSha256", 32) != asset.recipientSetDigest) {
    return wire::refusal(409, "recipient_set_changed");
  }
  const Json *envelopes = optionalField<JsonArray>(body, "envelopes", [] { throw std::invalid_argument("type"); });
  // The loop below indexes recipients by envelope position, so the counts have to agree first.
  if (!envelopes || envelopes->size() != asset.recipients.size()) return wire::refusal(400, "invalid_envelope_set");
  // Built from the values recorded by createUpload and recipientSet, not from this body. The
  // signature therefore verifies only if the camera signed the same clip and recipient set that
  // the service holds.
  const QByteArray manifest = wire::Transcript("quillfence-encrypted-event-manifest-v1")
                                  .id(assetId)
                                  .id(spaceId)
                                  .id(cameraId)
                                  .id(asset.alertId)
                                  .int64(asset.cameraRevision)
                                  .text(QString::fromLatin1(wire::kMediaType))
                                  .text(QString::fromLatin1(wire::kContentFormat))
                                  .key(asset.assetNonce, 16)
                                  .int64(asset.ciphertextByteLength)
                                  .raw(asset.ciphertextSha256)
                                  .raw(asset.eventKeyDigest)
                                  .raw(asset.recipientSetDigest)
                                  .bytes();
  // Starting with the manifest's hash ties the envelope signature to this manifest, so a signed
  // set cannot be paired with another clip's manifest.
  wire::Transcript set("quillfence-encrypted-event-envelope-set-v1");
  set.raw(sha256(manifest)).uint32(static_cast<quint32>(envelopes->size()));
  for (std::size_t i = 0; i < envelopes->size(); ++i) {
    const Json &e = (*envelopes)[i];
    const MediaKey &key = mediaKeys_.at(asset.recipients[i]);
    const auto encapsulated = wire::bytes(e, "encapsulatedKey", 32);
    const auto sealed = wire::bytes(e, "encryptedEventKey", 48);
    // Envelopes are matched by position. For recipients A and B, sending B's envelope first is
    // refused even though both are there. The revision must also be that of the stored key.
    if (!hasExactKeys(
            e, {"recipientMediaKeyId", "mediaKeyRevision", "algorithm", "encapsulatedKey", "encryptedEventKey"}) ||
        wire::text(e, "recipientMediaKeyId") != asset.recipients[i] ||
        wire::integer(e, "mediaKeyRevision") != key.revision ||
        wire::text(e, "algorithm") != QLatin1String(wire::kSuite) || !encapsulated || !sealed) {
      return wire::refusal(400, "invalid_envelope_set");
    }
    set.id(asset.recipients[i])
        .int64(key.revision)
        .text(QString::fromLatin1(wire::kSuite))
        .raw(*encapsulated)
        .raw(*sealed);
  }
  // Both signatures are checked before anything is written, so a refusal leaves the asset
  // "uploaded" and ready for another commit.
  const auto camera = spaces_.cameraKey(spaceId, cameraId);
  if (!camera || !signedBy(camera->publicKeySpki, manifest, wire::bytes(body, "manifestSignature", 64)) ||
      !signedBy(camera->publicKeySpki, set.bytes(), wire::bytes(body, "envelopeSetSignature", 64))) {
    return wire::refusal(401, "authentication_failed");
  }
  asset.envelopes = *envelopes;
  // The dereference is sound because signedBy has already rejected an absent signature.
  asset.manifestSignature = *wire::bytes(body, "manifestSignature", 64);
  asset.commitText = writeCanonicalJson(body);
  asset.availableAtMs = service_.nowEpochMs();
  asset.state = QStringLiteral("available");
  // The clip joins its alert in the feed when the alert is this camera's and bound to this event key.
  if (motionAlerts_)
    motionAlerts_->attachCommittedMedia(spaceId, cameraId, asset.alertId, assetId, asset.eventKeyDigest,
                                        asset.availableAtMs);
  return answer(false);
}

}  // namespace qf::testing
