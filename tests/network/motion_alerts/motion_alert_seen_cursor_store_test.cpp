// The viewer's per-scope seen cursors over a real file-backed keychain.
#include "motion_alert_fixture.h"
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"
#include "security/store/platform_secret_store.h"

#include <QtEndian>

namespace qf::testing {
namespace {

// Saves, reloads and finally damages seen cursors in one store, where a scope is an account, a
// device key and a space. The steps build on each other: space s must hold 7 before 5 can be
// refused, and space t must hold 2 before the damage to s can be shown not to reach it. Records
// are checked when constructed, and stored text is checked again when read.
TEST(MotionAlertSeenCursorStore, MovesOnlyForwardPerScope) {
  QTemporaryDir dir;
  PlatformSecretStore store(std::make_unique<FileBackedKeychain>(dir.filePath("viewer.json")));
  SecureMotionAlertSeenCursorStore cursors(store);
  const auto id = [](char c) { return alertB64(QByteArray(16, c)); };
  const auto cursor = [](qint64 n) {
    char bytes[8];
    qToBigEndian<qint64>(n, bytes);
    return alertB64(QByteArray(bytes, 8));
  };
  // Folds store exceptions, by code, and logic errors, by message, into one string that can be
  // compared.
  const auto code = [](const std::function<void()> &run) -> std::string {
    try {
      run();
    } catch (const MotionAlertSeenCursorStoreException &error) {
      return error.code();
    } catch (const std::logic_error &error) {
      return error.what();
    }
    return "none";
  };
  const MotionAlertSeenCursorRecord seven(id('a'), cursor(7), id('k'), id('s'));
  waitForTask(cursors.save(seven));
  EXPECT_EQ(code([&] { waitForTask(cursors.save(MotionAlertSeenCursorRecord(id('a'), cursor(5), id('k'), id('s')))); }),
            "cursor_regression");
  // Saving the same position again is no regression: 7 over 7 succeeds and returns an equal
  // record.
  EXPECT_TRUE(waitForTask(cursors.save(seven)).hasSameRecord(seven));
  EXPECT_FALSE(waitForTask(cursors.load(id('a'), id('k'), id('t'))));
  // Position 2 is below the 7 held for space s, but space t has no cursor yet, so it is accepted.
  waitForTask(cursors.save(MotionAlertSeenCursorRecord(id('a'), cursor(2), id('k'), id('t'))));
  EXPECT_EQ(waitForTask(cursors.load(id('a'), id('k'), id('s')))->cursor(), cursor(7));

  struct Invalid {
    QString cursor;
    std::string code;
  };
  // Zero is not a position, a set top bit would be negative as a signed 64-bit number, and padding
  // is not canonical.
  const Invalid invalid[] = {{cursor(0), "invalid_cursor"},
                             {alertB64(QByteArray("\x80\0\0\0\0\0\0\1", 8)), "invalid_cursor"},
                             {cursor(1) + "=", "invalid_cursor"}};
  for (const Invalid &i : invalid) {
    EXPECT_EQ(code([&] { MotionAlertSeenCursorRecord(id('a'), i.cursor, id('k'), id('s')); }), i.code);
  }
  EXPECT_EQ(code([&] { MotionAlertSeenCursorRecord(QStringLiteral("x"), cursor(1), id('k'), id('s')); }),
            "invalid_account_id");

  const QString key = motionAlertSeenCursorStorageKey(id('a'), id('k'), id('s'));
  EXPECT_EQ(key.size(), 96);
  EXPECT_TRUE(key.startsWith(QStringLiteral("quillfence.motion_alert.seen.")));
  // The fields are right and 9 is ahead of 7, so the extra key x alone makes this record invalid.
  const std::string sixKeys = R"({"version":1,"accountId":")" + id('a').toStdString() + R"(","deviceKeyId":")" +
                              id('k').toStdString() + R"(","spaceId":")" + id('s').toStdString() + R"(","cursor":")" +
                              cursor(9).toStdString() + R"(","x":1})";
  waitForTask(store.write(key, SecretBytes(sixKeys.begin(), sixKeys.end())));
  EXPECT_EQ(code([&] { waitForTask(cursors.load(id('a'), id('k'), id('s'))); }), kInvalidMotionAlertSeenCursorMessage);
  // Save fails on the damaged record as load does, instead of writing over it.
  EXPECT_EQ(code([&] { waitForTask(cursors.save(seven)); }), kInvalidMotionAlertSeenCursorMessage);
  EXPECT_EQ(waitForTask(cursors.load(id('a'), id('k'), id('t')))->cursor(), cursor(2));
}

}  // namespace
}  // namespace qf::testing
