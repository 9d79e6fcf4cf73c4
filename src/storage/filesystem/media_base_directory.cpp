#include "storage/filesystem/media_base_directory.h"

#include "core/async/shared_operation.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QDir>
#include <QStandardPaths>

namespace qf {
namespace {

// The resolver is a parameter, so it lives in this frame for as long as its resolve() runs.
QCoro::Task<QString> runResolution(QuillfenceMediaBaseDirectoryResolver resolver) {
  auto resolving = resolver.resolve();
  QString directory = co_await std::move(resolving);
  co_return directory;
}

}  // namespace

QuillfenceMediaBaseDirectoryResolver::QuillfenceMediaBaseDirectoryResolver(DirectoryProvider provider)
    : provider_(std::move(provider)) {}

QCoro::Task<QString> QuillfenceMediaBaseDirectoryResolver::resolve() const {
  QString directory;
  if (provider_) {
    auto providing = provider_();
    directory = co_await std::move(providing);
  } else {
    directory = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  }
  try {
    if (directory.isEmpty()) throw FileSystemError(QStringLiteral("No application support directory."));
    directory = QDir(directory).absolutePath();
    createLocalDirectoryRecursively(directory);
    requirePrivateFilePermissions(directory, true);
  } catch (const FileSystemError &) {
    throw MediaStorageStateError("Application support storage is unavailable.");
  }
  co_return directory;
}

// Not a coroutine: the resolution starts here, once, and every call awaits the same result.
QCoro::Task<QString> getQuillfenceMediaBaseDirectory(std::optional<QuillfenceMediaBaseDirectoryResolver> resolver) {
  // Kept for the life of the process, like the directory it names.
  static std::optional<SharedOperation<QString>> resolution;
  if (!resolution) {
    QuillfenceMediaBaseDirectoryResolver chosen =
        resolver ? std::move(*resolver) : QuillfenceMediaBaseDirectoryResolver();
    resolution.emplace();
    resolution->run([&chosen] { return runResolution(std::move(chosen)); });
  }
  return resolution->result();
}

}  // namespace qf
