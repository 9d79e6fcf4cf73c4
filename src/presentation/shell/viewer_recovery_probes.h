#pragma once
// Which Space cameras still hold a saved live-session attempt of this installation, for the Watch
// page's recovery cards. Each camera is asked for the three intents a viewer can have used (a plain
// view, one opened after replacing a lower-priority viewer, a monitor tile) in that order; answers are
// cached per camera revision, at most two cameras are asked at a time, nothing is asked while a
// live-view flow runs, and a camera touched by a flow discards an answer in flight. A failed probe
// keeps the card that was shown. UI thread only; the ports outlive the probes.
#include "core/async/shared_operation.h"
#include "presentation/shell/shell_ports.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qf {

class ShellViewerRecoveryProbes : public QObject {
  Q_OBJECT

 public:
  // `liveRouteRunning`: whether a live-view flow runs now; `mounted`: whether the shell is still up.
  ShellViewerRecoveryProbes(ShellAccountSnapshot *account, LiveViewPorts *ports, std::function<bool()> liveRouteRunning,
                            std::function<bool()> mounted, QObject *parent = nullptr);

  const QSet<QString> &cameraIds() const { return cameraIds_; }
  const QHash<QString, ViewerRecoveryIntent> &intents() const { return intents_; }

  // The first saved intent of the camera in search order; failures other than a saved attempt of
  // another request ("live_session_request_mismatch") end the search with that failure.
  static QCoro::Task<std::optional<ViewerRecoveryIntent>> findAuthoritative(LiveViewPorts *ports, QString spaceId,
                                                                            QString cameraId);
  // Forgets the camera's cached answer so that it is asked again.
  void touch(const QString &spaceId, const QString &cameraId);
  // The one entry of the background refresh.
  QCoro::Task<> refresh();

 signals:
  void changed();

 private:
  using Key = std::pair<QString, QString>;  // camera id, Space id
  struct Entry {
    qint64 revision = 0;
    std::optional<ViewerRecoveryIntent> intent;
  };

  void startRefresh();
  QCoro::Task<> perform();
  QCoro::Task<> probe(Key key, qint64 revision, std::optional<ViewerRecoveryIntent> previous);
  void publish(QSet<QString> ids, QHash<QString, ViewerRecoveryIntent> intents);

  ShellAccountSnapshot *account_;
  LiveViewPorts *ports_;
  std::function<bool()> liveRouteRunning_;
  std::function<bool()> mounted_;
  std::map<Key, Entry> cache_;
  std::map<Key, quint64> generations_;
  QSet<QString> cameraIds_;
  QHash<QString, ViewerRecoveryIntent> intents_;
  std::optional<SharedOperation<>> refresh_;
  bool refreshRequested_ = false;
};

}  // namespace qf
