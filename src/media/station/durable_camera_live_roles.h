#pragma once
// What the roles of the durable camera live runtime ask of the runtime that holds the viewers and the
// generations: the video budget reads and releases viewers, the presence heartbeat asks whether
// waiting still goes on. Internal to media/station. UI thread only.
#include "core/async/shared_operation.h"

#include <QString>

#include <QtGlobal>

#include <memory>
#include <vector>

namespace qf::detail {

struct DurableCameraPeer;

class DurableCameraPeerRoster {
 public:
  using PeerPtr = std::shared_ptr<DurableCameraPeer>;
  virtual ~DurableCameraPeerRoster() = default;

  virtual bool isClosed() const = 0;
  // Camera Mode is still eligible and fewer than four viewers are active.
  virtual bool admissionsOpen() const = 0;
  // The viewers neither released nor ended, in admission order.
  virtual std::vector<PeerPtr> activePeers() const = 0;
  virtual PeerPtr peerOf(const QString &sessionId) const = 0;
  virtual bool peerCurrent(const PeerPtr &peer) const = 0;
  virtual SharedOperation<> releasePeer(const PeerPtr &peer, const QString &reason) = 0;
  // The viewers' profiles or recommendations changed; `released` when a viewer was released meanwhile.
  virtual void videoChanged(bool released) = 0;
};

class DurableCameraPresenceHost {
 public:
  virtual ~DurableCameraPresenceHost() = default;

  virtual bool isClosed() const = 0;
  // The camera still waits for viewers under these eligibility and wait generations.
  virtual bool waitingCurrent(quint64 eligibility, quint64 wait) const = 0;
  virtual void presenceChanged() = 0;
};

}  // namespace qf::detail
