#pragma once
// The media runtime of one composition root: the process's WebRTC engine and its channel, the frame
// capture over it, the registry of every object that can still write into the media library, the
// camera health probe, and the media context (library, file system, key vault, protector, preference
// stores, retention) built on the first request and then shared, with the hourly retention pass over
// it. It closes its producers (single flight) and its contexts (single flight each) when the root's
// teardown asks; it never builds a context or starts the timer once the root is disposed. UI thread only.
#include "app/services/quillfence_services_lifetime.h"
#include "app/services/quillfence_services_options.h"
#include "core/async/shared_operation.h"
#include "storage/archive/portable_archive_export_root_registry.h"
#include "storage/archive_service/local_media_library_portable_archive_service.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace qf {

class CameraHealthProbe;
class GstWebRtcEngine;
class LocalMediaLibrary;
class MediaRetentionPreferencesStore;
class MotionDetectionPreferencesStore;
class QuillfenceMediaProducerRegistry;
class SecretStore;
class WebRTC;
class WebRtcFrameCaptureCoordinator;
namespace detail {
struct QuillfenceMediaContext;
}

class QuillfenceMediaRuntime {
 public:
  // `options` give at most one media base-directory provider (the root checks).
  QuillfenceMediaRuntime(const QuillfenceServicesOptions &options, SecretStore &store,
                         std::shared_ptr<const QuillfenceServicesLifetime> lifetime);
  ~QuillfenceMediaRuntime();
  QuillfenceMediaRuntime(const QuillfenceMediaRuntime &) = delete;
  QuillfenceMediaRuntime &operator=(const QuillfenceMediaRuntime &) = delete;

  QuillfenceMediaProducerRegistry &mediaProducerRegistry() const { return *mediaProducerRegistry_; }
  WebRtcFrameCaptureCoordinator &frameCaptureCoordinator() const { return *frameCaptureCoordinator_; }
  // The process's WebRTC engine and its channel; everything live, capture and recording runs on them.
  GstWebRtcEngine &webRtcEngine() const { return *webRtcEngine_; }
  WebRTC &webRtc() const { return *webRtc_; }
  // The directory that holds the media root, the security latches and the deletion marker.
  QString mediaBaseDirectory() const;
  // Whether this installation's media root exists; asking never creates it.
  bool mediaRootExists() const;

  // --- The media context: built on the first request, then shared until the root's teardown ---
  // Each fails with QuillfenceServicesStateError once the root is disposed, also while waiting. A
  // failed build reaches its callers and the next request tries again.
  QCoro::Task<LocalMediaLibrary *> loadMediaLibrary();
  QCoro::Task<MediaRetentionPreferencesStore *> loadMediaRetentionPreferencesStore();
  QCoro::Task<MotionDetectionPreferencesStore *> loadMotionDetectionPreferencesStore();
  // --- Portable archives (each over the media context, on the archive service's queue) ---
  // Every library item, in the library's listing order, when no id list is given.
  QCoro::Task<LocalMediaLibraryPortableExportEstimate> estimatePortableMediaArchiveExport(
      std::optional<QStringList> ids = std::nullopt);
  // `control` (may be null) follows the progress and may stop the operation (see the service).
  QCoro::Task<LocalMediaLibraryPortableExportResult> exportPortableMediaArchive(
      QString destination, QString passphrase, std::optional<QStringList> ids = std::nullopt,
      PortableArchiveControlHandle control = {});
  QCoro::Task<LocalMediaLibraryPortableImportResult> importPortableMediaArchive(
      QString archive, QString passphrase, PortableArchiveControlHandle control = {});
  QCoro::Task<PortableArchiveExportRoots> loadPortableArchiveExportRoots();
  QCoro::Task<PortableArchiveExportRoots> rememberPortableArchiveExportRoot(QString root);

  // On resume: what an interrupted export or import left in the archive staging root goes, on the
  // archive service's queue (so never under a running one), when the media context is open; nothing
  // is built for it.
  QCoro::Task<> scavengeArchiveStagingIfOpen();

  // The folder of the viewer's cloud playback caches (created owner-only when missing).
  QString cloudPlaybackCacheDirectory() const;
  // Removes every cloud playback cache that no live session holds; throws when one could not go.
  void reconcileCloudPlaybackCaches() const;

  // For the root's factories that build over the context.
  QCoro::Task<detail::QuillfenceMediaContext *> obtainMediaContext();
  // True while the periodic retention pass is scheduled.
  bool retentionMaintenanceScheduled() const;

  // --- Teardown steps (the root's teardown runs them in its order) ---
  // Cancels the retention timer for good.
  void stopRetentionMaintenance();
  // Refuses queued frame captures and closes every producer, both to their end (single flight);
  // "service_quiesce_incomplete" when either failed, after which a new call tries again.
  QCoro::Task<> quiesceProducers();
  // Waits for a build in flight, then closes every owned context, each to its end; true when any failed.
  QCoro::Task<bool> closeOwnedMediaContexts();
  QCoro::Task<> scrubTemporaryFrameResidue();
  // Completes when the producer quiesce and the context build in flight have ended, whatever their outcome.
  QCoro::Task<> settled();

  // The probe presence heartbeats report the camera's health with.
  CameraHealthProbe &cameraHealthProbe() const { return *cameraHealthProbe_; }

  struct State;

 private:
  QCoro::Task<> runProducerQuiesce();
  QCoro::Task<detail::QuillfenceMediaContext *> loadMediaContext();
  QCoro::Task<detail::QuillfenceMediaContext *> buildMediaContext();
  QCoro::Task<> prepareMediaContext(detail::QuillfenceMediaContext *context);
  QCoro::Task<> closeMediaContext(detail::QuillfenceMediaContext *context);
  void startRetentionMaintenance(detail::QuillfenceMediaContext *context);

  QuillfenceServicesOptions options_;
  SecretStore &store_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  std::shared_ptr<State> state_;

  // Members in construction order; C++ destroys them in reverse.
  std::unique_ptr<QuillfenceMediaProducerRegistry> mediaProducerRegistry_;
  std::unique_ptr<WebRtcFrameCaptureCoordinator> frameCaptureCoordinator_;
  std::unique_ptr<CameraHealthProbe> cameraHealthProbe_;
  // The media contexts (one live, or leftovers of failed builds still to be closed), and the periodic
  // retention pass over the live one.
  std::vector<std::unique_ptr<detail::QuillfenceMediaContext>> mediaContexts_;
  std::unique_ptr<QTimer> retentionTimer_;
  // Last, so they go first: whatever used them (producers, live peers) has been closed by then, and
  // the engine ends its connections, renderers and recorders before the members they write through.
  std::unique_ptr<GstWebRtcEngine> webRtcEngine_;
  std::unique_ptr<WebRTC> webRtc_;
};

}  // namespace qf
