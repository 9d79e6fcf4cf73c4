// One camera installation in a process of its own, for the motion-alert tests that kill it and that
// give each installation a Secret Service of its own: a real composition root over the Secret Service
// of this process's session bus, against the test's local service. It prints "step:<name>" at each
// durable step of its alert outbox and, given that step's name, stops there until it is killed.
//   alert_camera_helper <directory> <origin> <ca.pem> <mode> <stop-step|none>
// Modes:
//   enroll   starts as a fresh installation (its keychain emptied), prints "identity:<public key>:
//            <fingerprint>" (base64url), reads "<account> <space> <camera> <device key>" from its input,
//            keeps that camera enrollment, prints "enrolled" and ends;
//   run      alerts on (with their recovery pass) and motion from the test patterns; prints
//            "alerts:<published>:<failed>:<dropped>" on each change of its alerts; runs until killed;
//   recover  alerts on, then one more recovery pass of the outbox; prints "pending:<count>" and ends.
// Steps: "stored" (the outbox wrote the attempt), "sending" (it read the write back: the request goes
// out next), "acknowledged" (the service answered: the outbox is about to remove the attempt),
// "removed" (the attempt is gone from the keychain).
#include "alert_installation.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "platform/keychain/secret_service_keychain.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

namespace qf {
namespace {

QString stopAt;

void mark(const char *step) {
  std::printf("step:%s\n", step);
  std::fflush(stdout);
  if (stopAt == QLatin1String(step)) {
    for (;;) ::pause();
  }
}

QString base64Url(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The keychain of the root, telling the steps of the alert outbox's record as they happen.
class MarkingKeychain final : public Keychain {
 public:
  explicit MarkingKeychain(std::unique_ptr<Keychain> inner) : inner_(std::move(inner)) {}

  QCoro::Task<std::optional<SecretBytes>> read(QString key) override {
    const bool outbox = isOutbox(key);
    if (outbox && phase_ == Phase::verified) {
      phase_ = Phase::idle;
      mark("acknowledged");
    }
    auto reading = inner_->read(std::move(key));
    auto value = co_await std::move(reading);
    if (outbox && phase_ == Phase::written) {
      phase_ = Phase::verified;
      mark("sending");
    }
    co_return value;
  }
  QCoro::Task<> write(QString key, SecretBytes value) override {
    const bool outbox = isOutbox(key);
    auto writing = inner_->write(std::move(key), std::move(value));
    co_await std::move(writing);
    if (outbox) {
      phase_ = Phase::written;
      mark("stored");
    }
  }
  QCoro::Task<> remove(QString key) override {
    const bool outbox = isOutbox(key);
    auto removing = inner_->remove(std::move(key));
    co_await std::move(removing);
    if (outbox) {
      phase_ = Phase::idle;
      mark("removed");
    }
  }
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override { return inner_->readAll(); }
  QCoro::Task<> deleteAll() override { return inner_->deleteAll(); }

 private:
  enum class Phase { idle, written, verified };
  static bool isOutbox(const QString &key) {
    return key == QLatin1String(QuillfenceCameraMotionAlertOutbox::kStorageKey);
  }
  std::unique_ptr<Keychain> inner_;
  Phase phase_ = Phase::idle;
};

int enroll(testing::AlertCamera &camera) {
  const CameraDeviceIdentity identity = camera.identity();
  std::printf("identity:%s:%s\n", qPrintable(base64Url(identity.publicKeySpki())),
              qPrintable(base64Url(identity.fingerprintSha256())));
  std::fflush(stdout);
  std::string account, space, cameraId, deviceKey;
  if (!(std::cin >> account >> space >> cameraId >> deviceKey)) return 5;
  camera.saveEnrollment(QString::fromStdString(account), QString::fromStdString(space),
                        QString::fromStdString(cameraId), QString::fromStdString(deviceKey));
  std::printf("enrolled\n");
  std::fflush(stdout);
  return 0;
}

int run(const QStringList &args) {
  if (args.size() != 6) return 2;
  const QString mode = args[4];
  stopAt = args[5];
  const auto authorities = QSslCertificate::fromPath(args[3]);
  if (authorities.isEmpty()) return 3;
  if (mode == QLatin1String("enroll")) waitForTask(SecretServiceKeychain().deleteAll());
  testing::AlertCamera camera(
      testing::buildAlertRoot({QUrl(args[2]), args[2], authorities},
                              std::make_unique<MarkingKeychain>(std::make_unique<SecretServiceKeychain>()), args[1]));
  if (mode == QLatin1String("enroll")) return enroll(camera);
  if (!camera.startAlerts()) return 4;
  if (mode == QLatin1String("recover")) {
    const auto report = waitForTask(camera.services->motionAlerts().outbox()->recoverPending());
    std::printf("pending:%d\n", report.pendingCount);
    std::fflush(stdout);
    return 0;
  }
  QObject::connect(camera.alerts.get(), &CameraMotionAlertController::stateChanged, [&camera] {
    const CameraMotionAlertState &state = camera.alerts->state();
    std::printf("alerts:%d:%d:%d\n", state.publishedCount, state.failedCount, state.droppedCount);
    std::fflush(stdout);
  });
  const std::string failure = camera.startMotion();
  if (!failure.empty()) {
    std::printf("failed:%s\n", failure.c_str());
    std::fflush(stdout);
    return 6;
  }
  return QGuiApplication::exec();
}

}  // namespace
}  // namespace qf

// Read by AddressSanitizer at start-up when the build has it: Qt, GLib and libsecret keep
// process-lifetime allocations that are not leaks of ours (as in the tests' own main).
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv) {
  // A helper the test no longer waits for must not outlive it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return qf::run(app.arguments());
}
