// The playback server through the real qf-probe, spoken to by an independent raw-socket HTTP
// client: every row of the request table, the range grammar and the connection cap.
#include "core/strict_json.h"
#include "support/loopback_http_client.h"
#include "support/probe_session.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace qf {
namespace {

using testing::LoopbackHttpConnection;
using testing::ProbeSession;
using testing::getRequest;

// GoogleTest builds a new fixture for each test, so every test has its own probe session, asset
// directory and file counter. Leases made by one test are therefore not visible to another through
// the fixture.
class PlaybackProbeTest : public ::testing::Test {
 protected:
  QString writeAsset(const QByteArray &bytes) {
    // The counter gives asset-1.bin, asset-2.bin and so on, so a second asset in the same test
    // does not overwrite one that a lease may still be reading.
    const QString path = dir_.filePath(QStringLiteral("asset-%1.bin").arg(++files_));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // The QFile destructor closes and flushes the file on return, before the caller can pass the
    // path to the probe.
    return path;
  }

  // Starts a lease over `bytes`; returns its URL.
  QUrl serve(const QByteArray &bytes, qint64 lifetimeMs = 900'000, qint64 readDelayMs = 0) {
    Json request{{"op", "playback.serve"},
                 {"file", writeAsset(bytes).toStdString()},
                 {"mime", "video/mp4"},
                 {"lifetimeMs", lifetimeMs},
                 {"readDelayMs", readDelayMs}};
    const Json answer = probe_.ask(writeCanonicalJson(request));
    // A refusal is recorded but does not stop the test. The answer then has no "url", so an empty
    // QUrl comes back and its port() is -1.
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return QUrl(QString::fromStdString(answer.value("url", std::string())));
  }

  // The probe finds the lease by its URL. It answers {"ok": false} for one that has already ended,
  // which later tests use to confirm that a lease is gone.
  Json closeLease(const QUrl &url) {
    return probe_.ask(writeCanonicalJson(Json{{"op", "playback.close"}, {"url", url.toString().toStdString()}}));
  }

  // Connects until the listening socket refuses, for at most ten seconds.
  static bool becomesUnreachable(int port) {
    // The lease ends in the probe, out of reach of this test's code, so its end is observed from
    // outside by polling. 200 pauses of 50 ms give the ten seconds.
    for (int i = 0; i < 200; ++i) {
      if (!LoopbackHttpConnection(port, 2000).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ProbeSession probe_;
  QTemporaryDir dir_;
  int files_ = 0;
};

TEST_F(PlaybackProbeTest, ServesTheWholeAssetWithItsHeaders) {
  const QUrl url = serve("0123456789");
  static const QRegularExpression form(QStringLiteral("\\Ahttp://127\\.0\\.0\\.1:[0-9]{1,5}/v1/media/[0-9a-f]{64}\\z"));
  EXPECT_TRUE(form.match(url.toString()).hasMatch()) << url.toString().toStdString();
  LoopbackHttpConnection client(url.port());
  const auto get = client.exchange(getRequest(url.path().toStdString()));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "0123456789");
  EXPECT_EQ(get->header("content-type"), "video/mp4");
  EXPECT_EQ(get->header("accept-ranges"), "bytes");
  EXPECT_EQ(get->header("cache-control"), "no-store");
  EXPECT_EQ(get->header("pragma"), "no-cache");
  EXPECT_EQ(get->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(get->header("content-length"), "10");
  EXPECT_FALSE(get->has("content-range"));
  // Kept alive: a HEAD on the same connection gives the headers and no body.
  const auto head = client.exchange(getRequest(url.path().toStdString(), {"range: bytes=2-3"}, "HEAD"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->header("content-range"), "bytes 2-3/10");
  // The length describes what a GET for bytes 2 and 3 would carry, although a HEAD sends no body.
  EXPECT_EQ(head->header("content-length"), "2");
  EXPECT_EQ(closeLease(url), (Json{{"ok", true}}));
  EXPECT_TRUE(becomesUnreachable(url.port()));
}

TEST_F(PlaybackProbeTest, RangeGrammar) {
  const QUrl url = serve("0123456789");
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string contentRange;
    std::string body;
  };
  // Ends past the asset are clipped: 5-100 becomes 5-9. A suffix counts back from the end, so -3
  // gives 10 - 3 = 7 to 9, and -20 gives the whole asset. A range header the server cannot use
  // gets 416 instead of being ignored and answered with a full 200; that includes lists, repeated
  // headers, and a number too large for 64 bits.
  const std::vector<Case> cases = {
      {{"range: bytes=0-"}, 206, "bytes 0-9/10", "0123456789"},
      {{"range: bytes=5-100"}, 206, "bytes 5-9/10", "56789"},
      {{"range: bytes=-3"}, 206, "bytes 7-9/10", "789"},
      {{"range: bytes=-20"}, 206, "bytes 0-9/10", "0123456789"},
      {{"range: bytes=9-9"}, 206, "bytes 9-9/10", "9"},
      {{"range: bytes=10-"}, 416, "bytes */10", ""},
      {{"range: bytes=6-5"}, 416, "bytes */10", ""},
      {{"range: bytes=-0"}, 416, "bytes */10", ""},
      {{"range: bytes=-"}, 416, "bytes */10", ""},
      {{"range: bytes=0-1,3-4"}, 416, "bytes */10", ""},
      {{"range: items=0-1"}, 416, "bytes */10", ""},
      {{"range: bytes = 0-1"}, 416, "bytes */10", ""},
      {{"range: bytes=99999999999999999999-"}, 416, "bytes */10", ""},
      {{"range: bytes=0-1", "range: bytes=2-3"}, 416, "bytes */10", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.headers.front());
    // A new connection for each row keeps one row's outcome from affecting the next.
    LoopbackHttpConnection client(url.port());
    const auto response = client.exchange(getRequest(url.path().toStdString(), c.headers));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("content-range"), c.contentRange);
    EXPECT_EQ(response->body, c.body);
    // For the 416 rows the expected body is empty, so this asks for "0".
    EXPECT_EQ(response->header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(response->header("accept-ranges"), "bytes");
    EXPECT_EQ(response->header("content-type"), "video/mp4");
    if (c.status == 416) {
      // Keep-alive stays as asked: the same connection answers again.
      const auto again = client.exchange(getRequest(url.path().toStdString(), {"range: bytes=0-0"}));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 206);
    }
  }
  closeLease(url);
}

TEST_F(PlaybackProbeTest, WrongTargetsMethodsAndTheEighthRejection) {
  const QUrl url = serve("0123456789");
  const std::string path = url.path().toStdString();
  {
    LoopbackHttpConnection client(url.port());
    // The path is right and just the method is wrong, and this does not count towards the eight
    // rejections. If it did, the seven wrong targets below would already end the lease, and the
    // 200 after them would fail.
    const auto post = client.exchange(getRequest(path, {}, "POST"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("allow"), "GET, HEAD");
    EXPECT_EQ(post->header("content-length"), "0");
    EXPECT_EQ(post->header("cache-control"), "no-store");
    EXPECT_TRUE(client.closedByPeer());  // empty responses end the connection
  }
  // Exactly seven targets, one short of the limit; adding or removing a row shifts the count that
  // the rest of the test relies on. They differ from the real target in a query, a fragment,
  // another token of the right form, the absolute form, a missing last character, and two
  // unrelated paths.
  const std::vector<std::string> wrong = {path + "?x=1",
                                          path + "#f",
                                          "/v1/media/" + std::string(64, '0'),
                                          "http://127.0.0.1" + path,
                                          path.substr(0, path.size() - 1),
                                          "/",
                                          "*"};
  for (const std::string &t : wrong) {
    SCOPED_TRACE(t);
    LoopbackHttpConnection client(url.port());
    const auto response = client.exchange(getRequest(t));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->header("content-length"), "0");
    EXPECT_FALSE(response->has("content-type"));
    // Reads the end of the connection from the client's side, so a rejected client cannot go on
    // trying targets on the same socket.
    EXPECT_TRUE(client.closedByPeer());
  }
  {
    // Seven rejections leave the lease open.
    LoopbackHttpConnection client(url.port());
    const auto ok = client.exchange(getRequest(path));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  {
    LoopbackHttpConnection client(url.port());
    const auto eighth = client.exchange(getRequest("/v1/media/x"));
    ASSERT_TRUE(eighth);
    // The eighth wrong target still gets its 404; the lease closes after that, which the poll
    // below waits for.
    EXPECT_EQ(eighth->status, 404);
  }
  EXPECT_TRUE(becomesUnreachable(url.port()));
  EXPECT_EQ(closeLease(url), (Json{{"ok", false}}));  // already ended and forgotten
}

TEST_F(PlaybackProbeTest, ExactlyOneOfThreeConcurrentGetsIsRefusedWithRetryAfter) {
  // Every read takes three seconds, so the three GETs all meet the server while two hold its two
  // read permits. Which of them the server saw third is up to the scheduler: count, do not order.
  const QUrl url = serve("0123456789", 900'000, 3000);
  const std::string path = url.path().toStdString();
  std::vector<std::unique_ptr<LoopbackHttpConnection>> gets;
  for (int i = 0; i < 3; ++i) {
    gets.push_back(std::make_unique<LoopbackHttpConnection>(url.port()));
    // Uses send() without reading. exchange() would wait for each answer, so the requests would
    // run one after another and never compete for the permits.
    ASSERT_TRUE(gets.back()->send(getRequest(path)));
  }
  // A HEAD reads nothing, so it needs no permit even while both are taken.
  LoopbackHttpConnection head(url.port());
  const auto headResponse = head.exchange(getRequest(path, {"range: bytes=0-4"}, "HEAD"), true);
  ASSERT_TRUE(headResponse);
  EXPECT_EQ(headResponse->status, 206);
  EXPECT_EQ(headResponse->header("content-length"), "5");
  int refused = 0;
  int served = 0;
  for (auto &get : gets) {
    // Answers are read in the order the connections were opened, and the 503 may turn up at any of
    // the three positions.
    const auto response = get->read();
    ASSERT_TRUE(response);
    if (response->status == 503) {
      ++refused;
      // Zero tells the client that it may retry at once; the refusal is about busy permits, not
      // about the lease.
      EXPECT_EQ(response->header("retry-after"), "0");
      EXPECT_EQ(response->header("content-length"), "0");
      EXPECT_EQ(response->body, "");
    } else {
      ++served;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "0123456789");
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(served, 2);
  // The permits come back once the reads end: a fourth GET is served.
  LoopbackHttpConnection after(url.port());
  // Sent after both served bodies have been read to the end. It is delayed like the other reads,
  // and a permit that was not returned would show as 503.
  const auto fourth = after.exchange(getRequest(path, {"range: bytes=0-0"}));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 206);
  closeLease(url);
}

TEST_F(PlaybackProbeTest, SeventeenthConnectionIsClosedAtOnce) {
  const QUrl url = serve("0123456789");
  const std::string path = url.path().toStdString();
  std::vector<std::unique_ptr<LoopbackHttpConnection>> open;
  // Sixteen fills the cap. Each exchange finishes before the next begins, so the two read permits
  // do not get in the way.
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<LoopbackHttpConnection>(url.port()));
    // A completed request proves the server accepted and still holds the connection.
    const auto r = open.back()->exchange(getRequest(path, {"range: bytes=0-0"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
  }
  {
    LoopbackHttpConnection extra(url.port());
    // The result of send() is ignored because the server may already have closed the socket, in
    // which case sending can fail. The check that follows is the one that matters.
    extra.send(getRequest(path));
    EXPECT_TRUE(extra.closedByPeer());
  }
  open.pop_back();  // one ends: its slot is given back
  bool accepted = false;
  // The server learns of the closed connection in its own time, so the first tries may still be
  // turned away. Fifty pauses of 100 ms allow about five seconds.
  for (int attempt = 0; attempt < 50 && !accepted; ++attempt) {
    LoopbackHttpConnection again(url.port());
    const auto r = again.exchange(getRequest(path, {"range: bytes=1-1"}));
    // Byte 1 of the asset is the character "1", so a match proves that this new connection was
    // really served.
    accepted = r && r->status == 206 && r->body == "1";
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(accepted);
  closeLease(url);
}

TEST_F(PlaybackProbeTest, AfterItsLifetimeTheLeaseClosesItself) {
  // The answer to a request that races the expiry check (410 or a closed socket) depends on the
  // scheduler; the in-process server test drives that race on a manual clock. Here: the lease
  // serves within its lifetime, then ends by itself and the probe forgets it.
  const QUrl url = serve("0123456789", 1500);
  {
    LoopbackHttpConnection client(url.port());
    const auto r = client.exchange(getRequest(url.path().toStdString()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(becomesUnreachable(url.port()));
  EXPECT_EQ(closeLease(url), (Json{{"ok", false}})) << "the lease had already ended and been forgotten";
}

TEST_F(PlaybackProbeTest, ServeRefusesBadArgumentsAndMp4Check) {
  Json bad = probe_.ask(writeCanonicalJson(Json{{"op", "playback.serve"},
                                                {"file", writeAsset("x").toStdString()},
                                                {"mime", "text/plain"},
                                                {"lifetimeMs", 1000}}));
  EXPECT_EQ(bad, (Json{{"ok", false}, {"code", "invalidInput"}}));
  // Now the type is acceptable and the lifetime is one millisecond over the limit of 900 000.
  bad = probe_.ask(writeCanonicalJson(Json{{"op", "playback.serve"},
                                           {"file", writeAsset("x").toStdString()},
                                           {"mime", "video/mp4"},
                                           {"lifetimeMs", 900'001}}));
  EXPECT_EQ(bad, (Json{{"ok", false}, {"code", "invalidInput"}}));

  QByteArray mp4;
  // Writes the size as four big-endian bytes with the upper two fixed at zero, so it suits lengths
  // from 8 to 65535. A length of 16 becomes 00 00 00 10, followed by the type and eight filler
  // bytes.
  auto putBox = [&mp4](const char *type, int length) {
    mp4.append(char(0)).append(char(0)).append(char(length >> 8)).append(char(length & 0xff));
    mp4.append(type, 4).append(QByteArray(length - 8, 'x'));
  };
  putBox("ftyp", 16);
  putBox("moov", 9);
  putBox("mdat", 9);
  EXPECT_EQ(probe_.ask(writeCanonicalJson(Json{{"op", "mp4.check"}, {"file", writeAsset(mp4).toStdString()}})),
            (Json{{"ok", true}}));
  // Three extra bytes are too few for another 8-byte box header, so the container is refused on
  // its structure.
  EXPECT_EQ(probe_.ask(writeCanonicalJson(Json{{"op", "mp4.check"}, {"file", writeAsset(mp4 + "abc").toStdString()}})),
            (Json{{"ok", false}, {"code", "invalid_mp4_container"}}));
  // A file that does not exist gets a different code from a malformed one, so the caller can tell
  // a failed read from bad content.
  EXPECT_EQ(
      probe_.ask(writeCanonicalJson(Json{{"op", "mp4.check"}, {"file", dir_.filePath("none.mp4").toStdString()}})),
      (Json{{"ok", false}, {"code", "mp4_container_read_failed"}}));
}

}  // namespace
}  // namespace qf
