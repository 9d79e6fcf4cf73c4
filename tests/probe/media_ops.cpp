// Probe operations of the local encrypted media container: the real writer and the real validated
// read session, with the master key given in the request in place of the keychain's.
#include "core/json_fields.h"
#include "core/async/wait_for_task.h"
#include "core/constant_time_bytes.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "probe/probe_registry.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_container.h"

#include <memory>
#include <vector>

namespace qf::probe {
namespace {

// Builds the container key from two hex fields. The caller holds the result for the whole
// operation, because the container tasks are given a reference to it.
std::unique_ptr<MediaEncryptionMasterKey> masterKeyOf(const Json &request) {
  QByteArray key = requireHex(request, "masterKey");
  const QByteArray keyId = requireHex(request, "masterKeyId");
  // The spans below have fixed lengths of 32 and 16, so both sizes must be checked first or they
  // would read past the arrays. In hex that is 64 digits for the key and 32 for its id.
  if (key.size() != 32 || keyId.size() != 16) {
    eraseBytes(key);
    throw ProbeBadRequest();
  }
  auto masterKey = std::make_unique<MediaEncryptionMasterKey>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(key.constData()), 32),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(keyId.constData()), 16));
  // Erased only after the constructor has returned, since the span given to it points into these
  // bytes.
  eraseBytes(key);
  return masterKey;
}

// Refuses an empty path as a bad request, so that it never reaches the file layer.
QString pathOf(const Json &request, const char *key) {
  const QString path = requireQString(request, key);
  if (path.isEmpty()) throw ProbeBadRequest();
  return path;
}

// Answers a container failure as a normal result with its name as the code, for encryption and
// decryption alike.
Json failure(const EncryptedMediaContainerException &error) {
  return Json{{"ok", false}, {"code", encryptedMediaContainerFailureName(error.failure())}};
}

// The SHA-256 of a whole file, for a decrypt request that gives no stored digest.
QString fileSha256(const QString &path) {
  LocalFile file = LocalFile::openForReading(path);
  Sha256 digest;
  // One buffer of 1,048,576 bytes is reused, so memory use does not grow with the file. A read of
  // 0 bytes ends the loop, and only the count just read is hashed, because the rest of the buffer
  // may hold older data.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::size_t count; (count = file.read(buffer)) != 0;) digest.update(ByteView(buffer.data(), count));
  return QString::fromLatin1(digest.finish().toHex());
}

QF_PROBE_OPERATION("media.encrypt", [](const Json &request) -> Json {
  const auto masterKey = masterKeyOf(request);
  const QString source = pathOf(request, "source");
  const QString destination = pathOf(request, "destination");
  const QString sha256 = requireQString(request, "sha256");
  const QByteArray binding = QByteArray::fromStdString(requireString(request, "binding"));
  std::int64_t length = 0;
  try {
    // The length comes from the file and not from the request, unlike in media.decrypt, where the
    // caller states it.
    length = localFileStatus(source).size;
  } catch (const FileSystemError &) {
    length = 1;  // the writer reports the missing source itself
  }
  EncryptedMediaContainer container;
  try {
    const EncryptedMediaContainerMetadata metadata =
        waitForTask(container.encryptFile(binding, destination, length, sha256, *masterKey, source));
    return Json{{"ok", true}, {"storedSha256", metadata.storedSha256.toStdString()}};
  } catch (const EncryptedMediaContainerException &error) {
    return failure(error);
  }
});

QF_PROBE_OPERATION("media.decrypt", [](const Json &request) -> Json {
  const auto masterKey = masterKeyOf(request);
  const QString path = pathOf(request, "path");
  const QString output = pathOf(request, "output");
  const QString sha256 = requireQString(request, "sha256");
  const QByteArray binding = QByteArray::fromStdString(requireString(request, "binding"));
  const std::int64_t length = requireInteger(request, "length");
  const auto stored = request.find("storedSha256");
  // The field must be present even when the digest is unknown: null asks for it to be computed
  // from the file, while leaving the field out is a bad request.
  if (stored == request.end() || !(stored->is_null() || stored->is_string())) throw ProbeBadRequest();
  EncryptedMediaContainer container;
  try {
    QString storedSha256;
    if (stored->is_string()) {
      storedSha256 = requireValue<QString>(*stored, ProbeBadRequest());
    } else {
      try {
        storedSha256 = fileSha256(path);
      } catch (const FileSystemError &) {
        storedSha256 = QString(64, QLatin1Char('0'));  // the read session reports the file itself
      }
    }
    // Out of range, the read session refuses the length itself.
    const std::int64_t storedLength =
        length >= 1 && length <= 21474836480 ? length + 16 * ((length + 1048575) / 1048576) + 176 : 0;
    // The stored length is the plain length plus 16 for each started piece of 1048576 bytes, plus
    // 176. A length of 1 gives 1 + 16 + 176 = 193, and 1048577 gives 1048577 + 32 + 176 = 1048785.
    // The range check comes first, so the sum cannot overflow.
    auto session = waitForTask(
        container.openValidatedReadSession(binding, path, length, sha256, storedLength, storedSha256, *masterKey));
    // The output is created only once the session is open, so a refused container leaves no output
    // file. Creation has its own try because the cleanup further down deletes the output, which
    // must not happen to a file this call did not create.
    LocalFile sink;
    try {
      sink = LocalFile::createExclusively(output);
    } catch (const FileSystemError &) {
      waitForTask(session->close());
      return Json{{"ok", false}, {"code", "outputUnavailable"}};
    }
    try {
      // Ranges run from offset up to, but not including, the end. With a length one byte over
      // kMaxRangeBytes, the first range is full and the second holds a single byte.
      for (std::int64_t offset = 0; offset < length; offset += EncryptedMediaReadSession::kMaxRangeBytes) {
        QByteArray bytes = waitForTask(
            session->readRange(offset, std::min(length, offset + EncryptedMediaReadSession::kMaxRangeBytes)));
        sink.writeAll(ByteView(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                               static_cast<std::size_t>(bytes.size())));
        eraseBytes(bytes);
      }
      // Flush and close are inside the try, so a failure this late also removes the output.
      sink.flush();
      sink.close();
    } catch (...) {
      // Drops the open sink before deleting, so that no partial plaintext stays behind. The
      // rethrow then lets the outer handlers pick the answer: a container failure keeps its own
      // code, and a file error becomes outputUnavailable.
      sink = LocalFile();
      deleteLocalFile(output);
      waitForTask(session->close());
      throw;
    }
    waitForTask(session->close());
    return Json{{"ok", true}};
  } catch (const EncryptedMediaContainerException &error) {
    return failure(error);
  } catch (const FileSystemError &) {
    return Json{{"ok", false}, {"code", "outputUnavailable"}};
  }
});

}  // namespace
}  // namespace qf::probe
