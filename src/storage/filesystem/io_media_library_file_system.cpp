/*
 * Reads, writes, moves, hashes and deletes files below one root directory, which callers address
 * by relative paths. A typical operation validates the path, checks the type of what stands on
 * disk at each level, does its work and then checks again, because the tree can change while a
 * coroutine is suspended or a file is being read. FileSystemError from the local file layer
 * becomes a MediaLibraryException carrying the operation's storage code. Operations that place a
 * file first make its parent directory ready, creating missing levels and narrowing their
 * permissions, and they remove their own partial file on failure. Calls that find the root missing
 * at the same time share one preparation of it through pendingRootPreparation_.
 */
#include "storage/filesystem/io_media_library_file_system.h"

#include "core/chunk_pipeline.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/crypto/sha256.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "storage/filesystem/media_library_path_policy.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <vector>

namespace qf {

using Code = MediaLibraryFailureCode;

namespace {

// The read size of both digest routines. The pipelined one also derives each chunk's offset from
// it, so chunk count, offsets and buffers must all use this same value.
constexpr std::size_t kDigestBufferBytes = 1 << 20;
constexpr std::size_t kStagingChunkBytes = 65536;
// From this length on a digest reads and hashes side by side, each on a worker of its own, off the
// caller's thread; shorter files cost less than starting the workers.
constexpr std::int64_t kPipelinedDigestBytes = 4 * std::int64_t{kDigestBufferBytes};
constexpr std::size_t kDigestRing = 4;

// A file that ended before its expected length while it was read.
struct EndedEarly {};

// Whether the file ends exactly here: a file that grew while it was read does not.
bool endsHere(LocalFile &file) {
  // A count of zero means the end of the file, so one byte is enough to tell. The probe consumes
  // that byte when there is one, so after a false answer the file position is no longer usable and
  // callers give up.
  std::array<std::uint8_t, 1> extra{};
  return file.read(extra) == 0;
}

// The SHA-256 of exactly `length` bytes from the file's current position, when the file ends there.
std::optional<QByteArray> digestExactly(LocalFile &file, std::int64_t length) {
  Sha256 digest;
  std::vector<std::uint8_t> buffer(kDigestBufferBytes);
  for (std::int64_t done = 0; done < length;) {
    // The last round asks only for the rest. A length of 2,500,000 is read as 1,048,576, 1,048,576
    // and 402,848 bytes.
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kDigestBufferBytes));
    // A short count means that the file shrank. That gives no digest rather than an error, the
    // same answer as for a file that grew.
    if (file.readFull(std::span<std::uint8_t>(buffer.data(), wanted)) != wanted) return std::nullopt;
    digest.update(ByteView(buffer.data(), wanted));
    done += static_cast<std::int64_t>(wanted);
  }
  if (!endsHere(file)) return std::nullopt;
  return digest.finish();
}

// digestExactly with the reading and the hashing each on a worker of its own.
QCoro::Task<std::optional<QByteArray>> digestExactlyOnWorkers(LocalFile &file, std::int64_t length) {
  // The stages hold the digest and the file by reference, so both must outlive the run. The digest
  // lives in this coroutine's frame and the file in the caller's, which has to stay until this
  // task is done.
  Sha256 digest;
  // Rounds up, so a partial last chunk counts. A length of 5,000,000 gives 5 chunks, the last of
  // 805,696 bytes.
  const auto chunks = (length + static_cast<std::int64_t>(kDigestBufferBytes) - 1) / kDigestBufferBytes;
  std::vector<ChunkPipeline::Stage> stages{
      [&file, length](PipelineChunk &chunk) {
        // The offset only serves to size the chunk. The read itself goes on from the file's
        // current position, so this stage relies on getting the chunks in index order from a file
        // that stands at its start.
        const std::int64_t at = chunk.index * static_cast<std::int64_t>(kDigestBufferBytes);
        chunk.inputLength = static_cast<std::size_t>(std::min<std::int64_t>(length - at, kDigestBufferBytes));
        // Leaves the pipeline as an exception, since a stage has no return value; the catch below
        // turns it into the empty result.
        if (file.readFull(chunk.inputBytes()) != chunk.inputLength) throw EndedEarly{};
      },
      [&digest](PipelineChunk &chunk) { digest.update(chunk.inputBytes()); },
  };
  try {
    auto running = ChunkPipeline::run(chunks, kDigestRing, kDigestBufferBytes, 0, std::move(stages));
    co_await std::move(running);
  } catch (const EndedEarly &) {
    co_return std::nullopt;
  }
  // Only after the run does the file stand at the expected length, so the probe for extra bytes
  // has to wait until here.
  if (!endsHere(file)) co_return std::nullopt;
  co_return digest.finish();
}

// Being noreturn, it lets functions that return a value end a branch with a raise and no return
// statement.
[[noreturn]] void raise(Code code) { throw MediaLibraryException(code); }

// Must accept exactly what newTemporaryName makes, or left-over files would never be scavenged.
// The anchors cover the whole name; \z, unlike $, also refuses a trailing newline.
bool isOwnedTemporaryName(const QString &name) {
  static const QRegularExpression pattern(QStringLiteral("\\Aqf_[a-f0-9]{32}\\.tmp\\z"));
  return pattern.match(name).hasMatch();
}

// 16 random bytes become 32 lower-case hex digits, so the name has 39 characters. A change of this
// form needs the same change in isOwnedTemporaryName.
QString newTemporaryName() {
  std::array<std::uint8_t, 16> random{};
  fillSecureRandom(random);
  const QByteArray hex = QByteArray(reinterpret_cast<const char *>(random.data()), random.size()).toHex();
  return QStringLiteral("qf_") + QString::fromLatin1(hex) + QStringLiteral(".tmp");
}

// Directory part of a relative path ("" at the root) and the path of a sibling in it.
QString directoryOf(const QString &path) {
  // "media/a/b.bin" gives "media/a", while "b.bin" gives an empty string, which stands for the
  // root.
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : path.left(slash);
}

// At the root no slash is added, as a leading one would turn the relative path into an absolute
// one.
QString inDirectory(const QString &directory, const QString &name) {
  return directory.isEmpty() ? name : directory + QLatin1Char('/') + name;
}

// Runs an operation and gives a FileSystemError the operation's own storage code; a
// MediaLibraryException and any other error pass unchanged.
template <typename T>
QCoro::Task<T> withStorageCode(Code code, QCoro::Task<T> task) {
  try {
    // Void has no value to hand on, hence the two forms. Both await inside the try, because an
    // error of the task surfaces at the co_await and not where the task was made.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  } catch (const FileSystemError &) {
    raise(code);
  }
}

}  // namespace

namespace {

// The type of the entity at a relative path, never following a link: the root and every
// intermediate component must be real directories (a missing one answers notFound).
FileEntityType verifiedEntityType(const QString &root, const QString &relative, Code code = Code::storageReadFailed) {
  // For "media/a/b.bin" this checks the root, then root/media and root/media/a as directories, and
  // gives the type of the last component whatever it is. The answer holds only for the moment of
  // the call, so callers ask again after a suspension or before a change.
  try {
    const FileEntityType rootType = localEntityType(root);
    if (rootType == FileEntityType::notFound) return FileEntityType::notFound;
    if (rootType != FileEntityType::directory) raise(code);
    const QStringList segments = relative.split(QLatin1Char('/'));
    QString current = root;
    // The bound leaves out the last segment, which may be of any type and is judged by the caller.
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
      current += QLatin1Char('/') + segments[i];
      const FileEntityType type = localEntityType(current);
      if (type == FileEntityType::notFound) return FileEntityType::notFound;
      if (type != FileEntityType::directory) raise(code);
    }
    return localEntityType(root + QLatin1Char('/') + relative);
  } catch (const FileSystemError &) {
    raise(code);
  }
}

// False when nothing stands at `relative`, true for a regular file; anything else raises `code`.
bool existingFile(const QString &root, const QString &relative, Code code) {
  const FileEntityType type = verifiedEntityType(root, relative, code);
  if (type == FileEntityType::notFound) return false;
  if (type != FileEntityType::file) raise(code);
  return true;
}

// Unlike existingFile, a missing file is a failure here too.
void requireRegularFile(const QString &root, const QString &relative, Code code) {
  if (verifiedEntityType(root, relative, code) != FileEntityType::file) raise(code);
}

// A rename may replace a regular file or fill an empty place; a directory, a link or anything else
// at the target is refused.
void requireReplaceableFile(const QString &root, const QString &relative) {
  const FileEntityType type = verifiedEntityType(root, relative, Code::storageWriteFailed);
  if (type != FileEntityType::file && type != FileEntityType::notFound) raise(Code::storageWriteFailed);
}

// Creates nothing: a missing parent raises the code, whereas ensureVerifiedParent would make it.
void verifyExistingParent(const QString &root, const QString &relative, Code code) {
  const QString parent = directoryOf(relative);
  // An empty parent is the root itself. It is asked directly, since verifiedEntityType would
  // append a slash and an empty segment to it.
  const FileEntityType type =
      parent.isEmpty() ? [&] {
        try {
          return localEntityType(root);
        } catch (const FileSystemError &) {
          raise(code);
        }
      }()
                       : verifiedEntityType(root, parent, code);
  if (type != FileEntityType::directory) raise(code);
}

}  // namespace

// Drops trailing slashes so that paths can be joined with exactly one: "/data/lib//" becomes
// "/data/lib". A lone "/" stays, because the loop stops at one character. Nothing on disk is
// touched until the first operation.
IoMediaLibraryFileSystem::IoMediaLibraryFileSystem(QString rootPath, RootPreparer rootPreparer)
    : root_(std::move(rootPath)), rootPreparer_(std::move(rootPreparer)) {
  while (root_.size() > 1 && root_.endsWith(QLatin1Char('/'))) root_.chop(1);
}

// Joins without checking, so callers pass a path that was validated or derived from a validated
// one. An empty path means the root, which is what directoryOf gives for a file at the top level.
QString IoMediaLibraryFileSystem::nativePath(const QString &relative) const {
  return relative.isEmpty() ? root_ : root_ + QLatin1Char('/') + relative;
}

// Creates a missing root, itself or through the preparer, then checks its type and permissions.
// FileSystemError leaves here untranslated; callers turn it into their own code.
QCoro::Task<> IoMediaLibraryFileSystem::ensureVerifiedRoot() {
  const FileEntityType type = localEntityType(root_);
  if (type == FileEntityType::notFound) {
    if (!rootPreparer_) {
      createLocalDirectoryRecursively(root_);
    } else if (pendingRootPreparation_) {
      // Another call is already preparing the root, so this one shares that outcome and the
      // preparer does not run twice at once. It then makes the same checks below.
      auto preparing = pendingRootPreparation_->result();
      co_await std::move(preparing);
    } else {
      // This caller prepares the root and settles the preparation for the callers that come while
      // it runs; a failed preparation is forgotten, so a later call tries again.
      SharedOperation<> pending;
      // Stored before the preparer is started, so that a call arriving while it is suspended finds
      // it.
      pendingRootPreparation_ = pending;
      // Held back so that the preparation is forgotten and settled on success and failure alike
      // before the error goes on.
      std::exception_ptr failure;
      try {
        auto preparing = rootPreparer_(root_);
        co_await std::move(preparing);
      } catch (...) {
        failure = std::current_exception();
      }
      // Forgotten before it is settled: a caller woken by the result that comes back here must not
      // join a preparation that is already over. The comparison leaves a different preparation in
      // place.
      if (pendingRootPreparation_ && pendingRootPreparation_->sameAs(pending)) pendingRootPreparation_.reset();
      if (failure) {
        pending.fail(failure);
        std::rethrow_exception(failure);
      }
      pending.succeed();
    }
    // A preparer that returned normally is no proof of a directory, so the disk is asked again,
    // also by callers that only waited.
    if (localEntityType(root_) != FileEntityType::directory) raise(Code::storageWriteFailed);
  } else if (type != FileEntityType::directory) {
    raise(Code::storageWriteFailed);
  }
  // Every call, so a root whose mode was widened is narrowed again.
  requirePrivateFilePermissions(root_, true);
}

// Makes the path level by level: for "media/a" it creates root/media when missing, then
// root/media/a. Each level must be a directory and gets private permissions. The directory must
// not be empty; ensureVerifiedParent sends that case to ensureVerifiedRoot.
QCoro::Task<> IoMediaLibraryFileSystem::ensureVerifiedDirectory(QString directory) {
  auto rootVerified = ensureVerifiedRoot();
  co_await std::move(rootVerified);
  QString current = root_;
  for (const QString &segment : directory.split(QLatin1Char('/'))) {
    current += QLatin1Char('/') + segment;
    FileEntityType type = localEntityType(current);
    if (type == FileEntityType::notFound) {
      createLocalDirectory(current);
      // Read again so that what is accepted is what really stands there after the creation.
      type = localEntityType(current);
    }
    if (type != FileEntityType::directory) raise(Code::storageWriteFailed);
    requirePrivateFilePermissions(current, true);
  }
  // The loop saw each level only once as it passed. This walks the whole path again from the root,
  // so an upper level replaced in the meantime is noticed.
  if (verifiedEntityType(root_, directory, Code::storageWriteFailed) != FileEntityType::directory) {
    raise(Code::storageWriteFailed);
  }
}

// Any storage failure while the parent is made ready is reported as storageWriteFailed, even one
// that came with another code from the preparer. A move therefore can fail with that code too.
QCoro::Task<> IoMediaLibraryFileSystem::ensureVerifiedParent(QString path) {
  try {
    const QString parent = directoryOf(path);
    if (parent.isEmpty()) {
      auto verifying = ensureVerifiedRoot();
      co_await std::move(verifying);
    } else {
      auto verifying = ensureVerifiedDirectory(parent);
      co_await std::move(verifying);
    }
  } catch (const MediaLibraryException &) {
    raise(Code::storageWriteFailed);
  } catch (const FileSystemError &) {
    raise(Code::storageWriteFailed);
  }
}

QCoro::Task<> IoMediaLibraryFileSystem::ensureDirectory(QString directory) {
  MediaLibraryPathPolicy::validateDirectory(directory);
  auto verifying = withStorageCode(Code::storageWriteFailed, ensureVerifiedDirectory(directory));
  co_await std::move(verifying);
}

// The text is stored as UTF-8 without a byte order mark.
QCoro::Task<> IoMediaLibraryFileSystem::writeTextFileAtomically(QString path, QString text) {
  auto writing = writeBytesAtomically(std::move(path), text.toUtf8());
  co_await std::move(writing);
}

QCoro::Task<> IoMediaLibraryFileSystem::writeBytesAtomically(QString path, QByteArray bytes) {
  MediaLibraryPathPolicy::validateFile(path);
  // This constructor copies the bytes instead of sharing them, so what is written does not depend
  // on the caller's block while the coroutine is suspended.
  const QByteArray content(bytes.constData(), bytes.size());
  QString temporary;
  bool temporaryCreated = false;
  std::exception_ptr failure;
  try {
    auto parentVerified = ensureVerifiedParent(path);
    co_await std::move(parentVerified);
    requireReplaceableFile(root_, path);
    // The temporary file stands in the target's own directory, so the rename stays within one
    // directory and a single directory sync covers it.
    temporary = inDirectory(directoryOf(path), newTemporaryName());
    MediaLibraryPathPolicy::validateFile(temporary);
    if (verifiedEntityType(root_, temporary, Code::storageWriteFailed) != FileEntityType::notFound) {
      raise(Code::storageWriteFailed);
    }
    LocalFile file = LocalFile::createExclusively(nativePath(temporary));
    // Set only once the file was created here, so the removal below cannot touch a file that
    // belonged to someone else.
    temporaryCreated = true;
    // Permissions are narrowed while the file is still empty, before any content is in it.
    requirePrivateFilePermissions(nativePath(temporary), false);
    file.writeAll(
        {reinterpret_cast<const std::uint8_t *>(content.constData()), static_cast<std::size_t>(content.size())});
    // Must come before the rename; otherwise the final name could point to content that has not
    // reached storage.
    file.flush();
    file.close();
    requireRegularFile(root_, temporary, Code::storageWriteFailed);
    // Repeats the checks made before the write, since the parent or the target may have changed by
    // now. The target is checked after the await, as the last step before the rename.
    auto parentReverified = ensureVerifiedParent(path);
    co_await std::move(parentReverified);
    requireReplaceableFile(root_, path);
    renameLocalFile(nativePath(temporary), nativePath(path));
    // The new content is already in place from here on. A failure in the remaining steps is
    // reported, but the old content does not come back.
    requireRegularFile(root_, path, Code::storageWriteFailed);
    requirePrivateFilePermissions(nativePath(path), false);
    // The rename itself reaches stable storage only with its directory.
    syncLocalDirectory(nativePath(directoryOf(path)));
  } catch (const FileSystemError &) {
    failure = std::make_exception_ptr(MediaLibraryException(Code::storageWriteFailed));
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success as well. The rename has then taken the temporary name away, so the type is
  // notFound and nothing is deleted.
  if (temporaryCreated) {
    try {
      if (verifiedEntityType(root_, temporary, Code::storageWriteFailed) == FileEntityType::file) {
        deleteLocalFile(nativePath(temporary));
      }
    } catch (...) {
      // The first failure is the one reported; a left-over temporary file is scavenged later.
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Never replaces: the destination must be free, unlike the target of writeBytesAtomically.
QCoro::Task<> IoMediaLibraryFileSystem::moveFileAtomically(QString source, QString destination, MoveFlush flush) {
  MediaLibraryPathPolicy::validateFile(source);
  MediaLibraryPathPolicy::validateFile(destination);
  if (source == destination) raise(Code::invalidInput);
  try {
    if (verifiedEntityType(root_, source, Code::storageMoveFailed) != FileEntityType::file ||
        verifiedEntityType(root_, destination, Code::storageMoveFailed) != FileEntityType::notFound) {
      raise(Code::storageMoveFailed);
    }
    auto parentVerified = ensureVerifiedParent(destination);
    co_await std::move(parentVerified);
    // Making the parent ready can suspend and can create directories, so the earlier answers about
    // source and destination are asked for again.
    requireRegularFile(root_, source, Code::storageMoveFailed);
    if (verifiedEntityType(root_, destination, Code::storageMoveFailed) != FileEntityType::notFound) {
      raise(Code::storageMoveFailed);
    }
    renameLocalFile(nativePath(source), nativePath(destination));
    requireRegularFile(root_, destination, Code::storageMoveFailed);
    // Without the flush the new name may not survive a crash yet. A later flushFile on the
    // destination syncs both the file and its directory.
    if (flush == MoveFlush::now) syncLocalDirectory(nativePath(directoryOf(destination)));
  } catch (const FileSystemError &) {
    raise(Code::storageMoveFailed);
  }
}

QCoro::Task<> IoMediaLibraryFileSystem::flushFile(QString path) {
  MediaLibraryPathPolicy::validateFile(path);
  // Declared outside the try because it is moved into the worker's closure after the checks.
  std::optional<LocalFile> file;
  try {
    if (!existingFile(root_, path, Code::storageWriteFailed)) raise(Code::storageWriteFailed);
    verifyExistingParent(root_, path, Code::storageWriteFailed);
    file = LocalFile::openForReading(nativePath(path));
    requireRegularFile(root_, path, Code::storageWriteFailed);
  } catch (const FileSystemError &) {
    raise(Code::storageWriteFailed);
  }
  // The descriptor names the file itself, so a flush under way is not disturbed by a later move.
  QFuture<bool> flushing =
      QtConcurrent::run([file = std::move(*file), directory = nativePath(directoryOf(path))]() mutable {
        // The closure owns the file and a finished directory path and uses no member of this
        // object. A storage error travels back as false and is raised after the await, on the
        // coroutine's side.
        try {
          file.flush();
          file.close();
          syncLocalDirectory(directory);
          return true;
        } catch (const FileSystemError &) {
          return false;
        }
      });
  if (!co_await flushing) raise(Code::storageWriteFailed);
}

QCoro::Task<> IoMediaLibraryFileSystem::makeFileOwnerOnly(QString path) {
  MediaLibraryPathPolicy::validateFile(path);
  try {
    verifyExistingParent(root_, path, Code::storageWriteFailed);
    requireRegularFile(root_, path, Code::storageWriteFailed);
    requirePrivateFilePermissions(nativePath(path), false);
  } catch (const FileSystemError &) {
    raise(Code::storageWriteFailed);
  }
  // Nothing above suspends, so this statement is what makes the function a coroutine.
  co_return;
}

QCoro::Task<> IoMediaLibraryFileSystem::deleteFile(QString path) {
  MediaLibraryPathPolicy::validateFile(path);
  try {
    // A missing file counts as deleted, so repeating a delete succeeds.
    if (!existingFile(root_, path, Code::storageDeleteFailed)) co_return;
    verifyExistingParent(root_, path, Code::storageDeleteFailed);
    requireRegularFile(root_, path, Code::storageDeleteFailed);
    deleteLocalFile(nativePath(path));
  } catch (const FileSystemError &) {
    raise(Code::storageDeleteFailed);
  }
}

QCoro::Task<std::optional<QString>> IoMediaLibraryFileSystem::readTextFile(QString path, std::int64_t maxBytes) {
  MediaLibraryPathPolicy::validateFile(path);
  if (maxBytes < 1) raise(Code::invalidInput);
  try {
    if (!existingFile(root_, path, Code::storageReadFailed)) co_return std::nullopt;
    LocalFile file = LocalFile::openForReading(nativePath(path));
    // A file over the limit counts as a corrupt manifest here, whereas readBytesFile reports a
    // read failure. An empty file is valid and gives an empty text, not nullopt.
    if (file.length() > maxBytes) raise(Code::manifestCorrupt);
    QByteArray bytes;
    // One byte more than the limit, up to 1 MiB: with maxBytes 100 the buffer holds 101, so a
    // single read can show that the file is too long.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(maxBytes, 1 << 20)) + 1);
    for (;;) {
      const std::size_t count = file.read(buffer);
      if (count == 0) break;
      bytes.append(reinterpret_cast<const char *>(buffer.data()), static_cast<qsizetype>(count));
      if (bytes.size() > maxBytes) raise(Code::manifestCorrupt);  // grew while being read
    }
    file.close();
    requireRegularFile(root_, path, Code::storageReadFailed);
    // With this flag a leading byte order mark stays in the text as U+FEFF instead of being
    // skipped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // Invalid UTF-8 is refused, rather than handed on with replacement characters in the text.
    if (decoder.hasError()) raise(Code::manifestCorrupt);
    co_return text;
  } catch (const FileSystemError &) {
    raise(Code::storageReadFailed);
  }
}

QCoro::Task<std::optional<QByteArray>> IoMediaLibraryFileSystem::readBytesFile(QString path, std::int64_t maxBytes) {
  MediaLibraryPathPolicy::validateFile(path);
  if (maxBytes < 1) raise(Code::invalidInput);
  try {
    if (!existingFile(root_, path, Code::storageReadFailed)) co_return std::nullopt;
    LocalFile file = LocalFile::openForReading(nativePath(path));
    const std::int64_t length = file.length();
    // An empty file is a failure here; nullopt is kept for a missing one.
    if (length < 1 || length > maxBytes) raise(Code::storageReadFailed);
    QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
    std::int64_t total = 0;
    std::array<std::uint8_t, 1> extra{};
    while (total < length) {
      // A read may give fewer bytes than asked, so the loop goes on until the length is reached or
      // the file ends. If 10 bytes were measured and only 8 remain, total stops at 8 and atEnd is
      // false.
      const std::size_t count =
          file.read({reinterpret_cast<std::uint8_t *>(bytes.data()) + total, static_cast<std::size_t>(length - total)});
      if (count == 0) break;
      total += static_cast<std::int64_t>(count);
    }
    const bool atEnd = total == length && file.read(extra) == 0;
    const std::int64_t lengthAfter = file.length();
    file.close();
    // A file that shrank or grew during the read is refused as a whole, and the bytes already read
    // are erased before the error leaves.
    if (!atEnd || lengthAfter != length) {
      eraseBytes(bytes);
      raise(Code::storageReadFailed);
    }
    requireRegularFile(root_, path, Code::storageReadFailed);
    co_return bytes;
  } catch (const FileSystemError &) {
    raise(Code::storageReadFailed);
  }
}

QCoro::Task<std::optional<std::int64_t>> IoMediaLibraryFileSystem::fileLength(QString path) {
  MediaLibraryPathPolicy::validateFile(path);
  try {
    if (!existingFile(root_, path, Code::storageReadFailed)) co_return std::nullopt;
    const std::int64_t length = localFileStatus(nativePath(path)).size;
    requireRegularFile(root_, path, Code::storageReadFailed);
    co_return length;
  } catch (const FileSystemError &) {
    raise(Code::storageReadFailed);
  }
}

QCoro::Task<std::optional<QUrl>> IoMediaLibraryFileSystem::resolveFileUri(QString path) {
  MediaLibraryPathPolicy::validateFile(path);
  try {
    if (!existingFile(root_, path, Code::storageReadFailed)) co_return std::nullopt;
    co_return QUrl::fromLocalFile(nativePath(path));
  } catch (const FileSystemError &) {
    raise(Code::storageReadFailed);
  }
}

// Gives nullopt when the file is missing, has another length or changed while it was hashed, so a
// caller cannot tell these apart. Exceptions stand for invalid arguments and storage failures.
QCoro::Task<std::optional<QString>> IoMediaLibraryFileSystem::computeSha256(QString path, std::int64_t expectedLength) {
  MediaLibraryPathPolicy::validateFile(path);
  if (expectedLength < 1 || expectedLength > MediaLibraryConstraints::kMaxStoredByteLength) raise(Code::invalidInput);
  try {
    if (!existingFile(root_, path, Code::storageReadFailed)) co_return std::nullopt;
    // Taken before the file is opened and compared with a second status after hashing, so that the
    // digest belongs to one unchanged file.
    const LocalFileStatus before = localFileStatus(nativePath(path));
    if (before.type != FileEntityType::file || before.size != expectedLength) co_return std::nullopt;
    LocalFile file = LocalFile::openForReading(nativePath(path));
    std::optional<QByteArray> digest;
    // A file of 4,194,303 bytes is hashed right here on the caller's thread; one of 4,194,304 goes
    // to the workers.
    if (expectedLength < kPipelinedDigestBytes) {
      digest = digestExactly(file, expectedLength);
    } else {
      auto hashing = digestExactlyOnWorkers(file, expectedLength);
      digest = co_await std::move(hashing);
    }
    if (!digest) co_return std::nullopt;
    file.close();
    const LocalFileStatus after = localFileStatus(nativePath(path));
    if (!sameLocalFileStatus(before, after)) co_return std::nullopt;
    requireRegularFile(root_, path, Code::storageReadFailed);
    co_return QString::fromLatin1(digest->toHex());
  } catch (const FileSystemError &) {
    raise(Code::storageReadFailed);
  }
}

QCoro::Task<QStringList> IoMediaLibraryFileSystem::listFileNames(QString directory) {
  MediaLibraryPathPolicy::validateDirectory(directory);
  try {
    const FileEntityType type = verifiedEntityType(root_, directory, Code::storageListFailed);
    if (type == FileEntityType::notFound) co_return QStringList();
    if (type != FileEntityType::directory) raise(Code::storageListFailed);
    const QString native = nativePath(directory);
    QStringList names;
    for (const QString &name : listLocalDirectory(native)) {
      if (name.contains(QLatin1Char('/'))) continue;
      // Directories, links and other entries are left out without an error.
      if (localEntityType(native + QLatin1Char('/') + name) == FileEntityType::file) names.append(name);
    }
    // A directory that vanished or was replaced during the listing fails the call, so the names
    // are not taken for its content.
    if (verifiedEntityType(root_, directory, Code::storageListFailed) != FileEntityType::directory) {
      raise(Code::storageListFailed);
    }
    // Sorted so that the result does not depend on the order in which the file system lists
    // entries. The comparison is by code unit, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    co_return names;
  } catch (const FileSystemError &) {
    raise(Code::storageListFailed);
  }
}

// Stricter than verifiedEntityType: a missing root or parent directory raises. Only the last
// component may be absent, so the path can also serve for a file yet to be created.
QString IoMediaLibraryFileSystem::absolutePathFor(const QString &path) {
  MediaLibraryPathPolicy::validateFile(path);
  try {
    if (localEntityType(root_) != FileEntityType::directory) raise(Code::storageWriteFailed);
    const QStringList segments = path.split(QLatin1Char('/'));
    QString current = root_;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
      current += QLatin1Char('/') + segments[i];
      if (localEntityType(current) != FileEntityType::directory) raise(Code::storageWriteFailed);
    }
    const FileEntityType type = localEntityType(nativePath(path));
    if (type != FileEntityType::notFound && type != FileEntityType::file) raise(Code::storageWriteFailed);
    return nativePath(path);
  } catch (const FileSystemError &) {
    raise(Code::storageWriteFailed);
  }
}

// Looks only at the root and directly inside media and staging, not in deeper directories. The
// temporary file of a write under way matches the name pattern as well, so this must not overlap
// with writes.
QCoro::Task<MediaTemporaryFileScavengeResult> IoMediaLibraryFileSystem::scavengeTemporaryFiles() {
  MediaTemporaryFileScavengeResult result;
  QStringList candidates;
  try {
    const FileEntityType rootType = localEntityType(root_);
    if (rootType == FileEntityType::notFound) co_return result;
    if (rootType != FileEntityType::directory) raise(Code::storageListFailed);
    QStringList rootNames = listLocalDirectory(root_);
    std::sort(rootNames.begin(), rootNames.end());
    for (const QString &name : rootNames) {
      // The name alone is not enough: a directory or link that matches the pattern is left alone.
      if (isOwnedTemporaryName(name) && localEntityType(nativePath(name)) == FileEntityType::file) {
        candidates.append(name);
      }
    }
  } catch (const FileSystemError &) {
    raise(Code::storageListFailed);
  }
  for (const QString &directory : {QStringLiteral("media"), QStringLiteral("staging")}) {
    FileEntityType type;
    try {
      type = verifiedEntityType(root_, directory, Code::storageListFailed);
    } catch (const FileSystemError &) {
      raise(Code::storageListFailed);
    }
    if (type == FileEntityType::notFound) continue;
    if (type != FileEntityType::directory) raise(Code::storageListFailed);
    auto listing = listFileNames(directory);
    const QStringList names = co_await std::move(listing);
    for (const QString &name : names) {
      if (isOwnedTemporaryName(name)) candidates.append(directory + QLatin1Char('/') + name);
    }
  }
  // Candidates are gathered before the first deletion, so the listings are not disturbed. With
  // files of 10, 20 and 30 bytes, where the second cannot be deleted, the result is 2 removed, 1
  // failed and 40 bytes.
  for (const QString &candidate : candidates) {
    try {
      auto measuring = fileLength(candidate);
      const std::optional<std::int64_t> length = co_await std::move(measuring);
      // The size has to be taken before the deletion. A file that has vanished by now counts as
      // neither removed nor failed.
      if (!length) continue;
      auto deleting = deleteFile(candidate);
      co_await std::move(deleting);
      auto remeasuring = fileLength(candidate);
      const std::optional<std::int64_t> remaining = co_await std::move(remeasuring);
      if (remaining.has_value()) {
        ++result.failedFiles;
        continue;
      }
      ++result.removedFiles;
      result.removedBytes += *length;
    } catch (...) {
      // One stubborn file is counted and the rest are still handled.
      ++result.failedFiles;
    }
  }
  co_return result;
}

QCoro::Task<> IoMediaLibraryFileSystem::stageVerifiedExternalFile(QString destination, std::int64_t expectedLength,
                                                                  QString expectedSha256Hex, QString sourcePath) {
  MediaLibraryPathPolicy::validateFile(destination);
  // The length must be positive and within the plaintext limit, which differs from the
  // stored-length limit that computeSha256 applies.
  if (expectedLength < 1 || expectedLength > MediaLibraryConstraints::kMaxPlaintextByteLength ||
      !MediaLibraryConstraints::isValidSha256Digest(expectedSha256Hex)) {
    raise(Code::invalidInput);
  }
  bool created = false;
  // Both files are declared outside the try so that the failure path can close them before the
  // partial destination is deleted.
  LocalFile source;
  LocalFile target;
  std::exception_ptr failure;
  try {
    // The source is a native path from outside the root, so the path policy does not apply to it;
    // only its own type is checked.
    if (localEntityType(sourcePath) != FileEntityType::file) raise(Code::storageReadFailed);
    const LocalFileStatus sourceBefore = localFileStatus(sourcePath);
    if (sourceBefore.type != FileEntityType::file || sourceBefore.size != expectedLength) {
      raise(Code::assetIntegrityFailed);
    }
    auto parentVerified = ensureVerifiedParent(destination);
    co_await std::move(parentVerified);
    if (verifiedEntityType(root_, destination, Code::storageWriteFailed) != FileEntityType::notFound) {
      raise(Code::storageWriteFailed);
    }
    try {
      target = LocalFile::createExclusively(nativePath(destination));
    } catch (const FileSystemError &) {
      raise(Code::storageWriteFailed);
    }
    // From here on a failure deletes the destination. Before this point an existing file there is
    // not ours and stays.
    created = true;
    verifyExistingParent(root_, destination, Code::storageWriteFailed);
    requireRegularFile(root_, destination, Code::storageWriteFailed);
    source = LocalFile::openForReading(sourcePath);
    Sha256 digest;
    std::vector<std::uint8_t> buffer(kStagingChunkBytes);
    std::int64_t total = 0;
    for (;;) {
      const std::size_t count = source.read(buffer);
      if (count == 0) break;
      total += static_cast<std::int64_t>(count);
      // Stops at the first surplus byte without writing that block. With 100,000 expected, 65,536
      // bytes pass, and a second read of 34,465 makes 100,001 and fails.
      if (total > expectedLength) {
        eraseBytes(buffer);
        raise(Code::assetIntegrityFailed);
      }
      digest.update(ByteView(buffer.data(), count));
      target.writeAll(ByteView(buffer.data(), count));
    }
    eraseBytes(buffer);
    target.flush();
    // Position and length have to be read before the close. Together with total they show that as
    // many bytes were written as were read.
    const std::int64_t position = target.position();
    const std::int64_t length = target.length();
    source.close();
    target.close();
    // toHex gives lower-case digits and the comparison below is exact, so the expected digest must
    // be lower case to match.
    const QString actual = QString::fromLatin1(digest.finish().toHex());
    // The digest covers only the bytes as they were read; this also refuses a source that was
    // replaced or altered during the copy.
    const bool sourceUnchanged = localEntityType(sourcePath) == FileEntityType::file &&
                                 sameLocalFileStatus(sourceBefore, localFileStatus(sourcePath));
    if (total != expectedLength || position != expectedLength || length != expectedLength ||
        actual != expectedSha256Hex || !sourceUnchanged ||
        verifiedEntityType(root_, destination, Code::storageWriteFailed) != FileEntityType::file) {
      raise(Code::assetIntegrityFailed);
    }
    verifyExistingParent(root_, destination, Code::storageWriteFailed);
    requireRegularFile(root_, destination, Code::storageWriteFailed);
  } catch (const MediaLibraryException &) {
    // Errors that already carry a code keep it. Everything else, including a failed read of the
    // source, becomes storageWriteFailed.
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(MediaLibraryException(Code::storageWriteFailed));
  }
  // Errors while closing or deleting are swallowed so that the first failure is the one the caller
  // gets.
  if (failure) {
    try {
      source.close();
    } catch (...) {
    }
    try {
      target.close();
    } catch (...) {
    }
    if (created) {
      try {
        if (verifiedEntityType(root_, destination, Code::storageWriteFailed) == FileEntityType::file) {
          deleteLocalFile(nativePath(destination));
        }
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace qf
