/*
 * Lets exceptions escape from event handlers, timers, queued calls and a resumed coroutine, then
 * checks that the event loop carries on, that a failing screen is replaced and that nothing
 * reaches the output streams. These tests need the application object and the boundary in place
 * before they start, because the exceptions pass through Qt's event delivery. The signal test is
 * the exception: it resets the signal's disposition and installs the boundary itself.
 */
#include "app/startup/runtime_error_boundary.h"

#include "presentation/common/runtime_closed_surface.h"
#include "presentation/common/screen_host.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QTemporaryFile>
#include <QTimer>
#include <QWidget>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace qf {
namespace {

using testing::processUntil;

// A screen whose handling of a posted event fails.
class FailingScreen : public QWidget {
 public:
  static constexpr QEvent::Type kFail = QEvent::User;

 protected:
  // Throwing from event itself sends the exception into Qt's delivery code. Other events go to the
  // base class, so the widget still shows normally and fails just when the test posts kFail.
  bool event(QEvent *event) override {
    if (event->type() == kFail) throw std::runtime_error("handler failed");
    return QWidget::event(event);
  }
};

TEST(RuntimeErrorBoundaryTest, AScreenFailingWhileHandlingAnEventIsClosed) {
  FailingScreen *screen = nullptr;
  // The factory also stores the pointer, which gives the test a way to address the inner widget
  // after the host has taken it.
  ScreenHost host([&screen] { return screen = new FailingScreen; });
  host.resize(300, 200);
  host.show();
  ASSERT_FALSE(host.isClosed());
  QCoreApplication::postEvent(screen, new QEvent(FailingScreen::kFail));
  ASSERT_TRUE(processUntil([&] { return host.isClosed(); }));
  const auto *surface = host.findChild<QuillfenceRuntimeClosedSurface *>();
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(surface->isVisible());
}

TEST(RuntimeErrorBoundaryTest, UncaughtAsynchronousErrorsDoNotEndTheProcess) {
  QTimer::singleShot(0, qApp, [] { throw std::runtime_error("timer failed"); });
  // An int is thrown to show that the boundary cannot rely on catching std::exception.
  QMetaObject::invokeMethod(
      qApp, [] { throw 7; }, Qt::QueuedConnection);
  QCoro::Task<> task = []() -> QCoro::Task<> {
    // Suspending first moves the throw to a resumption from the event loop, after the caller
    // already holds the task. Nobody awaits it, so no awaiter receives the exception.
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw std::runtime_error("task failed after suspending");
  }();
  bool later = false;
  // Due well after the immediate failures and the 1 ms sleep, so its firing shows that the loop
  // still dispatches events after them.
  QTimer::singleShot(30, qApp, [&later] { later = true; });
  EXPECT_TRUE(processUntil([&] { return later && task.isReady(); }));
}

TEST(RuntimeErrorBoundaryTest, NothingIsPrinted) {
  QTemporaryFile capture;
  ASSERT_TRUE(capture.open());
  // Text buffered by earlier tests must go to the real streams now, or it would land in the
  // capture file and be counted.
  fflush(stdout);
  fflush(stderr);
  // The duplicates keep the original streams reachable for the restore below. No assertion runs
  // while the streams are redirected, since its message would go into the file.
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  dup2(capture.handle(), STDOUT_FILENO);
  dup2(capture.handle(), STDERR_FILENO);

  qDebug("debug");
  qWarning("warning");
  qCritical("critical");
  QTimer::singleShot(0, qApp, [] { throw std::runtime_error("unseen"); });
  QCoreApplication::processEvents();

  // Flushing before the restore puts any buffered output into the capture file, where the size
  // check can see it.
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  EXPECT_EQ(capture.size(), 0);
}

// Under a file-size limit the kernel sends SIGXFSZ, whose default action ends the process with the
// file half written; ignored, the write fails with EFBIG and the writer refuses as on a full disk.
TEST(RuntimeErrorBoundaryTest, AFileSizeLimitIsARefusalNotTheEndOfTheProcess) {
  struct sigaction defaults {};
  // The default disposition is set first so that SIG_IGN can be credited to the install call and
  // not to an earlier one. The previous disposition is saved and put back at the end.
  defaults.sa_handler = SIG_DFL;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGXFSZ, &defaults, &before), 0);
  installQuillfenceRuntimeErrorBoundary();
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGXFSZ, &before, nullptr);
}

}  // namespace
}  // namespace qf
