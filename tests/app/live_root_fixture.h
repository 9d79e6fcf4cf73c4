#pragma once
// Composition roots for live tests: each over the local service on loopback (trusting only its
// authority), an in-memory keychain, a temporary media directory and an engine of test patterns;
// and a confirmed live pair made through a root's own pairing client, with both devices'
// credentials. UI thread only.
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_clients.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/pairing/pairing_api_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/local/app_lock_policy_latch.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <utility>

namespace qf::testing {

inline QuillfenceServicesOptions liveRootOptions(ControlPlaneTestService &service, const QString &directory,
                                                 std::pair<int, int> cameraSize = {320, 240}) {
  QuillfenceServicesOptions options;
  options.fixedMediaBaseDirectory = directory;
  options.trustedAuthorities = service.trustedAuthorities();
  options.cameraHealthOnSystemBus = false;
  options.webRtcEngine.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  options.webRtcEngine.audioOutput = false;
  options.webRtcEngine.testCameraMaximumSize = cameraSize;
  return options;
}

inline QuillfenceConfiguration liveRootConfiguration(ControlPlaneTestService &service) {
  return QuillfenceConfiguration(service.baseUri(), false, std::nullopt, QStringLiteral("quillfence-control-plane"),
                                 QStringLiteral("quillfence-live-signaling"), {});
}

// Changes a test root's options before the root is made (its engine's test camera, for instance).
using LiveRootAdjustment = std::function<void(QuillfenceServicesOptions &)>;

// One installation's services over the local service, keeping its records under `directory`. The
// caller disposes them (an application that takes them over does).
inline std::unique_ptr<QuillfenceServices> liveServices(ControlPlaneTestService &service, const QString &directory,
                                                        std::pair<int, int> cameraSize = {320, 240},
                                                        const LiveRootAdjustment &adjust = {}) {
  QuillfenceServicesOptions options = liveRootOptions(service, directory, cameraSize);
  if (adjust) adjust(options);
  return std::make_unique<QuillfenceServices>(liveRootConfiguration(service), std::make_unique<InMemoryKeychain>(),
                                              std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                  kAppLockPolicyLatchPath, [directory] { return directory; })),
                                              std::move(options));
}

// One installation's root; disposed and settled on destruction.
struct LiveRoot {
  explicit LiveRoot(ControlPlaneTestService &service, std::pair<int, int> cameraSize = {320, 240},
                    const LiveRootAdjustment &adjust = {})
      : services(liveServices(service, directory.path(), cameraSize, adjust)) {}
  ~LiveRoot() {
    services->dispose();
    waitForTask(services->settled());
  }
  QuillfenceServices *operator->() const { return services.get(); }

  QTemporaryDir directory;
  std::unique_ptr<QuillfenceServices> services;
};

struct LivePairCredentials {
  PairCredential camera;
  PairCredential viewer;
};

// Offer, join and confirmation by both sides through `root`'s pairing client, as two devices.
inline LivePairCredentials pairLiveDevices(QuillfenceServices &root,
                                           PairingPurpose purpose = PairingPurpose::legacyLive) {
  const QString proof = QString(42, QLatin1Char('P')) + QLatin1Char('A');
  const QString cameraId = QStringLiteral("qf_live_camera");
  const QString viewerId = QStringLiteral("qf_live_viewer");
  std::unique_ptr<PairingApiClient> pairing = root.clients().createPairingClient();
  const auto offer = waitForTask(pairing->createOffer(cameraId, proof, purpose));
  const auto joined = waitForTask(pairing->joinOffer(offer.pairId, viewerId, offer.pairingSecret, proof, purpose));
  waitForTask(pairing->confirm(offer.pairId, viewerId, PairingRole::viewer, proof, joined.confirmationCode, purpose));
  waitForTask(pairing->confirm(offer.pairId, cameraId, PairingRole::camera, proof, joined.confirmationCode, purpose));
  const auto viewer = waitForTask(pairing->pollStatus(offer.pairId, viewerId, PairingRole::viewer, proof, purpose));
  const auto camera = waitForTask(pairing->pollStatus(offer.pairId, cameraId, PairingRole::camera, proof, purpose));
  pairing->close();
  return {*camera.credential, *viewer.credential};
}

}  // namespace qf::testing
