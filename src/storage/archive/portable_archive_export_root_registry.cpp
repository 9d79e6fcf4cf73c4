/*
 * Keeps a short list of export folders in order of use and stores it as a JSON preferences file.
 * PortableArchiveExportRoots is the value: remember returns a new list with the path at the newest
 * end, after evictedBy has chosen what must leave a full one. The registry applies that change
 * through its file object, whose encode and decode functions keep the order, because position in
 * the list is the only record of age.
 */
#include "storage/archive/portable_archive_export_root_registry.h"

#include "core/json_fields.h"
#include "storage/archive/archive_file_io.h"

#include <QDir>

#include <algorithm>

namespace qf {
namespace {

[[noreturn]] void refuseRoots() { throw AtomicJsonPreferencesException(AtomicJsonPreferencesFailure::invalidInput); }

bool acceptablePath(const QString &path) {
  return !path.isEmpty() && path.size() <= PortableArchiveExportRoots::kMaxPathLength && !path.contains(QChar(u'\0')) &&
         QDir::isAbsolutePath(path);
}

}  // namespace

PortableArchiveExportRoots::PortableArchiveExportRoots(QStringList oldestFirst) {
  // Walks from newest to oldest so a repeated path keeps its newest place: a, b, a becomes b, a.
  // The limit is tested afterwards, so repeats do not count towards it.
  for (qsizetype i = oldestFirst.size() - 1; i >= 0; --i) {
    const QString &path = oldestFirst.at(i);
    if (!acceptablePath(path)) refuseRoots();
    if (!oldestFirst_.contains(path)) oldestFirst_.prepend(path);
  }
  if (oldestFirst_.size() > kMaxRoots) refuseRoots();
}

QStringList PortableArchiveExportRoots::roots() const {
  QStringList sorted = oldestFirst_;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

QStringList PortableArchiveExportRoots::evictedBy(const QString &path, const FolderGone &gone) const {
  // Nothing leaves while there is room or when the path is already listed, so folders that are
  // gone stay in the list until it is full.
  if (contains(path) || oldestFirst_.size() < kMaxRoots) return {};
  QStringList evicted;
  for (const QString &root : oldestFirst_) {
    if (gone && gone(root)) evicted.append(root);
  }
  // With no folder gone, the oldest makes way, so a full list always frees at least one place.
  if (evicted.isEmpty()) evicted.append(oldestFirst_.first());
  return evicted;
}

PortableArchiveExportRoots PortableArchiveExportRoots::remember(const QString &path, const FolderGone &gone) const {
  if (!acceptablePath(path)) refuseRoots();
  const QStringList evicted = evictedBy(path, gone);
  QStringList next;
  for (const QString &root : oldestFirst_) {
    // A path already listed is skipped here and appended below, which moves it to the newest end:
    // a, b, c remembering a gives b, c, a.
    if (root != path && !evicted.contains(root)) next.append(root);
  }
  next.append(path);
  return PortableArchiveExportRoots(std::move(next));
}

bool portableArchiveExportFolderGone(const QString &path) {
  try {
    if (archive_io::pathType(path) != archive_io::PathType::directory) return true;
    // A directory whose canonical path differs from the stored text counts as gone, and so does
    // one whose check throws.
    return archive_io::canonicalPath(path) != path;
  } catch (...) {
    return true;
  }
}

Json encodePortableArchiveExportRoots(const PortableArchiveExportRoots &roots) {
  Json list = Json::array();
  for (const QString &root : roots.oldestFirst()) list.push_back(root.toStdString());
  Json document = Json::object();
  document["version"] = 1;
  document["roots"] = std::move(list);
  return document;
}

PortableArchiveExportRoots decodePortableArchiveExportRoots(const Json &document) {
  const AtomicJsonPreferencesException corrupt(AtomicJsonPreferencesFailure::storeCorrupt);
  requireExactKeys(document, {"version", "roots"}, corrupt);
  if (requireField<qint64>(document, "version", corrupt) != 1) throw corrupt;
  QStringList paths;
  for (const Json &element : requireField<JsonArray>(document, "roots", corrupt)) {
    paths.append(requireValue<QString>(element, corrupt));
  }
  // The constructor reports bad paths or too many of them as invalidInput, which here would blame
  // the caller; since the values came from the document, the failure becomes storeCorrupt.
  try {
    return PortableArchiveExportRoots(std::move(paths));
  } catch (const AtomicJsonPreferencesException &) {
    throw corrupt;
  }
}

PortableArchiveExportRootRegistry::PortableArchiveExportRootRegistry(MediaLibraryFileSystem *fileSystem,
                                                                     PortableArchiveExportRoots::FolderGone gone)
    : gone_(std::move(gone)),
      file_(fileSystem, QStringLiteral("portable_archive_export_roots.json"), kMaxBytes, PortableArchiveExportRoots(),
            &decodePortableArchiveExportRoots, &encodePortableArchiveExportRoots) {}

QCoro::Task<PortableArchiveExportRoots> PortableArchiveExportRootRegistry::load() { return file_.load(); }

QCoro::Task<PortableArchiveExportRoots> PortableArchiveExportRootRegistry::remember(QString path) {
  // The change is computed from the list that update passes in, not from one loaded earlier, so
  // the eviction is decided on that list. The lambda holds its own copies of the path and the
  // predicate.
  return file_.update(
      [path, gone = gone_](const PortableArchiveExportRoots &current) { return current.remember(path, gone); });
}

}  // namespace qf
