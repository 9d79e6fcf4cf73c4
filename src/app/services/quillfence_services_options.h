#pragma once
// What a composition root may be given besides its configuration, keychain and App Lock latch; every
// field has the production value unless a test or the development build sets it.
#include "network/transport/bounded_json_http.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class DurableCameraLiveTimer;
class NativePushLayer;

struct QuillfenceServicesOptions {
  // The certificate authorities the control-plane and pairing clients trust; the system's when
  // nothing is given. Only the development build and tests give one.
  std::optional<QList<QSslCertificate>> trustedAuthorities;
  // The directory that holds the media root, the security latches and the deletion marker; the
  // application-support directory unless given. Give at most one of the two forms.
  std::function<QString()> mediaBaseDirectory;
  std::optional<QString> fixedMediaBaseDirectory;
  // The folder under which the viewer's cloud playback keeps its ciphertext caches, reconciled at
  // start; "cloud-playback" in the application's own cache folder unless given.
  std::function<QString()> cloudPlaybackCacheDirectory;
  // Called at each media load once the archive staging root is ready, just before its leftovers are
  // scavenged; tests use it to make that scavenge fail. The product gives none.
  std::function<void(const QString &stagingRoot)> beforeArchiveStagingScavenge;
  // The camera health probe's system bus; the system bus unless given.
  bool cameraHealthOnSystemBus = true;
  // The period of the automatic retention pass with orphan purge (shorter only in tests).
  std::chrono::milliseconds retentionInterval = std::chrono::hours(1);
  // How long the disposed root's settling lets the exchanges its HTTP clients still run end before it
  // closes them: one exchange budget (shorter only in tests).
  std::chrono::milliseconds httpSettleBound = kBoundedJsonExchangeBudget;
  // The process's WebRTC engine: the machine's camera and microphone, or test patterns where it has
  // none. Tests may ask for test patterns and a smaller test camera.
  GstWebRtcEngineConfiguration webRtcEngine;
  // The application's native push layer behind the platform push port; the desktop's, which answers
  // that push is unsupported, unless given. Tests give one whose answers they script.
  std::shared_ptr<NativePushLayer> nativePushLayer;
  // Makes the one-shot timers of a Space camera's live runtime (its claims, heartbeats and video
  // samples): platform timers of the asked duration unless given. Tests give quicker ones.
  std::function<std::unique_ptr<DurableCameraLiveTimer>(std::chrono::milliseconds, std::function<void()>)>
      durableCameraTimers;
};

}  // namespace qf
