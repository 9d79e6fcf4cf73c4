// The playback server in process: argument rules, token and port per lease, 1 MiB-aligned reads,
// lease expiry on the injected monotonic clock, read faults, time-outs and close. Requests come
// from a blocking client on its own thread while the server's event loop runs here.
#include "storage/playback/encrypted_media_playback_server.h"

#include "core/async/wait_for_task.h"
#include "support/loopback_http_client.h"
#include "support/manual_clock.h"

#include <QCoroTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpConnection;
using testing::runClient;
using testing::getRequest;

// Runs the event loop while waiting. A plain sleep would block this thread, and with it the
// server's sockets and timers.
void spinFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// Neighbouring bytes differ (7, 38, 69, ...), so a body that is shifted by a byte or two fails the
// comparison.
QByteArray pattern(qint64 length) {
  QByteArray bytes(length, Qt::Uninitialized);
  for (qint64 i = 0; i < length; ++i) bytes[i] = char((i * 31 + 7) & 0xff);
  return bytes;
}

// The reader captures `this`, so the asset must stay where it is until the lease has stopped
// reading; the tests declare it before the lease, which is destroyed first. `end` is exclusive,
// and each call is logged so that a test can compare the exact splits.
struct MemoryAsset {
  QByteArray bytes;
  std::vector<std::pair<qint64, qint64>> reads;
  PlaybackReadExact reader() {
    return [this](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
      reads.emplace_back(start, end);
      co_return bytes.mid(start, end - start);
    };
  }
};

std::unique_ptr<EncryptedMediaPlaybackLease> startLease(PlaybackReadExact reader, qint64 length,
                                                        EncryptedMediaPlaybackTiming timing = {},
                                                        std::chrono::microseconds lifetime = 900s) {
  return EncryptedMediaPlaybackServer::startNow(lifetime, length, QStringLiteral("video/mp4"), std::move(reader),
                                                timing);
}

std::string target(const EncryptedMediaPlaybackLease &lease) { return lease.uri().path().toStdString(); }

TEST(EncryptedMediaPlaybackServerTest, RefusesBadArgumentsBeforeBinding) {
  MemoryAsset asset{pattern(10)};
  struct Case {
    const char *name;
    std::chrono::microseconds lifetime;
    qint64 length;
    QString mime;
  };
  // Each row spoils one argument and keeps the others acceptable, so a refusal can be traced to
  // that argument.
  const std::vector<Case> refused = {
      {"lifetime above 900 s", 900s + 1us, 10, "video/mp4"},
      {"zero lifetime", 0us, 10, "video/mp4"},
      {"negative lifetime", -1s, 10, "video/mp4"},
      {"empty asset", 900s, 0, "video/mp4"},
      {"upper-case type", 900s, 10, "Video/MP4"},
      {"text type", 900s, 10, "text/plain"},
      {"type with parameters", 900s, 10, "video/mp4; codecs=avc1"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    try {
      EncryptedMediaPlaybackServer::startNow(c.lifetime, c.length, c.mime, asset.reader());
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const EncryptedMediaPlaybackException &e) {
      EXPECT_EQ(e.failure(), EncryptedMediaPlaybackFailure::invalidInput);
    }
  }
  // The same asset with exactly 900 s is accepted, which shows that the limit is inclusive.
  auto lease = waitForTask(EncryptedMediaPlaybackServer::start(900s, 10, QStringLiteral("video/mp4"), asset.reader()));
  // The path of the URL holds the token that gives access to the media, so the text form must not
  // reveal it.
  EXPECT_EQ(lease->toString(), "EncryptedMediaPlaybackLease([REDACTED])");
  waitForTask(lease->close());
}

TEST(EncryptedMediaPlaybackServerTest, EachLeaseHasItsOwnTokenAndPort) {
  MemoryAsset asset{pattern(10)};
  auto first = startLease(asset.reader(), 10);
  auto second = startLease(asset.reader(), 10);
  // \A and \z tie the pattern to the whole string; `$` would also match before a final newline.
  static const QRegularExpression form(QStringLiteral("\\Ahttp://127\\.0\\.0\\.1:[0-9]{1,5}/v1/media/[0-9a-f]{64}\\z"));
  EXPECT_TRUE(form.match(first->uri().toString()).hasMatch()) << first->uri().toString().toStdString();
  EXPECT_TRUE(form.match(second->uri().toString()).hasMatch());
  EXPECT_NE(first->uri().path(), second->uri().path());
  // Both leases are open at this point, so they cannot share a listening port on the same address.
  EXPECT_NE(first->uri().port(), second->uri().port());
  waitForTask(first->close());
  waitForTask(second->close());
}

TEST(EncryptedMediaPlaybackServerTest, ReadsNeverCrossAMebibyteBoundary) {
  constexpr qint64 MiB = 1'048'576;
  MemoryAsset asset{pattern(3 * MiB)};
  auto lease = startLease(asset.reader(), asset.bytes.size());
  const int port = lease->uri().port();
  const std::string path = target(*lease);
  const auto response = runClient([&] {
    // The range starts 576 bytes before the first boundary (1048576 - 1048000), so the response
    // needs a short first read and then two full ones.
    LoopbackHttpConnection client(port);
    return client.exchange(getRequest(path, {"range: bytes=1048000-"}));
  });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->header("content-range"), "bytes 1048000-3145727/3145728");
  ASSERT_TRUE(response->complete);
  EXPECT_EQ(QByteArray::fromStdString(response->body), asset.bytes.mid(1'048'000));
  // Ends are exclusive here but inclusive in Content-Range: the last read stops at 3145728 while
  // the header says 3145727.
  const std::vector<std::pair<qint64, qint64>> expected = {{1'048'000, MiB}, {MiB, 2 * MiB}, {2 * MiB, 3 * MiB}};
  EXPECT_EQ(asset.reads, expected);
  waitForTask(lease->close());
}

TEST(EncryptedMediaPlaybackServerTest, LeaseExpiresOnTheMonotonicClock) {
  // The reader moves the monotonic clock past the lease's end while the first request is served;
  // the pipelined second request then finds the lease expired. (Should the once-a-second expiry
  // check win the narrow race and close first, the attempt is repeated.)
  bool saw410 = false;
  for (int attempt = 0; attempt < 3 && !saw410; ++attempt) {
    // The clock is declared before the lease, so it is destroyed after it; the timing holds a bare
    // pointer to it.
    testing::ManualMonotonicClock clock(1h);
    MemoryAsset asset{pattern(10)};
    PlaybackReadExact reader = [&](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
      // Ten seconds is the whole lifetime given below, so a single read uses it up. The first
      // request was admitted before that and is still answered with 200.
      clock.advance(10s);
      co_return asset.bytes.mid(start, end - start);
    };
    EncryptedMediaPlaybackTiming timing;
    timing.clock = &clock;
    auto lease = startLease(reader, 10, timing, 10s);
    bool closedSignal = false;
    QObject::connect(lease.get(), &EncryptedMediaPlaybackLease::closed, [&] { closedSignal = true; });
    const int port = lease->uri().port();
    const std::string path = target(*lease);
    const auto [first, second] = runClient([&] {
      LoopbackHttpConnection client(port);
      // Both requests leave in one send, so the second does not depend on the client reacting to
      // the first answer.
      client.send(getRequest(path) + getRequest(path));
      auto a = client.read();
      auto b = client.read();
      return std::pair{a, b};
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // Without a second answer, the expiry check closed the connection first. That is no failure in
    // itself: the loop tries again, and the check after it demands one 410 in three attempts.
    if (second && second->status == 410) {
      saw410 = true;
      EXPECT_EQ(second->header("content-length"), "0");
      EXPECT_EQ(second->header("cache-control"), "no-store");
    }
    // Nobody calls close() here: the lease must end by itself, and this waits for that.
    waitForTask(lease->waitClosed());
    EXPECT_TRUE(closedSignal);
    EXPECT_TRUE(lease->isClosed());
  }
  EXPECT_TRUE(saw410);
}

TEST(EncryptedMediaPlaybackServerTest, ExpiryCheckClosesAnIdleLeaseOnTheMonotonicClock) {
  testing::ManualMonotonicClock clock(1h);
  MemoryAsset asset{pattern(10)};
  EncryptedMediaPlaybackTiming timing;
  timing.clock = &clock;
  auto lease = startLease(asset.reader(), 10, timing, 900s);
  spinFor(50ms);
  EXPECT_FALSE(lease->isClosed());
  // 899 of the 900 seconds pass in one step, which must leave the lease open. The further second
  // brings the remaining time to exactly zero, and zero already counts as expired.
  clock.advance(899s);
  spinFor(50ms);
  EXPECT_FALSE(lease->isClosed());
  clock.advance(1s);
  waitForTask(lease->waitClosed());  // the next check, within a second, finds no time left
  EXPECT_TRUE(lease->isClosed());
  waitForTask(lease->close());  // completes at once after the lease closed
}

TEST(EncryptedMediaPlaybackServerTest, ShortReadAbortsTheBodyAfterTheHeaders) {
  PlaybackReadExact reader = [](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
    // Returns 9 bytes where 10 were asked for.
    co_return QByteArray(end - start - 1, 'x');
  };
  auto lease = startLease(reader, 10);
  const int port = lease->uri().port();
  const std::string path = target(*lease);
  const auto response = runClient([&] {
    LoopbackHttpConnection client(port);
    auto r = client.exchange(getRequest(path));
    const bool closed = client.closedByPeer();
    return std::pair{r, closed};
  });
  ASSERT_TRUE(response.first);
  EXPECT_EQ(response.first->status, 200);
  // The 200 and its headers have gone out before the read fails, so the error can show up just as
  // a cut body. Even the nine bytes that did arrive are withheld.
  EXPECT_FALSE(response.first->complete);
  EXPECT_TRUE(response.first->body.empty());
  waitForTask(lease->close());
}

TEST(EncryptedMediaPlaybackServerTest, ReadTimeOutAbortsAndKeepsThePermitUntilTheLateReadSettles) {
  int calls = 0;
  PlaybackReadExact reader = [&calls](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
    ++calls;
    // Far longer than the 100 ms time-out below, so a timed-out read goes on for another 1.4
    // seconds.
    co_await QCoro::sleepFor(1500ms);
    co_return QByteArray(end - start, 'x');
  };
  EncryptedMediaPlaybackTiming timing;
  timing.readTimeout = 100ms;
  auto lease = startLease(reader, 10, timing);
  const int port = lease->uri().port();
  const std::string path = target(*lease);
  const auto statuses = runClient([&] {
    std::vector<int> out;
    LoopbackHttpConnection a(port), b(port), c(port);
    // The two exchanges run one after the other, each cut after about 100 ms, so the first read is
    // still sleeping when the third request is sent.
    auto ra = a.exchange(getRequest(path));
    auto rb = b.exchange(getRequest(path));
    out.push_back(ra ? ra->status : 0);
    out.push_back(rb ? rb->status : 0);
    // Folds "both connections were closed" into the status list as 1, the third value expected
    // below.
    out.push_back(a.closedByPeer() && b.closedByPeer() ? 1 : 0);
    // Both reads timed out but have not settled: their permits are still held.
    auto rc = c.exchange(getRequest(path));
    out.push_back(rc ? rc->status : 0);
    return out;
  });
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 1, 503}));
  spinFor(1600ms);  // the late reads settle and give their permits back
  const auto after = runClient([&] {
    LoopbackHttpConnection d(port);
    // This read times out as well, but the 206 goes out with the headers before that. A permit
    // still held would give 503 instead.
    auto r = d.exchange(getRequest(path, {"range: bytes=0-0"}), true);
    return r ? r->status : 0;
  });
  EXPECT_EQ(after, 206);
  waitForTask(lease->close());
  spinFor(1600ms);  // the last late read settles before the test ends
}

TEST(EncryptedMediaPlaybackServerTest, CloseIsSharedWaitsForHandlersAndEndsServing) {
  // Plain bools are enough here because the reader, the timer and the test body share this thread.
  // `cut` is written by the client thread and is therefore atomic.
  bool release = false;
  bool reading = false;
  PlaybackReadExact reader = [&release, &reading](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
    reading = true;
    while (!release) co_await QCoro::sleepFor(10ms);
    co_return QByteArray(end - start, 'x');
  };
  auto lease = startLease(reader, 10);
  const int port = lease->uri().port();
  const std::string path = target(*lease);
  std::atomic<bool> cut{false};
  std::thread client([&] {
    LoopbackHttpConnection c(port);
    auto r = c.exchange(getRequest(path));
    cut = r && r->status == 200 && !r->complete;
  });
  while (!reading) spinFor(5ms);
  // The wait above has seen the read begin, so close() meets a handler that is still at work.
  int closedSignals = 0;
  QObject::connect(lease.get(), &EncryptedMediaPlaybackLease::closed, [&] { ++closedSignals; });
  auto both = [&]() -> QCoro::Task<> {
    auto first = lease->close();
    auto second = lease->close();
    // QCoro tasks start when they are called, so both closes are under way before the timer can
    // release the reader. Each must then finish, with one closed signal between them.
    QTimer::singleShot(100ms, [&release] { release = true; });
    co_await std::move(first);
    co_await std::move(second);
  };
  waitForTask(both());
  // A joinable std::thread must be joined before it is destroyed, and joining also guarantees that
  // `cut` has its final value.
  client.join();
  EXPECT_TRUE(cut);
  EXPECT_EQ(closedSignals, 1);
  EXPECT_TRUE(lease->isClosed());
  // A refused connection shows that the listening socket is gone, not merely that requests are
  // turned down.
  const bool refused = runClient([&] { return !LoopbackHttpConnection(port).connected(); });
  EXPECT_TRUE(refused);
  waitForTask(lease->close());
}

}  // namespace
}  // namespace qf
