#pragma once
// The full-screen page of one saved item: a snapshot as an image, or a clip in the saved-clip player
// with a position slider and play/pause, beside its capture details, with close and delete. It renders
// its SavedMediaViewerController and starts no work itself; the page follows the application's
// foreground state and App Lock. finished(deleted) asks the host to pop it. UI thread only.
#include "presentation/events/saved_media_viewer_controller.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QVBoxLayout;

namespace qf {

// The fixed title and message of a failure view.
QString savedMediaViewerFailureTitle(SavedMediaViewerFailure failure);
QString savedMediaViewerFailureMessage(SavedMediaViewerFailure failure);

class SavedMediaViewerScreen : public QWidget {
  Q_OBJECT

 public:
  SavedMediaViewerScreen(QString itemId, LocalMediaLibraryController *library, SavedMediaViewerOptions options = {},
                         QWidget *parent = nullptr);
  ~SavedMediaViewerScreen() override;

  SavedMediaViewerController *controller() const { return controller_; }
  // What the back gesture asks: true lets the page go (idle, or its close or deletion done); false
  // while a close or deletion runs.
  bool mayGoBack() const;

 signals:
  void finished(bool deleted);

 private:
  void render();
  void renderClip();
  QWidget *statusView(const QString &key, const QString &title, const QString &message, bool busy);
  QWidget *failureView(SavedMediaViewerFailure failure, const QString &key = {});
  QWidget *detailsCard(const MediaLibraryItem &item);
  void attachVideo(SavedClipPlayer *player);
  void confirmDelete();

  SavedMediaViewerController *controller_;
  QLabel *title_;
  QPushButton *close_;
  QPushButton *delete_;
  QVBoxLayout *bodyLayout_;
  QWidget *body_ = nullptr;
  // The clip panel outlives renders: libmpv draws only into a surface that exists before it starts.
  QWidget *clipPanel_;
  QWidget *videoFrame_;
  QPointer<QWidget> video_;
  QSlider *slider_;
  QPushButton *toggle_;
  QLabel *time_;
};

}  // namespace qf
