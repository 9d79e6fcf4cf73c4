/*
 * Moves a preference document between its file text and Json, and turns failures on the way into
 * AtomicJsonPreferencesException codes. The store template reads through it before and after a
 * save, encodes through it before writing, and asks it after a delete whether the file is gone.
 */
#include "storage/preferences/atomic_json_preferences_file.h"

#include "domain/media/media_library_exception.h"

#include <array>

namespace qf {

// The value indexes the array, so the names must stay in the order of the enumerators.
std::string_view atomicJsonPreferencesFailureName(AtomicJsonPreferencesFailure failure) {
  static constexpr std::array<std::string_view, 5> names = {"invalidInput", "storeCorrupt", "storageUnavailable",
                                                            "saveUnconfirmed", "resetUnconfirmed"};
  return names[static_cast<std::size_t>(failure)];
}

namespace atomic_json_detail {

QCoro::Task<std::optional<Json>> readPreferencesDocument(MediaLibraryFileSystem *fileSystem, QString path,
                                                         std::int64_t maxBytes) {
  std::optional<QString> text;
  try {
    auto reading = fileSystem->readTextFile(path, maxBytes);
    text = co_await std::move(reading);
  } catch (const MediaLibraryException &error) {
    throw AtomicJsonPreferencesException(error.failureCode() == MediaLibraryFailureCode::manifestCorrupt
                                             ? AtomicJsonPreferencesFailure::storeCorrupt
                                             : AtomicJsonPreferencesFailure::storageUnavailable);
  } catch (...) {
    throw AtomicJsonPreferencesException(AtomicJsonPreferencesFailure::storageUnavailable);
  }
  // An absent file is no error: the store's readValidated answers it with the default value.
  if (!text) co_return std::nullopt;
  std::optional<Json> document = parseStrictJson(text->toUtf8());
  if (!document) throw AtomicJsonPreferencesException(AtomicJsonPreferencesFailure::storeCorrupt);
  co_return document;
}

QString encodePreferencesDocument(const Json &document, std::int64_t maxBytes) {
  const std::string text = writeCanonicalJson(document);
  // Counts UTF-8 bytes, not QString characters, and throws before anything is written.
  if (static_cast<std::int64_t>(text.size()) > maxBytes) {
    throw AtomicJsonPreferencesException(AtomicJsonPreferencesFailure::invalidInput);
  }
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QCoro::Task<bool> preferencesFileAbsent(MediaLibraryFileSystem *fileSystem, QString path, std::int64_t maxBytes) {
  try {
    auto reading = fileSystem->readTextFile(path, maxBytes);
    const std::optional<QString> text = co_await std::move(reading);
    co_return !text.has_value();
  } catch (...) {
    // Absence must be proven by a successful read, since resetNow ignores delete errors and relies
    // on this answer alone.
    co_return false;
  }
}

}  // namespace atomic_json_detail
}  // namespace qf
