#pragma once
// A full-screen page that plays one cloud clip: it asks the controller for a playback of that clip,
// plays the loopback URI in a saved-clip player, and ends the playback whenever the controller, the
// player or the application lifecycle says it is no longer valid: paused while the application is
// inactive, closed (not paused) in the background and opened afresh on resume. It never pops
// itself; every ending leaves its message until the person leaves the page, which releases the
// playback. UI thread only.
#include "media/playback/saved_clip_player.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace qf {

inline constexpr const char *kRemotePlaybackUnsupported = "Encrypted clip playback is unavailable on this platform.";
inline constexpr const char *kRemotePlaybackBackground = "Playback closed while Quillfence was in the background.";

class RemoteEncryptedClipPlaybackScreen : public QWidget {
  Q_OBJECT

 public:
  RemoteEncryptedClipPlaybackScreen(RemoteEncryptedEventMediaController *controller,
                                    RemoteEncryptedEventMediaPort::Clip clip,
                                    std::chrono::milliseconds operationTimeout,
                                    SavedClipPlayerOptions playerOptions = {}, QWidget *parent = nullptr);
  ~RemoteEncryptedClipPlaybackScreen() override;

  SavedClipPlayer *player() const { return player_.get(); }
  std::optional<QString> message() const { return message_; }
  bool isOpening() const { return opening_; }
  // The application lifecycle; the screen also follows the application's own notifications.
  void handleLifecycle(Qt::ApplicationState state);

 private:
  QCoro::Task<> openNow();
  QCoro::Task<> terminate(QString message);
  QCoro::Task<> toggle();
  QCoro::Task<> pauseForLifecycle();
  QCoro::Task<> resumeAfterLifecycle();
  QCoro::Task<bool> bounded(QCoro::Task<> operation);
  static QCoro::Task<> disposePlayer(std::unique_ptr<SavedClipPlayer> player, std::chrono::milliseconds timeout);
  void handleControllerChanged();
  void handlePlayerChanged();
  void render();

  QPointer<RemoteEncryptedEventMediaController> controller_;
  RemoteEncryptedEventMediaPort::Clip clip_;
  std::chrono::milliseconds timeout_;
  SavedClipPlayerOptions playerOptions_;
  std::unique_ptr<SavedClipPlayer> player_;
  RemoteEncryptedEventPlaybackViewPtr view_;
  quint64 openGeneration_ = 0;
  bool opening_ = true;
  bool terminating_ = false;
  bool pausedForLifecycle_ = false;
  bool resumePlaying_ = false;
  bool closedInBackground_ = false;
  bool disposed_ = false;
  std::optional<QString> message_;
  QStackedLayout *body_ = nullptr;
  QLabel *messageLabel_ = nullptr;
  QWidget *messageCard_ = nullptr;
  QWidget *pausedCard_ = nullptr;
  QWidget *progress_ = nullptr;
  QWidget *content_ = nullptr;
  QWidget *videoHolder_ = nullptr;
  QWidget *video_ = nullptr;
  QPushButton *toggle_ = nullptr;
};

}  // namespace qf
