// The camera's ciphertext cache over a real directory: names are built and read in one form, and a
// clean-up removes only the files of that form whose handle is not kept.
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

QString handleOf(char c) { return QString(43, QLatin1Char(c)); }

TEST(CloudEventCiphertextCache, CleanUpRemovesOnlyTheCachesOwnFilesThatAreNotKept) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const CloudEventCiphertextCache cache(root.path());
  const QString kept = cache.fileFor(handleOf('k'));
  EXPECT_EQ(kept, cache.directory() + QStringLiteral("/e_") + handleOf('k') + QStringLiteral(".qfc"));

  struct Entry {
    QString name;
    bool stays;
  };
  const Entry entries[] = {
      {QStringLiteral("e_") + handleOf('k') + QStringLiteral(".qfc"), true},
      {QStringLiteral("e_") + handleOf('g') + QStringLiteral(".qfc"), false},
      {QStringLiteral("e_") + handleOf('-') + QStringLiteral(".qfc"), false},
      // Names of another form are not the cache's files, however close they come.
      {QStringLiteral("e_short.qfc"), true},
      {QStringLiteral("e_") + QString(44, QLatin1Char('a')) + QStringLiteral(".qfc"), true},
      {QStringLiteral("e_") + QString(42, QLatin1Char('a')) + QStringLiteral("=.qfc"), true},
      {QStringLiteral("e_") + handleOf('a') + QStringLiteral(".qfc.part"), true},
      {QStringLiteral("E_") + handleOf('a') + QStringLiteral(".qfc"), true},
      {QStringLiteral("notes.txt"), true},
  };
  for (const Entry &entry : entries) {
    QFile file(cache.directory() + QLatin1Char('/') + entry.name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << entry.name.toStdString();
    file.write("container");
  }
  cache.reconcile({handleOf('k')});
  for (const Entry &entry : entries) {
    EXPECT_EQ(QFile::exists(cache.directory() + QLatin1Char('/') + entry.name), entry.stays)
        << entry.name.toStdString();
  }

  // A value that is not a handle never names a file.
  for (const QString &bad : {QString(), QStringLiteral("x"), QString(42, QLatin1Char('a')),
                             QStringLiteral("../") + QString(40, QLatin1Char('a'))}) {
    EXPECT_THROW((void)cache.fileFor(bad), std::invalid_argument) << bad.toStdString();
  }
}

}  // namespace
}  // namespace qf
