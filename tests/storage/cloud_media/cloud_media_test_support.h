/*
 * Builds the inputs of a container test and reports how an operation failed. A clip is described,
 * encrypted through an in-memory source under the fixed scope and key, and handed back as bytes
 * that a test can alter. A manifest is then computed from whichever bytes the test picks, and the
 * failure code is caught from the call under test. Key, scope, revision and time share their
 * defaults, so a test can change one while the rest still agree.
 */
#pragma once
// What the cloud media container tests share: a fixed scope and event key, valid MP4 clips of any
// length, and one-call encryption and opening over memory sources. Test-only.
#include "core/async/wait_for_task.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_event_media_format.h"
#include "support/cloud_media_memory_sources.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace qf::testing {

// The four ids differ, so putting one in another's field gives a scope that no longer matches.
inline const QString kSpaceId = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
inline const QString kCameraId = QStringLiteral("EBESExQVFhcYGRobHB0eHw");
inline const QString kAlertId = QStringLiteral("ICEiIyQlJicoKSorLC0uLw");
inline const QString kAssetNonce = QStringLiteral("MDEyMzQ1Njc4OTo7PD0-Pw");
inline constexpr std::int64_t kOccurredAtMs = 1'700'000'000'123;

inline CloudEventMediaScope testScope() {
  return CloudEventMediaScope(kSpaceId, kCameraId, 7, kAlertId, kAssetNonce,
                              QDateTime::fromMSecsSinceEpoch(kOccurredAtMs, Qt::UTC));
}

inline QByteArray testEventKey(char fill = 0x42) { return QByteArray(32, fill); }

// A valid top-level MP4 of exactly `length` bytes (at least 40): ftyp, moov, then mdat.
inline QByteArray mp4Clip(std::int64_t length) {
  QByteArray out;
  const auto header = [&out](const char *type, std::int64_t size) {
    char bytes[4];
    qToBigEndian<quint32>(static_cast<quint32>(size), bytes);
    out.append(bytes, 4);
    out.append(type, 4);
  };
  header("ftyp", 16);
  // The explicit 8 keeps the zero bytes; without it, append would stop at the first one.
  out.append("isom\0\0\0\0", 8);
  header("moov", 24);
  out.append(QByteArray(16, 'm'));
  // A box size counts its own 8-byte header, and 16 + 24 bytes precede this box. For a length of
  // 1,049,353 it is 1,049,313, of which 1,049,305 are payload.
  header("mdat", length - 40);
  out.append(generatedClipBytes(48, length - 48));
  return out;
}

inline CloudEventPlaintextDescriptor descriptorOf(const QByteArray &plaintext, std::int64_t revision = 7) {
  return CloudEventPlaintextDescriptor(
      kCameraId, revision, QDateTime::fromMSecsSinceEpoch(kOccurredAtMs, Qt::UTC), plaintext.size(),
      QString::fromLatin1(sha256(plaintext).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

// Other exception types pass through to the test. If nothing is thrown, the recorded failure fails
// the test even when the returned placeholder equals the expected code.
inline CloudEventMediaContainerFailure failureOf(const std::function<void()> &run) {
  try {
    run();
  } catch (const CloudEventMediaContainerException &failure) {
    return failure.failure();
  }
  ADD_FAILURE() << "no CloudEventMediaContainerException";
  return CloudEventMediaContainerFailure::cryptographicFailure;
}

// A scratch folder and the encryption of clips into it.
class CloudMediaFiles {
 public:
  QString path(const QString &name) const { return dir_.filePath(name); }
  const QTemporaryDir &dir() const { return dir_; }

  QByteArray readAll(const QString &path) const {
    QFile file(path);
    // A file that cannot be opened reads as empty, with no error of its own.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // The container bytes of `plaintext` under the test scope and key.
  QByteArray encryptToBytes(const QByteArray &plaintext, const QByteArray &key = testEventKey(),
                            CloudMediaContainerEncryptionResult *result = nullptr) {
    CloudEventMediaContainer container;
    CloudEventMediaCancellation cancellation;
    MemoryPlaintextSource source(descriptorOf(plaintext), plaintext);
    // The counter gives each call a fresh destination name.
    const QString destination = path(QStringLiteral("c%1.qfc").arg(++count_));
    const CloudMediaContainerEncryptionResult made =
        waitForTask(container.encrypt(cancellation, destination, key, testScope(), source));
    if (result) *result = made;
    QByteArray bytes = readAll(destination);
    QFile::remove(destination);
    return bytes;
  }

 private:
  QTemporaryDir dir_;
  int count_ = 0;
};

// The digest covers the bytes passed here: pass altered bytes and the manifest vouches for them,
// pass the originals and the digest disagrees. Another key or scope changes only the manifest,
// never the container.
inline CloudMediaPlaybackManifest manifestFor(const QByteArray &container, const QByteArray &key = testEventKey(),
                                              std::optional<CloudEventMediaScope> scope = std::nullopt) {
  return CloudMediaPlaybackManifest(scope ? *scope : testScope(), container.size(), sha256(container), sha256(key));
}

}  // namespace qf::testing
