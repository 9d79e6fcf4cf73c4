// The media context of the composition root: its one build, the periodic retention pass and the
// closes that disposal and the account-deletion drain run.
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_state.h"
#include "platform/filesystem/private_file_permissions.h"
#include "storage/filesystem/media_base_directory.h"
#include "storage/playback/encrypted_media_playback_server_factory.h"
#include "security/store/platform_secret_store.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace qf {

namespace {

using detail::QuillfenceMediaContext;

QCoro::Task<> protectMediaRoot(QString rootPath) {
  PlatformMediaBackupPolicy policy;
  co_await policy.protect(std::move(rootPath));
}

// A saved item keeps its place while the pass after its save runs.
QCoro::Task<> runRetentionAfterSave(QuillfenceMediaContext *context, MediaLibraryItem saved) {
  co_await context->retention->run(saved.id(), false);
}

QCoro::Task<bool> probeExistingMedia(MediaLibraryFileSystem *fileSystem) {
  return detail::mediaRootHoldsEncryptedMedia(fileSystem);
}

void ensureStagingRoot(const QString &path) {
  QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) QDir().mkpath(path);
  info = QFileInfo(path);
  if (info.isSymLink() || !info.isDir()) {
    throw QuillfenceServicesStateError(services_messages::kArchiveStagingRootUnavailable);
  }
  requirePrivateFilePermissions(path, true);
}

}  // namespace

QCoro::Task<LocalMediaLibrary *> QuillfenceServices::loadMediaLibrary() {
  co_return (co_await obtainMediaContext())->library.get();
}

QCoro::Task<MediaRetentionPreferencesStore *> QuillfenceServices::loadMediaRetentionPreferencesStore() {
  co_return (co_await obtainMediaContext())->retentionPreferencesStore.get();
}

QCoro::Task<MotionDetectionPreferencesStore *> QuillfenceServices::loadMotionDetectionPreferencesStore() {
  co_return (co_await obtainMediaContext())->motionDetectionPreferencesStore.get();
}

bool QuillfenceServices::retentionMaintenanceScheduled() const { return retentionTimer_ != nullptr; }

QCoro::Task<QuillfenceMediaContext *> QuillfenceServices::obtainMediaContext() {
  requireLive();
  const std::shared_ptr<State> state = state_;
  SharedOperation<QuillfenceMediaContext *> load;
  if (state->mediaLoad) {
    load = *state->mediaLoad;
  } else {
    state->mediaLoad = load;
    // A failed load is forgotten so that the next request tries again; it may fail before run()
    // returns, so `load` is the one kept here.
    load.run([this] { return loadMediaContext(); },
             [state, load](bool failed) {
               if (failed && state->mediaLoad && state->mediaLoad->sameAs(load)) state->mediaLoad.reset();
             });
  }
  QuillfenceMediaContext *context = co_await load.result();
  if (state->disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  co_return context;
}

QCoro::Task<QuillfenceMediaContext *> QuillfenceServices::loadMediaContext() {
  // Leftovers of earlier failed builds are closed first, one after another.
  while (!mediaContexts_.empty()) co_await closeMediaContext(mediaContexts_.front().get());
  requireLive();
  QuillfenceMediaContext *context = co_await buildMediaContext();
  if (state_->disposed) {
    try {
      co_await closeMediaContext(context);
    } catch (...) {
    }
    throw QuillfenceServicesStateError(services_messages::kDisposed);
  }
  co_return context;
}

QCoro::Task<QuillfenceMediaContext *> QuillfenceServices::buildMediaContext() {
  const QString base = mediaBaseDirectory();
  requireLive();
  if (base.trimmed().isEmpty()) throw QuillfenceServicesStateError(services_messages::kMediaBaseDirectoryUnavailable);
  auto context = std::make_unique<QuillfenceMediaContext>();
  context->mediaRoot = QDir(base).absolutePath() + QLatin1Char('/') + QLatin1String(kQuillfenceMediaRootName);
  context->stagingRoot = context->mediaRoot + QLatin1Char('/') + QLatin1String(detail::kPortableArchiveStagingRootName);
  QDir().mkpath(context->mediaRoot);
  co_await protectMediaRoot(context->mediaRoot);
  requireLive();

  context->fileSystem = std::make_unique<IoMediaLibraryFileSystem>(context->mediaRoot, protectMediaRoot);
  co_await context->fileSystem->scavengeTemporaryFiles();
  requireLive();

  MediaLibraryFileSystem *fileSystem = context->fileSystem.get();
  context->keyVault =
      std::make_unique<MediaEncryptionKeyVault>(*secretStore_, [fileSystem] { return probeExistingMedia(fileSystem); });
  context->assetProtector =
      std::make_unique<IoEncryptedMediaAssetProtector>(fileSystem, MediaMasterKeyAccess::fromVault(*context->keyVault),
                                                       std::make_unique<EncryptedMediaPlaybackServerFactory>());
  context->retentionPreferencesStore = std::make_unique<MediaRetentionPreferencesStore>(fileSystem);
  context->motionDetectionPreferencesStore = std::make_unique<MotionDetectionPreferencesStore>(fileSystem);
  QuillfenceMediaContext *raw = context.get();
  context->library = std::make_unique<LocalMediaLibrary>(
      fileSystem, context->assetProtector.get(),
      [raw](MediaLibraryItem saved) { return runRetentionAfterSave(raw, std::move(saved)); });
  context->retention = QuillfenceRetentionMaintenanceCoordinator::forLibrary(context->library.get(),
                                                                             raw->retentionPreferencesStore.get());
  mediaContexts_.push_back(std::move(context));

  std::exception_ptr failure;
  try {
    co_await prepareMediaContext(raw);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return raw;
  try {
    co_await closeMediaContext(raw);
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> QuillfenceServices::prepareMediaContext(QuillfenceMediaContext *context) {
  co_await context->library->reconcile();
  requireLive();
  ensureStagingRoot(context->stagingRoot);
  requireLive();
  co_await context->retention->run(std::nullopt, false);
  requireLive();
  startRetentionMaintenance(context);
}

QCoro::Task<> QuillfenceServices::closeMediaContext(QuillfenceMediaContext *context) {
  const std::shared_ptr<State> state = state_;
  SharedOperation<> close;
  if (auto found = state->mediaCloses.find(context); found != state->mediaCloses.end()) {
    close = found->second;
  } else {
    close = SharedOperation<>::start([context] { return context->close(); });
    state->mediaCloses.emplace(context, close);
  }
  std::exception_ptr failure;
  try {
    co_await close.result();
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto found = state->mediaCloses.find(context); found != state->mediaCloses.end() && found->second.sameAs(close)) {
    state->mediaCloses.erase(found);
  }
  // A context that did not close stays owned, so that a later build or drain tries again.
  if (failure) std::rethrow_exception(failure);
  auto owned = std::find_if(mediaContexts_.begin(), mediaContexts_.end(),
                            [context](const auto &candidate) { return candidate.get() == context; });
  if (owned != mediaContexts_.end()) mediaContexts_.erase(owned);
}

QCoro::Task<bool> QuillfenceServices::closeOwnedMediaContexts() {
  const std::shared_ptr<State> state = state_;
  // A build in flight closes what it made once it sees the disposal; it is awaited first so that no
  // context is closed under it.
  if (state->mediaLoad) {
    try {
      co_await state->mediaLoad->result();
    } catch (...) {
    }
  }
  std::vector<QuillfenceMediaContext *> contexts;
  for (const auto &context : mediaContexts_) contexts.push_back(context.get());
  bool failed = false;
  for (QuillfenceMediaContext *context : contexts) {
    try {
      co_await closeMediaContext(context);
    } catch (...) {
      failed = true;
    }
  }
  co_return failed;
}

void QuillfenceServices::startRetentionMaintenance(QuillfenceMediaContext *context) {
  if (state_->disposed || retentionTimer_) return;
  retentionTimer_ = std::make_unique<QTimer>();
  retentionTimer_->setInterval(options_.retentionInterval);
  QObject::connect(retentionTimer_.get(), &QTimer::timeout, [context] {
    // The tick does not wait for its pass; the context's close waits for it.
    SharedOperation<>::start([context] { return context->retention->run(std::nullopt, true); });
  });
  retentionTimer_->start();
}

void QuillfenceServices::stopRetentionMaintenance() { retentionTimer_.reset(); }

}  // namespace qf
