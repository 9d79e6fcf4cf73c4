/*
 * Feeds paths to the two validators, which accept by returning and refuse by throwing; the helpers
 * turn that into a bool, and the file helper also checks the failure code.
 */
#include "domain/media/media_library_exception.h"
#include "storage/filesystem/media_library_path_policy.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

bool fileAccepted(const QString &path) {
  try {
    MediaLibraryPathPolicy::validateFile(path);
    return true;
  } catch (const MediaLibraryException &error) {
    EXPECT_EQ(error.failureCode(), MediaLibraryFailureCode::pathRejected);
    return false;
  }
}

bool directoryAccepted(const QString &path) {
  try {
    MediaLibraryPathPolicy::validateDirectory(path);
    return true;
  } catch (const MediaLibraryException &) {
    return false;
  }
}

TEST(MediaLibraryPathPolicyTest, AcceptsOnlyPlainRelativeSegments) {
  EXPECT_TRUE(fileAccepted("a/b.json"));
  // A file needs an extension and a directory must not have one, so the same path passes exactly
  // one validator.
  EXPECT_FALSE(fileAccepted("a/b"));
  EXPECT_TRUE(directoryAccepted("a/b"));
  EXPECT_FALSE(directoryAccepted("a/b.json"));
  for (const char *bad : {"",          "a//b.json", "/a.json",     "a.json/",      "a\\b.json",      "c:a.json",
                          "../a.json", "./a.json",  "a/../b.json", ".hidden.json", "a./b.json",      "a /b.json",
                          "a b.json",  "-a.json",   "a.json.",     "CON.json",     "con.txt.json",   "aux.json",
                          "Nul.x",     "prn.json",  "lpt9.json",   "COM1.x",       "media/com3.json"}) {
    EXPECT_FALSE(fileAccepted(QString::fromLatin1(bad))) << bad;
  }
  EXPECT_TRUE(fileAccepted("COM10.json"));
  EXPECT_TRUE(fileAccepted("CONSOLE.json"));
  EXPECT_TRUE(fileAccepted(QString(124, QLatin1Char('a')) + ".txt"));   // 128-character segment
  EXPECT_FALSE(fileAccepted(QString(125, QLatin1Char('a')) + ".txt"));  // 129
  QString path512;
  while (path512.size() < 500) path512 += QString(99, QLatin1Char('a')) + "/";
  // Five segments of 100 characters, slash included, make 500; 8 letters and ".txt" bring it to
  // 512.
  path512 += QString(512 - path512.size() - 4, QLatin1Char('b')) + ".txt";
  ASSERT_EQ(path512.size(), 512);
  EXPECT_TRUE(fileAccepted(path512));
  // The first segment grows to 100 characters, well under 128, so only the total of 513 can be
  // refused.
  EXPECT_FALSE(fileAccepted("x" + path512));
}

}  // namespace
}  // namespace qf
