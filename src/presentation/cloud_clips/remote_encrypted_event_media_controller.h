#pragma once
// The observable object behind the Events page's "Encrypted Space clips": the cloud clips the
// current Space authorisation returns (newest first), and one playback at a time through a
// short-lived loopback capability that is watched until it ends. Everything server-, key- and
// decryption-related happens behind RemoteEncryptedEventMediaPort. Results that arrive after the
// Space, the foreground state or the playback changed are dropped (an unwanted capability is
// closed). Never throws to the screens: every outcome is a state with a phase and, where needed, a
// fixed message. stateChanged() on every change while not closed. UI thread only.
#include "core/async/shared_operation.h"
#include "media/cloud_playback/remote_encrypted_event_media_port.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

inline constexpr const char *kRemoteMediaAccessLost = "Encrypted event media access is no longer available.";
inline constexpr const char *kRemoteMediaRefreshFailed = "Encrypted event media could not be refreshed safely.";
inline constexpr const char *kRemotePlaybackInvalid =
    "Encrypted playback closed because its grant, range, or integrity check is no longer valid.";

// The one clip being played; compared by identity.
class RemoteEncryptedEventPlaybackView {
 public:
  RemoteEncryptedEventPlaybackView(RemoteEncryptedEventMediaPort::Clip clip, QUrl uri)
      : clip_(std::move(clip)), uri_(std::move(uri)) {}
  const AuthorizedRemoteEncryptedClip &clip() const { return *clip_; }
  // A capability, never to be printed.
  const QUrl &uri() const { return uri_; }
  QString toString() const {
    return QStringLiteral("RemoteEncryptedEventPlaybackView(clip: ") + clip_->toString() +
           QStringLiteral(", uri: [REDACTED])");
  }

 private:
  RemoteEncryptedEventMediaPort::Clip clip_;
  QUrl uri_;
};

using RemoteEncryptedEventPlaybackViewPtr = std::shared_ptr<const RemoteEncryptedEventPlaybackView>;

struct RemoteEncryptedEventMediaState {
  RemoteEncryptedEventMediaPhase phase = RemoteEncryptedEventMediaPhase::disconnected;
  std::vector<RemoteEncryptedEventMediaPort::Clip> clips;  // newest occurredAtUtc first
  bool foreground = false;
  RemoteEncryptedEventPlaybackViewPtr playback;
  std::optional<QString> statusMessage;
};

// True for the text http://127.0.0.1:<1..65535 but 80>/v1/(media|remote-media)/<64 lower-case hex>,
// exactly: no other spelling of the address, no user info, query or fragment.
bool isValidLoopbackPlaybackUri(const QString &uri);

class RemoteEncryptedEventMediaController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kExpiryCheckInterval{1'000};
  static constexpr int kMaxSpaceIdLength = 128;

  // Owns the port: close() closes it.
  explicit RemoteEncryptedEventMediaController(std::unique_ptr<RemoteEncryptedEventMediaPort> port,
                                               QObject *parent = nullptr);
  ~RemoteEncryptedEventMediaController() override;

  const RemoteEncryptedEventMediaState &state() const { return state_; }
  bool isClosed() const { return closed_; }

  QCoro::Task<> configure(QString spaceId, bool force = false);
  QCoro::Task<> disconnect();
  QCoro::Task<> refresh();
  void startForeground();
  QCoro::Task<> stopForeground();
  // The view of the opened clip, or none.
  QCoro::Task<RemoteEncryptedEventPlaybackViewPtr> openPlayback(QString assetId);
  QCoro::Task<> releasePlayback(RemoteEncryptedEventPlaybackViewPtr view);
  QCoro::Task<> close();

 signals:
  void stateChanged();

 private:
  struct InFlightRefresh {
    quint64 scopeGeneration = 0;
    QString spaceId;
    SharedOperation<> operation;
  };
  struct InFlightOpen {
    QString assetId;
    SharedOperation<> operation;
  };

  void setState(RemoteEncryptedEventMediaState state);
  bool isScopeCurrent(quint64 scopeGeneration, const QString &spaceId) const;
  bool isPlaybackCurrent(quint64 scopeGeneration, const QString &spaceId, quint64 playbackGeneration,
                         const QString &assetId) const;
  QCoro::Task<> load(quint64 scopeGeneration, QString spaceId);
  QCoro::Task<> open(RemoteEncryptedEventMediaPort::Clip clip, quint64 scopeGeneration, quint64 playbackGeneration,
                     QString spaceId);
  QCoro::Task<RemoteEncryptedEventPlaybackViewPtr> viewAfter(SharedOperation<> open, QString assetId);
  QCoro::Task<> closePlayback(bool publish, bool invalidate = true);
  void scheduleExpiryCheck(quint64 playbackGeneration, std::shared_ptr<RemoteEncryptedPlaybackCapability> capability);
  void handleTerminal(quint64 playbackGeneration, RemoteEncryptedPlaybackClosure reason);
  QCoro::Task<> watchCapability(quint64 playbackGeneration,
                                std::shared_ptr<RemoteEncryptedPlaybackCapability> capability);
  static QCoro::Task<> closeBestEffort(std::shared_ptr<RemoteEncryptedPlaybackCapability> capability);
  QCoro::Task<> runClose(SharedOperation<> playbackClose, SharedOperation<> portClose);

  std::unique_ptr<RemoteEncryptedEventMediaPort> port_;
  RemoteEncryptedEventMediaState state_;
  std::optional<QString> spaceId_;
  std::shared_ptr<RemoteEncryptedPlaybackCapability> capability_;
  QTimer expiryTimer_;
  std::optional<InFlightRefresh> refresh_;
  std::vector<SharedOperation<>> pendingRefreshes_;
  std::optional<InFlightOpen> open_;
  std::optional<SharedOperation<>> closing_;
  quint64 scopeGeneration_ = 0;
  quint64 playbackGeneration_ = 0;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
