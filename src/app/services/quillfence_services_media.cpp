// The media runtime of the composition root: the engine, frame capture and producer registry, the
// one media context with its periodic retention pass, and the closes the root's teardown runs.
#include "app/services/quillfence_services_media.h"

#include "app/services/quillfence_media_context.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/health/linux_camera_health_probe.h"
#include "media/recording/media_producer_registry.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "platform/filesystem/private_file_permissions.h"
#include "security/local/private_app_support_files.h"
#include "platform/filesystem/file_system_error.h"
#include "storage/cloud_media/cloud_playback_cache.h"
#include "storage/filesystem/media_base_directory.h"
#include "storage/playback/encrypted_media_playback_server_factory.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace qf {

struct QuillfenceMediaRuntime::State {
  std::optional<SharedOperation<>> producerQuiesce;
  // The in-flight (or finished) media context build, and the in-flight close of each context.
  std::optional<SharedOperation<detail::QuillfenceMediaContext *>> mediaLoad;
  std::map<detail::QuillfenceMediaContext *, SharedOperation<>> mediaCloses;
};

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

// This installation's media root inside the media base directory.
QString mediaRootUnder(const QString &base) {
  return QDir(base).absolutePath() + QLatin1Char('/') + QLatin1String(kQuillfenceMediaRootName);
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

QuillfenceMediaRuntime::QuillfenceMediaRuntime(const QuillfenceServicesOptions &options, SecretStore &store,
                                               std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : options_(options), store_(store), lifetime_(std::move(lifetime)), state_(std::make_shared<State>()) {
  mediaProducerRegistry_ = std::make_unique<QuillfenceMediaProducerRegistry>();
  frameCaptureCoordinator_ = std::make_unique<WebRtcFrameCaptureCoordinator>();
  // The process-wide WebRTC engine and the channel over it, beside the frame capture that reads it.
  webRtcEngine_ = std::make_unique<GstWebRtcEngine>(options_.webRtcEngine);
  webRtc_ = std::make_unique<WebRTC>(*webRtcEngine_);
  cameraHealthProbe_ = createLinuxCameraHealthProbe(options_.cameraHealthOnSystemBus
                                                        ? QDBusConnection::systemBus()
                                                        : QDBusConnection(QStringLiteral("quillfence-no-bus")));
}

// Defined here, where every member's type is complete.
QuillfenceMediaRuntime::~QuillfenceMediaRuntime() = default;

QString QuillfenceMediaRuntime::mediaBaseDirectory() const {
  if (options_.fixedMediaBaseDirectory) return *options_.fixedMediaBaseDirectory;
  if (options_.mediaBaseDirectory) return options_.mediaBaseDirectory();
  return quillfenceMediaBaseDirectory();
}

bool QuillfenceMediaRuntime::mediaRootExists() const {
  const QString base = mediaBaseDirectory();
  if (base.trimmed().isEmpty()) return false;
  const QFileInfo root(mediaRootUnder(base));
  return root.isDir() || root.isSymLink();
}

QCoro::Task<LocalMediaLibrary *> QuillfenceMediaRuntime::loadMediaLibrary() {
  co_return (co_await obtainMediaContext())->library.get();
}

QCoro::Task<MediaRetentionPreferencesStore *> QuillfenceMediaRuntime::loadMediaRetentionPreferencesStore() {
  co_return (co_await obtainMediaContext())->retentionPreferencesStore.get();
}

QCoro::Task<MotionDetectionPreferencesStore *> QuillfenceMediaRuntime::loadMotionDetectionPreferencesStore() {
  co_return (co_await obtainMediaContext())->motionDetectionPreferencesStore.get();
}

bool QuillfenceMediaRuntime::retentionMaintenanceScheduled() const { return retentionTimer_ != nullptr; }

QCoro::Task<QuillfenceMediaContext *> QuillfenceMediaRuntime::obtainMediaContext() {
  lifetime_->requireLive();
  const std::shared_ptr<const QuillfenceServicesLifetime> lifetime = lifetime_;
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
  lifetime->requireLive();
  co_return context;
}

QCoro::Task<QuillfenceMediaContext *> QuillfenceMediaRuntime::loadMediaContext() {
  // Leftovers of earlier failed builds are closed first, one after another.
  while (!mediaContexts_.empty()) co_await closeMediaContext(mediaContexts_.front().get());
  lifetime_->requireLive();
  QuillfenceMediaContext *context = co_await buildMediaContext();
  if (lifetime_->disposed) {
    try {
      co_await closeMediaContext(context);
    } catch (...) {
    }
    throw QuillfenceServicesStateError(services_messages::kDisposed);
  }
  co_return context;
}

QCoro::Task<QuillfenceMediaContext *> QuillfenceMediaRuntime::buildMediaContext() {
  const QString base = mediaBaseDirectory();
  lifetime_->requireLive();
  if (base.trimmed().isEmpty()) throw QuillfenceServicesStateError(services_messages::kMediaBaseDirectoryUnavailable);
  auto context = std::make_unique<QuillfenceMediaContext>();
  context->mediaRoot = mediaRootUnder(base);
  context->stagingRoot = context->mediaRoot + QLatin1Char('/') + QLatin1String(detail::kPortableArchiveStagingRootName);
  QDir().mkpath(context->mediaRoot);
  co_await protectMediaRoot(context->mediaRoot);
  lifetime_->requireLive();

  context->fileSystem = std::make_unique<IoMediaLibraryFileSystem>(context->mediaRoot, protectMediaRoot);
  co_await context->fileSystem->scavengeTemporaryFiles();
  lifetime_->requireLive();

  MediaLibraryFileSystem *fileSystem = context->fileSystem.get();
  context->keyVault =
      std::make_unique<MediaEncryptionKeyVault>(store_, [fileSystem] { return probeExistingMedia(fileSystem); });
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
  context->exportRoots = std::make_unique<PortableArchiveExportRootRegistry>(fileSystem);
  context->archiveService = std::make_unique<LocalMediaLibraryPortableArchiveService>(context->library.get());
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

QCoro::Task<> QuillfenceMediaRuntime::prepareMediaContext(QuillfenceMediaContext *context) {
  co_await context->library->reconcile();
  lifetime_->requireLive();
  ensureStagingRoot(context->stagingRoot);
  lifetime_->requireLive();
  // What an interrupted export or import left in the staging root (decrypted extraction folders among
  // it) goes before the library is handed out; when it cannot go, the load fails and the next request
  // tries again.
  if (options_.beforeArchiveStagingScavenge) options_.beforeArchiveStagingScavenge(context->stagingRoot);
  (void)co_await context->archiveService->scavengeInterruptedTransactions(context->stagingRoot);
  lifetime_->requireLive();
  co_await context->retention->run(std::nullopt, false);
  lifetime_->requireLive();
  startRetentionMaintenance(context);
}

QCoro::Task<> QuillfenceMediaRuntime::closeMediaContext(QuillfenceMediaContext *context) {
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

QCoro::Task<bool> QuillfenceMediaRuntime::closeOwnedMediaContexts() {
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

void QuillfenceMediaRuntime::startRetentionMaintenance(QuillfenceMediaContext *context) {
  if (lifetime_->disposed || retentionTimer_) return;
  retentionTimer_ = std::make_unique<QTimer>();
  retentionTimer_->setInterval(options_.retentionInterval);
  QObject::connect(retentionTimer_.get(), &QTimer::timeout, [context] {
    // The tick does not wait for its pass; the context's close waits for it.
    SharedOperation<>::start([context] { return context->retention->run(std::nullopt, true); });
  });
  retentionTimer_->start();
}

void QuillfenceMediaRuntime::stopRetentionMaintenance() { retentionTimer_.reset(); }

// --- Producers ---

QCoro::Task<> QuillfenceMediaRuntime::quiesceProducers() {
  if (state_->producerQuiesce) return state_->producerQuiesce->result();
  const std::shared_ptr<State> state = state_;
  SharedOperation<> operation;
  state->producerQuiesce = operation;
  operation.run([this] { return runProducerQuiesce(); },
                [state, operation](bool) {
                  if (state->producerQuiesce && state->producerQuiesce->sameAs(operation)) {
                    state->producerQuiesce.reset();
                  }
                });
  // It may have settled (and been forgotten) already.
  return operation.result();
}

// Coroutines are members (not capturing lambdas): a lambda's captures die with the lambda object.
QCoro::Task<> QuillfenceMediaRuntime::runProducerQuiesce() {
  // Both run to their end: a failure of one does not cut the other short.
  SharedOperation<> captures = SharedOperation<>::start([this] { return frameCaptureCoordinator_->quiesce(); });
  SharedOperation<> producers = SharedOperation<>::start([this] { return mediaProducerRegistry_->close(); });
  const bool capturesFailed = co_await detail::teardownStepFailed(captures);
  const bool producersFailed = co_await detail::teardownStepFailed(producers);
  if (capturesFailed || producersFailed) {
    throw AccountDeletionLocalCleanupException(services_messages::kQuiesceIncomplete);
  }
}

QCoro::Task<> QuillfenceMediaRuntime::scavengeArchiveStagingIfOpen() {
  if (lifetime_->disposed || !state_->mediaLoad || !state_->mediaLoad->succeeded()) co_return;
  QuillfenceMediaContext *context = co_await obtainMediaContext();
  (void)co_await context->archiveService->scavengeInterruptedTransactions(context->stagingRoot);
}

QString QuillfenceMediaRuntime::cloudPlaybackCacheDirectory() const {
  return options_.cloudPlaybackCacheDirectory ? options_.cloudPlaybackCacheDirectory()
                                              : applicationCloudPlaybackCacheDirectory();
}

void QuillfenceMediaRuntime::reconcileCloudPlaybackCaches() const {
  QString directory;
  try {
    directory = cloudPlaybackCacheDirectory();
  } catch (const FileSystemError &) {
    return;  // without a cache folder no playback ever cached anything
  }
  // Only the application's own, owner-only cache folder is swept. The shared temporary directory is
  // not: every entry there may be another account's, made to look like a cache.
  (void)reconcileCloudPlaybackCache(directory);
}

QCoro::Task<> QuillfenceMediaRuntime::scrubTemporaryFrameResidue() {
  return frameCaptureCoordinator_->scrubTemporaryResidue();
}

QCoro::Task<> QuillfenceMediaRuntime::settled() {
  const std::shared_ptr<State> state = state_;
  if (state->producerQuiesce) co_await detail::teardownStepFailed(*state->producerQuiesce);
  if (state->mediaLoad) {
    try {
      co_await state->mediaLoad->result();
    } catch (...) {
    }
  }
}

}  // namespace qf
