/*
 * Shows one child at a time and swaps it as its owner reports progress, starting with the loading
 * card at construction. The three show methods all go through replace, which alone changes
 * content_. The section is also held by a QPointer, so setCameraNames does nothing before a
 * section exists or after it is destroyed; names known earlier have to be passed to showSection.
 */
#include "presentation/events/saved_media_library_host.h"

#include "presentation/events/saved_media_views.h"
#include "presentation/common/progress_ring.h"
#include "presentation/parts/screen_parts.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace qf {

SavedMediaLibraryHost::SavedMediaLibraryHost(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("saved-media-library-host"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  showLoading();
}

void SavedMediaLibraryHost::replace(QWidget *content) {
  // content_ is null only on the first call, made from the constructor.
  if (content_) {
    layout_->removeWidget(content_);
    retireView(content_);
  }
  content_ = content;
  layout_->addWidget(content_);
}

void SavedMediaLibraryHost::showLoading() {
  auto *progress = new ProgressRing(24, 3);
  replace(
      messageCard(QStringLiteral("events-real-loading"), QStringLiteral("Opening private event storage…"), progress));
}

void SavedMediaLibraryHost::showFailure(std::function<void()> retry) {
  QPushButton *button = themedButton(QStringLiteral("Retry private storage"), ButtonKind::outlined, "refresh"_icon);
  button->setObjectName(QStringLiteral("retry-events-media-storage"));
  connect(button, &QPushButton::clicked, button, [retry = std::move(retry)] {
    // An empty retry function is allowed; the button then does nothing.
    if (retry) retry();
  });
  replace(messageCard(QStringLiteral("events-media-storage-failure"),
                      QStringLiteral("Private saved-media initialization did not complete. Saved-media access remains "
                                     "closed until a retry verifies the library."),
                      nullptr, button));
}

void SavedMediaLibraryHost::showSection(LocalMediaLibraryController *controller, QMap<QString, QString> cameraNames,
                                        std::function<void(const QString &)> openViewer) {
  auto *section = new SavedMediaLibrarySection(controller, std::move(cameraNames), std::move(openViewer));
  section_ = section;
  // The section is created without a parent; adding it to the layout in replace makes this host
  // its owner.
  replace(section);
}

void SavedMediaLibraryHost::setCameraNames(QMap<QString, QString> cameraNames) {
  if (section_) section_->setCameraNames(std::move(cameraNames));
}

}  // namespace qf
