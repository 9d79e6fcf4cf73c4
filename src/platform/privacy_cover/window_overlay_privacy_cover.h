#pragma once
// The desktop's native privacy cover: an opaque overlay over one top-level window. The cover is up
// from the start and goes up again, under a new generation, whenever the window is hidden or
// minimised or the application is hidden or suspended. It comes down only through completeReveal
// with the current generation. While up it takes every mouse event. UI thread only.
#include "platform/privacy_cover/platform_native_privacy_cover.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace qf {

class WindowOverlayPrivacyCover : public QObject, public PlatformNativePrivacyCover {
  Q_OBJECT

 public:
  explicit WindowOverlayPrivacyCover(QWidget *window);
  ~WindowOverlayPrivacyCover() override;

  std::optional<qint64> prepareReveal() override;
  bool completeReveal(qint64 generation) override;

  bool isCovered() const { return covered_; }
  // Puts the cover up under a new generation.
  void cover();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void onApplicationStateChanged(Qt::ApplicationState state);

  QPointer<QWidget> window_;
  QPointer<QWidget> overlay_;
  qint64 generation_ = 0;
  bool covered_ = false;
};

}  // namespace qf
