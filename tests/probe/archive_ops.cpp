// Probe operations of the portable encrypted media archive: write an archive from files, and read
// one back into a folder. The exact request and answer shapes are in archive_ops.md.
#include "core/async/wait_for_task.h"
#include "platform/filesystem/private_file_permissions.h"
#include "probe/probe_registry.h"
#include "security/crypto/sha256.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/portable_encrypted_media_archive.h"

#include <QDir>
#include <QFile>

#include <optional>

namespace qf::probe {
namespace {

// Hashing memory is bounded by this buffer size, whatever the length of the file.
constexpr std::int64_t kHashChunk = 1048576;
// Staging lies inside the output folder because files leave it by hard link, which works only
// within one file system.
const QString kStagingName = QStringLiteral(".portable-archive-transactions-v1");

Json failure(PortableEncryptedMediaArchiveFailure code) {
  return Json{{"ok", false}, {"code", portableArchiveFailureName(code)}};
}

// Length and SHA-256 of a readable regular file; nothing when it cannot be read, so that the
// archive itself reports the source as unavailable.
std::optional<std::pair<std::int64_t, QString>> measure(const QString &file) {
  try {
    // Anything but a regular file, a directory for example, counts as unreadable and is never
    // opened.
    if (archive_io::pathType(file) != archive_io::PathType::file) return std::nullopt;
    LocalFile input = LocalFile::openForReading(file);
    Sha256 hash;
    QByteArray buffer(kHashChunk, Qt::Uninitialized);
    std::int64_t total = 0;
    for (;;) {
      // A read may fill only part of the buffer, so just the first `got` bytes are hashed and
      // counted; zero means the end. With full reads, a file of 1500000 bytes takes 1048576, then
      // 451424, then 0.
      const std::size_t got = input.read(mutableByteView(buffer));
      if (got == 0) break;
      hash.update(byteView(buffer).first(got));
      total += static_cast<std::int64_t>(got);
    }
    return std::make_pair(total, QString::fromLatin1(hash.finish().toHex()));
  } catch (...) {
    return std::nullopt;
  }
}

// Without a "kdf" member the writer's own parameters apply. If it is present it must hold exactly
// the two named keys; the third parameter is fixed at 1 and cannot be requested.
PortableArchiveKdfParameters requestedKdf(const Json &request) {
  const auto kdf = request.find("kdf");
  if (kdf == request.end()) return archive_codec::kWriterKdfParameters;
  if (!kdf->is_object() || !hasExactKeys(*kdf, {"memoryKiB", "iterations"})) throw ProbeBadRequest();
  const qint64 memory = requireInteger(*kdf, "memoryKiB");
  const qint64 iterations = requireInteger(*kdf, "iterations");
  // Both values must fit 32 bits before the casts below: 4294967296 would otherwise turn into 0.
  if (memory < 0 || memory > 0xFFFFFFFFLL || iterations < 0 || iterations > 0xFFFFFFFFLL) throw ProbeBadRequest();
  return PortableArchiveKdfParameters{static_cast<std::uint32_t>(memory), static_cast<std::uint32_t>(iterations), 1};
}

// Moves an extracted file to its place under the output folder without replacing anything.
bool moveNoReplace(const QString &from, const QString &to) {
  // Entry paths may contain folders, so the parent is made first. The old name is removed only
  // after the new link exists, so a failure on the way leaves the file reachable under at least
  // one name.
  if (!QDir().mkpath(QFileInfo(to).absolutePath())) return false;
  if (!archive_io::createHardLinkNoReplace(from, to)) return false;
  return archive_io::unlinkEntry(from);
}

QF_PROBE_OPERATION("archive.write", [](const Json &request) -> Json {
  const QString passphrase = requireQString(request, "passphrase");
  const QString destination = requireQString(request, "destination");
  const auto entries = request.find("entries");
  if (entries == request.end() || !entries->is_array()) throw ProbeBadRequest();
  const PortableArchiveKdfParameters kdf = requestedKdf(request);
  try {
    // Built inside the try block so that an archive exception over the requested parameters is
    // answered as a code too.
    const PortableEncryptedMediaArchive archive(kdf);
    std::vector<PortableArchiveSourceEntry> sources;
    for (const Json &entry : *entries) {
      if (!entry.is_object()) throw ProbeBadRequest();
      const QString name = requireQString(entry, "name");
      const QString source = requireQString(entry, "source");
      const auto measured = measure(source);
      // An unmeasured source is still passed on, with length 0 and the SHA-256 of no bytes, so
      // that the entry has a well-formed digest and the archive gets to judge the source itself.
      sources.emplace_back(source, name, measured ? measured->first : 0,
                           measured ? measured->second : QString::fromLatin1(sha256(QByteArray()).toHex()));
    }
    waitForTask(archive.create(destination, std::move(sources), passphrase));
    return Json{{"ok", true}};
  } catch (const PortableEncryptedMediaArchiveException &error) {
    return failure(error.failure());
  }
});

QF_PROBE_OPERATION("archive.read", [](const Json &request) -> Json {
  const QString passphrase = requireQString(request, "passphrase");
  const QString path = requireQString(request, "path");
  const QString output = requireQString(request, "output");
  const PortableEncryptedMediaArchive archive;
  try {
    if (!QDir().mkpath(output)) return failure(PortableEncryptedMediaArchiveFailure::extractionFailed);
    const QString staging = output + QLatin1Char('/') + kStagingName;
    // A staging folder that already exists is used as it is. A new one gets its private
    // permissions before extraction puts any plaintext into it.
    if (archive_io::pathType(staging) == archive_io::PathType::notFound) {
      createLocalDirectory(staging);
      requirePrivateFilePermissions(staging, true);
    }
    PortableArchiveExtraction extraction;
    try {
      extraction = waitForTask(archive.extract(path, staging, passphrase));
    } catch (...) {
      // rmdir removes only an empty folder, so anything still in staging keeps it in place. The
      // exception goes on to the outer handlers, which choose the code.
      QDir().rmdir(staging);
      throw;
    }
    Json answered = Json::array();
    bool moved = true;
    for (const PortableArchiveEntryMetadata &entry : extraction.entries) {
      // After the first failed move the short circuit skips the rest, though the loop still runs
      // through all entries. With a, b and c where b already exists in the output, a has been
      // moved and stays there, b fails and c is not tried.
      moved = moved && moveNoReplace(extraction.directory + QLatin1Char('/') + entry.path,
                                     output + QLatin1Char('/') + entry.path);
      answered.push_back(
          Json{{"name", entry.path.toStdString()}, {"length", entry.length}, {"sha256", entry.sha256.toStdString()}});
    }
    // The extraction is released before the result of the moves is looked at, so a collision goes
    // through the same clean-up as a success. It must follow the loop, which still takes files
    // from the extraction directory.
    waitForTask(archive.releaseExtraction(extraction, staging));
    QDir().rmdir(staging);
    // A failure in any step of moveNoReplace is answered with this one code, and the list of
    // entries is then dropped.
    if (!moved) return failure(PortableEncryptedMediaArchiveFailure::extractionCollision);
    return Json{{"ok", true}, {"entries", answered}};
  } catch (const PortableEncryptedMediaArchiveException &error) {
    return failure(error.failure());
  } catch (const FileSystemError &) {
    // Reached by file system errors outside the archive's own exception type, for instance while
    // the staging folder is being made.
    return failure(PortableEncryptedMediaArchiveFailure::extractionFailed);
  }
});

}  // namespace
}  // namespace qf::probe
