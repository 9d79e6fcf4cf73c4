#pragma once
// The Settings page's media cards over one runtime: the retention controller, built once the root's
// media library and cleanup preferences have opened, and the portable archive controller over the
// desktop transfer (the desktop's own file dialogs, the root's archive service and export-root
// registry). The transfer scavenges interrupted exports in remembered folders once at start-up and
// at most hourly when the application becomes active again. An applied cleanup policy or a finished
// import refreshes the saved media on the Events page. Everything stops before the root is disposed
// (runtime close and account deletion). UI thread only; the runtime outlives the flows.
#include "core/async/shared_operation.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>
#include <optional>

class QWidget;

namespace qf {

struct AdaptiveShellServices;
class LocalMediaRetentionController;
class LocalMediaRetentionSection;
class PortableMediaArchiveController;
class ProtectedNavigator;
class QuillfenceAppRuntime;
class QuillfencePortableArchiveTransfer;

class QuillfenceSettingsFlows : public QObject {
  Q_OBJECT

 public:
  explicit QuillfenceSettingsFlows(QuillfenceAppRuntime &runtime, QObject *parent = nullptr);
  ~QuillfenceSettingsFlows() override;

  // Registers the retention and archive sections of the Settings page.
  void addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator);
  // Start-up scavenging of remembered export folders; once.
  void startMaintenance();
  // The application became active again: scavenging, at most hourly.
  void applicationResumed();

  // Reloads the Events page's saved media (after an applied cleanup or an import).
  void refreshSavedMedia();
  LocalMediaRetentionController *retention() const { return retention_.get(); }
  PortableMediaArchiveController *archive() const { return archive_.get(); }

  // Ends both controllers for good; what runs completes without publishing.
  void dispose();
  // Completes once the library's opening, an apply in progress and the transfer's work have ended.
  QCoro::Task<> settled();

 private:
  QWidget *buildRetentionSection();
  QWidget *buildArchiveSection();
  void openRetention();
  QCoro::Task<> openRetentionNow();
  void ensureTransfer();

  QuillfenceAppRuntime &runtime_;
  QPointer<ProtectedNavigator> navigator_;
  std::unique_ptr<QuillfencePortableArchiveTransfer> transfer_;
  std::unique_ptr<LocalMediaRetentionController> retention_;
  std::unique_ptr<PortableMediaArchiveController> archive_;
  std::optional<SharedOperation<>> opening_;
  std::optional<SharedOperation<>> maintenance_;
  QList<QPointer<LocalMediaRetentionSection>> retentionSections_;
  bool failed_ = false;
  bool disposed_ = false;
  bool maintenanceStarted_ = false;
};

}  // namespace qf
