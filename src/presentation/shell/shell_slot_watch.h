#pragma once
// The full Space cameras a person chose to wait for, what the shell then says on their cards, and how
// often the shell asks for the cameras meanwhile. A camera leaves the wait once an account view shows a
// free viewer slot of it (and is then announced by the shell), or once the view no longer lists it. A
// freed camera stays said as free on its card until the person opens it, or until a view shows it
// without a free slot or no longer lists it. While the foreground work runs, the cameras are asked for
// on the waiting period while any camera is waited for, and on the Watch page's (longer, still well
// under the half-minute refresh) while the Watch page is shown. UI thread only.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "domain/account/account_space_camera_view.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace qf {

class ShellAccountSnapshot;

class ShellSlotWatch : public QObject {
  Q_OBJECT

 public:
  // What the watch reaches of its shell (the account snapshot outlives it). It tells and asks for the
  // account view (in the background: no busy state, the messages on show kept) only while the shell is
  // in front: a live view over the shell has its own session.
  struct Hooks {
    ShellAccountSnapshot *account = nullptr;
    std::function<bool()> inFront;                  // the shell's page is in front: the time to tell
    std::function<void(const QString &text)> tell;  // a short message of the shell
    std::chrono::milliseconds watchPageInterval{5000};
    std::chrono::milliseconds waitingInterval{2000};
  };
  explicit ShellSlotWatch(Hooks hooks, QObject *parent = nullptr);

  // Waits for a slot of the full camera, and tells the person that it does.
  void wait(const AccountSpaceCameraView &camera);
  // Whether any camera is still waited for.
  bool empty() const { return ids_.isEmpty(); }
  const QSet<QString> &waitingIds() const { return ids_; }
  const QSet<QString> &freedIds() const { return freed_; }
  // The person opened the camera: what its card said has been seen.
  void seen(const QString &cameraId);

  // Where the shell stands: its foreground work runs, and the Watch page is the page shown.
  void setRefreshScope(bool foreground, bool watchPageShown);
  bool refreshRunning() const { return timer_.isActive(); }

 signals:
  // The waited or freed cameras changed (told on the next turn).
  void changed();

 private:
  // A new account view: freed cameras it shows full, not ready or not at all are no longer said free;
  // while the shell is in front, the watched cameras now ready with a free slot leave the wait for the
  // freed ones and are told (those the view no longer lists leave it too).
  void follow();
  void syncTimer();
  void changedLater();

  Hooks hooks_;
  bool foreground_ = false;
  bool watchPageShown_ = false;
  QTimer timer_;
  // The last refresh the timer asked for, until it is answered.
  std::optional<SharedOperation<>> refreshing_;
  QSet<QString> ids_;
  QSet<QString> freed_;
};

}  // namespace qf
