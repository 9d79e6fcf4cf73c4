#pragma once
// The owner's per-member decision whether a member's devices receive future encrypted playback of
// a Space camera: the policies read from the Space's sharing list, one change at a time through the
// control plane, and an observable controller with one immutable state and fixed messages. Values
// refuse malformed input with CameraPlaybackPolicyFormatError. UI thread only.
#include "core/async/shared_operation.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qf {

class ControlPlanePlaybackPolicyResult;
class ControlPlaneSharingSnapshot;

class CameraPlaybackPolicyFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class CameraPlaybackPolicyPhase { disconnected, loading, ready, updating, failure };
QString cameraPlaybackPolicyPhaseName(CameraPlaybackPolicyPhase phase);

class MemberCameraPlaybackPolicy {
 public:
  MemberCameraPlaybackPolicy(QString accountId, QString memberDisplayName, QString cameraId, QString cameraName,
                             qint64 expectedGrantRevision, bool playbackAllowed, bool recipientKeyReady);
  const QString &accountId() const { return accountId_; }
  const QString &memberDisplayName() const { return memberDisplayName_; }
  const QString &cameraId() const { return cameraId_; }
  const QString &cameraName() const { return cameraName_; }
  qint64 expectedGrantRevision() const { return expectedGrantRevision_; }
  bool playbackAllowed() const { return playbackAllowed_; }
  bool recipientKeyReady() const { return recipientKeyReady_; }
  // 12 upper-case hex digits of the SHA-256 of the account id, shown in place of the id.
  QString memberReference() const;
  bool operator==(const MemberCameraPlaybackPolicy &) const = default;
  QString toString() const;

 private:
  QString accountId_;
  QString memberDisplayName_;
  QString cameraId_;
  QString cameraName_;
  qint64 expectedGrantRevision_;
  bool playbackAllowed_;
  bool recipientKeyReady_;
};

class MemberCameraPlaybackPolicyUpdateResult {
 public:
  MemberCameraPlaybackPolicyUpdateResult(QString accountId, QString cameraId, qint64 grantRevision,
                                         bool playbackAllowed);
  const QString &accountId() const { return accountId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 grantRevision() const { return grantRevision_; }
  bool playbackAllowed() const { return playbackAllowed_; }
  MemberCameraPlaybackPolicy applyTo(const MemberCameraPlaybackPolicy &policy) const;
  QString toString() const;

 private:
  QString accountId_;
  QString cameraId_;
  qint64 grantRevision_;
  bool playbackAllowed_;
};

struct CameraPlaybackPolicyState {
  CameraPlaybackPolicyPhase phase = CameraPlaybackPolicyPhase::disconnected;
  bool configured = false;
  std::vector<MemberCameraPlaybackPolicy> policies;
  std::optional<QString> message;
};

class QuillfenceCameraPlaybackPolicyPort {
 public:
  static constexpr std::size_t kMaxPolicies = 512;
  using LoadSharing = std::function<QCoro::Task<ControlPlaneSharingSnapshot>(QString spaceId)>;
  using WritePolicy = std::function<QCoro::Task<ControlPlanePlaybackPolicyResult>(
      QString spaceId, QString accountId, QString cameraId, qint64 expectedGrantRevision, bool playbackAllowed)>;

  QuillfenceCameraPlaybackPolicyPort(LoadSharing loadSharing, WritePolicy writePolicy);
  virtual ~QuillfenceCameraPlaybackPolicyPort() = default;

  virtual QCoro::Task<std::vector<MemberCameraPlaybackPolicy>> loadPolicies(QString spaceId);
  virtual QCoro::Task<MemberCameraPlaybackPolicyUpdateResult> updateFuturePlaybackAllowed(
      QString accountId, QString cameraId, qint64 expectedGrantRevision, bool playbackAllowed, QString spaceId);

 private:
  LoadSharing loadSharing_;
  WritePolicy writePolicy_;
};

class CameraPlaybackPolicyController : public QObject {
  Q_OBJECT

 public:
  explicit CameraPlaybackPolicyController(std::unique_ptr<QuillfenceCameraPlaybackPolicyPort> port,
                                          QObject *parent = nullptr);
  ~CameraPlaybackPolicyController() override;

  const CameraPlaybackPolicyState &state() const { return state_; }
  QCoro::Task<> configure(QString spaceId);
  QCoro::Task<> refresh();
  // Changes one policy after the owner confirmed it.
  QCoro::Task<> updateConfirmed(bool playbackAllowed, MemberCameraPlaybackPolicy policy);
  void dispose();
  bool isDisposed() const { return disposed_; }
  // Completes once no load or update still runs over the port; failures are the state's.
  QCoro::Task<> settled();

 signals:
  void stateChanged();

 private:
  void setState(CameraPlaybackPolicyState state);
  bool isCurrent(quint64 generation, const QString &spaceId) const;
  QCoro::Task<> load(quint64 generation, QString spaceId);
  QCoro::Task<> update(quint64 generation, bool playbackAllowed, MemberCameraPlaybackPolicy policy, QString spaceId);
  QCoro::Task<> runOperation(std::function<QCoro::Task<>()> work);

  std::unique_ptr<QuillfenceCameraPlaybackPolicyPort> port_;
  CameraPlaybackPolicyState state_;
  std::optional<QString> spaceId_;
  std::optional<SharedOperation<>> operation_;
  quint64 generation_ = 0;
  bool disposed_ = false;
};

}  // namespace qf
