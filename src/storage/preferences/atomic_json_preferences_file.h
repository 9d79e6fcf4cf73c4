#pragma once
// One small JSON preference document in the media root, read into a typed value by its owner's
// decoder. Saves are atomic and reported done only when a fresh read shows the requested value;
// a reset only when a fresh read finds the file absent. Every operation runs on the file's own
// serial queue, so an update's read, change, save and confirmation are never interleaved. The
// store keeps no value in memory. UI thread; the file system must outlive the store.
#include "core/coded_exception.h"
#include "core/serial_operation_queue.h"
#include "core/strict_json.h"
#include "storage/filesystem/media_library_file_system.h"

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qf {

enum class AtomicJsonPreferencesFailure {
  invalidInput,
  storeCorrupt,
  storageUnavailable,
  saveUnconfirmed,
  resetUnconfirmed,
};

std::string_view atomicJsonPreferencesFailureName(AtomicJsonPreferencesFailure failure);

class AtomicJsonPreferencesException : public CodedException<AtomicJsonPreferencesFailure> {
 public:
  explicit AtomicJsonPreferencesException(AtomicJsonPreferencesFailure failure)
      : CodedException("AtomicJsonPreferencesException", failure, atomicJsonPreferencesFailureName(failure)) {}
};

namespace atomic_json_detail {

// The document of the file, or none when it is absent. Too long or not UTF-8: storeCorrupt; not
// strict JSON: storeCorrupt; any other read failure: storageUnavailable.
QCoro::Task<std::optional<Json>> readPreferencesDocument(MediaLibraryFileSystem *fileSystem, QString path,
                                                         std::int64_t maxBytes);
// Compact UTF-8 text of the document; longer than maxBytes: invalidInput.
QString encodePreferencesDocument(const Json &document, std::int64_t maxBytes);
// Whether a fresh read finds the file absent; a read failure counts as present.
QCoro::Task<bool> preferencesFileAbsent(MediaLibraryFileSystem *fileSystem, QString path, std::int64_t maxBytes);

}  // namespace atomic_json_detail

template <typename T>
class AtomicJsonPreferencesFile {
 public:
  // Any failure of decode makes the file corrupt; any failure of encode makes the value invalid.
  using Decode = std::function<T(const Json &)>;
  using Encode = std::function<Json(const T &)>;
  using Change = std::function<T(const T &)>;

  AtomicJsonPreferencesFile(MediaLibraryFileSystem *fileSystem, QString relativePath, std::int64_t maxBytes,
                            T defaultValue, Decode decode, Encode encode)
      : state_(std::make_shared<State>(State{fileSystem, std::move(relativePath), maxBytes, std::move(defaultValue),
                                             std::move(decode), std::move(encode), SerialOperationQueue()})) {}

  const T &defaultValue() const { return state_->defaultValue; }

  QCoro::Task<T> load() {
    auto state = state_;
    return state->queue.run([state] { return readValidated(state); });
  }

  QCoro::Task<T> replace(T value) {
    auto state = state_;
    return state->queue.run([state, value = std::move(value)] { return replaceNow(state, value); });
  }

  // A failure of `change` passes through unchanged and nothing is written.
  QCoro::Task<T> update(Change change) {
    auto state = state_;
    return state->queue.run([state, change = std::move(change)] { return updateNow(state, change); });
  }

  QCoro::Task<T> reset() {
    auto state = state_;
    return state->queue.run([state] { return resetNow(state); });
  }

 private:
  struct State {
    MediaLibraryFileSystem *fileSystem;
    QString path;
    std::int64_t maxBytes;
    T defaultValue;
    Decode decode;
    Encode encode;
    SerialOperationQueue queue;
  };

  static AtomicJsonPreferencesException failure(AtomicJsonPreferencesFailure f) {
    return AtomicJsonPreferencesException(f);
  }

  static QCoro::Task<T> readValidated(std::shared_ptr<State> state) {
    auto reading = atomic_json_detail::readPreferencesDocument(state->fileSystem, state->path, state->maxBytes);
    const std::optional<Json> document = co_await std::move(reading);
    if (!document) {
      T fallback = state->defaultValue;
      co_return fallback;
    }
    std::optional<T> value;
    try {
      value.emplace(state->decode(*document));
    } catch (...) {
      throw failure(AtomicJsonPreferencesFailure::storeCorrupt);
    }
    T decoded = std::move(*value);
    co_return decoded;
  }

  static QCoro::Task<T> writeConfirmed(std::shared_ptr<State> state, T value) {
    QString text;
    try {
      text = atomic_json_detail::encodePreferencesDocument(state->encode(value), state->maxBytes);
    } catch (...) {
      throw failure(AtomicJsonPreferencesFailure::invalidInput);
    }
    try {
      auto writing = state->fileSystem->writeTextFileAtomically(state->path, text);
      co_await std::move(writing);
    } catch (...) {
      // Whether the save happened is decided by the read below alone.
    }
    bool confirmed = false;
    try {
      auto reading = readValidated(state);
      confirmed = (co_await std::move(reading)) == value;
    } catch (...) {
      confirmed = false;
    }
    if (!confirmed) throw failure(AtomicJsonPreferencesFailure::saveUnconfirmed);
    co_return value;
  }

  static QCoro::Task<T> replaceNow(std::shared_ptr<State> state, T value) {
    auto reading = readValidated(state);
    (void)co_await std::move(reading);
    auto writing = writeConfirmed(state, std::move(value));
    T saved = co_await std::move(writing);
    co_return saved;
  }

  static QCoro::Task<T> updateNow(std::shared_ptr<State> state, Change change) {
    auto reading = readValidated(state);
    const T current = co_await std::move(reading);
    T next = change(current);
    auto writing = writeConfirmed(state, std::move(next));
    T saved = co_await std::move(writing);
    co_return saved;
  }

  static QCoro::Task<T> resetNow(std::shared_ptr<State> state) {
    try {
      auto deleting = state->fileSystem->deleteFile(state->path);
      co_await std::move(deleting);
    } catch (...) {
      // Whether the reset happened is decided by the read below alone.
    }
    auto checking = atomic_json_detail::preferencesFileAbsent(state->fileSystem, state->path, state->maxBytes);
    if (!co_await std::move(checking)) throw failure(AtomicJsonPreferencesFailure::resetUnconfirmed);
    T fallback = state->defaultValue;
    co_return fallback;
  }

  std::shared_ptr<State> state_;
};

}  // namespace qf
