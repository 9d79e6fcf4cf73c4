// The close paths of the HTTP client, many times and under the sanitizers, against the local service on
// its own thread: clients closed or destroyed while their exchanges connect, wait for a head or read a
// stalled body, and while their network thread waits on this one at the end of a TLS handshake.
#include "network/transport/bounded_json_http_client.h"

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

// The close paths under the sanitizers: in each round four exchanges against a service on its own
// thread (one answer held, one body stalled, two answered), cut at a different moment of their
// connection, TLS handshake, head or body by the client's close or its destruction. Every exchange
// ends and no network thread is left.
TEST(BoundedJsonHttpClientClosePathsTest, ClientsClosedOrDestroyedMidExchangeEndEveryExchangeAndThread) {
  testing::ThreadedControlPlaneService service;
  const QUrl base = service.service().baseUri();
  const auto authorities = service.service().trustedAuthorities();
  const int threadsBefore = testing::networkAccessThreads();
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
  EXPECT_TRUE(testing::networkAccessThreadsBecome(threadsBefore));
}

// A client closed or destroyed while its network thread waits on this thread: the thread reports the
// end of its TLS handshake to the reply and waits until the UI thread has taken it, which it cannot
// while it sleeps here. Closing ends the reply before it joins the thread, so the thread is gone,
// still without an event taken, instead of being left running after a join that gave up.
TEST(BoundedJsonHttpClientClosePathsTest, AClientClosedWhileItsThreadWaitsOnTheHandshakeEndsThatThread) {
  testing::ThreadedControlPlaneService service;
  const QUrl uri = boundedJsonUriFor(service.service().baseUri(), kClosePath);
  const int threadsBefore = testing::networkAccessThreads();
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
    EXPECT_TRUE(testing::networkAccessThreadsBecome(threadsBefore)) << destroyed;
    client.reset();
    testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace qf
