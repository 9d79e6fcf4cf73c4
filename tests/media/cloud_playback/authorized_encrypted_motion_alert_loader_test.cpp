// The authorised alert loader's bounds over scripted feed pages, and the playback idempotency
// ledger's windows, confirmations and eviction.
#include "media/cloud_playback/authorized_encrypted_motion_alert_loader.h"
#include "media/cloud_playback/remote_encrypted_media_playback_idempotency_ledger.h"

#include "core/async/wait_for_task.h"
#include "support/test_helpers.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace qf::testing {
namespace {

// Sixteen equal bytes give 22 URL-safe characters once the padding is dropped, and a different
// fill gives a different id.
QString idOf(char fill) {
  return QString::fromLatin1(
      QByteArray(16, fill).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
const QString kSpace = idOf('s');

// Big-endian order makes the raw bytes of non-negative positions sort as the numbers do, so a
// later position is also the greater cursor.
ControlPlaneMotionAlertCursor cursorAt(qint64 position) {
  QByteArray bytes(8, '\0');
  qToBigEndian<qint64>(position, bytes.data());
  return ControlPlaneMotionAlertCursor::fromBytes(bytes);
}

// The same id names the alert and its media, so alerts at different positions never share either.
ControlPlaneMotionAlert alertAt(qint64 position, const QString &id) {
  return ControlPlaneMotionAlert(id, idOf('c'), 1, 1'700'000'000'000, 1'700'000'000'000, cursorAt(position),
                                 ControlPlaneEncryptedMotionMedia(id, 1'700'000'000'001));
}

// Pages of `sizes` alerts each; alert ids and cursors rise through the pages unless `overrides`
// changes the first position of a page.
class ScriptedFeed {
 public:
  explicit ScriptedFeed(std::vector<int> sizes, std::map<int, qint64> firstPositions = {}, QString space = kSpace)
      : sizes_(std::move(sizes)), firstPositions_(std::move(firstPositions)), space_(std::move(space)) {}

  // The returned function keeps a pointer to this feed and counts in it, so the feed must outlive
  // the loader that holds the function.
  QuillfenceAuthorizedEncryptedMotionAlertLoader::FetchPage fetch() {
    return [this](QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after, int limit,
                  bool mediaOnly) -> QCoro::Task<ControlPlaneMotionAlertFeed> {
      EXPECT_EQ(limit, 100);
      EXPECT_TRUE(mediaOnly);
      const int page = requests++;
      // Requests beyond the scripted sizes get an empty page, which is how a script ends its feed.
      const int size = page < static_cast<int>(sizes_.size()) ? sizes_[static_cast<std::size_t>(page)] : 0;
      // Without an override a page goes on where the last one stopped: after ten alerts from
      // position 1, the next page starts at 11.
      qint64 position = firstPositions_.count(page) ? firstPositions_[page] : next_;
      std::vector<ControlPlaneMotionAlert> alerts;
      for (int i = 0; i < size; ++i, ++position) {
        QByteArray id(16, 'i');
        // The position overwrites the first eight of the sixteen bytes, so the id keeps its length
        // and is unique to its position.
        qToBigEndian<qint64>(position, id.data());
        alerts.push_back(alertAt(position, QString::fromLatin1(id.toBase64(QByteArray::Base64UrlEncoding |
                                                                           QByteArray::OmitTrailingEquals))));
      }
      next_ = position;
      std::optional<ControlPlaneMotionAlertCursor> nextCursor;
      // An empty page carries no cursor to continue from.
      if (!alerts.empty()) nextCursor = alerts.back().cursor();
      // Built as if unchecked against the request, so that the loader's own checks across pages are
      // what refuses a page.
      co_return ControlPlaneMotionAlertFeed(std::move(alerts), nextCursor, std::nullopt, limit, space_);
    };
  }
  int requests = 0;

 private:
  std::vector<int> sizes_;
  std::map<int, qint64> firstPositions_;
  QString space_;
  qint64 next_ = 1;
};

TEST(AuthorizedEncryptedMotionAlertLoaderTest, LoadsWithinItsBounds) {
  struct Case {
    const char *name;
    std::vector<int> sizes;
    std::map<int, qint64> firstPositions;
    std::size_t alerts;
    int requests;
    std::string failure;
  };
  // The 256 alerts of the second case still need a fourth, empty page to end the feed. Three full
  // pages make 300 and are refused at the third request. Four pages of ten hold only 40 alerts,
  // but the fourth is not empty, so the number of pages is bounded as well. In the last case page
  // 0 ends at position 10 and page 1 starts there again, so its first cursor does not advance past
  // the one sent.
  const std::vector<Case> cases = {
      {"empty first page", {}, {}, 0, 1, ""},
      {"100, 100 and 56", {100, 100, 56}, {}, 256, 4, ""},
      {"three full pages", {100, 100, 100}, {}, 0, 3, "The encrypted media feed exceeds its safe bound."},
      {"four pages of ten", {10, 10, 10, 10}, {}, 0, 4, "The encrypted media feed did not terminate safely."},
      {"first cursor equals the sent one", {10, 10}, {{1, 10}}, 0, 2, "encrypted media feed cursor mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFeed feed(c.sizes, c.firstPositions);
    QuillfenceAuthorizedEncryptedMotionAlertLoader loader(feed.fetch());
    std::string failure;
    // Stays zero when the load throws, which is why the refused cases expect no alerts.
    std::size_t count = 0;
    try {
      count = waitForTask(loader.load(kSpace)).alerts.size();
    } catch (const std::exception &error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(count, c.alerts);
    EXPECT_EQ(feed.requests, c.requests);
  }
}

TEST(AuthorizedEncryptedMotionAlertLoaderTest, APageOfAnotherSpaceIsRefused) {
  // The page must not be empty to look like a real answer; only its space differs from the one
  // requested.
  ScriptedFeed feed({3}, {}, idOf('b'));
  QuillfenceAuthorizedEncryptedMotionAlertLoader loader(feed.fetch());
  EXPECT_EQ(messageOf<RemoteEncryptedMediaFormatError>([&] { waitForTask(loader.load(kSpace)); }),
            "encrypted media feed scope mismatch");
}

TEST(RemoteEncryptedMediaPlaybackIdempotencyLedgerTest, KeysLiveThroughTheirWindowAndItsConfirmation) {
  RemoteEncryptedMediaPlaybackIdempotencyLedger ledger;
  const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
  const QString key = ledger.acquire("acct", "asset", "device", t0);
  // 32 bytes make 43 unpadded characters: 40 for the first 30 bytes and 3 for the last two.
  EXPECT_EQ(key.size(), 43);
  EXPECT_EQ(QByteArray::fromBase64(key.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
  // The window excludes its end, and reuse does not extend it: had this call at 959 seconds
  // renewed the entry, the next one at 960 would still get the old key.
  EXPECT_EQ(ledger.acquire("acct", "asset", "device", t0.addSecs(959)), key);
  EXPECT_NE(ledger.acquire("acct", "asset", "device", t0.addSecs(960)), key);
  EXPECT_NE(ledger.acquire("acct", "other", "device", t0), key);

  // A confirmed key lives until the grant's expiry instead.
  const QString confirmed = ledger.acquire("acct", "asset2", "device", t0);
  ledger.confirm("acct", "asset2", "device", t0.addSecs(2000), confirmed);
  // 1999 seconds is far past the unconfirmed window of 960, so only the confirmation can have kept
  // this key.
  EXPECT_EQ(ledger.acquire("acct", "asset2", "device", t0.addSecs(1999)), confirmed);
  // A stale key neither confirms nor discards a newer entry.
  ledger.discardExact("acct", "asset2", "device", key);
  EXPECT_EQ(ledger.acquire("acct", "asset2", "device", t0.addSecs(1999)), confirmed);
  ledger.discardExact("acct", "asset2", "device", confirmed);
  // The entry would have lived until 2000 seconds, so a new key here shows that the discard
  // removed it.
  EXPECT_NE(ledger.acquire("acct", "asset2", "device", t0.addSecs(1999)), confirmed);
}

TEST(RemoteEncryptedMediaPlaybackIdempotencyLedgerTest, TheEntryExpiringFirstIsEvictedAndBadEntropyRefused) {
  RemoteEncryptedMediaPlaybackIdempotencyLedger ledger;
  const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
  const QString early = ledger.acquire("acct", "asset-0", "device", t0);
  // Each entry starts a millisecond after the one before, which leaves asset-0 as the first to
  // expire.
  for (int i = 1; i < 256; ++i) ledger.acquire("acct", QStringLiteral("asset-%1").arg(i), "device", t0.addMSecs(i));
  EXPECT_EQ(ledger.size(), 256u);
  // At 300 milliseconds no window has run out, so the size can stay at 256 only by evicting a live
  // entry.
  ledger.acquire("acct", "asset-256", "device", t0.addMSecs(300));
  EXPECT_EQ(ledger.size(), 256u);
  EXPECT_NE(ledger.acquire("acct", "asset-0", "device", t0.addMSecs(301)), early);

  // One value too few, then the right count with values just above and just below the range of a
  // byte.
  for (const auto &draw :
       std::vector<std::vector<int>>{std::vector<int>(31, 1), std::vector<int>(32, 256), std::vector<int>(32, -1)}) {
    RemoteEncryptedMediaPlaybackIdempotencyLedger broken([draw](std::size_t) { return draw; });
    EXPECT_EQ(messageOf<RemoteEncryptedMediaFormatError>([&] { broken.acquire("a", "b", "c", t0); }),
              "invalid idempotency entropy");
  }
}

}  // namespace
}  // namespace qf::testing
