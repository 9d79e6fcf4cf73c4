/*
 * Checks how failures of a control-plane call reach the caller: which code, message and retry hint
 * they carry. The first tests feed the parsers for error bodies, Retry-After values and deletion
 * times directly, without a server. The fixture then runs real clients against a local HTTPS
 * service that can be told to disturb single answers. Together they cover refusals before anything
 * is sent, statuses returned by the server, and exchanges that break or take too long.
 */
#include "network/controlplane/control_plane_api_client.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/controlplane/device_authentication.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/identity/account_device_identity.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

// The message is taken as Json and not as text, so that a row can put a number there and break the
// expected shape.
Json errorOf(const char *code, const Json &message = "any text") {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}

TEST(ControlPlaneApiErrorTest, ServerCodesAreKeptOnlyInTheExactErrorShape) {
  // A code is kept only if the body holds exactly an error with a known code and a text message;
  // an extra field at either level, a numeric message or an unknown code gives "server_error". The
  // retry flag does not depend on that: in these rows 408, 429 and 503 are retryable and 401, 404
  // and 409 are not.
  const struct {
    int status;
    Json body;
    std::string code;
    std::string message;
    bool retryable;
  } cases[] = {
      {503, errorOf("shutting_down"), "shutting_down", "The control-plane service is temporarily unavailable.", true},
      {409, errorOf("conflict"), "conflict", "The control-plane request was rejected.", false},
      {409, errorOf("no_such_code"), "server_error", "The control-plane request was rejected.", false},
      {409, Json{{"error", {{"code", "conflict"}, {"message", "m"}, {"extra", 1}}}}, "server_error",
       "The control-plane request was rejected.", false},
      {409, errorOf("conflict", 7), "server_error", "The control-plane request was rejected.", false},
      {409, Json{{"error", {{"code", "conflict"}, {"message", "m"}}}, {"more", 1}}, "server_error",
       "The control-plane request was rejected.", false},
      {404, Json::object(), "server_error", "The control-plane request was rejected.", false},
      {401, errorOf("authentication_failed"), "authentication_failed", "The account device proof was rejected.", false},
      {408, errorOf("invalid_request"), "invalid_request", "The control-plane request was rejected.", true},
      {429, errorOf("rate_limited"), "rate_limited", "Too many control-plane requests. Try again later.", true},
  };
  for (const auto &c : cases) {
    const auto error = parseControlPlaneApiError(c.status, c.body, std::nullopt);
    EXPECT_EQ(error.code(), c.code) << c.body.dump();
    EXPECT_EQ(error.message(), c.message) << c.body.dump();
    EXPECT_EQ(error.retryable(), c.retryable) << c.body.dump();
    EXPECT_EQ(error.statusCode(), c.status);
    // The server's own text is never kept.
    EXPECT_EQ(error.printed().find("any text"), std::string::npos);
  }
}

TEST(ControlPlaneApiErrorTest, RetryAfterIsWholeSecondsCappedAtTenMinutes) {
  using std::chrono::seconds;
  // 7200 seconds are cut down to the cap of 600, and blanks around the number are ignored.
  EXPECT_EQ(parseControlPlaneRetryAfter(std::string("7200")), seconds(600));
  EXPECT_EQ(parseControlPlaneRetryAfter(std::string(" 7 ")), seconds(7));
  // Zero, signs, inner blanks, fractions and words give no value at all, the same result as a
  // missing header, so a caller handles one case for both.
  for (const char *refused : {"0", "-3", "+30", "3 0", "--3", "soon", "", "1.5"}) {
    EXPECT_FALSE(parseControlPlaneRetryAfter(std::string(refused)).has_value()) << refused;
  }
  EXPECT_FALSE(parseControlPlaneRetryAfter(std::nullopt).has_value());
}

TEST(ControlPlaneApiErrorTest, DeletedAtReaderAcceptsOnlyTheCanonicalForm) {
  EXPECT_EQ(controlplane::readDeletedAt(Json{{"deletedAt", "2030-01-02T03:04:05.000Z"}}).toMSecsSinceEpoch(),
            QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC).toMSecsSinceEpoch());
  // Each text is close to valid: no milliseconds, an offset in place of Z, month 13, six fraction
  // digits. The last has the right form but is the epoch itself, which is refused as a deletion
  // time.
  for (const char *refused : {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05.000+00:00", "2030-13-02T03:04:05.000Z",
                              "2030-01-02T03:04:05.123000Z", "1970-01-01T00:00:00.000Z"}) {
    try {
      controlplane::readDeletedAt(Json{{"deletedAt", refused}});
      ADD_FAILURE() << refused;
    } catch (const ControlPlaneProtocolException &error) {
      EXPECT_EQ(error.code(), "invalid_deletedAt");
    }
  }
}

class ControlPlaneApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listen()); }

  std::unique_ptr<ControlPlaneApiClient> client() {
    ControlPlaneApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
    // Each call returns a new client, so closing one in a test does not affect another.
    return std::make_unique<ControlPlaneApiClient>(false, service_.baseUri(), service_.origin(), std::move(options));
  }

  // The code of the failure a call ends with, or "ok".
  template <typename T>
  static std::string outcome(QCoro::Task<T> task) {
    // Only the two control-plane exceptions become text. Any other exception passes through and
    // fails the test.
    try {
      waitForTask(std::move(task));
      return "ok";
    } catch (const ControlPlaneApiException &error) {
      return "api:" + error.code();
    } catch (const ControlPlaneProtocolException &error) {
      return "protocol:" + error.code();
    }
  }

  ControlPlaneTestService service_;
};

TEST_F(ControlPlaneApiClientTest, ConstructionValidatesUriAndOrigin) {
  EXPECT_THROW(ControlPlaneApiClient(false, QUrl("http://127.0.0.1:1"), service_.origin()), std::invalid_argument);
  try {
    // One trailing slash is enough for a refusal. This one is a protocol failure with a code,
    // whereas the plain http address above is an invalid argument.
    ControlPlaneApiClient(false, service_.baseUri(), service_.origin() + "/");
    ADD_FAILURE();
  } catch (const ControlPlaneProtocolException &error) {
    EXPECT_EQ(error.code(), "invalid_authentication_origin");
  }
}

TEST_F(ControlPlaneApiClientTest, ClosedClientFailsBeforeAnyOtherCheck) {
  auto api = client();
  api->close();
  // Closing twice is allowed.
  api->close();
  // This text is no valid bearer token, so an open client would have a reason of its own to refuse
  // it. Getting "client_closed" shows that the closed state is checked first.
  const std::string bad = "not a token";
  EXPECT_EQ(outcome(api->requestJson(200, "GET", "/v1/control-plane/x", SecretBytes(bad.begin(), bad.end()))),
            "api:client_closed");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ControlPlaneApiClientTest, StatusFailuresCarryCodeAndRetryHint) {
  auto api = client();
  const QString path = QStringLiteral("/v1/control-plane/auth/challenges");
  // The fault covers one answer. The same request sent again below therefore gets the server's own
  // verdict on the unknown device.
  auto limited = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
  limited.retryAfter = "7200";
  service_.injectFault(path, limited);
  try {
    waitForTask(createAuthenticationChallenge(*api, QString(22, 'A'), QString(22, 'A')));
    ADD_FAILURE();
  } catch (const ControlPlaneApiException &error) {
    EXPECT_EQ(error.code(), "rate_limited");
    EXPECT_EQ(error.statusCode(), 429);
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.retryAfter(), std::chrono::seconds(600));
  }
  // An unknown device is refused by the server with its code.
  EXPECT_EQ(outcome(createAuthenticationChallenge(*api, QString(22, 'A'), QString(22, 'A'))),
            "api:device_not_authorized");
  // A bearer token the server does not know is 401.
  const std::string token = std::string(43, 'A');
  EXPECT_EQ(outcome(api->requestJson(200, "POST", "/v1/control-plane/x", SecretBytes(token.begin(), token.end()),
                                     Json::object())),
            "api:invalid_credential");
  // A body over 2,048 bytes never leaves.
  const std::size_t before = service_.requests().size();
  EXPECT_EQ(outcome(api->requestJson(200, "POST", "/v1/control-plane/x", std::nullopt,
                                     Json{{"pad", std::string(2100, 'x')}})),
            "protocol:request_too_large");
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(ControlPlaneApiClientTest, TransportFailuresMapToTheFiveConstants) {
  const QString path = QStringLiteral("/v1/control-plane/auth/challenges");
  service_.injectFault(path, ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  // The temporary client lives until the end of the full expression, and outcome() waits inside
  // it, so the client outlasts its call.
  EXPECT_EQ(outcome(createAuthenticationChallenge(*client(), QString(22, 'A'), QString(22, 'A'))), "api:network_error");

  ControlPlaneApiClientOptions options;
  options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
  // The client gives up after 600 ms and the answer comes after 2,500 ms, a gap wide enough for a
  // slow machine.
  options.requestTimeout = std::chrono::milliseconds(600);
  ControlPlaneApiClient slow(false, service_.baseUri(), service_.origin(), std::move(options));
  auto delayed = ControlPlaneFault::of(ControlPlaneFault::Kind::delayAnswer);
  delayed.delay = std::chrono::milliseconds(2500);
  service_.injectFault(path, delayed);
  EXPECT_EQ(outcome(createAuthenticationChallenge(slow, QString(22, 'A'), QString(22, 'A'))), "api:request_timeout");
}

}  // namespace
}  // namespace qf
