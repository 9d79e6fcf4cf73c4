#include "storage/filesystem/media_base_directory.h"

#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QDir>
#include <QFuture>
#include <QPromise>
#include <QStandardPaths>

#include <QCoroFuture>

#include <exception>
#include <memory>

namespace qf {
namespace {

struct BaseDirectoryResolution {
  QPromise<void> done;
  QFuture<void> finished;
  QString directory;
  std::exception_ptr failure;
};

QCoro::Task<> runResolution(std::shared_ptr<BaseDirectoryResolution> state,
                            QuillfenceMediaBaseDirectoryResolver resolver) {
  try {
    state->directory = co_await resolver.resolve();
  } catch (...) {
    state->failure = std::current_exception();
  }
  state->done.finish();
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

namespace {

QCoro::Task<QString> awaitResolution(std::shared_ptr<BaseDirectoryResolution> state) {
  co_await state->finished;
  if (state->failure) std::rethrow_exception(state->failure);
  // A copy: QCoro's co_return moves from any non-const lvalue it is given.
  QString directory = state->directory;
  co_return directory;
}

}  // namespace

// Not a coroutine: the resolution starts here, once, and every call awaits the same result.
QCoro::Task<QString> getQuillfenceMediaBaseDirectory(std::optional<QuillfenceMediaBaseDirectoryResolver> resolver) {
  // Kept for the life of the process, like the directory it names.
  static std::shared_ptr<BaseDirectoryResolution> resolution;
  static std::unique_ptr<QCoro::Task<>> running;
  if (!resolution) {
    resolution = std::make_shared<BaseDirectoryResolution>();
    resolution->done.start();
    resolution->finished = resolution->done.future();
    QuillfenceMediaBaseDirectoryResolver chosen =
        resolver ? std::move(*resolver) : QuillfenceMediaBaseDirectoryResolver();
    running = std::make_unique<QCoro::Task<>>(runResolution(resolution, std::move(chosen)));
  }
  return awaitResolution(resolution);
}

}  // namespace qf
