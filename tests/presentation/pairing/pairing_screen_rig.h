#pragma once
// Pair device screens over real pairing controllers: each device has its own keychain, identity and
// credential vault and talks to the local pairing service over TLS on loopback. Time runs on one
// virtual UTC clock shared with the service; the controllers' waits advance it. The screens sit in an
// App Lock access scope whose policy is off, so their content is accessible.
#include "../applock/app_lock_rig.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/common/status_pill.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/pairing/qr_code_view.h"
#include "support/screen_text.h"
#include "security/store/platform_secret_store.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QTimer>

#include <QCoroTimer>

#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

namespace qf::testing {

// The text of the one QR code in `image`, or nothing.
inline std::optional<QString> decodeQrImage(const QImage &image) {
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result =
      ZXing::ReadBarcode(ZXing::ImageView(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                          static_cast<int>(gray.bytesPerLine())),
                         hints);
  if (!result.isValid()) return std::nullopt;
  return QString::fromStdString(result.text());
}

struct PairingScreenDevice {
  PairingScreenDevice(ControlPlaneTestService &service, const UtcClock &clock, PairingDelay delay) : clock_(clock) {
    auto owned = std::make_unique<InMemoryKeychain>();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
    identities = std::make_unique<InstallationIdentityRepository>(*store);
    vault = std::make_unique<PairCredentialVault>(*store, clock);
    options.utcNow = clock;
    options.delay = std::move(delay);
    authorities = service.trustedAuthorities();
    base = service.baseUri();
  }

  std::unique_ptr<PairingController> makeController() {
    auto authoritiesCopy = authorities;
    const QUrl baseCopy = base;
    return std::make_unique<PairingController>(
        [authoritiesCopy, baseCopy] {
          PairingApiClientOptions clientOptions;
          clientOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authoritiesCopy);
          return std::make_unique<PairingApiClientAdapter>(
              std::make_unique<PairingApiClient>(false, baseCopy, std::move(clientOptions)));
        },
        *vault, *identities, options);
  }

  // Opens the screen in an App Lock scope; the scope (and the screen) live until `close()`.
  PairDeviceScreen *open(PairingMode mode, PairingPurpose purpose, bool simple, AppLockController *lock,
                         PairingQrScanLauncher scan = {}, std::function<void()> startExistingCamera = {}) {
    PairDeviceScreenConfig config;
    config.controller = makeController();
    config.mode = mode;
    config.purpose = purpose;
    config.onCancelled = [this] { ++cancelled; };
    config.onPaired = [this] { ++paired; };
    config.scanQrCode = std::move(scan);
    config.utcNow = clock_;
    config.simpleFlow = simple;
    config.onStartExistingCamera = std::move(startExistingCamera);
    screen = new PairDeviceScreen(std::move(config));
    scope = std::make_unique<AppLockAccessScope>(lock, screen);
    useDarkTheme(scope.get());
    scope->resize(900, 1100);
    scope->show();
    return screen;
  }

  void close() {
    scope.reset();
    screen = nullptr;
  }

  const PairingState &state() const { return screen->controller()->state(); }

  UtcClock clock_;
  PairingControllerOptions options;
  QList<QSslCertificate> authorities;
  QUrl base;
  std::unique_ptr<PlatformSecretStore> store;
  std::unique_ptr<InstallationIdentityRepository> identities;
  std::unique_ptr<PairCredentialVault> vault;
  std::unique_ptr<AppLockAccessScope> scope;
  PairDeviceScreen *screen = nullptr;
  int cancelled = 0;
  int paired = 0;
};

inline QCoro::Task<> nextPairingTurn() {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(0);
  co_await timer;
}

// The visible button of `root` reading `text`, or nullptr.
inline QPushButton *pairingButtonNamed(QWidget *root, const QString &text) {
  for (QPushButton *button : root->findChildren<QPushButton *>()) {
    if (button->text() == text && button->isVisibleTo(root)) return button;
  }
  return nullptr;
}

// Types `text` into the focused editor as a key press carrying that text would.
inline void typeInto(QWidget *editor, const QString &text) {
  QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
  QApplication::sendEvent(editor, &press);
}

inline void pressReturn(QWidget *editor) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(editor, &press);
}

inline QrCodeView *qrViewOf(QWidget *root) { return root->findChild<QrCodeView *>(); }

// The comparison code as the screen shows it, or empty.
inline QString comparisonShownOf(QWidget *root) {
  auto *label = root->findChild<QLabel *>(QStringLiteral("pairing-comparison-code"));
  return label ? label->text() : QString();
}

// The labels of the visible status pills of `root` (the top bar's status and the expiry pills).
inline QStringList pillTexts(QWidget *root) {
  QStringList texts;
  for (StatusPill *pill : root->findChildren<StatusPill *>()) {
    if (pill->isVisibleTo(root)) texts << pill->label();
  }
  return texts;
}

inline bool pairingShows(QWidget *root, const QString &text) { return visibleTexts(root).contains(text); }

class PairingScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    service_.setNowEpochMs([this] { return nowUs_ / 1000; });
    waitForTask(lock_.controller->initialize());
    ASSERT_TRUE(lock_.controller->state().contentAccessible());
    QGuiApplication::clipboard()->clear();
  }

  UtcClock clock() {
    return [this] { return utcFromEpochMicros(nowUs_); };
  }

  PairingDelay virtualDelay() {
    return [this](std::chrono::milliseconds duration, std::shared_ptr<PairingCancellation>) -> QCoro::Task<> {
      return advanceAndTurn(this, duration);
    };
  }
  static QCoro::Task<> advanceAndTurn(PairingScreenTest *self, std::chrono::milliseconds duration) {
    self->nowUs_ += std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    auto turn = nextPairingTurn();
    co_await std::move(turn);
  }

  std::unique_ptr<PairingScreenDevice> device() {
    return std::make_unique<PairingScreenDevice>(service_, clock(), virtualDelay());
  }

  void advance(std::chrono::milliseconds by) {
    nowUs_ += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
  }

  qint64 nowUs_ = 1797163200000LL * 1000;
  ControlPlaneTestService service_;
  AppLockRig lock_{false};
};

}  // namespace qf::testing
