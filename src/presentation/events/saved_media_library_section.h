#pragma once
// "Saved on this device", the foot of the Events page: the local encrypted library through one
// LocalMediaLibraryController. Loading, empty, failure and no-match cards, the last announcement,
// the filter card, the day-grouped timeline 50 items at a time and a control for more; it opens the
// viewer and confirms deletions. Its status cards, announcement and result count are live regions,
// announced when they appear or change. It keeps no media state: it rebuilds from the controller on every
// notification and builds one SafeCameraLabels per item list. It never disposes the controller.
// UI thread only.
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/safe_camera_labels.h"

#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QDialog;
class QPushButton;
class QVBoxLayout;

namespace qf {

// A confirmation with "Cancel" and a destructive action, keyed for automation.
QDialog *savedMediaConfirmationDialog(QWidget *context, const QString &title, const QString &text,
                                      const QString &cancelKey, const QString &confirmKey,
                                      const QString &confirmLabel = QStringLiteral("Delete permanently"));

class SavedMediaLibrarySection : public QWidget {
  Q_OBJECT

 public:
  // `openViewer` pushes the saved media viewer for an item id over this controller.
  SavedMediaLibrarySection(LocalMediaLibraryController *controller, QMap<QString, QString> cameraNames,
                           std::function<void(const QString &itemId)> openViewer, QWidget *parent = nullptr);
  LocalMediaLibraryController *controller() const { return controller_.data(); }
  ~SavedMediaLibrarySection() override;

  // The current Space's camera names by camera id; relabels at once.
  void setCameraNames(QMap<QString, QString> cameraNames);
  const SafeCameraLabels &labels();

 private:
  void render();
  QWidget *buildBody(const LocalMediaLibraryViewState &state);
  // Announces the live regions of a new body whose text was not heard in the body before it.
  void announceLiveRegions(QWidget *body);
  void openMedia(const MediaLibraryItem &item);
  void confirmDelete(const MediaLibraryItem &item);

  QPointer<LocalMediaLibraryController> controller_;
  QMap<QString, QString> cameraNames_;
  std::function<void(const QString &)> openViewer_;
  QVBoxLayout *column_ = nullptr;
  QPushButton *refreshAction_ = nullptr;
  QWidget *body_ = nullptr;
  // The live-region texts of the body shown, so that a rebuild repeats none of them.
  QStringList announced_;
  // The labels cache: the item list and the names they were built for.
  MediaLibraryItemList labelsItems_;
  QMap<QString, QString> labelsNames_;
  SafeCameraLabels labels_;
  bool labelsBuilt_ = false;
};

}  // namespace qf
