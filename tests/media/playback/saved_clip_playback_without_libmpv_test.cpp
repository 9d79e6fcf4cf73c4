// Clip playback on an installation where libmpv cannot be loaded: this binary runs itself again with
// a library path whose "libmpv.so.2" is not a library, so the loader refuses it as it would a broken
// or missing install. There, clip playback reports itself unsupported, a player is refused, and the
// cloud clip screen says that playback is unavailable on this platform.
#include "domain/media/media_library_exception.h"
#include "media/playback/saved_clip_player.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

constexpr char kChildMarker[] = "QF_TEST_LIBMPV_BLOCKED";

// Runs only in the child started below.
TEST(SavedClipPlaybackWithoutLibmpvChild, ClipPlaybackIsUnsupportedAndSaysSo) {
  if (!qEnvironmentVariableIsSet(kChildMarker)) GTEST_SKIP() << "runs in the child process of the test below";
  EXPECT_FALSE(supportsSavedClipPlayback());
  EXPECT_THROW((void)createSavedClipPlayer(QUrl(QStringLiteral("file:///tmp/clip.mp4"))), MediaLibraryException);

  RemoteEncryptedEventMediaPort::Clip clip;
  RemoteEncryptedClipPlaybackScreen screen(nullptr, clip, std::chrono::milliseconds(8000));
  ASSERT_TRUE(testing::processUntil([&] { return screen.message().has_value(); }));
  EXPECT_EQ(*screen.message(), QString::fromLatin1(kRemotePlaybackUnsupported));
  EXPECT_FALSE(screen.isOpening());
  EXPECT_EQ(screen.player(), nullptr);
}

TEST(SavedClipPlaybackWithoutLibmpv, AnInstallationWithoutAUsableLibmpvPlaysNoClip) {
  if (qEnvironmentVariableIsSet(kChildMarker)) GTEST_SKIP() << "the parent of the case above";
  QTemporaryDir libraries;
  ASSERT_TRUE(libraries.isValid());
  QFile broken(libraries.filePath(QStringLiteral("libmpv.so.2")));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a shared library");
  broken.close();

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QString inherited = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
  environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                     libraries.path() + (inherited.isEmpty() ? QString() : QStringLiteral(":") + inherited));
  environment.insert(QString::fromLatin1(kChildMarker), QStringLiteral("1"));
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=SavedClipPlaybackWithoutLibmpvChild.*")});
  ASSERT_TRUE(child.waitForFinished(120'000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace
}  // namespace qf
