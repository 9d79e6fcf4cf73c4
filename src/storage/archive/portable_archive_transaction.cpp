/*
 * Manages pairs of a marker file and a working directory that share one random token, so that
 * leftovers of interrupted work can be recognised later. Creation completes the marker before it
 * makes the directory, and deletion removes the directory before the marker, so an interruption
 * between the steps leaves a marker that still explains what is there. Verification compares
 * names, entry types, real location and exact marker bytes before a marked directory is deleted
 * with its contents. Scavenging reads the markers back, skips those a running operation has
 * locked, and can then make a second pass over extraction directories without a valid marker.
 */
#include "storage/archive/portable_archive_transaction.h"

#include "core/constant_time_bytes.h"
#include "security/crypto/byte_view.h"
#include "storage/archive/archive_file_io.h"
#include "storage/archive/portable_archive_codec.h"

#include "platform/filesystem/private_file_permissions.h"

namespace qf::archive_txn {
namespace {

using Failure = PortableEncryptedMediaArchiveFailure;
using archive_io::PathType;

// These three strings are what scavenging recognises on disk; changing one leaves the markers
// already written unrecognised.
const QString kMarkerPrefix = QStringLiteral(".quillfence_archive_transaction_");
const QString kMarkerSuffix = QStringLiteral(".marker");
const QByteArray kMarkerHeading = QByteArrayLiteral("quillfence-portable-archive-transaction-v1");

QString childPath(const QString &root, const QString &name) {
  // A root that already ends in a slash gets no second one: "/" and "a" give "/a".
  return root.endsWith(QLatin1Char('/')) ? root + name : root + QLatin1Char('/') + name;
}

// The whole marker, or nothing when it is not a regular file of at most kMaxMarkerBytes.
std::optional<QByteArray> readSmallMarker(const QString &file) {
  if (archive_io::pathType(file) != archive_io::PathType::file) return std::nullopt;
  LocalFile fd = LocalFile::openForReading(file);
  const std::int64_t length = fd.length();
  if (length > kMaxMarkerBytes) return std::nullopt;
  // One byte more than the limit, so a file that grew after its length was taken shows up as too
  // long instead of being cut to a size that passes.
  QByteArray bytes(kMaxMarkerBytes + 1, Qt::Uninitialized);
  const std::size_t got = fd.readFull(mutableByteView(bytes));
  if (got > static_cast<std::size_t>(kMaxMarkerBytes)) return std::nullopt;
  bytes.truncate(static_cast<qsizetype>(got));
  return bytes;
}

// Accepts "\n", "\r" and "\r\n" as line ends, and a final one adds no empty line: "a\r\nb\n" gives
// "a" and "b".
QByteArrayList splitLines(const QByteArray &text) {
  QByteArrayList lines;
  QByteArray current;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char ch = text.at(i);
    if (ch == '\n' || ch == '\r') {
      lines.append(current);
      current.clear();
      if (ch == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') ++i;
    } else {
      current.append(ch);
    }
  }
  if (!current.isEmpty()) lines.append(current);
  return lines;
}

std::optional<ArchiveTransactionKind> kindFromName(const QByteArray &name) {
  if (name == "export") return ArchiveTransactionKind::exportArchive;
  if (name == "extraction") return ArchiveTransactionKind::extraction;
  return std::nullopt;
}

void notify(const ArchiveStepHook &hook, ArchiveStep step) {
  if (hook) hook(step);
}

// What an interrupted creation leaves when it cannot write its marker whole (a full disk): a marker
// file that is empty or a strict beginning of the marker of `kind` for `token`.
bool isUnfinishedMarker(const QByteArray &bytes, ArchiveTransactionKind kind, const QString &token) {
  const QByteArray expected = markerBytes(kind, directoryPrefix(kind) + token);
  // A complete marker has the full size and so does not count as unfinished. Both kinds share the
  // heading, its line break and the letters "ex", so a file cut off within that stretch matches
  // either kind.
  return bytes.size() < expected.size() && constantTimeBytesEqual(bytes, expected.left(bytes.size()));
}

// The marker, open and locked, when it is this user's and no running operation holds it: what it
// proves is a leftover. Nothing while another holder has it, or when another user made it. A file
// system that cannot lock holds nothing for anyone.
std::optional<LocalFile> holdLeftoverMarker(const QString &marker) {
  LocalFile file = LocalFile::openForReading(marker);
  if (!archive_io::ownedByThisUser(file)) return std::nullopt;
  try {
    if (!file.tryLock()) return std::nullopt;
  } catch (const FileSystemError &) {
    // No lock on this file system: no creation holds one either.
  }
  // The caller keeps this file in scope while it deletes, so that the lock, where there is one,
  // covers the deletion too.
  return file;
}

// Removes the marker file of `token` when it is unfinished for one of `kinds`, neither transaction
// directory of the token exists and no running creation holds it; true when it was removed.
bool deleteUnfinishedMarker(const QString &root, const QString &token,
                            std::initializer_list<ArchiveTransactionKind> kinds) {
  const QString marker = childPath(root, markerName(token));
  if (archive_io::pathType(marker) != PathType::file) return false;
  const std::optional<LocalFile> held = holdLeftoverMarker(marker);
  if (!held) return false;
  // Both kinds are looked up whatever `kinds` asks for, because a marker cut off early does not
  // show which kind it was meant for.
  for (const ArchiveTransactionKind kind :
       {ArchiveTransactionKind::exportArchive, ArchiveTransactionKind::extraction}) {
    if (archive_io::pathType(childPath(root, directoryPrefix(kind) + token)) != PathType::notFound) return false;
  }
  // Read after the lock was taken: a creation that is still writing would otherwise look like one
  // that had stopped halfway.
  const std::optional<QByteArray> bytes = readSmallMarker(marker);
  if (!bytes) return false;
  for (const ArchiveTransactionKind kind : kinds) {
    if (isUnfinishedMarker(*bytes, kind, token)) return archive_io::unlinkEntry(marker);
  }
  return false;
}

}  // namespace

QString kindName(ArchiveTransactionKind kind) {
  return kind == ArchiveTransactionKind::exportArchive ? QStringLiteral("export") : QStringLiteral("extraction");
}

QString directoryPrefix(ArchiveTransactionKind kind) {
  return kind == ArchiveTransactionKind::exportArchive ? QStringLiteral(".qf_export_txn_")
                                                       : QStringLiteral("qf_import_txn_");
}

QString markerName(const QString &token) { return kMarkerPrefix + token + kMarkerSuffix; }

// A token is 16 random bytes as 32 lower-case hex digits. Capitals are refused because names are
// compared exactly, and the fixed alphabet keeps slashes and dots out of the paths built from it.
bool isToken(const QString &text) {
  if (text.size() != 32) return false;
  for (QChar ch : text) {
    if (!((ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) || (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'))))
      return false;
  }
  return true;
}

// Three lines, each ended by a line feed: heading, kind and directory name. With a 32-digit token
// that makes 43 + 7 + 48 = 98 bytes for an export and 43 + 11 + 47 = 101 for an extraction;
// readers compare these bytes exactly.
QByteArray markerBytes(ArchiveTransactionKind kind, const QString &directoryName) {
  return kMarkerHeading + '\n' + kindName(kind).toLatin1() + '\n' + directoryName.toUtf8() + '\n';
}

QString canonicalTransactionRoot(const QString &directory, PortableEncryptedMediaArchiveFailure failure) {
  try {
    if (directory.isEmpty() || archive_io::pathType(directory) != PathType::directory) archive_codec::fail(failure);
    // Transactions need the root in this resolved form: verifyArchiveTransaction compares the
    // resolved parent of the directory with the root's absolute path, and a root given through a
    // link would not match.
    const QString canonical = archive_io::canonicalPath(directory);
    if (archive_io::pathType(canonical) != PathType::directory) archive_codec::fail(failure);
    return canonical;
  } catch (const FileSystemError &) {
    archive_codec::fail(failure);
  }
}

QString directChildLeaf(const QString &parent, const QString &child) {
  QString prefix = archive_io::absolutePath(parent);
  // The closing slash keeps siblings with a common beginning apart. For the parent "/a/b",
  // "/a/b/c" gives "c", while "/a/bc", "/a/b/c/d" and "/a/b" itself give an empty string.
  if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
  const QString absolute = archive_io::absolutePath(child);
  if (!absolute.startsWith(prefix)) return {};
  const QString rest = absolute.mid(prefix.size());
  if (rest.isEmpty() || rest.contains(QLatin1Char('/'))) return {};
  return rest;
}

// Proves from the names and the disk that the directory and the marker belong together under this
// root. Deletion relies on it, so any doubt, including an error while looking, ends as
// extractionCollision.
void verifyArchiveTransaction(const ArchiveTransaction &transaction) {
  try {
    const QString prefix = directoryPrefix(transaction.kind);
    const QString leaf = directChildLeaf(transaction.root, transaction.directory);
    if (leaf.isEmpty() || !leaf.startsWith(prefix)) archive_codec::fail(Failure::extractionCollision);
    const QString token = leaf.mid(prefix.size());
    if (!isToken(token)) archive_codec::fail(Failure::extractionCollision);
    if (archive_io::pathType(transaction.root) != PathType::directory ||
        archive_io::pathType(transaction.directory) != PathType::directory ||
        archive_io::pathType(transaction.marker) != PathType::file)
      archive_codec::fail(Failure::extractionCollision);
    const QString markerAbsolute = archive_io::absolutePath(transaction.marker);
    if (archive_io::parentPath(markerAbsolute) != archive_io::absolutePath(transaction.root) ||
        archive_io::leafName(markerAbsolute) != markerName(token))
      archive_codec::fail(Failure::extractionCollision);
    // The name check above works on the path as text; this one follows it to its real place, so a
    // directory that really lies elsewhere is refused.
    if (archive_io::parentPath(archive_io::canonicalPath(transaction.directory)) !=
        archive_io::absolutePath(transaction.root))
      archive_codec::fail(Failure::extractionCollision);
    // The expected bytes contain the kind and the directory's own name, so a marker copied from
    // another transaction does not match.
    const QByteArray expected = markerBytes(transaction.kind, leaf);
    const std::optional<QByteArray> actual = readSmallMarker(transaction.marker);
    if (!actual || actual->size() != expected.size() || !constantTimeBytesEqual(*actual, expected))
      archive_codec::fail(Failure::extractionCollision);
  } catch (const PortableEncryptedMediaArchiveException &) {
    throw;
  } catch (...) {
    archive_codec::fail(Failure::extractionCollision);
  }
}

ArchiveTransaction createArchiveTransaction(const QString &root, ArchiveTransactionKind kind,
                                            const ArchiveStepHook &hook, LocalFile *markerHold) {
  // Each attempt draws a new token, so names left behind by a failed attempt do not stand in the
  // way of the next one.
  for (int attempt = 0; attempt < kMaxCreationAttempts; ++attempt) {
    QByteArray raw = archive_codec::entropy(16);
    const QString token = archive_codec::lowerHex(raw);
    eraseBytes(raw);
    const QString directoryName = directoryPrefix(kind) + token;
    const ArchiveTransaction transaction{root, childPath(root, directoryName), childPath(root, markerName(token)),
                                         kind};
    try {
      // These entries belong to someone else, so the attempt ends without any cleanup.
      if (archive_io::pathType(transaction.directory) != PathType::notFound ||
          archive_io::pathType(transaction.marker) != PathType::notFound)
        continue;
    } catch (...) {
      continue;
    }
    LocalFile marker;
    try {
      // Exclusive creation settles what the check above cannot: another process may have taken the
      // name in between.
      marker = LocalFile::createExclusively(transaction.marker);
    } catch (...) {
      // Someone else's name, or an unusable root: nothing of ours to remove.
      continue;
    }
    try {
      // Locked before a byte is written, so that no scavenging takes it for a leftover. A scavenging
      // pass that took the empty file first removes it: this attempt leaves it to that pass.
      if (!marker.tryLock()) continue;
    } catch (const FileSystemError &) {
      // A file system that cannot lock: the transaction goes unheld.
    }
    try {
      requirePrivateFilePermissions(transaction.marker, false);
      const QByteArray bytes = markerBytes(kind, directoryName);
      marker.writeAll(byteView(bytes));
      marker.flush();
      if (marker.position() != bytes.size() || marker.length() != bytes.size())
        throw FileSystemError(QStringLiteral("The transaction marker is incomplete."), transaction.marker);
      // Without `markerHold` the work goes on with no lock on the marker. A caller that wants
      // scavenging kept out passes it and keeps the file open for the whole operation.
      if (!markerHold) marker.close();
      // An exception thrown by the hook counts as a failed attempt: it is caught below, the traces
      // are cleaned up and the loop goes on.
      notify(hook, ArchiveStep::transactionMarkerWritten);
      // Made after the marker is complete; in the reverse order an interruption would leave a
      // directory with nothing to show where it came from.
      createLocalDirectory(transaction.directory);
      requirePrivateFilePermissions(transaction.directory, true);
      notify(hook, ArchiveStep::transactionDirectoryCreated);
      verifyArchiveTransaction(transaction);
      // Handed over after verification has passed, so a failed attempt leaves the caller's file
      // object as it was.
      if (markerHold) *markerHold = std::move(marker);
      return transaction;
    } catch (...) {
      // Let go of before the cleanup, because deleteUnfinishedMarker opens the marker again and
      // asks for the lock itself, which the handle still open here could deny it.
      marker = LocalFile();
      // Deals with a marker that was written whole, with or without its directory; the call after
      // it deals with one that was cut short.
      deleteIncompleteArchiveTransactionBestEffort(transaction);
      // The marker this attempt created but could not write whole goes too.
      try {
        deleteUnfinishedMarker(root, token, {kind});
      } catch (...) {
      }
    }
  }
  archive_codec::fail(kind == ArchiveTransactionKind::extraction ? Failure::extractionFailed
                                                                 : Failure::destinationUnavailable);
}

bool deleteArchiveTransaction(const ArchiveTransaction &transaction, const ArchiveStepHook &hook) {
  // Comes first because the next step deletes a whole tree; a transaction that does not verify
  // throws before anything is touched.
  verifyArchiveTransaction(transaction);
  archive_io::deleteRecursively(transaction.directory);
  // While something of the directory remains the marker stays, so a later scavenging can find the
  // pair and try again.
  if (archive_io::pathType(transaction.directory) != PathType::notFound) return false;
  notify(hook, ArchiveStep::transactionDirectoryDeleted);
  const bool gone = deleteMarker(transaction.marker);
  if (gone) notify(hook, ArchiveStep::transactionMarkerDeleted);
  return gone;
}

bool deleteArchiveTransactionBestEffort(const ArchiveTransaction &transaction, const ArchiveStepHook &hook) noexcept {
  try {
    return deleteArchiveTransaction(transaction, hook);
  } catch (...) {
    return false;
  }
}

void deleteIncompleteArchiveTransactionBestEffort(const ArchiveTransaction &transaction) noexcept {
  try {
    const PathType directoryType = archive_io::pathType(transaction.directory);
    if (directoryType == PathType::directory) {
      deleteArchiveTransaction(transaction, {});
      return;
    }
    // Without a directory the full verification would fail, so the marker is judged alone and goes
    // if its bytes are exactly those of this transaction.
    if (directoryType != PathType::notFound || archive_io::pathType(transaction.marker) != PathType::file) return;
    const QByteArray expected = markerBytes(transaction.kind, archive_io::leafName(transaction.directory));
    const std::optional<QByteArray> actual = readSmallMarker(transaction.marker);
    if (actual && actual->size() == expected.size() && constantTimeBytesEqual(*actual, expected))
      archive_io::unlinkEntry(transaction.marker);
  } catch (...) {
  }
}

bool deleteMarker(const QString &file) {
  const PathType type = archive_io::pathType(file);
  // An absent marker counts as deleted, so repeating the call does no harm. A link or a directory
  // under the marker's name stays and gives false.
  if (type == PathType::notFound) return true;
  if (type != PathType::file) return false;
  return archive_io::unlinkEntry(file);
}

// Rebuilds a transaction from what its marker says. Anything that does not fit, read errors
// included, gives nothing, so a caller cannot tell a foreign file from a damaged marker. The
// directory itself is not looked at here.
std::optional<ArchiveTransaction> transactionFromMarker(const QString &root, const QString &file) {
  try {
    if (archive_io::pathType(file) != PathType::file) return std::nullopt;
    const QString name = archive_io::leafName(file);
    if (!name.startsWith(kMarkerPrefix) || !name.endsWith(kMarkerSuffix)) return std::nullopt;
    const QString token = name.mid(kMarkerPrefix.size(), name.size() - kMarkerPrefix.size() - kMarkerSuffix.size());
    if (!isToken(token)) return std::nullopt;
    if (archive_io::pathSize(file) > kMaxMarkerBytes) return std::nullopt;
    const std::optional<QByteArray> bytes = readSmallMarker(file);
    if (!bytes) return std::nullopt;
    for (char ch : *bytes) {
      if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    }
    const QByteArrayList lines = splitLines(*bytes);
    if (lines.size() != 3 || lines.at(0) != kMarkerHeading) return std::nullopt;
    const std::optional<ArchiveTransactionKind> kind = kindFromName(lines.at(1));
    if (!kind) return std::nullopt;
    const QString directoryName = directoryPrefix(*kind) + token;
    // The directory name must follow from the token in the marker's own file name, so a marker
    // renamed to another token is refused.
    if (lines.at(2) != directoryName.toLatin1()) return std::nullopt;
    const QByteArray expected = markerBytes(*kind, directoryName);
    // splitLines is lenient about line ends, so this comparison has the last word: a marker with
    // "\r\n" or without its final line feed passes the checks above and fails here.
    if (bytes->size() != expected.size() || !constantTimeBytesEqual(*bytes, expected)) return std::nullopt;
    return ArchiveTransaction{root, childPath(root, directoryName), file, *kind};
  } catch (...) {
    return std::nullopt;
  }
}

// Works on the paths as text and looks at no marker; whether directory and marker exist and match
// is decided when the result is verified, as deleteArchiveTransaction does.
ArchiveTransaction transactionForCompletedExtraction(const QString &root, const QString &directory) {
  const QString prefix = directoryPrefix(ArchiveTransactionKind::extraction);
  const QString leaf = directChildLeaf(root, directory);
  if (leaf.isEmpty() || !leaf.startsWith(prefix) || !isToken(leaf.mid(prefix.size())))
    archive_codec::fail(Failure::extractionCollision);
  return ArchiveTransaction{root, childPath(root, leaf), childPath(root, markerName(leaf.mid(prefix.size()))),
                            ArchiveTransactionKind::extraction};
}

int scavengeMarkedArchiveTransactions(const QString &root, bool orphanPass,
                                      std::optional<ArchiveTransactionKind> kindFilter, const ArchiveStepHook &hook) {
  // Counts leftovers, not files: a directory removed together with its marker adds one.
  int removed = 0;
  QStringList names;
  try {
    names = listLocalDirectory(root);
  } catch (...) {
    // A root that cannot be listed is the failure that reaches the caller; trouble with a single
    // entry skips that entry and the pass goes on.
    archive_codec::fail(Failure::extractionFailed);
  }
  for (const QString &name : names) {
    try {
      if (!name.startsWith(kMarkerPrefix) || !name.endsWith(kMarkerSuffix)) continue;
      const QString path = childPath(root, name);
      if (archive_io::pathType(path) != PathType::file) continue;
      const std::optional<ArchiveTransaction> transaction = transactionFromMarker(root, path);
      if (!transaction) {
        // The leftover of a creation that could not write its marker whole, with no directory.
        const QString token = name.mid(kMarkerPrefix.size(), name.size() - kMarkerPrefix.size() - kMarkerSuffix.size());
        if (!isToken(token)) continue;
        const bool gone =
            kindFilter ? deleteUnfinishedMarker(root, token, {*kindFilter})
                       : deleteUnfinishedMarker(
                             root, token, {ArchiveTransactionKind::exportArchive, ArchiveTransactionKind::extraction});
        if (gone) ++removed;
        continue;
      }
      if (kindFilter && transaction->kind != *kindFilter) continue;
      // Held while it goes; a transaction a running operation holds is not a leftover.
      const std::optional<LocalFile> held = holdLeftoverMarker(transaction->marker);
      if (!held) continue;
      switch (archive_io::pathType(transaction->directory)) {
        // An interruption before the directory was made, or after it was deleted, leaves the
        // marker alone.
        case PathType::notFound:
          if (deleteMarker(transaction->marker)) ++removed;
          break;
        case PathType::link:
          // The link itself is removed and not followed, so what it points to stays untouched.
          archive_io::unlinkEntry(transaction->directory);
          if (deleteMarker(transaction->marker)) ++removed;
          break;
        case PathType::directory:
          verifyArchiveTransaction(*transaction);
          if (deleteArchiveTransaction(*transaction, hook)) ++removed;
          break;
        // Some other kind of entry under the directory's name is not what creation makes, so it
        // stays, and its marker with it.
        default: break;
      }
    } catch (...) {
      continue;
    }
  }
  if (!orphanPass) return removed;

  try {
    // Listed again because the first pass may have removed entries.
    names = listLocalDirectory(root);
  } catch (...) {
    archive_codec::fail(Failure::extractionFailed);
  }
  const QString importPrefix = directoryPrefix(ArchiveTransactionKind::extraction);
  for (const QString &name : names) {
    try {
      // This pass looks at extraction names whatever `kindFilter` says; an export directory
      // without a marker is not touched.
      if (!name.startsWith(importPrefix) || !isToken(name.mid(importPrefix.size()))) continue;
      const QString entry = childPath(root, name);
      const QString markerPath = childPath(root, markerName(name.mid(importPrefix.size())));
      const std::optional<ArchiveTransaction> transaction = transactionFromMarker(root, markerPath);
      // A directory with a valid marker is left to the first pass, which respects the lock. Since
      // creation completes the marker before the directory, what remains here has a marker that is
      // missing, damaged or of the other kind.
      if (transaction && transaction->kind == ArchiveTransactionKind::extraction &&
          archive_io::absolutePath(transaction->directory) == archive_io::absolutePath(entry))
        continue;
      const PathType type = archive_io::pathType(entry);
      if (type == PathType::directory) {
        // With no marker to vouch for the directory, its real parent must at least be this root
        // before its contents are deleted. This needs a root in the form canonicalTransactionRoot
        // returns.
        if (archive_io::parentPath(archive_io::canonicalPath(entry)) != archive_io::absolutePath(root)) continue;
        if (!archive_io::deleteRecursively(entry)) continue;
      } else if (type == PathType::link) {
        if (!archive_io::unlinkEntry(entry)) continue;
      } else {
        continue;
      }
      // A damaged marker goes with its directory. A valid one here names an export with the same
      // token, which is another transaction, so it stays.
      if (!transaction) {
        try {
          if (archive_io::pathType(markerPath) == PathType::file) archive_io::unlinkEntry(markerPath);
        } catch (...) {
        }
      }
      // The directory or link is gone by now, so it counts even if the marker could not be
      // removed.
      ++removed;
    } catch (...) {
      continue;
    }
  }
  return removed;
}

}  // namespace qf::archive_txn
