/*
 * Stores a yes/no fact as the presence of one small file with one exact text. Each public
 * operation queues a coroutine on its path's queue, opens the file system afresh and then works
 * synchronously, so a check and the mutation after it stay together. Mutations are judged by what
 * a read-back shows, not by whether the call threw. The queued coroutines use `this`, so a latch
 * must stay alive until its tasks have finished.
 */
#include "security/local/exact_record_app_support_latch.h"

#include "core/serial_operation_queue.h"

#include <map>
#include <string>

namespace qf {
namespace {

using State = ExactRecordAppSupportLatchState;
using Failure = ExactRecordAppSupportLatchFailure;

[[noreturn]] void fail(Failure failure) { throw ExactRecordAppSupportLatchException(failure); }

// One queue per latch path for the whole process: two latch objects of one file never interleave.
SerialOperationQueue queueFor(const QString &relativePath) {
  // The key is the relative path alone, so latches with the same relative path under different
  // directories also wait for each other.
  static std::map<QString, SerialOperationQueue> queues;
  return queues[relativePath];
}

}  // namespace

const char *exactRecordAppSupportLatchFailureName(Failure failure) noexcept {
  switch (failure) {
    case Failure::invalidState: return "invalidState";
    case Failure::storageUnavailable: return "storageUnavailable";
    case Failure::mutationUnconfirmed: return "mutationUnconfirmed";
  }
  return "storageUnavailable";
}

// An empty function selects the default. Both functions are only stored here and called for each
// operation, so constructing a latch touches no disk and a later operation can succeed where an
// earlier one found no directory.
ExactRecordAppSupportLatch::ExactRecordAppSupportLatch(QString relativePath, DirectoryProvider directoryProvider,
                                                       FileSystemFactory fileSystemFactory)
    : directoryProvider_(directoryProvider ? std::move(directoryProvider)
                                           : DirectoryProvider(quillfenceMediaBaseDirectory)),
      fileSystemFactory_(fileSystemFactory ? std::move(fileSystemFactory) : FileSystemFactory([](const QString &root) {
        return std::make_unique<PrivateAppSupportFileSystem>(root);
      })),
      relativePath_(std::move(relativePath)) {}

std::unique_ptr<AppSupportFileSystem> ExactRecordAppSupportLatch::openFileSystem() const {
  try {
    auto files = fileSystemFactory_(directoryProvider_());
    if (!files) fail(Failure::storageUnavailable);
    return files;
  } catch (const ExactRecordAppSupportLatchException &) {
    // Keeps the failure raised by the null check above from being caught by the general handler.
    throw;
  } catch (...) {
    fail(Failure::storageUnavailable);
  }
}

State ExactRecordAppSupportLatch::read(AppSupportFileSystem &files) const {
  std::optional<QByteArray> text;
  try {
    text = files.readTextFile(relativePath_, kExactRecordLatchMaxBytes);
  } catch (const AppSupportFileError &error) {
    // Content that is too long or not UTF-8 means a foreign file; other file errors say nothing
    // about the content.
    fail(error.failure() == AppSupportFileFailure::contentInvalid ? Failure::invalidState
                                                                  : Failure::storageUnavailable);
  } catch (...) {
    fail(Failure::storageUnavailable);
  }
  if (!text) return State::absent;
  // The comparison is byte for byte: the 31-byte text plus a trailing newline, or an empty file,
  // is invalidState.
  if (*text == QByteArray(kExactRecordLatchEnabledText)) return State::enabled;
  fail(Failure::invalidState);
}

// A failed read becomes nullopt, which equals neither state, so the callers' comparisons count it
// as unconfirmed.
std::optional<State> ExactRecordAppSupportLatch::readAfterAmbiguousMutation(AppSupportFileSystem &files) const {
  try {
    return read(files);
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<State> ExactRecordAppSupportLatch::load() {
  return queueFor(relativePath_).run([this]() -> QCoro::Task<State> {
    auto files = openFileSystem();
    co_return read(*files);
  });
}

QCoro::Task<> ExactRecordAppSupportLatch::storeEnabled() {
  return queueFor(relativePath_).run([this]() -> QCoro::Task<> {
    auto files = openFileSystem();
    // A foreign file throws invalidState here, before the write could replace it.
    if (read(*files) == State::enabled) co_return;
    bool written = true;
    try {
      files->writeTextFileAtomically(relativePath_, QByteArray(kExactRecordLatchEnabledText));
    } catch (...) {
      written = false;
    }
    if (!written) {
      // A write that threw may still have taken effect, so finding the latch enabled counts as
      // success.
      if (readAfterAmbiguousMutation(*files) == State::enabled) co_return;
      fail(Failure::mutationUnconfirmed);
    }
    if (readAfterAmbiguousMutation(*files) != State::enabled) fail(Failure::mutationUnconfirmed);
  });
}

QCoro::Task<> ExactRecordAppSupportLatch::clear() {
  return queueFor(relativePath_).run([this]() -> QCoro::Task<> {
    auto files = openFileSystem();
    bool deleted = true;
    try {
      // Unlike storeEnabled(), this does not read first, so a regular file with foreign content is
      // removed too.
      files->deleteFile(relativePath_);
    } catch (...) {
      deleted = false;
    }
    if (!deleted) {
      if (readAfterAmbiguousMutation(*files) == State::absent) co_return;
      fail(Failure::mutationUnconfirmed);
    }
    if (readAfterAmbiguousMutation(*files) != State::absent) fail(Failure::mutationUnconfirmed);
  });
}

}  // namespace qf
