/*
 * Checks how one JSON exchange over HTTP ends, as seen by a caller that supplies its own
 * exceptions. The tests inject a fault for one path of a local service, send a request through
 * exchange(), and compare a single string that holds either the answer or the tag of the failure
 * that was chosen. Request counts at the service show whether something was sent at all. The rules
 * for base URIs are tested on their own, without a server.
 */
#include "network/transport/bounded_json_http.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <stdexcept>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;
using Kind = ControlPlaneFault::Kind;

const QString kPath = QStringLiteral("/v1/control-plane/auth/challenges");

// Each factory tags its exception so a test can tell which one the transport chose.
class Tagged : public std::runtime_error {
 public:
  explicit Tagged(const std::string &tag) : std::runtime_error(tag) {}
};

// The arguments go into the tag, so a test can check them too: an unexpected 404 without a usable
// body becomes "status:404:{}". The response headers are not recorded.
BoundedJsonFailureFactories taggedFactories() {
  BoundedJsonFailureFactories f;
  f.networkFailure = [] { return std::make_exception_ptr(Tagged("network")); };
  f.protocolFailure = [](const std::string &code) { return std::make_exception_ptr(Tagged("protocol:" + code)); };
  f.requestTimeout = [] { return std::make_exception_ptr(Tagged("request_timeout")); };
  f.responseFailure = [] { return std::make_exception_ptr(Tagged("response_failure")); };
  f.responseTimeout = [] { return std::make_exception_ptr(Tagged("response_timeout")); };
  f.statusFailure = [](int status, const Json &body, const BoundedJsonHeaders &) {
    return std::make_exception_ptr(Tagged("status:" + std::to_string(status) + ":" + writeCanonicalJson(body)));
  };
  return f;
}

class BoundedJsonHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listen()); }

  std::unique_ptr<BoundedJsonHttpClient> trustingClient() {
    return BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
  }

  // The default cap of 64 bytes is small enough for short literal bodies to reach it. Tests that
  // read the service's real answers raise it to 4096, so that the cap does not decide their
  // outcome.
  BoundedJsonHttpRequest request(int expected = 200, qint64 cap = 64) {
    BoundedJsonHttpRequest r;
    r.body = Json{{"accountId", "x"}};
    r.expectedStatuses = {expected};
    r.responseCapBytes = cap;
    r.method = "POST";
    r.uri = boundedJsonUriFor(service_.baseUri(), kPath);
    return r;
  }

  // "ok:<status>:<json>" or the tag of the exception.
  std::string exchange(BoundedJsonHttpRequest r, BoundedJsonHttpClient *client = nullptr) {
    // Without a client from the caller, a fresh one lives just for this call. A client passed in
    // stays with the caller, which lets a test close it first and then see what a later exchange
    // does.
    auto owned = client ? nullptr : trustingClient();
    BoundedJsonHttpClient &used = client ? *client : *owned;
    try {
      const auto response = waitForTask(sendBoundedJsonHttpRequest(used, std::move(r), taggedFactories()));
      return "ok:" + std::to_string(response.statusCode) + ":" + writeCanonicalJson(response.json);
    } catch (const Tagged &tagged) {
      return tagged.what();
    } catch (const ControlPlaneProtocolException &protocol) {
      // "fixed:" marks an exception that did not come from the caller's factories but has a type
      // of its own. Other exception types are not caught here and fail the test.
      return "fixed:" + protocol.code();
    }
  }

  ControlPlaneTestService service_;
};

TEST(BoundedJsonUriTest, BaseUriRules) {
  const struct {
    const char *uri;
    bool insecureLoopback;
    bool accepted;
  } cases[] = {
      {"https://cp.example/api/", false, true},  {"http://127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080", true, true},     {"http://[::1]:8080", true, true},
      {"http://localhost:8080", true, false},    {"https://user@cp.example", false, false},
      {"https://cp.example/?q=1", false, false}, {"https://cp.example/#f", false, false},
      {"ftp://cp.example", true, false},
  };
  for (const auto &c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(validateBoundedJsonBaseUri(QUrl(c.uri), c.insecureLoopback)) << c.uri;
    } else {
      EXPECT_THROW(validateBoundedJsonBaseUri(QUrl(c.uri), c.insecureLoopback), std::invalid_argument) << c.uri;
    }
  }
  // The base's trailing slash and the path's leading one are merged, so "/api/" and "/spaces" give
  // "/api/spaces" without a double slash.
  EXPECT_EQ(boundedJsonUriFor(QUrl("https://cp.example/api/"), "/spaces").toString(),
            QStringLiteral("https://cp.example/api/spaces"));
  EXPECT_EQ(boundedJsonUriFor(QUrl("https://cp.example/"), "/spaces").toString(),
            QStringLiteral("https://cp.example/spaces"));
  // toString() shows the URL in readable form, so the space appears decoded here. This does not
  // say how it is sent.
  EXPECT_EQ(boundedJsonUriFor(QUrl("https://cp.example"), "/spaces", {{{"a", "b c"}}}).toString(),
            QStringLiteral("https://cp.example/spaces?a=b c"));
}

// With the expected status, the media type is compared without regard to case or parameters, and
// the body must be a JSON object in valid UTF-8 without duplicate keys. With an unexpected status
// the same defects are not reported: the status failure wins, carrying the body if it parses as an
// object and {} otherwise.
TEST_F(BoundedJsonHttpTest, ContentTypeAndBodyShapeAreChecked) {
  const struct {
    int status;
    QByteArray contentType;
    QByteArray body;
    std::string expected;
  } cases[] = {
      {200, "Application/JSON ; charset=utf-8", "{\"a\":1}", "ok:200:{\"a\":1}"},
      {200, "text/json", "{\"a\":1}", "protocol:invalid_content_type"},
      {200, "", "{\"a\":1}", "protocol:invalid_content_type"},
      {200, "application/json", "", "protocol:invalid_json"},
      {200, "application/json", "[1]", "protocol:invalid_json_object"},
      {200, "application/json", "{\"a\":\"\xff\"}", "protocol:invalid_json"},
      {200, "application/json", "{\"a\":1,\"a\":2}", "protocol:invalid_json"},
      {404, "text/html", "<html></html>", "status:404:{}"},
      {409, "application/json", "not json", "status:409:{}"},
      {409, "application/json", "{\"error\":{}}", "status:409:{\"error\":{}}"},
  };
  for (const auto &c : cases) {
    service_.injectFault(kPath, ControlPlaneFault::replacing(c.status, c.body, c.contentType));
    EXPECT_EQ(exchange(request()), c.expected) << c.contentType.toStdString() << " " << c.body.toStdString();
  }
}

TEST_F(BoundedJsonHttpTest, ResponseCapHoldsForDeclaredAndStreamedBodies) {
  // The frame around the x characters takes 8 bytes, 6 before and 2 after. So 56 of them make
  // exactly 64 bytes, which is still allowed, and 57 make 65, one over the cap.
  const QByteArray atCap = "{\"a\":\"" + QByteArray(64 - 8, 'x') + "\"}";
  ASSERT_EQ(atCap.size(), 64);
  const QByteArray overCap = "{\"a\":\"" + QByteArray(64 - 7, 'x') + "\"}";
  // A chunked body declares no length, so the excess can only be noticed while reading. Both ways
  // must draw the line at the same byte.
  for (const bool chunked : {false, true}) {
    auto fault = ControlPlaneFault::replacing(200, atCap);
    fault.chunked = chunked;
    service_.injectFault(kPath, fault);
    EXPECT_EQ(exchange(request()).substr(0, 6), "ok:200") << chunked;
    fault.rawBody = overCap;
    service_.injectFault(kPath, fault);
    EXPECT_EQ(exchange(request()), "protocol:response_too_large") << chunked;
  }
  // A declared length over the cap is refused before the body is read; with an unexpected status it
  // is a status failure with an empty object.
  auto lying = ControlPlaneFault::replacing(200, "{}");
  // The head announces 1048576 bytes while the body has just 2, so the refusal can only come from
  // the declared length.
  lying.declaredLength = 1 << 20;
  service_.injectFault(kPath, lying);
  EXPECT_EQ(exchange(request()), "protocol:response_too_large");
  auto big = ControlPlaneFault::replacing(500, overCap);
  // Sent in chunks, these 65 bytes exceed the cap only during reading, and even then the status is
  // reported instead of "response_too_large".
  big.chunked = true;
  service_.injectFault(kPath, big);
  EXPECT_EQ(exchange(request()), "status:500:{}");
}

TEST_F(BoundedJsonHttpTest, RequestCapRefusesBeforeSending) {
  BoundedJsonHttpRequest r = request();
  const std::string text = writeCanonicalJson(*r.body);
  // The limit is inclusive and measured on the canonical text: {"accountId":"x"} is 17 bytes, so
  // 17 passes and 16 is refused.
  r.maxRequestBytes = static_cast<qint64>(text.size());
  service_.injectFault(kPath, ControlPlaneFault::replacing(200, "{}"));
  EXPECT_EQ(exchange(r), "ok:200:{}");
  EXPECT_EQ(service_.requestCount(kPath), 1);
  r.maxRequestBytes = static_cast<qint64>(text.size()) - 1;
  EXPECT_EQ(exchange(r), "fixed:request_too_large");
  // The count is still 1 from the first exchange, so the refused request never reached the
  // service.
  EXPECT_EQ(service_.requestCount(kPath), 1);
}

TEST_F(BoundedJsonHttpTest, RedirectsAreNotFollowed) {
  auto fault = ControlPlaneFault::of(Kind::redirect);
  // The target is on the same service, so a client that followed the redirect would show up in the
  // request count of that path.
  fault.location = (service_.origin() + "/v1/control-plane/owner/bootstrap").toUtf8();
  service_.injectFault(kPath, fault);
  EXPECT_EQ(exchange(request()), "status:307:{}");
  EXPECT_EQ(service_.requestCount(QStringLiteral("/v1/control-plane/owner/bootstrap")), 0);
  // An expected redirect status is read like any other answer.
  service_.injectFault(kPath, fault);
  EXPECT_EQ(exchange(request(307)), "ok:307:{}");
}

TEST_F(BoundedJsonHttpTest, OneBudgetCoversHeadAndBody) {
  auto delayed = ControlPlaneFault::of(Kind::delayAnswer);
  delayed.delay = std::chrono::milliseconds(5000);
  // The answer comes after 5000 ms and the budget is 1500 ms, so time runs out before a head
  // arrives. That is the request timeout.
  service_.injectFault(kPath, delayed);
  BoundedJsonHttpRequest r = request(403, 4096);
  r.budget = std::chrono::milliseconds(1500);
  EXPECT_EQ(exchange(r), "request_timeout");

  service_.injectFault(kPath, ControlPlaneFault::of(Kind::stallBody));
  // The stalled fault sends the head and then holds the body. The service answers this incomplete
  // request with 400, so 400 has to be the expected status for the exchange to wait for the body
  // and end in the response timeout.
  r = request(400, 4096);
  r.budget = std::chrono::milliseconds(1500);
  EXPECT_EQ(exchange(r), "response_timeout");
  // The same stall on an unexpected status is a status failure without a body.
  service_.injectFault(kPath, ControlPlaneFault::of(Kind::stallBody));
  r = request(200, 4096);
  // With these three fields the service answers 403 instead of 400. As 200 is expected, running
  // out of time in the body no longer counts as a timeout.
  r.body = Json{{"accountId", "x"}, {"deviceKeyId", "y"}, {"action", "access_token.issue"}};
  r.budget = std::chrono::milliseconds(1500);
  EXPECT_EQ(exchange(r), "status:403:{}");
}

TEST_F(BoundedJsonHttpTest, LostAnswersAndUntrustedServersAreNetworkFailures) {
  // The service handles this request and counts it, but its answer is lost. The caller sees the
  // same "network" as when nothing was sent, so this failure does not tell whether the request
  // took effect.
  service_.injectFault(kPath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(exchange(request()), "network");
  // The system's authorities do not know the test authority.
  auto untrusting = BoundedJsonHttpClient::withSystemTrust();
  EXPECT_EQ(exchange(request(), untrusting.get()), "network");
  // Still 1, from the lost answer above: the untrusting client gave up before its request was
  // delivered.
  EXPECT_EQ(service_.requestCount(kPath), 1);
}

TEST_F(BoundedJsonHttpTest, CloseCancelsExchangesInFlight) {
  auto delayed = ControlPlaneFault::of(Kind::delayAnswer);
  delayed.delay = std::chrono::milliseconds(5000);
  service_.injectFault(kPath, delayed);
  auto client = trustingClient();
  auto task = sendBoundedJsonHttpRequest(*client, request(403, 4096), taggedFactories());
  // The timer fires while waitForTask runs the event loop, 300 ms into an answer that is delayed
  // by 5000 ms, so the close meets an exchange still in flight. The client must outlive the task,
  // which uses it by reference.
  QTimer::singleShot(300, [&] { client->close(); });
  try {
    waitForTask(std::move(task));
    FAIL() << "the exchange finished";
  } catch (const Tagged &tagged) {
    EXPECT_EQ(std::string(tagged.what()), "network");
  }
  EXPECT_TRUE(client->isClosed());
  // Closing is final: a new exchange on the same client ends in the same network failure as the
  // cancelled one.
  EXPECT_EQ(exchange(request(), client.get()), "network");
}

}  // namespace
}  // namespace qf
