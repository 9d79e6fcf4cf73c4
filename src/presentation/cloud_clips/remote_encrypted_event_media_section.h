#pragma once
// The Events page's "Encrypted Space clips": one card per clip the current Space authorisation
// returns, a refresh control and the controller's status message; a card opens the clip's playback
// screen over the page. Rebuilt on every notification of the controller. UI thread only.
#include "media/playback/saved_clip_player.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>

class QVBoxLayout;

namespace qf {

class AuthorizedRemoteEncryptedClip;
class RemoteEncryptedEventMediaController;
class SafeCameraLabels;
struct RemoteEncryptedEventMediaState;

// The clip's time in local time: "2026-01-05 09:07".
QString formatRemoteClipLocalTime(const QDateTime &occurredAtUtc);

class RemoteEncryptedEventMediaSection : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPlayerOperationTimeout{8'000};

  // `playerOptions` choose the playback screens' outputs (tests use silent ones).
  RemoteEncryptedEventMediaSection(RemoteEncryptedEventMediaController *controller, QMap<QString, QString> cameraNames,
                                   QWidget *parent = nullptr, SavedClipPlayerOptions playerOptions = {});
  void setCameraNames(QMap<QString, QString> cameraNames);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  // Builds the blocks anew from the controller's state: the header, the status message, then the
  // progress, the empty note or the grid of clip cards.
  void rebuild();
  void clearBlocks();
  QWidget *headerBlock(bool busy);
  void addStatusBlock(const QString &message);
  QWidget *clipGrid(const RemoteEncryptedEventMediaState &state, const SafeCameraLabels &labels, bool busy);
  QWidget *clipCard(const std::shared_ptr<const AuthorizedRemoteEncryptedClip> &clip, int index, const QString &label,
                    bool busy);
  void applyCardWidths();
  void open(const QString &assetId);

  QPointer<RemoteEncryptedEventMediaController> controller_;
  QMap<QString, QString> cameraNames_;
  SavedClipPlayerOptions playerOptions_;
  QVBoxLayout *layout_ = nullptr;
  int columns_ = 0;
  int laidOutWidth_ = 0;  // the width columns_ was taken at
  QList<QPointer<QWidget>> cards_;
};

}  // namespace qf
