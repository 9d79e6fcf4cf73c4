// Cross-checks the archive against an independent reader and writer in Python: archives written by
// the conformance probe read there, and archives crafted there read here or are refused with the
// right failure.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(PortableArchiveIndependentTest, ProbeAndIndependentImplementationAgree) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString script = QStringLiteral(QF_INDEPENDENT_ARCHIVE_SCRIPT);
  QProcess python;
  python.setProcessChannelMode(QProcess::MergedChannels);
  python.start(QStringLiteral("/usr/bin/python3"),
               {script, QStringLiteral("selftest"), QStringLiteral("--probe"), QStringLiteral(QF_PROBE_PATH),
                QStringLiteral("--work"), work.path()});
  ASSERT_TRUE(python.waitForStarted(30000)) << "Debian's python3 is required";
  ASSERT_TRUE(python.waitForFinished(300000));
  const QByteArray output = python.readAll();
  EXPECT_EQ(python.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(python.exitCode(), 0) << output.toStdString();
}

}  // namespace
