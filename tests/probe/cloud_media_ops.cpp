// Probe operations of cloud event media: the real container writer over a plaintext given (or made)
// in the request, the real read session over a container given in the request, and the nine
// transcripts built straight from field values.
#include "core/async/wait_for_task.h"
#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_transcripts.h"
#include "probe/probe_registry.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"
#include "support/cloud_media_memory_sources.h"

#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace qf::probe::cloud_media_ops {
namespace {

// 128 MiB, the upper limit for a clip that the probe generates itself.
constexpr qint64 kMaxGeneratedBytes = 134'217'728;

// Field readers: exactly the JSON type, else bad_request.
QString textOf(const Json &object, const char *key) { return requireField<QString>(object, key, ProbeBadRequest()); }
qint64 integerOf(const Json &object, const char *key) { return requireField<qint64>(object, key, ProbeBadRequest()); }
bool flagOf(const Json &object, const char *key) { return requireField<bool>(object, key, ProbeBadRequest()); }
// The reference points into the request, so it must not outlive it.
const Json &objectOf(const Json &object, const char *key) {
  return requireField<JsonObject>(object, key, ProbeBadRequest());
}

QString encodedOf(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Canonical unpadded base64url of any length; the empty text is zero bytes.
QByteArray decodedOf(const QString &text) {
  // QByteArray::fromBase64 ignores characters outside the alphabet by default, so they have to be
  // refused before decoding.
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool alphabet =
        (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
    if (!alphabet) throw ProbeBadRequest();
  }
  const QByteArray bytes = QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
  // Only the canonical spelling survives this round trip. "TR" decodes to the byte 0x4D, which
  // encodes as "TQ", so it is refused because its unused low bits are not zero.
  if (encodedOf(bytes) != text) throw ProbeBadRequest();
  return bytes;
}
// Separate from decodedOf because the optional plaintext has already been read as text when it
// needs decoding.
QByteArray bytesOf(const Json &object, const char *key) { return decodedOf(textOf(object, key)); }

Json containerFailure(const CloudEventMediaContainerException &failure) {
  return Json{{"ok", false}, {"code", cloudEventMediaContainerFailureName(failure.failure())}};
}

QDateTime epochTime(qint64 epochMs) { return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC); }

// The order in which C++ evaluates these arguments is not fixed, which does no harm since each
// reader throws the same exception. Callers run this inside their try block, so a container
// exception from the scope becomes a failure code.
CloudEventMediaScope scopeOf(const Json &scope) {
  return CloudEventMediaScope(textOf(scope, "spaceId"), textOf(scope, "cameraId"), integerOf(scope, "cameraRevision"),
                              textOf(scope, "alertId"), textOf(scope, "assetNonce"),
                              epochTime(integerOf(scope, "occurredAtEpochMs")));
}

// The SHA-256 of the generated clip (byte k = k mod 251), made piece by piece.
QByteArray generatedSha256(qint64 length) {
  // At most 1 MiB of the clip is in memory at a time. A length of 2500000 gives pieces of 1048576,
  // 1048576 and 402848 bytes; length 0 skips the loop and yields the digest of no bytes.
  Sha256 digest;
  for (qint64 at = 0; at < length; at += 1 << 20)
    digest.update(testing::generatedClipBytes(at, std::min<qint64>(1 << 20, length - at)));
  return digest.finish();
}

// Reads the request, builds scope and descriptor, encrypts into a temporary file and answers with
// the writer's result. Mistyped members throw ProbeBadRequest, while container exceptions are
// answered by their failure name.
Json encryptRequest(const Json &request) {
  const QByteArray eventKey = bytesOf(request, "eventKey");
  const Json &scopeFields = objectOf(request, "scope");
  const auto generatedLength = optionalField<qint64>(request, "generatedPlaintextByteLength", ProbeBadRequest());
  const auto plaintextText = optionalField<QString>(request, "plaintext", ProbeBadRequest());
  // Exactly one of the two.
  if (generatedLength.has_value() == plaintextText.has_value()) throw ProbeBadRequest();
  const bool generated = generatedLength.has_value();
  // Stays empty for a generated clip, whose bytes are never held here as a whole; only `length`
  // describes it.
  QByteArray plaintext;
  qint64 length = 0;
  if (generated) {
    length = *generatedLength;
    // Checked before hashing or encryption starts, so an oversized request costs no work.
    if (length < 0 || length > kMaxGeneratedBytes) throw ProbeBadRequest();
  } else {
    plaintext = decodedOf(*plaintextText);
    length = plaintext.size();
  }
  const bool includeContainer = flagOf(request, "includeContainer");
  const Json *descriptor = optionalField<JsonObject>(request, "descriptor", ProbeBadRequest());
  // An absent descriptor is read as an empty object, so that all the optional members below come
  // out unset. It needs a name because `d` is a reference to it.
  const Json none = Json::object();
  const Json &d = descriptor ? *descriptor : none;
  // Descriptor members read before anything is built, so that a mistyped one is a bad request.
  const auto cameraId = optionalField<QString>(d, "cameraId", ProbeBadRequest());
  const auto revision = optionalField<qint64>(d, "cameraRevision", ProbeBadRequest());
  const auto occurredAt = optionalField<qint64>(d, "occurredAtEpochMs", ProbeBadRequest());
  const auto byteLength = optionalField<qint64>(d, "byteLength", ProbeBadRequest());
  const auto digest = optionalField<QString>(d, "plaintextSha256", ProbeBadRequest());
  try {
    const CloudEventMediaScope scope = scopeOf(scopeFields);
    const QByteArray sha = generated ? generatedSha256(length) : sha256(plaintext);
    // Each descriptor member given in the request replaces the true value on its own. A caller can
    // thus claim a byteLength of 11 for a plaintext of 10 bytes and see what the container makes
    // of the mismatch.
    CloudEventPlaintextDescriptor described(cameraId.value_or(scope.cameraId()),
                                            revision.value_or(scope.cameraRevision()),
                                            occurredAt ? epochTime(*occurredAt) : scope.occurredAtUtc(),
                                            byteLength.value_or(length), digest.value_or(encodedOf(sha)));
    // The length is passed only for a generated clip, where `plaintext` is empty; otherwise the
    // source gets the bytes themselves. `described` is moved from here and must not be used
    // afterwards.
    testing::MemoryPlaintextSource source(std::move(described), plaintext,
                                          generated ? std::optional<std::int64_t>(length) : std::nullopt);
    // The directory is deleted with its contents when this object goes out of scope, which also
    // covers the early return and the exceptions.
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("event.qfc"));
    CloudEventMediaContainer container;
    CloudEventMediaCancellation cancellation;
    // Waiting here keeps the cancellation, key, scope and source, all local to this call, alive
    // until encryption has ended.
    const CloudMediaContainerEncryptionResult result =
        waitForTask(container.encrypt(cancellation, path, eventKey, scope, source));
    Json answer{{"ok", true}};
    // The container is sent only on request because it can be large: 134217728 bytes alone already
    // make 178956971 base64url characters. Lengths and digests are answered either way.
    if (includeContainer) {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) return Json{{"ok", false}, {"code", "destinationUnavailable"}};
      answer["container"] = encodedOf(file.readAll()).toStdString();
    }
    answer["ciphertextByteLength"] = result.ciphertextByteLength();
    answer["chunkCount"] = result.chunkCount();
    answer["ciphertextSha256"] = encodedOf(result.ciphertextSha256()).toStdString();
    answer["eventKeyDigestSha256"] = encodedOf(result.eventKeyDigestSha256()).toStdString();
    // The QFile above was closed at the end of its block, which matters on Windows, where an open
    // file generally cannot be deleted.
    QFile::remove(path);
    return answer;
  } catch (const CloudEventMediaContainerException &failure) {
    return containerFailure(failure);
  }
}

QF_PROBE_OPERATION("cloudmedia.encrypt", encryptRequest);

// Reads the plaintext of an opened session: the range asked for, or all of it in ranges of 8 MiB.
QByteArray readPlaintext(CloudMediaReadSession &session, const std::optional<std::pair<qint64, qint64>> &range) {
  // A requested range goes to the session unchanged, with no clamping or splitting, so the
  // session's own range rules are what the caller sees.
  if (range) return waitForTask(session.readPlaintextRange(range->first, range->second));
  QByteArray all;
  const qint64 length = session.decryptedHeader().plaintextByteLength;
  // The end of a range is exclusive, and the last one is cut to the plaintext length. 20 MiB are
  // read as 0 to 8, 8 to 16 and 16 to 20 MiB; an empty plaintext needs no read.
  for (qint64 at = 0; at < length; at += CloudMediaReadSession::kMaxRangeBytes) {
    all += waitForTask(session.readPlaintextRange(at, std::min(length, at + CloudMediaReadSession::kMaxRangeBytes)));
  }
  return all;
}

// Opens a session over the given container, validates it if wanted, reads the plaintext and closes
// the session again. The request is read completely before the try block, so a mistyped member is
// found before any session exists.
Json openRequest(const Json &request) {
  const QByteArray eventKey = bytesOf(request, "eventKey");
  const Json &manifestFields = objectOf(request, "manifest");
  const Json &scopeFields = objectOf(manifestFields, "scope");
  const qint64 ciphertextLength = integerOf(manifestFields, "ciphertextByteLength");
  const QByteArray ciphertextSha256 = bytesOf(manifestFields, "ciphertextSha256");
  const QByteArray eventKeyDigest = bytesOf(manifestFields, "eventKeyDigestSha256");
  const QByteArray containerBytes = bytesOf(request, "container");
  // Defaults to the real size, but a request may state another length, so that the source reports
  // a size which differs from the bytes it holds.
  const qint64 sourceLength =
      optionalField<qint64>(request, "sourceByteLength", ProbeBadRequest()).value_or(containerBytes.size());
  // Validation is on unless the request turns it off, which lets plaintext that is not an MP4 be
  // read back.
  const bool validate = optionalField<bool>(request, "validate", ProbeBadRequest()).value_or(true);
  std::optional<std::pair<qint64, qint64>> range;
  if (const Json *r = optionalField<JsonObject>(request, "range", ProbeBadRequest())) {
    // A range needs both ends; one without "start" or "end" is a bad request.
    range.emplace(integerOf(*r, "start"), integerOf(*r, "end"));
  }
  // Declared outside the try block so that the handlers can close it. It is still null when
  // building the manifest or opening the session threw.
  std::unique_ptr<CloudMediaReadSession> session;
  try {
    CloudMediaPlaybackManifest manifest(scopeOf(scopeFields), ciphertextLength, ciphertextSha256, eventKeyDigest);
    CloudEventMediaContainer container;
    session = waitForTask(
        container.openReadSession(eventKey, std::move(manifest),
                                  std::make_unique<testing::MemoryCiphertextSource>(containerBytes, sourceLength)));
    // Comes before the read, so a clip that fails validation is answered with a code and none of
    // its plaintext.
    if (validate) {
      StreamingMp4PlaintextValidator validator;
      waitForTask(session->validateForPlayback(validator));
    }
    const QByteArray plaintext = readPlaintext(*session, range);
    // Copied before the session is closed, so that the answer below does not depend on a closed
    // session.
    const CloudMediaDecryptedHeader header = session->decryptedHeader();
    waitForTask(session->close());
    return Json{{"ok", true},
                {"plaintextByteLength", header.plaintextByteLength},
                {"plaintextSha256", header.plaintextSha256.toStdString()},
                {"chunkCount", header.chunkCount},
                {"plaintext", encodedOf(plaintext).toStdString()}};
  } catch (const CloudEventMediaContainerException &failure) {
    // The null check matters because a container exception may come from opening itself, when
    // there is nothing to close.
    if (session) waitForTask(session->close());
    return containerFailure(failure);
  } catch (const InvalidMp4ContainerException &) {
    // This exception has no container failure name, so the code is spelled out here. The session
    // is closed first, as in the handler above.
    if (session) waitForTask(session->close());
    return Json{{"ok", false}, {"code", "invalidMp4Container"}};
  }
}

QF_PROBE_OPERATION("cloudmedia.open", openRequest);

}  // namespace
}  // namespace qf::probe::cloud_media_ops
