/*
 * Stands in for the server side of cloud clips, answering every call at once from public fields
 * that a test sets. The controller asks the port for the list, then for a grant, then for a
 * capability, and each answer is built from the fields as they are at that moment. Changing a port
 * field therefore affects later calls only, while a capability already opened is steered through
 * its own `remaining` and `end()`. The port keeps each capability it opened, so a test can count
 * its closes afterwards.
 */
#pragma once
// A cloud clip port that lists the clips a test gives it and opens scripted playback capabilities on a
// loopback address, for the clip controller and the Events page without a server.
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"

#include "core/async/shared_operation.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace qf::testing {

using namespace std::chrono_literals;

inline const QString kSpace = QStringLiteral("space-1");
// Must stay above `kAddress`, which is built from it during initialisation.
inline const QString kHex = QString(64, QLatin1Char('a'));
inline const QString kAddress = QStringLiteral("http://127.0.0.1:41234/v1/remote-media/") + kHex;

class ScriptedCapability final : public RemoteEncryptedPlaybackCapability {
 public:
  ScriptedCapability(QString address, std::chrono::milliseconds remaining)
      : remaining(remaining), address_(std::move(address)) {}
  QString uri() const override { return address_; }
  std::chrono::milliseconds remainingLifetime() const override { return remaining; }
  QCoro::Task<RemoteEncryptedPlaybackClosure> closedReason() const override { return ended_.result(); }
  bool isClosed() const override { return ended_.isSettled(); }
  QCoro::Task<> close() override {
    // Counts every call, even on a capability that has already ended, so a double close shows up
    // as 2.
    ++closes;
    end(RemoteEncryptedPlaybackClosure::released);
    co_return;
  }
  void end(RemoteEncryptedPlaybackClosure reason) {
    // The first reason stands: closing after a revocation still reports `revoked`, and the shared
    // operation is settled only once.
    if (!ended_.isSettled()) ended_.succeed(reason);
  }

  std::chrono::milliseconds remaining;
  int closes = 0;

 private:
  QString address_;
  SharedOperation<RemoteEncryptedPlaybackClosure> ended_;
};

class ScriptedPort final : public RemoteEncryptedEventMediaPort {
 public:
  QCoro::Task<std::vector<Clip>> listAuthorizedClips(QString) override {
    std::vector<Clip> listed = clips;
    co_return listed;
  }
  QCoro::Task<Grant> obtainPlaybackGrant(QString assetId, QString spaceId) override {
    ++grants;
    // Echoes the Space and clip asked for unless a test has set an override, which makes a grant
    // of the wrong scope.
    co_return std::make_shared<const DeviceBoundRemotePlaybackGrant>(grantSpace.value_or(spaceId),
                                                                     grantAsset.value_or(assetId), grantValidFor);
  }
  QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openVerifiedPlayback(Clip, Grant) override {
    auto opened = std::make_shared<ScriptedCapability>(address, remaining);
    // Shared with the caller, so the test and the controller act on the same capability.
    capabilities.push_back(opened);
    co_return opened;
  }
  QCoro::Task<> cancelActivePlayback() override { co_return; }
  QCoro::Task<> close() override { co_return; }

  std::vector<Clip> clips;
  std::optional<QString> grantSpace;
  std::optional<QString> grantAsset;
  std::chrono::milliseconds grantValidFor = 900s;
  QString address = kAddress;
  // Shorter than the 900 s grant, so a playback is accepted by default.
  std::chrono::milliseconds remaining = 600s;
  std::vector<std::shared_ptr<ScriptedCapability>> capabilities;
  int grants = 0;
};

inline RemoteEncryptedEventMediaPort::Clip clipOf(char id, qint64 occurredAtMs) {
  return std::make_shared<const AuthorizedRemoteEncryptedClip>(
      QString(22, QLatin1Char(id)), QString(22, QLatin1Char('L')), QStringLiteral("camera-1"), 1,
      QDateTime::fromMSecsSinceEpoch(occurredAtMs, Qt::UTC));
}

}  // namespace qf::testing
