#pragma once
// The one place that turns a saved clip's address into a player: a "file" URI, or an "http" URI on
// 127.0.0.1 served by a playback lease. Any other address is refused before a player exists. On this
// desktop the player is built on libmpv; the macOS system player has no counterpart here. Players
// live on the UI thread; the screen that creates one disposes it, then releases the address's lease.
// Failures: MediaLibraryException (invalidInput for a refused address, storageReadFailed when the
// libmpv runtime is unusable or the clip cannot be played).
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>

class QWidget;

namespace qf {

enum class SavedClipPlaybackBackend { videoPlayer, libmpv, unavailable };

// The backend of this platform: libmpv.
SavedClipPlaybackBackend savedClipPlaybackBackendFor();
// Whether a clip can play in this process: false when libmpv cannot be loaded or started. The first
// call loads the library; the answer is kept.
bool supportsSavedClipPlayback();

// Called once by the entry point before the composition root exists: it sets the numeric locale libmpv
// parses with. libmpv itself is loaded when the first player is created, and that result is remembered.
void initializeSavedClipPlayback();
// libmpv's process-wide preconditions (its client API and the C numeric locale it parses with);
// false when libmpv cannot be used in this process.
bool initializeSavedClipNativeRuntime();

// Where the player's output goes. The defaults are the product's; tests pass "null" outputs.
struct SavedClipPlayerOptions {
  QString videoOutput = QStringLiteral("libmpv");  // drawn by the player's video view
  QString audioOutput = QStringLiteral("auto");
};

class SavedClipPlayer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Opens the address; completes once the clip has a duration and a picture size. Not bounded here:
  // the screen bounds it and disposes the player when it takes too long.
  virtual QCoro::Task<> initialize() = 0;
  virtual QCoro::Task<> play() = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> seekTo(std::chrono::microseconds position) = 0;
  // Releases the player once; later calls return at once. The player is unusable afterwards.
  virtual QCoro::Task<> dispose() = 0;

  // The video surface, fitted into its area and centred on black; owned by `parent`. libmpv draws
  // only into a surface that exists when the clip's video starts: build and show it before initialize.
  virtual QWidget *buildVideo(QWidget *parent) = 0;

  virtual bool isInitialized() const = 0;
  virtual bool isPlaying() const = 0;
  virtual bool hasError() const = 0;
  virtual std::chrono::microseconds position() const = 0;
  virtual std::chrono::microseconds duration() const = 0;
  virtual double aspectRatio() const = 0;
  // Counts the notifications so far.
  virtual qint64 revision() const = 0;

 signals:
  // Any of the values above may have changed.
  void changed();
};

// Whether an initialized player that does not play stands at the clip's end. The player stops on the
// clip's last frame, a little before its nominal duration: within a quarter second of the end counts
// as the end, so that Play starts over instead of doing nothing.
bool savedClipEnded(const SavedClipPlayer &player);
// What a Play or Pause control does: pauses a playing clip; otherwise plays it, from the beginning
// when it had ended. Unbounded here (each caller bounds it); fails as the player's calls fail.
QCoro::Task<> toggleSavedClipPlayback(SavedClipPlayer &player);

// Throws MediaLibraryException as the header says.
std::unique_ptr<SavedClipPlayer> createSavedClipPlayer(const QUrl &address, SavedClipPlayerOptions options = {});

// The address a player opens for `address`. The playback server serves local and cloud clips alike
// under its one "/v1/media/<capability>" path; an address naming a cloud clip under
// "/v1/remote-media/<capability>" is turned into that path, because the server refuses the other
// segment and closes its lease after repeated refusals. Everything else is kept as given.
QUrl servedSavedClipAddress(const QUrl &address);

}  // namespace qf
