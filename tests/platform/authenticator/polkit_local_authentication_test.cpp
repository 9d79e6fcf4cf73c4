// The polkit plug-in against a stand-in polkit authority on a private D-Bus bus.
#include "platform/authenticator/polkit_local_authentication.h"

#include "core/async/wait_for_task.h"
#include "platform/authenticator/platform_app_authenticator.h"
#include "support/private_secret_service.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qf {
namespace {

// Holds just the id, the one field the tests vary; the stream operator fills in the others.
struct FakeActionDescription {
  QString id;
};

}  // namespace
}  // namespace qf

// The macro specializes a Qt template and must stand at global scope, which is why the namespaces
// are closed and reopened around it. QVariant::fromValue needs it for this type.
Q_DECLARE_METATYPE(qf::FakeActionDescription)

namespace qf {
namespace {

// An entry of EnumerateActions: (ssssssuuua{ss}).
QDBusArgument &operator<<(QDBusArgument &argument, const FakeActionDescription &action) {
  // The order and types have to match the signature: the id and five empty strings give ssssss,
  // the three quint32 values uuu, and the empty map a{ss}.
  argument.beginStructure();
  argument << action.id << QString() << QString() << QString() << QString() << QString() << quint32(0) << quint32(0)
           << quint32(2) << QMap<QString, QString>();
  argument.endStructure();
  return argument;
}
// Registering the type with Qt D-Bus requires this direction as well. Fields after the id are read
// and dropped, so that the argument stands at the end of the structure when it is closed.
const QDBusArgument &operator>>(const QDBusArgument &argument, FakeActionDescription &action) {
  argument.beginStructure();
  argument >> action.id;
  while (!argument.atEnd()) argument.asVariant();
  argument.endStructure();
  return argument;
}

// Answers CheckAuthorization as the test says, or holds it until CancelCheckAuthorization.
class FakeAuthority final : public QDBusVirtualObject {
 public:
  // The fields have a precedence: hold suppresses the reply altogether, a non-empty errorName
  // sends an error, and otherwise the two flags and the details are sent.
  struct Answer {
    bool authorized = false;
    bool challenge = false;
    QMap<QString, QString> details;
    QString errorName;
    QString errorMessage;
    bool hold = false;
  };

  QString introspect(const QString &) const override { return {}; }

  // Returning true tells Qt that the call has been dealt with, even when no reply has been sent
  // yet. For an unknown member false leaves the error reply to Qt.
  bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
    const QString member = message.member();
    if (member == QLatin1String("EnumerateActions")) {
      QList<FakeActionDescription> list;
      for (const QString &id : actions) list.append({id});
      connection.send(message.createReply(QVariant::fromValue(list)));
      return true;
    }
    if (member == QLatin1String("CheckAuthorization")) {
      const QList<QVariant> args = message.arguments();
      // Has to be const: on a const QDBusArgument beginStructure opens a structure for reading, on
      // a non-const one for writing. The subject is a kind string followed by a map of variants,
      // read in that order.
      const QDBusArgument subject = args.value(0).value<QDBusArgument>();
      subject.beginStructure();
      subject >> subjectKind;
      QMap<QString, QDBusVariant> fields;
      subject >> fields;
      subject.endStructure();
      subjectPid = fields.value(QStringLiteral("pid")).variant().toUInt();
      action = args.value(1).toString();
      flags = args.value(3).toUInt();
      cancellationId = args.value(4).toString();
      if (answer.hold) {
        // Keeping the message makes a later reply possible. Until then the caller's prompt stays
        // open.
        held = message;
        return true;
      }
      reply(message, connection);
      return true;
    }
    if (member == QLatin1String("CancelCheckAuthorization")) {
      // A default-constructed message is not a method call, so nothing is cancelled unless a call
      // is held and the id matches the one it came with.
      if (held.type() == QDBusMessage::MethodCallMessage && message.arguments().value(0).toString() == cancellationId) {
        connection.send(held.createErrorReply(QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"),
                                              QStringLiteral("cancelled")));
        // Cleared so that a second cancel cannot answer the same call twice.
        held = QDBusMessage();
      }
      // The cancel call needs a reply of its own, besides the error sent to the held one.
      connection.send(message.createReply());
      return true;
    }
    return false;
  }

  void reply(const QDBusMessage &message, const QDBusConnection &connection) {
    if (!answer.errorName.isEmpty()) {
      connection.send(message.createErrorReply(answer.errorName, answer.errorMessage));
      return;
    }
    // The result is one structure, not three separate values. A dismissed prompt, for example,
    // goes out as (false, false, {"polkit.dismissed": "true"}).
    QDBusArgument result;
    result.beginStructure();
    result << answer.authorized << answer.challenge << answer.details;
    result.endStructure();
    connection.send(message.createReply(QVariant::fromValue(result)));
  }

  QStringList actions;
  Answer answer;
  QString subjectKind;
  quint32 subjectPid = 0;
  QString action;
  quint32 flags = 0;
  QString cancellationId;
  QDBusMessage held;
};

// Puts the authenticator and the fake authority on two connections to a private bus, so calls pass
// through real D-Bus marshalling. SetUp leaves the authority out; a test that needs it calls
// startAuthority, and the others see a bus without polkit.
class PolkitLocalAuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString missing = testing::PrivateSecretService::missingToolReason();
    if (!missing.isEmpty()) GTEST_SKIP() << "polkit tests need a private bus: " << missing.toStdString();
    // Just the bus is needed from this helper, so it starts without a keyring.
    ASSERT_TRUE(bus.start(testing::PrivateSecretService::Keyring::absent)) << bus.failureReason().toStdString();
    // Qt D-Bus can't marshal these types until they are registered, so this precedes any call that
    // carries them.
    qDBusRegisterMetaType<FakeActionDescription>();
    qDBusRegisterMetaType<QList<FakeActionDescription>>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    qDBusRegisterMetaType<QMap<QString, QDBusVariant>>();
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(bus.busAddress(), QStringLiteral("polkit-client")));
    authenticator = std::make_unique<PlatformAppAuthenticator>(std::make_unique<PolkitLocalAuthentication>(*client));
  }
  void TearDown() override {
    // The authenticator works over the client connection and goes first. This also runs after a
    // skipped SetUp, when the pointers are still null, hence the check on service.
    authenticator.reset();
    if (service) {
      service->unregisterObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"));
      QDBusConnection::disconnectFromBus(QStringLiteral("polkit-service"));
    }
    client.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("polkit-client"));
  }
  void startAuthority() {
    service = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(bus.busAddress(), QStringLiteral("polkit-service")));
    // The object is registered before the name, so a client that finds the service on the bus also
    // finds the object.
    ASSERT_TRUE(service->registerVirtualObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), &authority));
    ASSERT_TRUE(service->registerService(QStringLiteral("org.freedesktop.PolicyKit1")));
  }

  // Members are destroyed in reverse order, so the bus, declared first, outlives the connections
  // made to it.
  testing::PrivateSecretService bus;
  FakeAuthority authority;
  std::unique_ptr<QDBusConnection> service;
  std::unique_ptr<QDBusConnection> client;
  std::unique_ptr<PlatformAppAuthenticator> authenticator;
};

TEST_F(PolkitLocalAuthenticationTest, AvailableOnlyWithPolkitAndBothActionsInstalled) {
  EXPECT_EQ(waitForTask(authenticator->checkAvailability()), AppAuthenticationAvailability::notConfigured);
  EXPECT_EQ(waitForTask(authenticator->authenticate()), AppAuthenticationOutcome::unavailable);
  // The authenticator was built before the authority existed and is not rebuilt, so availability
  // must be asked for anew on each check.
  startAuthority();
  // One of the two required actions plus an unrelated one is not enough.
  authority.actions = {QStringLiteral("org.freedesktop.other"), QStringLiteral("org.quillfence.authenticate")};
  EXPECT_EQ(waitForTask(authenticator->checkAvailability()), AppAuthenticationAvailability::notConfigured);
  authority.actions.append(QStringLiteral("org.quillfence.authenticate-sensitive-action"));
  EXPECT_EQ(waitForTask(authenticator->checkAvailability()), AppAuthenticationAvailability::available);
}

TEST_F(PolkitLocalAuthenticationTest, AuthorityAnswersBecomeOutcomes) {
  startAuthority();
  using Answer = FakeAuthority::Answer;
  const QMap<QString, QString> dismissed{{QStringLiteral("polkit.dismissed"), QStringLiteral("true")}};
  // Both error rows carry the same D-Bus error name, so the message text decides: "is not
  // registered" means the action is not installed and gives unavailable, any other text gives
  // failed.
  const std::vector<std::pair<Answer, AppAuthenticationOutcome>> table = {
      {Answer{true, false, {}, {}, {}, false}, AppAuthenticationOutcome::authenticated},
      {Answer{false, false, {}, {}, {}, false}, AppAuthenticationOutcome::rejected},
      {Answer{false, false, dismissed, {}, {}, false}, AppAuthenticationOutcome::canceled},
      // No agent registered to answer the challenge.
      {Answer{false, true, {}, {}, {}, false}, AppAuthenticationOutcome::unavailable},
      {Answer{false,
              false,
              {},
              QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
              QStringLiteral("Action org.quillfence.authenticate is not registered"),
              false},
       AppAuthenticationOutcome::unavailable},
      {Answer{
           false, false, {}, QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"), QStringLiteral("other"), false},
       AppAuthenticationOutcome::failed},
  };
  for (const auto &[answer, expected] : table) {
    authority.answer = answer;
    EXPECT_EQ(waitForTask(authenticator->authenticate()), expected);
  }
  // The recorded fields are overwritten by each call, so these describe the last row of the table.
  // The pid must be that of this process, the one asking for authorization.
  EXPECT_EQ(authority.subjectKind, QStringLiteral("unix-process"));
  EXPECT_EQ(authority.subjectPid, static_cast<quint32>(::getpid()));
  EXPECT_EQ(authority.flags, 1u);
  EXPECT_EQ(authority.action, QStringLiteral("org.quillfence.authenticate"));
  authority.answer = Answer{true, false, {}, {}, {}, false};
  EXPECT_EQ(waitForTask(authenticator->authenticateSensitiveAction()), AppAuthenticationOutcome::authenticated);
  EXPECT_EQ(authority.action, QStringLiteral("org.quillfence.authenticate-sensitive-action"));
}

TEST_F(PolkitLocalAuthenticationTest, CancelStopsTheRunningPrompt) {
  startAuthority();
  authority.answer.hold = true;
  // Not awaited yet: the authority holds the call, so waiting here would not end until someone
  // cancelled.
  auto prompt = authenticator->authenticate();
  // Waits up to 3000 times 10 ms, about 30 seconds, for the call to arrive. The sleep runs the
  // event loop, without which the call would not be delivered. Cancelling any earlier would find
  // no held call to end.
  for (int i = 0; i < 3000 && authority.held.type() != QDBusMessage::MethodCallMessage; ++i) {
    waitForTask(QCoro::sleepFor(std::chrono::milliseconds(10)));
  }
  ASSERT_EQ(authority.held.type(), QDBusMessage::MethodCallMessage);
  waitForTask(authenticator->cancel());
  EXPECT_EQ(waitForTask(std::move(prompt)), AppAuthenticationOutcome::canceled);
  waitForTask(authenticator->cancel());  // nothing running: does nothing
}

}  // namespace
}  // namespace qf
