// The method-channel port against a scripted native layer: answer shapes, passed-on and sanitised
// native failures, the authorization time-out, close(), and the event streams going on after a bad
// event. Also the production layer of this desktop build, which answers that push is unsupported.
#include "push/port/platform_push_port.h"

#include "core/async/wait_for_task.h"
#include "push/port/unsupported_native_push_layer.h"
#include "push/port/scripted_native_push_layer.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf::testing {
namespace {

using Answer = ScriptedNativePushLayer::Answer;

// Reduces an operation to the port's failure code, "other:" with the text for a different standard
// exception, or "none". The handler for the port's own exception stands first so that its code is
// not lost in the general one.
std::string portFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const PlatformPushException &failure) {
    return failure.code();
  } catch (const std::exception &failure) {
    return std::string("other:") + failure.what();
  }
  return "none";
}

class PlatformPushPortTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedNativePushLayer> native_ = std::make_shared<ScriptedNativePushLayer>();
  // Built from native_, which therefore has to be declared before it. The 200 ms limit keeps the
  // time-out test short.
  MethodChannelPlatformPushPort port_{native_, std::chrono::milliseconds(200)};
};

TEST_F(PlatformPushPortTest, ReadsTokenPayloadsExactly) {
  struct Case {
    const char *name;
    Json payload;
    // One of three results: "token", "none-token" for a valid answer without an endpoint, or the
    // failure code.
    std::string outcome;
  };
  Json fcmSandbox = apnsTokenPayload();
  // The two FCM payloads differ in the environment alone, so the cases below show that this
  // provider is accepted in production and refused in the sandbox.
  fcmSandbox["provider"] = "fcm";
  fcmSandbox["environment"] = "sandbox";
  fcmSandbox["endpointToken"] = "cAbcdefghij_klmnopq-rs";
  Json fcm = fcmSandbox;
  fcm["environment"] = "production";
  // A complete payload has five keys. One more is refused even though the rest is valid, so a
  // native layer that adds a field has to be changed together with the port.
  Json extra = apnsTokenPayload();
  extra["x"] = 1;
  Json registeredText = apnsTokenPayload();
  registeredText["registered"] = "true";
  // APNs tokens are lower-case hex of even length up to 4096 characters. 4098 is even as well, so
  // that case fails on length and not on parity. An unregistered answer may carry no further key.
  const Case cases[] = {
      {"unregistered", Json{{"registered", false}}, "none-token"},
      {"unregistered with more", Json{{"registered", false}, {"provider", "apns"}}, "invalid_native_push_response"},
      {"apns", apnsTokenPayload(), "token"},
      {"4096 hex", apnsTokenPayload(QString(4096, QLatin1Char('a'))), "token"},
      {"4098 hex", apnsTokenPayload(QString(4098, QLatin1Char('a'))), "invalid_native_push_response"},
      {"upper hex", apnsTokenPayload(QStringLiteral("ABCD")), "invalid_native_push_response"},
      {"odd length", apnsTokenPayload(QStringLiteral("abc")), "invalid_native_push_response"},
      {"bad app id", apnsTokenPayload(QStringLiteral("abcd"), QStringLiteral(".x")), "invalid_native_push_response"},
      {"fcm", fcm, "token"},
      {"fcm in sandbox", fcmSandbox, "invalid_native_push_response"},
      {"sixth key", extra, "invalid_native_push_response"},
      {"registered as text", registeredText, "invalid_native_push_response"},
      {"not a map", Json("registered"), "invalid_native_push_response"},
  };
  for (const Case &k : cases) {
    native_->script("currentToken", Answer::of(k.payload));
    // New for each case, so a token from the case before cannot pass for a result when the call
    // throws.
    std::optional<PlatformPushToken> token;
    const std::string failure = portFailure([&] { token = waitForTask(port_.currentToken()); });
    const std::string outcome = failure != "none" ? failure : (token ? "token" : "none-token");
    EXPECT_EQ(outcome, k.outcome) << k.name;
  }
}

TEST_F(PlatformPushPortTest, PassesOnNativeCodesAndSanitisesTheRest) {
  struct Case {
    Answer answer;
    std::string code;
  };
  // Three known codes reach the caller unchanged. An unknown code and an unimplemented method both
  // become native_push_unavailable, so callers deal with a closed set of codes. An answer that
  // arrives but has the wrong text or type counts as invalid.
  const Case cases[] = {
      {Answer::error("native_push_operation_pending"), "native_push_operation_pending"},
      {Answer::error("notification_permission_required"), "notification_permission_required"},
      {Answer::error("native_push_unsupported"), "native_push_unsupported"},
      {Answer::error("some_other_code"), "native_push_unavailable"},
      {Answer::missing(), "native_push_unavailable"},
      {Answer::of("maybe"), "invalid_native_push_response"},
      {Answer::of(3), "invalid_native_push_response"},
  };
  for (const Case &k : cases) {
    native_->script("authorizationStatus", k.answer);
    EXPECT_EQ(portFailure([&] { waitForTask(port_.authorizationStatus()); }), k.code);
  }
  native_->script("authorizationStatus", Answer::of("provisional"));
  EXPECT_EQ(waitForTask(port_.authorizationStatus()), PlatformPushAuthorizationStatus::provisional);
  // A stop has to be confirmed: false is treated as a broken answer and not as "nothing to stop".
  // The scripted answer serves one call, so the second stop gets the normal one and succeeds.
  native_->script("stopRegistration", Answer::of(false));
  EXPECT_EQ(portFailure([&] { waitForTask(port_.stopRegistration()); }), "invalid_native_push_response");
  EXPECT_EQ(portFailure([&] { waitForTask(port_.stopRegistration()); }), "none");
  // The notificationId is missing, which makes the activation invalid. Without a scripted answer
  // there is no cold start activation, and that is an empty result and not a failure.
  native_->script("coldStartActivation", Answer::of(Json{{"v", 1}, {"kind", "motion_alert_available"}}));
  EXPECT_EQ(portFailure([&] { waitForTask(port_.coldStartActivation()); }), "invalid_native_push_response");
  EXPECT_FALSE(waitForTask(port_.coldStartActivation()).has_value());
}

TEST_F(PlatformPushPortTest, AuthorizationGivesUpAndIgnoresTheLateAnswer) {
  // Keeps the native answer back, so the first request runs into the 200 ms limit of the fixture.
  auto held = native_->hold("requestAuthorization");
  EXPECT_EQ(portFailure([&] { waitForTask(port_.requestAuthorization()); }), "native_push_authorization_timeout");
  // The late answer is "denied" and the next request yields authorized, so the two cannot be mixed
  // up: the old answer goes nowhere, and the request that timed out does not block a new one.
  held.succeed(Json("denied"));
  EXPECT_EQ(waitForTask(port_.requestAuthorization()), PlatformPushAuthorizationStatus::authorized);
}

TEST_F(PlatformPushPortTest, CloseEndsEveryOperationWithoutCallingNative) {
  waitForTask(port_.close());
  EXPECT_EQ(native_->callCount("close"), 1);
  EXPECT_EQ(portFailure([&] { waitForTask(port_.currentToken()); }), "native_push_closed");
  waitForTask(port_.close());
  // Closing twice reaches the native layer once, and an operation after the close fails in the
  // port before any native call.
  EXPECT_EQ(native_->callCount("close"), 1);
  EXPECT_EQ(native_->callCount("currentToken"), 0);

  auto other = std::make_shared<ScriptedNativePushLayer>();
  other->script("close", Answer::of(false));
  MethodChannelPlatformPushPort second(other);
  EXPECT_EQ(portFailure([&] { waitForTask(second.close()); }), "invalid_native_push_response");
  // The port counts as closed even though the native layer did not confirm it; the failure is
  // reported but does not reopen the port.
  EXPECT_TRUE(second.isClosed());
  // The printed form gives the type and no field values, so it can be logged without exposing an
  // endpoint.
  EXPECT_EQ(second.printed(), "MethodChannelPlatformPushPort(fields: [REDACTED])");
}

TEST_F(PlatformPushPortTest, EventStreamsGoOnAfterBadEvents) {
  // The four handlers write into one list, so the order across both streams is checked too.
  std::vector<std::string> seen;
  QObject::connect(&port_, &PlatformPushPort::tokenChanged, [&](const std::optional<PlatformPushToken> &token) {
    seen.push_back(token ? "token" : "unregistered");
  });
  QObject::connect(&port_, &PlatformPushPort::tokenEventFailed,
                   [&](const QString &code) { seen.push_back(code.toStdString()); });
  QObject::connect(&port_, &PlatformPushPort::activated,
                   [&](const PlatformPushActivation &) { seen.push_back("activation"); });
  QObject::connect(&port_, &PlatformPushPort::activationEventFailed,
                   [&](const QString &code) { seen.push_back("activation:" + code.toStdString()); });
  EXPECT_TRUE(native_->tokenEvents()->isOpen());
  native_->tokenEvents()->send(apnsTokenPayload());
  // Broken events have codes of their own, ending in "event", which keeps them apart from the
  // failures of method calls. The text of a native stream error, "boom", is not passed on.
  native_->tokenEvents()->send(Json{{"registered", "no"}});
  native_->tokenEvents()->sendError("boom");
  native_->tokenEvents()->send(Json{{"registered", false}});
  const std::string id = PushNotificationId(QByteArray(16, '\x01')).text().toStdString();
  // An id with a padding character at the end is refused; the same id without it is accepted on
  // the next line, so one text form is valid for 16 bytes.
  native_->activationEvents()->send(Json{{"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", id + "="}});
  native_->activationEvents()->send(Json{{"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", id}});
  const std::vector<std::string> expected = {"token",
                                             "invalid_native_push_event",
                                             "native_push_event_unavailable",
                                             "unregistered",
                                             "activation:invalid_native_push_event",
                                             "activation"};
  // Compared without waiting, so the events have to be delivered within send() itself.
  EXPECT_EQ(seen, expected);
}

// Asking for the status or permission gives "unsupported" as a normal result, and reading a token
// gives none; starting a registration is what throws. Stopping and closing succeed, so cleanup
// code needs no special case for the desktop.
TEST(UnsupportedNativePushLayerTest, TheDesktopBuildAnswersUnsupported) {
  auto port = createProductionPlatformPushPort();
  EXPECT_EQ(waitForTask(port->authorizationStatus()), PlatformPushAuthorizationStatus::unsupported);
  EXPECT_EQ(waitForTask(port->requestAuthorization()), PlatformPushAuthorizationStatus::unsupported);
  EXPECT_FALSE(waitForTask(port->currentToken()).has_value());
  EXPECT_EQ(portFailure([&] { waitForTask(port->startRegistration()); }), "native_push_unsupported");
  EXPECT_FALSE(waitForTask(port->coldStartActivation()).has_value());
  waitForTask(port->stopRegistration());
  waitForTask(port->close());
  EXPECT_EQ(portFailure([&] { waitForTask(port->authorizationStatus()); }), "native_push_closed");
}

}  // namespace
}  // namespace qf::testing
