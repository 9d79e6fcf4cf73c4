#pragma once
// The shell's side of the cloud clip controller: binds it to the current Space view (reloading when
// that view's authorisation changes, disconnecting when there is no view), starts and stops it with
// the application and App Lock, reloads the list when a new alert names a clip it does not hold, and
// releases it when the shell goes. The controller is the shell's
// own; releasing it hands it back to its maker, which closes it. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/shell/shell_ports.h"

#include <QCoroTask>

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace qf {

class RemoteEncryptedEventMediaController;

class ShellRemoteEncryptedMedia : public QObject {
  Q_OBJECT

 public:
  ShellRemoteEncryptedMedia(std::shared_ptr<RemoteEncryptedEventMediaController> controller,
                            ShellAccountSnapshot *account, QObject *parent = nullptr);
  ~ShellRemoteEncryptedMedia() override;

  RemoteEncryptedEventMediaController *controller() const { return controller_.get(); }
  // The application is in front with App Lock open (true), or not.
  void setForeground(bool foreground);
  // A notification tap: binds the controller to the current view as a change of it would, and
  // completes once that binding has ended; then the clip list is reloaded.
  QCoro::Task<> scopeToCurrentView();
  QCoro::Task<> refresh();
  // The clips the current alerts name ("Encrypted clip available"): one the list does not hold and
  // that no alert named before reloads the list, once, so that it shows without a press of refresh.
  void noticeAlertedClips(const QStringList &assetIds);
  void dispose();

 private:
  void handleAccountChanged();

  std::shared_ptr<RemoteEncryptedEventMediaController> controller_;
  QPointer<ShellAccountSnapshot> account_;
  struct Scope {
    QString spaceId;
    QString version;
  };
  std::optional<Scope> scope_;
  // The binding of the current scope, while it may still run.
  std::optional<SharedOperation<>> configuring_;
  // The clips alerts of the current scope named, each reloaded for once.
  QSet<QString> alertedClips_;
  bool disposed_ = false;
};

}  // namespace qf
