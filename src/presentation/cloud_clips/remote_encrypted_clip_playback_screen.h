#pragma once
// A full-screen page that plays one cloud clip: it asks the controller for a playback of that clip,
// plays the loopback URI in a saved-clip player, and ends the playback whenever the controller, the
// player or the application lifecycle says it is no longer valid: paused while the application is
// inactive, closed (not paused) in the background and opened afresh on resume. It never pops
// itself; every ending leaves its message until the person leaves the page, which releases the
// playback. UI thread only.
#include "core/async/shared_operation.h"
#include "media/playback/saved_clip_player.h"
#include "presentation/common/screen_work.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace qf {

// The black frame the video sits in, as high as its width at the clip's aspect ratio (16:9 until a
// player knows it).
class AspectVideoFrame : public QWidget {
  Q_OBJECT

 public:
  explicit AspectVideoFrame(QWidget *parent = nullptr);
  void setAspectRatio(double ratio);
  double aspectRatio() const { return ratio_; }
  void setVideo(QWidget *video);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  double ratio_ = 16.0 / 9.0;
  QPointer<QWidget> video_;
};

inline constexpr const char *kRemotePlaybackUnsupported = "Encrypted clip playback is unavailable on this platform.";
inline constexpr const char *kRemotePlaybackBackground = "Playback closed while Quillfence was in the background.";
inline constexpr const char *kRemotePlaybackEnded = "Clip ended";

class RemoteEncryptedClipPlaybackScreen : public QWidget {
  Q_OBJECT

 public:
  // The body's margin, and the body width from which the notice stands beside the video.
  static constexpr int kBodyMargin = 16;
  static constexpr int kSideBySideWidth = 800;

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
  // Whether the notice stands beside the video (from 800 wide) rather than under it.
  bool isSideBySide() const { return sideBySide_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QCoro::Task<> openNow();
  QCoro::Task<> terminate(QString message);
  QCoro::Task<> toggle();
  QCoro::Task<> pauseForLifecycle();
  QCoro::Task<> resumeAfterLifecycle();
  static QCoro::Task<> resumeAfter(QPointer<RemoteEncryptedClipPlaybackScreen> self,
                                   std::optional<SharedOperation<>> previous);
  QCoro::Task<bool> bounded(QCoro::Task<> operation);
  static QCoro::Task<> disposePlayer(std::unique_ptr<SavedClipPlayer> player, std::chrono::milliseconds timeout);
  void handleControllerChanged();
  void handlePlayerChanged();
  // The row under the video: the position, the end of the clip and the toggle.
  QWidget *buildControls();
  void render();
  // The position, the end and the toggle's reading of the current player.
  void renderControls();
  // Gives the player its picture in this screen, once, from the moment the player exists.
  void attachVideo();
  void arrangeContent();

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
  std::optional<SharedOperation<>> lifecycleChain_;
  std::optional<QString> message_;
  QStackedLayout *body_ = nullptr;
  QLabel *messageLabel_ = nullptr;
  QWidget *messageCard_ = nullptr;
  QWidget *pausedCard_ = nullptr;
  QWidget *progress_ = nullptr;
  QWidget *content_ = nullptr;
  AspectVideoFrame *videoHolder_ = nullptr;
  QWidget *notice_ = nullptr;
  QBoxLayout *contentLayout_ = nullptr;
  bool sideBySide_ = false;
  QWidget *video_ = nullptr;
  QWidget *controls_ = nullptr;
  QLabel *position_ = nullptr;
  QLabel *ended_ = nullptr;
  QPushButton *toggle_ = nullptr;
  ScreenWork work_{this};
};

}  // namespace qf
