// The close paths of the HTTP client against the local service on loopback. The set of clients one
// owner hands out: an exchange that ends within the bound is not cut, one held past it is aborted with
// its client, no network thread of a watched client outlives the set's closing, clients already closed
// or gone do not hold it up, and a client given to a closed set starts nothing. Then, many times and
// under the sanitizers, against the service on its own thread: clients closed or destroyed while their
// exchanges connect, wait for a head or read a stalled body, and while their network thread waits on
// this one at the end of a TLS handshake.
#include "network/transport/bounded_json_http_client_set.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/transport/bounded_json_http.h"
#include "support/pipeline_threads.h"
#include "support/test_helpers.h"
#include "threaded_control_plane_service.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <vector>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using Kind = ControlPlaneFault::Kind;

const QString kClosePath = QStringLiteral("/v1/control-plane/auth/challenges");

BoundedJsonFailureFactories closeFailures() {
  BoundedJsonFailureFactories f;
  const auto named = [](const char *name) { return std::make_exception_ptr(std::runtime_error(name)); };
  f.networkFailure = [named] { return named("network"); };
  f.protocolFailure = [named](const std::string &) { return named("protocol"); };
  f.requestTimeout = [named] { return named("request_timeout"); };
  f.responseFailure = [named] { return named("response_failure"); };
  f.responseTimeout = [named] { return named("response_timeout"); };
  f.statusFailure = [named](int, const Json &, const BoundedJsonHeaders &) { return named("status"); };
  return f;
}

BoundedJsonHttpRequest closeRequest(const QUrl &base) {
  BoundedJsonHttpRequest r;
  r.body = Json{{"accountId", "x"}};
  r.expectedStatuses = {200};
  r.responseCapBytes = 4096;
  r.method = "POST";
  r.uri = boundedJsonUriFor(base, kClosePath);
  return r;
}

// One exchange as a caller that owns its client for one operation runs it: the client is closed when
// the exchange ends, whatever its outcome. Gives "ok" or the failure's name.
QCoro::Task<std::string> ownedExchange(std::unique_ptr<BoundedJsonHttpClient> client, BoundedJsonHttpRequest r) {
  std::string outcome = "ok";
  try {
    auto sending = sendBoundedJsonHttpRequest(*client, std::move(r), closeFailures());
    co_await std::move(sending);
  } catch (const std::runtime_error &failure) {
    outcome = failure.what();
  }
  client->close();
  co_return outcome;
}

class BoundedJsonHttpClientSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    threadsBefore_ = testing::networkAccessThreadIds();
  }
  std::unique_ptr<BoundedJsonHttpClient> client() {
    return BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
  }

  testing::ControlPlaneTestService service_;
  // A network thread of an earlier test may still be ending: only those there now may remain.
  std::set<QString> threadsBefore_;
};

TEST_F(BoundedJsonHttpClientSetTest, TheBoundLetsRunningExchangesEndThenClosesEveryClientStillOpen) {
  // The endpoint refuses the test's body: "status" is a whole answer that arrived.
  const struct {
    const char *name;
    std::chrono::milliseconds bound;
    bool answeredWhileClosing;
    std::string outcome;
  } cases[] = {
      {"an answer within the bound", std::chrono::seconds(20), true, "status"},
      {"an answer held past the bound", std::chrono::milliseconds(50), false, "network"},
  };
  for (const auto &c : cases) {
    BoundedJsonHttpClientSet set;
    service_.injectFault(kClosePath, ControlPlaneFault::of(Kind::holdAnswer));
    auto exchange = ownedExchange(set.watch(client()), closeRequest(service_.baseUri()));
    // The step is held open at the service: the exchange is in flight when the closing starts.
    ASSERT_TRUE(testing::processUntil([&] { return service_.heldAnswerCount() == 1; })) << c.name;
    set.watch(client())->close();
    set.watch(client()).reset();
    EXPECT_EQ(set.openCount(), 1) << c.name;

    auto closing = set.closeWithin(c.bound);
    if (c.answeredWhileClosing) service_.releaseHeldAnswers();
    waitForTask(std::move(closing));
    EXPECT_EQ(set.openCount(), 0) << c.name;
    EXPECT_EQ(waitForTask(std::move(exchange)), c.outcome) << c.name;
    EXPECT_TRUE(testing::networkAccessThreadsBecomeAmong(threadsBefore_)) << c.name;
    service_.dropHeldAnswers();

    // A closed set closes what it is given: nothing more goes out.
    auto late = set.watch(client());
    EXPECT_TRUE(late->isClosed()) << c.name;
    EXPECT_EQ(waitForTask(ownedExchange(std::move(late), closeRequest(service_.baseUri()))), "network") << c.name;
  }
}

// Clients that closed or went before the closing do not hold it up; one kept open with nothing in
// flight is closed when the bound has passed.
TEST_F(BoundedJsonHttpClientSetTest, OnlyOpenClientsHoldTheClosingUp) {
  for (const bool keptOpen : {false, true}) {
    BoundedJsonHttpClientSet set;
    set.watch(client())->close();
    set.watch(client()).reset();
    std::unique_ptr<BoundedJsonHttpClient> idle = keptOpen ? set.watch(client()) : nullptr;
    EXPECT_EQ(set.openCount(), keptOpen ? 1 : 0);
    // With nothing open the closing completes without waiting for its bound.
    auto closing = set.closeWithin(keptOpen ? std::chrono::milliseconds(50) : std::chrono::hours(1));
    waitForTask(std::move(closing));
    EXPECT_EQ(set.openCount(), 0);
    if (idle) EXPECT_TRUE(idle->isClosed());
  }
}

// The close paths under the sanitizers: in each round four exchanges against a service on its own
// thread (one answer held, one body stalled, two answered), cut at a different moment of their
// connection, TLS handshake, head or body by the client's close or its destruction. Every exchange
// ends and no network thread is left.
TEST(BoundedJsonHttpClientClosePathsTest, ClientsClosedOrDestroyedMidExchangeEndEveryExchangeAndThread) {
  testing::ThreadedControlPlaneService service;
  const QUrl base = service.service().baseUri();
  const auto authorities = service.service().trustedAuthorities();
  const std::set<QString> threadsBefore = testing::networkAccessThreadIds();
  for (int round = 0; round < 24; ++round) {
    service.onThread([&] {
      service.service().injectFault(kClosePath, ControlPlaneFault::of(Kind::holdAnswer));
      service.service().injectFault(kClosePath, ControlPlaneFault::of(Kind::stallBody));
    });
    auto client = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
    std::vector<QCoro::Task<std::string>> exchanges;
    for (int i = 0; i < 4; ++i) {
      exchanges.push_back([](BoundedJsonHttpClient &used, BoundedJsonHttpRequest r) -> QCoro::Task<std::string> {
        try {
          auto sending = sendBoundedJsonHttpRequest(used, std::move(r), closeFailures());
          co_await std::move(sending);
        } catch (const std::runtime_error &failure) {
          co_return failure.what();
        }
        co_return "ok";
      }(*client, closeRequest(base)));
    }
    QEventLoop pause;
    QTimer::singleShot(round * 3, &pause, &QEventLoop::quit);
    pause.exec();
    if (round % 2 == 0) client->close();
    client.reset();
    service.onThread([&] { service.service().dropHeldAnswers(); });
    for (auto &exchange : exchanges) {
      const std::string outcome = waitForTask(std::move(exchange));
      EXPECT_TRUE(outcome == "status" || outcome == "network" || outcome == "response_failure") << round << outcome;
    }
  }
  EXPECT_TRUE(testing::networkAccessThreadsBecomeAmong(threadsBefore));
}

// A client closed or destroyed while its network thread waits on this thread: the thread reports the
// end of its TLS handshake to the reply and waits until the UI thread has taken it, which it cannot
// while it sleeps here. Closing ends the reply before it joins the thread, so the thread is gone,
// still without an event taken, instead of being left running after a join that gave up.
TEST(BoundedJsonHttpClientClosePathsTest, AClientClosedWhileItsThreadWaitsOnTheHandshakeEndsThatThread) {
  testing::ThreadedControlPlaneService service;
  const QUrl uri = boundedJsonUriFor(service.service().baseUri(), kClosePath);
  const std::set<QString> threadsBefore = testing::networkAccessThreadIds();
  for (const bool destroyed : {false, true}) {
    auto client = BoundedJsonHttpClient::withTrustedAuthorities(service.service().trustedAuthorities());
    // Without a body the request goes to the network thread at once, with no event taken here.
    ASSERT_NE(client->start(QNetworkRequest(uri), "GET", QByteArray(), false), nullptr);
    QThread::msleep(1'000);
    if (destroyed) {
      client.reset();
    } else {
      client->close();
    }
    EXPECT_TRUE(testing::networkAccessThreadsBecomeAmong(threadsBefore)) << destroyed;
    client.reset();
    testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace qf
