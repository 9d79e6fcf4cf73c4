// One QApplication for every test binary, on the offscreen platform, so that coroutines, timers and
// widgets all have their event loop.
#include <QApplication>

#include <gtest/gtest.h>

// Read by AddressSanitizer at start-up when the build has it: Qt, GLib and GStreamer keep
// process-lifetime allocations that are not leaks of ours.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv) {
  // Like the product, the tests print nothing of Qt's own diagnostics.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
  // QF_TEST_QPA_PLATFORM=xcb runs the same tests on an X server (Xvfb) instead.
  qputenv("QT_QPA_PLATFORM", qEnvironmentVariable("QF_TEST_QPA_PLATFORM", QStringLiteral("offscreen")).toUtf8());
  qputenv("QF_TEST_SOURCE_DIR", QF_TEST_SOURCE_DIR);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
