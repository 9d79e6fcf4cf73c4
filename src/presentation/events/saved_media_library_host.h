#pragma once
// Where "Saved on this device" stands on the Events page while the library opens: the loading card,
// the failure card with its retry, then the section itself over the controller once the library is
// open. It starts no work; whoever opens the library tells it what to show. UI thread only.
#include "presentation/events/saved_media_library_section.h"

#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace qf {

class SavedMediaLibraryHost : public QWidget {
  Q_OBJECT

 public:
  explicit SavedMediaLibraryHost(QWidget *parent = nullptr);

  void showLoading();
  void showFailure(std::function<void()> retry);
  void showSection(LocalMediaLibraryController *controller, QMap<QString, QString> cameraNames,
                   std::function<void(const QString &itemId)> openViewer);
  void setCameraNames(QMap<QString, QString> cameraNames);
  SavedMediaLibrarySection *section() const { return section_; }

 private:
  void replace(QWidget *content);

  QVBoxLayout *layout_;
  QWidget *content_ = nullptr;
  QPointer<SavedMediaLibrarySection> section_;
};

}  // namespace qf
