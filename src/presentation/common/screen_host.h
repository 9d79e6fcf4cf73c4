#pragma once
// Hosts one screen and keeps a failing screen out of sight: when building the screen throws, or an
// exception escapes while the screen handles an event (reported by the application's event barrier
// through failClosedAround), the screen is replaced by the closed surface. UI thread only.
#include <QPointer>
#include <QWidget>

#include <functional>

class QStackedLayout;

namespace qf {

class ScreenHost : public QWidget {
  Q_OBJECT

 public:
  using ScreenBuilder = std::function<QWidget *()>;

  explicit ScreenHost(const ScreenBuilder &build, QWidget *parent = nullptr);

  // The screen, or nullptr once the closed surface has replaced it.
  QWidget *screen() const { return screen_; }
  bool isClosed() const { return closed_; }
  // Replaces the screen by the closed surface; the screen is deleted once control is back in the event loop.
  void failClosed();
  // Closes the innermost host around `object`, if any. Safe to call while `object` handles an event.
  static void failClosedAround(QObject *object);

 private:
  QStackedLayout *stack_;
  QPointer<QWidget> screen_;
  bool closed_ = false;
};

}  // namespace qf
