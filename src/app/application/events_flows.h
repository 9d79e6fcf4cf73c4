#pragma once
// The Events page's saved media over one runtime: the library controller, built once the root's media
// library has opened and kept until the runtime closes (or an account deletion quiesces it), the
// section host each shell shows, the saved media viewer pushed over the shell, and the refresh that
// the shell's flows ask for after a live view or Camera Mode has closed (they may have saved media).
// UI thread only; the runtime outlives the flows.
#include "core/async/shared_operation.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace qf {

struct AdaptiveShellServices;
class ForegroundMotionAlertController;
class LocalMediaLibraryController;
class ProtectedNavigator;
class QuillfenceAppRuntime;
class RemoteEncryptedEventMediaController;
class SavedMediaLibraryHost;
class ShellAccountSnapshot;

class QuillfenceEventsFlows : public QObject {
  Q_OBJECT

 public:
  explicit QuillfenceEventsFlows(QuillfenceAppRuntime &runtime, QObject *parent = nullptr);
  ~QuillfenceEventsFlows() override;

  // Registers the saved media section of the Events page and the shell's foreground alert feed.
  void addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator);
  // Reloads saved media once its controller exists; nothing before.
  void refreshSavedMedia();
  LocalMediaLibraryController *savedMedia() const { return controller_.get(); }
  // Ends the controller for good; the library it read goes on without it.
  void dispose();
  // Completes once the library's opening and the close of every released alert feed and cloud clip
  // controller have ended.
  QCoro::Task<> settled();

 private:
  QWidget *buildHost(QPointer<ProtectedNavigator> navigator);
  void openLibrary();
  QCoro::Task<> openLibraryNow();
  void showOnHosts();
  void openViewer(QPointer<ProtectedNavigator> navigator, const QString &itemId);
  QMap<QString, QString> cameraNames() const;
  // A new feed for a shell; its release closes it, then deletes it. Null once disposed.
  std::shared_ptr<ForegroundMotionAlertController> createForegroundAlerts();
  // A new cloud clip controller for a shell, released the same way. Null once disposed.
  std::shared_ptr<RemoteEncryptedEventMediaController> createRemoteEncryptedMedia();

  QuillfenceAppRuntime &runtime_;
  QPointer<ShellAccountSnapshot> account_;
  std::unique_ptr<LocalMediaLibraryController> controller_;
  std::optional<SharedOperation<>> opening_;
  bool failed_ = false;
  bool disposed_ = false;
  struct Host {
    QPointer<SavedMediaLibraryHost> host;
    QPointer<ProtectedNavigator> navigator;
  };
  QList<Host> hosts_;
  std::shared_ptr<std::vector<SharedOperation<>>> alertCloses_ = std::make_shared<std::vector<SharedOperation<>>>();
};

}  // namespace qf
