/*
 * Finds or makes the private directory that frames are written below, and removes what captures
 * left in it. A scrub gets the root from its caller's provider, then hands the fixed file name and
 * each prefixed entry to one recursive routine that reads the type, deletes, and reads the type
 * again. File system errors met during a scrub become one failure code with a fixed message, and
 * the first entry that fails ends the scrub.
 */
#include "media/frame_capture/frame_capture_residue.h"

#include "media/frame_capture/frame_capture_coordinator.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace qf {

namespace {

enum class ResidueEntryType { notFound, file, directory, link, pipe, other };

const char *const kNotRemovedMessage = "The temporary video frame could not be removed.";

[[noreturn]] void failResidue(const char *message) {
  throw FrameCaptureException(FrameCaptureFailure::temporaryFrameCleanupFailed, message);
}

ResidueEntryType residueEntryType(const QString &path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
    // ENOTDIR means a parent in the path is not a directory, so the entry cannot exist either;
    // other errors leave the type unknown and throw.
    if (errno == ENOENT || errno == ENOTDIR) return ResidueEntryType::notFound;
    throw FileSystemError(QStringLiteral("Cannot read the entry's type."), path, currentPosixError());
  }
  if (S_ISREG(info.st_mode)) return ResidueEntryType::file;
  if (S_ISLNK(info.st_mode)) return ResidueEntryType::link;
  if (S_ISDIR(info.st_mode)) return ResidueEntryType::directory;
  if (S_ISFIFO(info.st_mode)) return ResidueEntryType::pipe;
  return ResidueEntryType::other;
}

// A directory of this user that nobody else can write to or read.
bool isOwnerOnlyDirectory(const QString &path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  // The mask 077 covers all group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050
  // and fails.
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

void deleteEntityAndVerify(const QString &path, const std::function<void(const QString &)> &deleteEntry) {
  try {
    switch (residueEntryType(path)) {
      case ResidueEntryType::notFound: break;
      case ResidueEntryType::file:
      case ResidueEntryType::link: deleteEntry(path); break;
      case ResidueEntryType::directory:
        // Children go first because rmdir refuses a directory that still has entries. A child's
        // failure leaves as a FrameCaptureException, which the handler below does not catch, so
        // the parent then stays in place.
        for (const QString &child : listLocalDirectory(path)) {
          deleteEntityAndVerify(path + QLatin1Char('/') + child, deleteEntry);
        }
        deleteEntry(path);
        break;
      case ResidueEntryType::pipe: failResidue("The temporary video frame path is not a removable entry.");
      case ResidueEntryType::other: failResidue("The temporary video frame path could not be verified.");
    }
    // Read again because deleteEntry comes from the caller and may return without having removed
    // anything.
    if (residueEntryType(path) != ResidueEntryType::notFound) failResidue(kNotRemovedMessage);
  } catch (const FileSystemError &) {
    // Forgiven when the entry is gone anyway (another remover won); a failed read counts as there.
    bool gone = false;
    try {
      gone = residueEntryType(path) == ResidueEntryType::notFound;
    } catch (const FileSystemError &) {
      gone = false;
    }
    if (!gone) failResidue(kNotRemovedMessage);
  }
}

}  // namespace

QString privateFrameResidueDirectory() {
  QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // An unset, relative or shared runtime directory gives way to the cache location; the checks
  // further down apply to the frame directory whichever base was chosen.
  if (base.isEmpty() || !base.startsWith(QLatin1Char('/')) || !isOwnerOnlyDirectory(base)) {
    base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  }
  if (base.isEmpty()) throw FileSystemError(QStringLiteral("No private directory is available for frames."));
  const QString directory = base + QStringLiteral("/quillfence-frames");
  if (localEntityType(directory) == FileEntityType::notFound) createLocalDirectoryRecursively(directory);
  // A link or a file planted at the path is refused, never followed.
  if (localEntityType(directory) != FileEntityType::directory) {
    throw FileSystemError(QStringLiteral("The frame directory is not a directory."), directory);
  }
  requirePrivateFilePermissions(directory, true);
  // Reads owner and mode afresh after the permission call, so the path is returned only when the
  // result holds on disk.
  if (!isOwnerOnlyDirectory(directory)) {
    throw FileSystemError(QStringLiteral("The frame directory is not private."), directory);
  }
  return directory;
}

void deleteFrameResidueEntry(const QString &path) {
  const QByteArray native = QFile::encodeName(path);
  if (::unlink(native.constData()) == 0) return;
  // On Linux unlink answers EISDIR for a directory, which selects rmdir; if that fails too, errno
  // is rmdir's own, such as ENOTEMPTY.
  if (errno == EISDIR && ::rmdir(native.constData()) == 0) return;
  throw FileSystemError(QStringLiteral("Cannot delete the entry."), path, currentPosixError());
}

void scrubFrameResidue(const std::function<QString()> &directory,
                       const std::function<void(const QString &)> &deleteEntry) {
  const char *const enumerationMessage = "The temporary video frame residue could not be enumerated.";
  QString root;
  try {
    root = directory();
  } catch (const FileSystemError &) {
    failResidue(enumerationMessage);
  }
  // Needs no listing, and a missing file is no error, so this one is dealt with even when the
  // enumeration below fails.
  deleteEntityAndVerify(root + QLatin1Char('/') + QLatin1String(WebRtcFrameCaptureCoordinator::kResidueFileName),
                        deleteEntry);
  QStringList names;
  try {
    names = listLocalDirectory(root);
  } catch (const FileSystemError &) {
    failResidue(enumerationMessage);
  }
  // The prefix ends in a hyphen, so quillfence-frame-7 matches while quillfence-frames does not.
  for (const QString &name : names) {
    if (name.startsWith(QLatin1String(WebRtcFrameCaptureCoordinator::kResidueDirectoryPrefix))) {
      deleteEntityAndVerify(root + QLatin1Char('/') + name, deleteEntry);
    }
  }
}

}  // namespace qf
