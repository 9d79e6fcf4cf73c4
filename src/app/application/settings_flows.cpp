#include "app/application/settings_flows.h"

#include "app/application/events_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_media.h"
#include "core/secure_random_bytes.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/settings/local_media_retention_section.h"
#include "presentation/settings/portable_archive_transfer.h"
#include "presentation/settings/portable_media_archive_section.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "presentation/shell/shell_ports.h"

#include <QDateTime>

namespace qf {
namespace {

using FolderChooser = std::function<QCoro::Task<std::optional<QString>>()>;

// The chooser lives in this frame while its dialog is open.
QCoro::Task<std::optional<QString>> chooseWith(FolderChooser chooser) { co_return co_await chooser(); }

// Inside the protected content, so that App Lock and a notification tap close the file dialogs too.
QWidget *dialogParent(const QPointer<ProtectedNavigator> &navigator) { return navigator.data(); }

}  // namespace

QuillfenceSettingsFlows::QuillfenceSettingsFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime) {}

QuillfenceSettingsFlows::~QuillfenceSettingsFlows() { dispose(); }

void QuillfenceSettingsFlows::addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator) {
  navigator_ = navigator;
  QPointer<QuillfenceSettingsFlows> self = this;
  shell.flows.mediaRetentionSection = [self]() -> QWidget * { return self ? self->buildRetentionSection() : nullptr; };
  shell.flows.portableArchiveSection = [self]() -> QWidget * { return self ? self->buildArchiveSection() : nullptr; };
}

void QuillfenceSettingsFlows::ensureTransfer() {
  if (transfer_ || disposed_) return;
  QuillfenceMediaRuntime *media = &runtime_.services().media();
  QPointer<QuillfenceSettingsFlows> self = this;
  PortableArchiveTransferPorts ports;
  ports.exportAll = [media](QString destination, QString passphrase, PortableArchiveControlHandle control) {
    return media->exportPortableMediaArchive(std::move(destination), std::move(passphrase), std::nullopt,
                                             std::move(control));
  };
  ports.importArchive = [media](QString archive, QString passphrase, PortableArchiveControlHandle control) {
    return media->importPortableMediaArchive(std::move(archive), std::move(passphrase), std::move(control));
  };
  ports.loadExportRoots = [media] { return media->loadPortableArchiveExportRoots(); };
  ports.rememberExportRoot = [media](QString root) {
    return media->rememberPortableArchiveExportRoot(std::move(root));
  };
  ports.chooseExportFolder = [self] {
    return chooseWith(desktopExportFolderChooser(self ? dialogParent(self->navigator_) : nullptr));
  };
  ports.chooseArchiveFile = [self] {
    return chooseWith(desktopArchiveFileChooser(self ? dialogParent(self->navigator_) : nullptr));
  };
  ports.nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
  ports.secureRandomBytes = [](int count) { return secureRandomBytes(count); };
  transfer_ = std::make_unique<QuillfencePortableArchiveTransfer>(std::move(ports));
}

QWidget *QuillfenceSettingsFlows::buildArchiveSection() {
  if (disposed_) return nullptr;
  ensureTransfer();
  if (!archive_) {
    QuillfencePortableArchiveTransfer *transfer = transfer_.get();
    QPointer<QuillfenceSettingsFlows> self = this;
    archive_ = std::make_unique<PortableMediaArchiveController>(
        [transfer](QString passphrase, PortableArchiveControlHandle control) {
          return transfer->exportArchive(std::move(passphrase), std::move(control));
        },
        [transfer](QString passphrase, PortableArchiveControlHandle control) {
          return transfer->importArchive(std::move(passphrase), std::move(control));
        });
    // An empty library is told at once, before a passphrase or a folder is asked for.
    QuillfenceMediaRuntime *media = &runtime_.services().media();
    archive_->setExportPrecheck([media]() -> QCoro::Task<> {
      auto estimating = media->estimatePortableMediaArchiveExport();
      (void)co_await std::move(estimating);
    });
    // Also after an import that stopped or was cancelled once it had committed items: they stay.
    archive_->setOnImportCommitted([self] {
      if (self) self->refreshSavedMedia();
    });
  }
  return new PortableMediaArchiveSection(archive_.get());
}

QWidget *QuillfenceSettingsFlows::buildRetentionSection() {
  if (disposed_) return nullptr;
  QPointer<QuillfenceSettingsFlows> self = this;
  auto *section = new LocalMediaRetentionSection(retention_.get(), [self] {
    if (self) self->refreshSavedMedia();
  });
  retentionSections_.removeIf([](const QPointer<LocalMediaRetentionSection> &s) { return !s; });
  retentionSections_.append(section);
  if (!retention_) {
    if (failed_) {
      section->showStorageFailure([self] {
        if (self) self->openRetention();
      });
    } else {
      openRetention();
    }
  }
  return section;
}

void QuillfenceSettingsFlows::openRetention() {
  if (disposed_ || retention_ || (opening_ && !opening_->isSettled())) return;
  failed_ = false;
  for (const auto &section : std::as_const(retentionSections_)) {
    if (section) section->setController(nullptr);
  }
  opening_ = SharedOperation<>::start([this] { return openRetentionNow(); });
}

QCoro::Task<> QuillfenceSettingsFlows::openRetentionNow() {
  QPointer<QuillfenceSettingsFlows> self = this;
  LocalMediaLibrary *library = nullptr;
  MediaRetentionPreferencesStore *store = nullptr;
  try {
    library = co_await runtime_.services().media().loadMediaLibrary();
    store = co_await runtime_.services().media().loadMediaRetentionPreferencesStore();
  } catch (...) {
    library = nullptr;
  }
  if (!self || disposed_) co_return;
  if (!library || !store) {
    failed_ = true;
    for (const auto &section : std::as_const(retentionSections_)) {
      if (!section) continue;
      section->showStorageFailure([self] {
        if (self) self->openRetention();
      });
    }
    co_return;
  }
  retention_ = std::make_unique<LocalMediaRetentionController>(*library, *store);
  for (const auto &section : std::as_const(retentionSections_)) {
    if (section) section->setController(retention_.get());
  }
}

void QuillfenceSettingsFlows::refreshSavedMedia() {
  if (!disposed_ && runtime_.acceptsFlows()) runtime_.eventsFlows().refreshSavedMedia();
}

void QuillfenceSettingsFlows::startMaintenance() {
  if (disposed_ || maintenanceStarted_) return;
  maintenanceStarted_ = true;
  // Without a media root nothing was ever exported from here, and opening the library to look would
  // create one: on a fresh installation, or just after an account deletion erased it.
  if (!runtime_.services().media().mediaRootExists()) return;
  ensureTransfer();
  QuillfencePortableArchiveTransfer *transfer = transfer_.get();
  maintenance_ = SharedOperation<>::start([transfer]() -> QCoro::Task<> {
    try {
      co_await transfer->maintainRetainedExports();
    } catch (...) {
    }
  });
}

void QuillfenceSettingsFlows::applicationResumed() {
  if (disposed_ || !maintenanceStarted_ || !transfer_) return;
  if (maintenance_ && !maintenance_->isSettled()) return;
  QuillfencePortableArchiveTransfer *transfer = transfer_.get();
  QuillfenceMediaRuntime *media = &runtime_.services().media();
  maintenance_ = SharedOperation<>::start([transfer, media]() -> QCoro::Task<> {
    // Both start here, while the transfer and the media runtime are surely alive; each then runs on
    // its own queue. Decrypted media an export or import could not remove goes at every resume, the
    // archive service's queue keeping it behind any archive operation still running.
    QCoro::Task<bool> exportFolders = transfer->maintainOnResume();
    QCoro::Task<> staging = media->scavengeArchiveStagingIfOpen();
    try {
      co_await std::move(staging);
    } catch (...) {
    }
    try {
      (void)co_await std::move(exportFolders);
    } catch (...) {
    }
  });
}

void QuillfenceSettingsFlows::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (archive_) archive_->dispose();
  if (retention_) retention_->dispose();
}

QCoro::Task<> QuillfenceSettingsFlows::settled() {
  QPointer<QuillfenceSettingsFlows> self = this;
  if (opening_) {
    const SharedOperation<> opening = *opening_;
    try {
      co_await opening.result();
    } catch (...) {
    }
  }
  if (!self) co_return;
  if (retention_) {
    // An apply in progress deletes and saves through the root's library and store: let it end.
    co_await retention_->close();
  }
  if (!self) co_return;
  if (transfer_) co_await transfer_->close();
}

}  // namespace qf
