#pragma once
// The local service's motion alerts: a camera's signed publish (the body checked exactly, the
// camera's current revision and device key, the signature over the publish transcript rebuilt here
// with the enrolled key), kept per Space in arrival order with a rising 63-bit cursor (an alert that
// gains its clip arrives anew, at the next cursor); a repeated publish of the same transcript answers
// the stored alert with "replayed" true, another publish under the same event-key digest is a
// conflict. The feed pages a member's alerts after a cursor, leaving out every camera the member may
// not see, and names an alert's clip only to a device that could be granted its playback (to any other
// the alert is metadata only); a non-member is refused. Faults come from the service's per-path fault queue. Test
// fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"
#include "control_plane_service/space_camera_test_endpoints.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <tuple>
#include <optional>
#include <utility>
#include <vector>

namespace qf::testing {

class ControlPlaneTestService;

class MotionAlertTestEndpoints : public ServiceEndpointGroup {
 public:
  MotionAlertTestEndpoints(ControlPlaneTestService &service, SpaceCameraTestEndpoints &spaces);

  ServiceResponse handle(const ServiceRequest &request) override;

  struct Alert {
    QString alertId;
    QString cameraId;
    qint64 cameraRevision = 0;
    qint64 occurredAtMs = 0;
    qint64 recordedAtMs = 0;
    qint64 position = 0;
    QByteArray transcript;
    QByteArray eventKeyDigest;
    std::optional<std::pair<QString, qint64>> encryptedMedia;
    bool operator==(const Alert &) const = default;
  };

  // Inspection and test controls.
  const std::vector<Alert> &alertsOf(const QString &spaceId) const;
  int publishCount() const { return publishCount_; }
  // Attaches an encrypted clip to a stored alert; the alert moves to the Space's next cursor position,
  // so the feed delivers it again after any cursor handed out before. A clip the media group holds no
  // record of (a stand-in of a test that pages the feed) is named to every member who sees the alert.
  void attachEncryptedMedia(const QString &spaceId, const QString &alertId, const QString &assetId,
                            qint64 availableAtMs);
  // Attaches a committed clip to the alert `alertId` of `cameraId` when that alert was published
  // bound to the same event-key digest (moving it as above); otherwise nothing changes.
  void attachCommittedMedia(const QString &spaceId, const QString &cameraId, const QString &alertId,
                            const QString &assetId, const QByteArray &eventKeyDigest, qint64 availableAtMs);
  // `count` alerts of the camera taken as published one after another `spacingMs` apart, the last one
  // now, without their camera: a backlog of a long day, for tests that page the feed.
  void addBacklog(const QString &spaceId, const QString &cameraId, int count, qint64 spacingMs);
  // Accepted occurrence window around the service clock.
  static constexpr qint64 kMaxAgeMs = 300'000;
  static constexpr qint64 kMaxSkewMs = 30'000;

  // What the service keeps across restarts, and back.
  const char *stateSection() const override { return "motion-alerts"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // The alerts of the account's home Space go with it.
  void eraseAccount(const ServiceErasedAccount &account) override;

 private:
  ServiceResponse publish(const ServiceRequest &request, const QString &spaceId, const QString &cameraId);
  ServiceResponse feed(const ServiceRequest &request, const QString &spaceId, const QString &query);
  // Whether the feed names the alert's clip to this device.
  bool shownClipOf(const QString &spaceId, const QString &accountId, const QString &deviceKeyId,
                   const std::pair<QString, qint64> &media) const;
  bool maySee(const QString &spaceId, const QString &accountId, const Alert &alert) const;
  void attach(const QString &spaceId, std::vector<Alert>::iterator alert, const QString &assetId, qint64 availableAtMs);

  ControlPlaneTestService &service_;
  SpaceCameraTestEndpoints &spaces_;
  std::map<QString, std::vector<Alert>> alerts_;
  std::map<QString, qint64> nextPosition_;
  int publishCount_ = 0;
  // Every member state() writes out.
  auto records() { return std::tie(alerts_, nextPosition_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
