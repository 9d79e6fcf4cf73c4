// The account pages as a household fills them, in the real application over the local service, in
// windows of 360 x 720, 1,100 x 760 and 1,920 x 1,080 at the default text size and at 1.25x: an owner
// whose Space holds two cameras (this installation and a remote one), the Space and the remote camera
// each named at the 128-character limit, a member who accepted access to both, and two more invitations
// pending. Members, Watch with its camera cards and the account panel (connected, with its keys,
// cameras, this device and a revocable laptop, and its Recovery Kit entry, in the window the
// application opens it in) show every text whole, scroll no page sideways and keep every control within
// the window; every dialog of Members and the deletion dialog open within the window, whole, growing
// before they scroll; the compact window's bar menu opens within the window and reaches Members and
// Settings, also through the accessibility tree; the pages and the dialogs draw their texts, icons and
// boxes at their contrast. Watch, connected before any camera, says how one is added; with a motion
// alert its banner shows the message whole beside or above its actions. The account panel says the
// account's role and the Space's time zone under the Space's name and each camera's permissions; the
// deletion dialog's hint and the join dialog's messages (the page's reason for a refused code among
// them) stand in sight. A member's live priority changed from its chooser is answered under the
// chooser, both in sight. With the remote camera full, its card draws its pills clear of its icon, within
// its frame. Once the owner revoked the member, its card names none of the cameras it held, and the
// page still fits.
#include "account_app_rig.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "presentation/common/dialog_step.h"
#include "presentation/common/window_menu.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/common/section_heading.h"
#include "presentation/members/members_rig.h"
#include "presentation/common/status_pill.h"
#include "presentation/parts/screen_parts.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/scaled_text.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QScrollArea>
#include <QApplication>
#include <QAccessible>
#include <QScreen>
#include <QTimer>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::awaitStep;
using testing::processUntil;

const QSize kHouseholdWindowSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

// A Space and a camera named at the limit of 128 characters: every page and bar gives way to them by
// cutting them at their end, never by cutting its own words.
const QString kSpaceName = QStringLiteral(
    "The Marlowe family's lake house on the north shore, with the boathouse, the guest cabin and the old orchard "
    "past the far meadows");
const QString kCameraName = QStringLiteral(
    "Porch camera over the front steps, facing the gravel drive, the letterbox and the gate of the lane that runs "
    "down to the jetties");

QString sizeName(QSize size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); }

class QuillfenceAppHouseholdFitTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    theme_ = std::make_unique<testing::AppliedTheme>();
    scale_ = std::make_unique<testing::ScaledText>(GetParam());
    ASSERT_TRUE(service_.listen());
  }
  void TearDown() override {
    if (guestSharing_) {
      guestSharing_->dispose();
      waitForTask(guestSharing_->settled());
    }
    guestSharing_.reset();
    guest_.reset();
    owner_.reset();
    scale_.reset();
    theme_.reset();
  }

  // The owner's Space with this installation and a remote camera, a member with both, two pending codes.
  void fillHousehold() {
    owner_ = std::make_unique<testing::RunningApp>(ownerInstallation_);
    owner_->enterViewer();
    ASSERT_EQ(kSpaceName.size(), 128);
    ASSERT_EQ(kCameraName.size(), 128);
    testing::createSpace(*owner_, kSpaceName);
    // Connected, with no camera yet: Watch says how one is added, not that a Space is to be connected.
    const auto subtitle = [&] {
      auto *heading = owner_->findAs<SectionHeading>(QStringLiteral("watch-heading"));
      return heading ? heading->subtitleLabel()->text() : QString();
    };
    EXPECT_TRUE(awaitStep([&] {
      return subtitle() == kSpaceName + QStringLiteral(
                                            " has no cameras yet. Enroll one from the account panel or pair a "
                                            "nearby camera to begin.");
    })) << subtitle().toStdString();
    owner_->click(QStringLiteral("enroll-this-installation-camera"));
    ASSERT_TRUE(awaitStep([&] {
      return owner_->shows("Camera enrollment confirmed. This installation now appears in Authorized cameras.");
    }));
    testing::LiveRoot other(service_);
    const CameraDeviceIdentity key = waitForTask(other->records().cameraDeviceIdentityRepository().loadOrCreate());
    ControlPlaneDurableCameraService &durable = owner_->app.services()->accounts().controlPlaneDurableCameraService();
    const ControlPlaneRemoteCameraEnrollmentHandoff handoff = waitForTask(durable.enrollRemoteCameraOrResume(
        key.fingerprintSha256(), QStringLiteral("Quillfence remote camera key"), kCameraName, key.publicKeySpki()));
    waitForTask(durable.completeRemoteCameraEnrollmentHandoff(handoff));
    owner_->click(QStringLiteral("refresh-account-space"));
    const QString porch = handoff.enrollment().cameraId();
    porchId_ = porch;
    ASSERT_TRUE(awaitStep([&] { return owner_->find(QStringLiteral("revoke-camera-") + porch) != nullptr; }));
    const std::optional<AccountEnrollment> enrollment =
        waitForTask(owner_->app.services()->records().accountEnrollmentVault().load());
    deviceKeyId_ = enrollment->deviceKeyId();
    // A laptop that joined the account by a device transfer: a trusted device the owner may revoke.
    const QByteArray laptopKey = QByteArray(91, '\x04') + secureRandomBytes(8);
    laptopKeyId_ = canonicalBase64Url(secureRandomBytes(16));
    service_.addAccountDevice(testing::ControlPlaneTestService::AccountDeviceKey{
        laptopKeyId_, enrollment->accountId(), laptopKey, sha256(laptopKey), QStringLiteral("Study laptop"),
        QStringLiteral("viewer"), QStringLiteral("software_protected"), service_.nowEpochMs(), std::nullopt});
    testing::openMembers(*owner_);
    ASSERT_TRUE(awaitStep([&] { return owner_->shows("No household viewers have accepted access yet."); }));

    const QString code = inviteToEveryCamera();
    ASSERT_FALSE(code.isEmpty());
    guest_ = std::make_unique<testing::HouseholdInstallation>(directory_.filePath("guest.json"), service_);
    const AccountEnrollment guest = guest_->bootstrap(QStringLiteral("Grace"));
    guestAccountId_ = guest.accountId();
    service_.sharing().setDisplayName(guest.accountId(), QStringLiteral("Grace Hopper"));
    guestSharing_ = std::make_unique<HouseholdSharingController>(
        std::make_shared<QuillfenceHouseholdSharingPort>(guest_->service), []() -> QCoro::Task<> { co_return; });
    waitForTask(guestSharing_->configure(testing::householdViewOf(*guest_, guest)));
    waitForTask(guestSharing_->previewTransferCode(code));
    waitForTask(guestSharing_->acceptReviewedInvitation());
    for (int pending = 0; pending < 2; ++pending) ASSERT_FALSE(inviteToEveryCamera().isEmpty());
    owner_->click(QStringLiteral("refresh-household-sharing"));
    ASSERT_TRUE(awaitStep([&] {
      return owner_->find(QStringLiteral("real-member-") + guest.accountId()) != nullptr &&
             owner_->findAs<QWidget>(QStringLiteral("real-member-") + guest.accountId())->isVisible();
    }));
  }

  // Invites through the dialog with every camera ticked and confirms the code saved; the code.
  QString inviteToEveryCamera() {
    owner_->click(QStringLiteral("invite-household-member"));
    CreateInvitationDialog *invite = nullptr;
    if (!awaitStep([&] {
          invite = owner_->findAs<CreateInvitationDialog>(QStringLiteral("household-invite-dialog"));
          return invite && invite->isVisible() && invite->findChildren<QCheckBox *>().size() >= 2;
        })) {
      return QString();
    }
    for (QCheckBox *box : invite->findChildren<QCheckBox *>()) {
      if (box->objectName().startsWith(QStringLiteral("invite-camera-"))) box->setChecked(true);
    }
    owner_->click(QStringLiteral("review-invitation-scope"));
    owner_->click(QStringLiteral("create-reviewed-invitation"));
    QLabel *codeLabel = nullptr;
    if (!awaitStep([&] {
          codeLabel = owner_->findAs<QLabel>(QStringLiteral("household-invitation-manual-code"));
          return codeLabel && codeLabel->isVisible();
        })) {
      return QString();
    }
    const QString code = codeLabel->text();
    owner_->click(QStringLiteral("confirm-household-invitation-saved"));
    if (!awaitStep([&] { return owner_->find(QStringLiteral("household-invitation-transfer")) == nullptr; })) {
      return QString();
    }
    return code;
  }

  QWidget *window() const { return owner_->app.window(); }

  // This installation, a camera of the Space, raises a motion alert; the owner's Watch shows the
  // banner that leads to Events, which then stands over every page until it is dismissed. Empty when
  // it shows; else what went wrong.
  QString raiseAlertBanner() {
    waitForTask(owner_->app.services()->motionAlerts().publisher().publish(
        QDateTime::fromMSecsSinceEpoch(service_.nowEpochMs(), Qt::UTC)));
    ForegroundMotionAlertController *alerts = owner_->app.shell()->controller()->foregroundAlerts();
    if (!alerts) return QStringLiteral("the shell has no alert feed");
    waitForTask(alerts->pollNow());
    const bool shown = awaitStep([&] {
      auto *bar = visible<QLabel>(QStringLiteral("shell-snack-bar"));
      return bar && bar->text() == QStringLiteral("1 new foreground motion alert") &&
             visible<QAbstractButton>(QStringLiteral("shell-snack-bar-action"));
    });
    return shown ? QString() : QStringLiteral("the alert banner is not shown");
  }

  // The window at `size`, its layouts settled.
  void resizeTo(QSize size) {
    window()->resize(size);
    processUntil([&] { return window()->size() == size; }, 2s);
    processUntil([] { return false; }, 300ms);
  }

  // What is cut, clipped or too faint in `shown` once it settled, each finding prefixed by `where`.
  static QStringList faultsOf(QWidget *shown, const QString &where) {
    QStringList cut;
    processUntil(
        [&] {
          testing::flushDeferredDeletes();
          cut = testing::cutTexts(shown);
          return cut.isEmpty();
        },
        3s);
    QStringList findings;
    for (const QString &finding : cut) findings << where + QStringLiteral(": ") + finding;
    for (const QString &finding : testing::lowContrastTextsThroughout(shown))
      findings << where + QStringLiteral(": ") + finding;
    return findings;
  }

  // The page, scrolled from top to bottom, at every size: every stretch of it is checked as shown.
  QStringList pageFaults(const QString &pageKey, const QString &name) {
    QStringList findings;
    for (const QSize size : kHouseholdWindowSizes) {
      resizeTo(size);
      if (window()->size() != size) {
        findings
            << QStringLiteral("%1 at %2: the window stays %3").arg(name, sizeName(size), sizeName(window()->size()));
      }
      QWidget *page = owner_->find(pageKey);
      if (!page || !page->isVisible()) {
        findings << QStringLiteral("%1 at %2: not shown").arg(name, sizeName(size));
        continue;
      }
      findings << faultsOf(window(), name + QStringLiteral(" at ") + sizeName(size));
      findings << sidebarNameFaults(name + QStringLiteral(" at ") + sizeName(size));
      if (pageKey == QStringLiteral("members-screen")) {
        findings << dialogFaults(
            QStringLiteral("household-invite-dialog"),
            [&] { owner_->click(QStringLiteral("invite-household-member")); },
            QStringLiteral("invitation-dialog-secondary"), QStringLiteral("invitation dialog at ") + sizeName(size));
      }
    }
    return findings;
  }

  // The sidebar's Space card, where the window has a sidebar: the Space's name from its start, cut at
  // its end in two lines at most, so that the navigation under it keeps its place.
  QStringList sidebarNameFaults(const QString &where) {
    QWidget *card = visible(QStringLiteral("sidebar-space-card"));
    if (!card) return {};
    QStringList findings;
    if (const QString fault = testing::nameDrawingFault(card, kSpaceName); !fault.isEmpty()) {
      findings << where + QStringLiteral(": the sidebar's Space name ") + fault;
    }
    for (QLabel *label : card->findChildren<QLabel *>()) {
      if (label->accessibleName() != kSpaceName || !label->isVisibleTo(card)) continue;
      const int lines = label->height() / label->fontMetrics().lineSpacing();
      if (lines > 2) findings << where + QStringLiteral(": the sidebar gives the Space's name %1 lines").arg(lines);
    }
    return findings;
  }

  // Opens the account panel as a person does at the window's size: from the compact bar's menu, or from
  // the desktop bar's account control.
  QDialog *openPanel() {
    // A panel closed before is gone first: it is deleted on a later turn of the loop.
    processUntil([&] {
      testing::flushDeferredDeletes();
      return window()->findChild<QDialog *>(QStringLiteral("account-space-modal")) == nullptr;
    });
    if (WindowMenu *menu = openCompactMenu()) {
      menu->entries().front()->click();
    } else {
      QAbstractButton *account = nullptr;
      for (QAbstractButton *button :
           window()->findChildren<QAbstractButton *>(QStringLiteral("topbar-account-space"))) {
        if (button->isVisible()) account = button;
      }
      if (!account) return nullptr;
      account->click();
    }
    QDialog *dialog = nullptr;
    const bool opened = awaitStep([&] {
      dialog = nullptr;
      for (QDialog *candidate : window()->findChildren<QDialog *>(QStringLiteral("account-space-modal"))) {
        if (candidate->isVisible()) dialog = candidate;
      }
      return dialog && dialog->findChild<QWidget *>(QStringLiteral("account-space-connected")) &&
             dialog->findChild<QWidget *>(QStringLiteral("trusted-device-") + deviceKeyId_) &&
             dialog->findChild<QWidget *>(QStringLiteral("revoke-trusted-device-") + laptopKeyId_);
    });
    return opened ? dialog : nullptr;
  }

  QStringList panelFaults() {
    QStringList findings;
    for (const QSize size : kHouseholdWindowSizes) {
      resizeTo(size);
      const QString where = QStringLiteral("account panel at ") + sizeName(size);
      QDialog *dialog = openPanel();
      if (!dialog) {
        findings << where + QStringLiteral(": not opened");
        continue;
      }
      processUntil([] { return false; }, 300ms);
      if (!window()->frameGeometry().contains(dialog->frameGeometry())) {
        findings << where + QStringLiteral(": the panel stands past the window");
      }
      findings << faultsOf(dialog, where);
      findings << panelWordingFaults(dialog, where);
      findings << dialogFaults(
          QStringLiteral("permanent-account-deletion-dialog"),
          [&] {
            // The panel may still take in a load and draw itself anew: the control is pressed once it
            // stands enabled.
            QAbstractButton *open = nullptr;
            awaitStep([&] {
              open = dialog->findChild<QAbstractButton *>(QStringLiteral("open-delete-account-confirmation"));
              return open && open->isEnabled();
            });
            if (open) open->click();
          },
          QStringLiteral("cancel-account-deletion"), QStringLiteral("deletion dialog at ") + sizeName(size),
          [&](QDialog *deletion) { findings << deletionHintFaults(deletion, sizeName(size)); });
      QPointer<QDialog> closing = dialog;
      dialog->accept();
      processUntil([&] {
        testing::flushDeferredDeletes();
        return closing.isNull();
      });
    }
    return findings;
  }

  // Whether `widget` is shown and lies in sight within every scroll area around it.
  static bool inSight(QWidget *widget) {
    if (!widget->isVisible()) return false;
    for (QWidget *above = widget->parentWidget(); above; above = above->parentWidget()) {
      auto *area = qobject_cast<QScrollArea *>(above);
      if (!area) continue;
      const QRect shown(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
      if (!area->viewport()->rect().contains(shown)) return false;
    }
    return true;
  }

  // The join dialog's two messages, each in sight when it is given: an empty entry, then a code cut
  // short, whose refusal the dialog gives with the page's reason.
  QStringList joinMessageFaults(QDialog *join, const QString &at) {
    QStringList findings;
    auto *error = join->findChild<QLabel *>(QStringLiteral("household-invitation-code-error"));
    auto *reason = join->findChild<QLabel *>(QStringLiteral("household-invitation-review-reason"));
    auto *entry = join->findChild<QPlainTextEdit *>(QStringLiteral("household-invitation-code-entry"));
    auto *review = join->findChild<QAbstractButton *>(QStringLiteral("review-household-invitation"));
    review->click();
    if (!processUntil(
            [&] { return error->text() == QStringLiteral("Paste or scan an invitation code.") && inSight(error); },
            2s)) {
      findings << QStringLiteral("join dialog, empty entry") + at +
                      QStringLiteral(": \"%1\" %2").arg(error->text(), inSight(error) ? "" : "out of sight");
    }
    entry->setPlainText(QStringLiteral("qf-invite-cut-sh"));
    review->click();
    const QString page = QStringLiteral("This invitation code is invalid, expired, revoked, or unavailable.");
    if (!processUntil(
            [&] {
              return error->text() == QStringLiteral("The invitation could not be reviewed.") && reason &&
                     reason->text() == page && inSight(reason) && inSight(error);
            },
            20s)) {
      findings << QStringLiteral("join dialog, a code cut short") + at +
                      QStringLiteral(": \"%1\", reason \"%2\"%3")
                          .arg(error->text(), reason ? reason->text() : QString(),
                               reason && inSight(reason) ? "" : " out of sight");
    }
    if (!entry->toPlainText().isEmpty())
      findings << QStringLiteral("join dialog") + at + QStringLiteral(": the code stays");
    return findings;
  }

  // The panel's line under the Space's name gives the account's role and the Space's time zone, and
  // each camera card its permissions.
  static QStringList panelWordingFaults(QDialog *panel, const QString &where) {
    QStringList findings;
    const QStringList texts = testing::visibleTexts(panel);
    auto *membership = panel->findChild<QLabel *>(QStringLiteral("account-space-membership"));
    if (!membership || membership->text() != QStringLiteral("owner · Etc/UTC")) {
      findings << where + QStringLiteral(": the Space's line reads \"%1\"")
                              .arg(membership ? membership->text() : QStringLiteral("nothing"));
    }
    // Both cameras grant everything, named as the server names them, in sorted order.
    if (texts.count(QStringLiteral("camera_control · live_view · talk")) != 2) {
      findings << where + QStringLiteral(": the cameras' permissions read otherwise: ") +
                      texts.join(QStringLiteral(" | "));
    }
    return findings;
  }

  // Typed in lower case, the deletion dialog says under its field what keeps the action disabled, and
  // that hint stands in sight within the dialog's scrolling texts.
  static QStringList deletionHintFaults(QDialog *deletion, const QString &size) {
    const QString where = QStringLiteral("deletion dialog's hint at ") + size;
    deletion->findChild<QCheckBox *>(QStringLiteral("account-deletion-understands-checkbox"))->setChecked(true);
    auto *typed = deletion->findChild<QLineEdit *>(QStringLiteral("account-deletion-confirmation-text"));
    typed->setFocus();
    typed->setText(QStringLiteral("delete"));
    auto *hint = deletion->findChild<QLabel *>(QStringLiteral("account-deletion-confirmation-hint"));
    if (!processUntil([&] { return inSight(hint); }, 2s)) {
      return {where +
              QStringLiteral(": \"%1\" %2")
                  .arg(hint->text(), hint->isVisible() ? QStringLiteral("out of sight") : QStringLiteral("not shown"))};
    }
    return {};
  }

  template <typename T = QWidget>
  T *visible(const QString &key) const {
    for (T *widget : window()->findChildren<T *>(key)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }

  // The first shown control of type T whose key starts with `prefix`.
  template <typename T>
  T *shownStartingWith(const QString &prefix) const {
    for (T *widget : window()->findChildren<T *>()) {
      if (widget->objectName().startsWith(prefix) && widget->isVisibleTo(window())) return widget;
    }
    return nullptr;
  }

  // Every dialog the Members page opens, in the compact window: the invitation (also with a camera
  // ticked), the join dialog and the three confirmations, each within the window and whole.
  QStringList compactMembersDialogFaults() {
    const QSize size(360, 720);
    resizeTo(size);
    owner_->app.shell()->controller()->selectDestination(3, true, true);
    if (!awaitStep([&] { return visible(QStringLiteral("members-screen")) != nullptr; })) {
      return {QStringLiteral("compact Members: not shown")};
    }
    const QString at = QStringLiteral(" at ") + sizeName(size);
    const auto clickFirst = [this](const QString &prefix) {
      if (auto *button = shownStartingWith<QAbstractButton>(prefix)) button->click();
    };
    QStringList findings;
    findings << dialogFaults(
        QStringLiteral("household-invite-dialog"), [&] { owner_->click(QStringLiteral("invite-household-member")); },
        QStringLiteral("invitation-dialog-secondary"), QStringLiteral("invitation dialog, a camera ticked") + at,
        [](QDialog *dialog) {
          for (QCheckBox *box : dialog->findChildren<QCheckBox *>()) {
            if (box->objectName().startsWith(QStringLiteral("invite-camera-"))) {
              box->click();
              break;
            }
          }
        });
    findings << dialogFaults(
        QStringLiteral("household-join-dialog"), [&] { owner_->click(QStringLiteral("join-shared-space")); },
        QStringLiteral("cancel-household-invitation-join"), QStringLiteral("join dialog") + at);
    // A review asked with nothing entered, then of a code cut short: each says why in the dialog,
    // in sight, the second with the reason the page behind it gives.
    findings << dialogFaults(
        QStringLiteral("household-join-dialog"), [&] { owner_->click(QStringLiteral("join-shared-space")); },
        QStringLiteral("cancel-household-invitation-join"), QStringLiteral("join dialog with its messages") + at,
        [&](QDialog *join) { findings << joinMessageFaults(join, at); });
    findings << dialogFaults(
        QStringLiteral("confirm-revoke-household-invitation-dialog"),
        [&] { clickFirst(QStringLiteral("revoke-invitation-")); },
        QStringLiteral("confirm-revoke-household-invitation-cancel"), QStringLiteral("invitation revocation") + at);
    findings << dialogFaults(
        QStringLiteral("confirm-revoke-household-member-dialog"), [&] { clickFirst(QStringLiteral("revoke-member-")); },
        QStringLiteral("confirm-revoke-household-member-cancel"), QStringLiteral("member revocation") + at);
    findings << dialogFaults(
        QStringLiteral("confirm-member-camera-priority-dialog"),
        [&] {
          if (auto *chooser = shownStartingWith<QComboBox>(QStringLiteral("member-camera-priority-"))) {
            const int other = (chooser->currentIndex() + 1) % chooser->count();
            chooser->setCurrentIndex(other);
            emit chooser->activated(other);
          }
        },
        QStringLiteral("confirm-member-camera-priority-cancel"), QStringLiteral("live priority change") + at);
    return findings;
  }

  // The compact bar's menu, opened by its button as a person opens it; none without one.
  WindowMenu *openCompactMenu() {
    auto *button = visible<QToolButton>(QStringLiteral("compact-account-menu"));
    auto *menu = window()->findChild<WindowMenu *>(QStringLiteral("compact-account-menu-panel"));
    if (!button || !menu) return nullptr;
    if (!menu->isOpen()) button->click();
    return processUntil([&] { return menu->isOpen(); }, 2s) ? menu : nullptr;
  }

  // The accessible node named `name` with a press action, found from the application's root the way a
  // screen reader walks it.
  static QAccessibleInterface *pressableNamed(QAccessibleInterface *node, const QString &name, int depth = 0) {
    if (!node || depth > 40) return nullptr;
    if (node->text(QAccessible::Name) == name && node->actionInterface() &&
        node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()) &&
        !node->state().invisible) {
      return node;
    }
    for (int index = 0; index < node->childCount(); ++index) {
      if (QAccessibleInterface *found = pressableNamed(node->child(index), name, depth + 1)) return found;
    }
    return nullptr;
  }

  // The compact window: its bar's menu, a readable one of full-size rows within the window, reaches
  // Members and Settings, also through assistive technology, and the back arrow returns from each;
  // Watch's "Add camera" stands clear of the page.
  QStringList compactNavigationFaults() {
    QStringList findings;
    resizeTo(QSize(360, 720));
    AdaptiveShellController *shell = owner_->app.shell()->controller();
    shell->selectDestination(0, true, true);
    WindowMenu *menu = openCompactMenu();
    if (!menu) return {QStringLiteral("compact: no account menu")};
    QStringList entries;
    for (QAbstractButton *entry : menu->entries()) {
      // What each entry speaks; what it draws is checked with the menu's texts below.
      entries << entry->accessibleName();
      if (entry->icon().isNull()) findings << QStringLiteral("compact menu: \"%1\" has no icon").arg(entry->text());
      if (entry->height() < 44) {
        findings << QStringLiteral("compact menu: \"%1\" is %2 px high").arg(entry->text()).arg(entry->height());
      }
    }
    if (entries != QStringList{kSpaceName, QStringLiteral("Members"), QStringLiteral("Settings")}) {
      findings << QStringLiteral("compact menu: %1").arg(entries.join(QStringLiteral(", ")));
    }
    const QRect shown(menu->mapToGlobal(QPoint(0, 0)), menu->size());
    const QRect inside(window()->mapToGlobal(QPoint(0, 0)), window()->size());
    if (!inside.contains(shown)) {
      findings << QStringLiteral("compact menu: %1x%2 at %3,%4 stands past the window (%5x%6 at %7,%8)")
                      .arg(shown.width())
                      .arg(shown.height())
                      .arg(shown.x())
                      .arg(shown.y())
                      .arg(inside.width())
                      .arg(inside.height())
                      .arg(inside.x())
                      .arg(inside.y());
    }
    findings << faultsOf(menu, QStringLiteral("compact menu"));
    // What a screen reader finds of it from the application's root, and presses.
    QAccessibleInterface *settings =
        pressableNamed(QAccessible::queryAccessibleInterface(qApp), QStringLiteral("Settings"));
    if (!settings) {
      findings << QStringLiteral("compact menu: \"Settings\" is not on the accessibility tree");
    } else {
      settings->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      if (!processUntil([&] { return shell->state().selectedIndex == 4 && visible(QStringLiteral("settings-screen")); },
                        5s)) {
        findings << QStringLiteral("compact menu: pressing \"Settings\" through its accessible action opens nothing");
      }
      if (auto *back = visible<QToolButton>(QStringLiteral("compact-secondary-back"))) back->click();
      processUntil([&] { return shell->state().selectedIndex == 0; }, 5s);
    }
    struct Entry {
      QString entry;
      int index;
      QString page;
    };
    for (const Entry &destination : {Entry{QStringLiteral("Members"), 3, QStringLiteral("members-screen")},
                                     Entry{QStringLiteral("Settings"), 4, QStringLiteral("settings-screen")}}) {
      const QString &entry = destination.entry;
      const int index = destination.index;
      const QString page = destination.page;
      // Choosing rebuilds the menu: the entry is found first and chosen on its own.
      QAbstractButton *chosen = nullptr;
      if (WindowMenu *open = openCompactMenu()) {
        for (QAbstractButton *candidate : open->entries()) {
          if (candidate->text() == entry) chosen = candidate;
        }
      }
      if (chosen) chosen->click();
      if (!processUntil([&] { return shell->state().selectedIndex == index && visible(page); }, 5s)) {
        findings << QStringLiteral("compact: the menu's %1 does not open its page").arg(entry);
        continue;
      }
      auto *back = visible<QToolButton>(QStringLiteral("compact-secondary-back"));
      if (!back) {
        findings << QStringLiteral("compact: no way back from %1").arg(entry);
        continue;
      }
      back->click();
      if (!processUntil([&] { return shell->state().selectedIndex == 0; }, 5s)) {
        findings << QStringLiteral("compact: back from %1 does not return to Watch").arg(entry);
      }
    }
    auto *add = visible<QToolButton>(QStringLiteral("compact-add-camera"));
    auto *scroll = visible<QScrollArea>(QStringLiteral("watch-scroll"));
    if (!add || !scroll) return findings << QStringLiteral("compact: Watch shows no Add camera or no page");
    const QRect fab(add->mapToGlobal(QPoint(0, 0)), add->size());
    const QRect page(scroll->viewport()->mapToGlobal(QPoint(0, 0)), scroll->viewport()->size());
    if (fab.intersects(page)) findings << QStringLiteral("compact: Add camera covers the Watch page");
    return findings;
  }

  // The dialog `key` that `open` shows, moved on by `then` as a person does, checked as drawn, then
  // closed through `closeKey`.
  QStringList dialogFaults(const QString &key, const std::function<void()> &open, const QString &closeKey,
                           const QString &where, const std::function<void(QDialog *)> &then = {}) {
    open();
    QDialog *dialog = nullptr;
    if (!awaitStep([&] {
          dialog = nullptr;
          for (QDialog *candidate : window()->findChildren<QDialog *>(key)) {
            if (candidate->isVisible()) dialog = candidate;
          }
          return dialog != nullptr;
        })) {
      return {where + QStringLiteral(": not opened")};
    }
    processUntil([] { return false; }, 300ms);
    if (then) {
      then(dialog);
      processUntil([] { return false; }, 300ms);
    }
    QStringList findings = faultsOf(dialog, where);
    // A dialog stands over its window, within it: nothing of it past the window's sides.
    const QRect frame = window()->frameGeometry();
    if (!frame.contains(dialog->frameGeometry())) {
      findings << QStringLiteral("%1: the dialog (%2x%3 at %4,%5) stands past its window (%6x%7 at %8,%9)")
                      .arg(where)
                      .arg(dialog->frameGeometry().width())
                      .arg(dialog->frameGeometry().height())
                      .arg(dialog->frameGeometry().x())
                      .arg(dialog->frameGeometry().y())
                      .arg(frame.width())
                      .arg(frame.height())
                      .arg(frame.x())
                      .arg(frame.y());
    }
    // It scrolls inside only once it stands as tall as its window lets it.
    const bool atItsHeight = dialog->height() >= std::min(dialogRoom(dialog).height(), dialog->maximumHeight());
    for (QScrollArea *area : dialog->findChildren<QScrollArea *>()) {
      if (!atItsHeight && area->isVisible() && area->verticalScrollBar()->maximum() > 0) {
        findings << QStringLiteral("%1: %2 px of it scroll inside a dialog %3 px high that could grow")
                        .arg(where)
                        .arg(area->verticalScrollBar()->maximum())
                        .arg(dialog->height());
      }
    }
    QPointer<QDialog> closing = dialog;
    if (auto *close = dialog->findChild<QAbstractButton *>(closeKey)) close->click();
    processUntil([&] {
      testing::flushDeferredDeletes();
      return closing.isNull() || !closing->isVisible();
    });
    return findings;
  }

  // The owner revokes the member from its card, through the question's action, and the page shows the
  // revoked card; what that card still says the member holds, and what of the page does not fit, at
  // every size.
  QStringList revokedMemberFaults() {
    const QString cardKey = QStringLiteral("real-member-") + guestAccountId_;
    owner_->click(QStringLiteral("revoke-member-") + guestAccountId_);
    owner_->confirm(QStringLiteral("confirm-revoke-household-member-dialog"),
                    QStringLiteral("confirm-revoke-household-member"));
    if (!awaitStep([&] {
          return owner_->shows("Member access was revoked for this Space. Their other Spaces remain signed in.") &&
                 owner_->find(QStringLiteral("revoke-member-") + guestAccountId_) == nullptr;
        })) {
      return {QStringLiteral("revoking the member: not reported revoked")};
    }
    QStringList findings;
    QWidget *card = owner_->find(cardKey);
    if (!card) return {QStringLiteral("revoked member: no card")};
    const QStringList texts = testing::visibleTexts(card);
    for (const QString &text : texts) {
      if (text.startsWith(QStringLiteral("• "))) findings << QStringLiteral("revoked member's card lists ") + text;
    }
    if (!texts.contains(QStringLiteral("No active camera grants."))) {
      findings << QStringLiteral("revoked member's card does not say it holds no grant: ") +
                      texts.join(QStringLiteral(" | "));
    }
    if (!card->findChildren<QComboBox *>().isEmpty())
      findings << QStringLiteral("revoked member's card offers a priority");
    return findings << pageFaults(QStringLiteral("members-screen"), QStringLiteral("Members after the revocation"));
  }

  // The member's live priority on the remote camera changed from its chooser, scrolled into view as a
  // person scrolls to it, at every size: what the change answers stands in sight under the chooser, and
  // the chooser, now showing the new priority, stays in sight with it.
  QStringList priorityAnswerFaults() {
    QStringList findings;
    for (const QSize size : kHouseholdWindowSizes) findings << priorityChangeFaults(size);
    return findings;
  }

  // One change of the member's priority on the remote camera at `size`: what of the answer and the
  // chooser under which it stands is out of sight.
  QStringList priorityChangeFaults(QSize size) {
    const QString answer = QStringLiteral("The member’s future live-view priority was updated.");
    const QString key = QStringLiteral("member-camera-priority-") + guestAccountId_ + QStringLiteral("-") + porchId_;
    resizeTo(size);
    owner_->app.shell()->controller()->selectDestination(3, true, true);
    const QString where = QStringLiteral("live priority change at ") + sizeName(size);
    QComboBox *chooser = nullptr;
    if (!awaitStep([&] {
          return visible(QStringLiteral("members-screen")) && (chooser = owner_->findAs<QComboBox>(key)) &&
                 chooser->isEnabled();
        })) {
      return {where + QStringLiteral(": no chooser")};
    }
    for (QWidget *above = chooser->parentWidget(); above; above = above->parentWidget()) {
      if (auto *area = qobject_cast<QScrollArea *>(above)) area->ensureWidgetVisible(chooser, 0, 24);
    }
    processUntil([] { return false; }, 300ms);
    const int chosen = (chooser->currentIndex() + 1) % chooser->count();
    const QString chosenText = chooser->itemText(chosen);
    chooser->setCurrentIndex(chosen);
    emit chooser->activated(chosen);
    owner_->confirm(QStringLiteral("confirm-member-camera-priority-dialog"),
                    QStringLiteral("confirm-member-camera-priority"));
    const auto said = [&]() -> QLabel * {
      for (QLabel *label : window()->findChildren<QLabel *>()) {
        if (label->isVisible() && label->text() == answer) return label;
      }
      return nullptr;
    };
    const auto changed = [&]() -> QComboBox * {
      auto *shown = owner_->findAs<QComboBox>(key);
      return shown && shown->currentText() == chosenText ? shown : nullptr;
    };
    if (!awaitStep([&] { return said() && changed(); })) return {where + QStringLiteral(": not answered")};
    // Once the rebuilt rows took their height.
    processUntil(
        [&] {
          QLabel *label = said();
          QComboBox *shown = changed();
          return label && inSight(label) && shown && inSight(shown);
        },
        2s);
    processUntil([] { return false; }, 300ms);
    QStringList findings;
    QLabel *label = said();
    if (!label || !inSight(label)) findings << where + QStringLiteral(": \"%1\" is out of sight").arg(answer);
    chooser = changed();
    if (!chooser || !inSight(chooser)) findings << where + QStringLiteral(": the changed chooser is out of sight");
    if (label && chooser) {
      const int apart =
          label->mapTo(window(), QPoint(0, 0)).y() - (chooser->mapTo(window(), QPoint(0, 0)).y() + chooser->height());
      if (apart < 0 || apart > 120) {
        findings << where + QStringLiteral(": the answer stands %1 px from the chooser's foot").arg(apart);
      }
    }
    return findings;
  }

  // The remote camera full with four views of lower priority: the owner's card offers a priority
  // opening. At every size its picture area draws the readiness chip and the priority pill clear of the
  // camera icon, and the card's frame goes round the whole card, at its top as at its foot.
  QStringList fullCameraCardFaults() {
    service_.spaces().holdViewerSlots(porchId_, 4, QStringLiteral("standard"));
    waitForTask(owner_->app.shell()->controller()->refreshAccountSnapshot());
    owner_->app.shell()->controller()->selectDestination(0, true, true);
    const QString key = QStringLiteral("authorized-space-camera-") + porchId_;
    if (!awaitStep([&] {
          QWidget *card = owner_->find(key);
          return card && testing::visibleTexts(card).contains(QStringLiteral("Priority opening"));
        })) {
      return {QStringLiteral("full camera: its card offers no priority opening")};
    }
    QStringList findings = pageFaults(QStringLiteral("watch-scroll"), QStringLiteral("Watch with a full camera"));
    for (const QSize size : kHouseholdWindowSizes) {
      resizeTo(size);
      const QString where = QStringLiteral("full camera's card at ") + sizeName(size);
      QWidget *card = owner_->find(key);
      auto *scroll = visible<QScrollArea>(QStringLiteral("watch-scroll"));
      if (!card || !scroll) {
        findings << where + QStringLiteral(": not shown");
        continue;
      }
      scroll->ensureWidgetVisible(card, 0, 0);
      // Read once the card has settled at its new size: a busy machine lays it out a few turns later.
      QStringList atThisSize;
      processUntil(
          [&] {
            // Found again each time: a refresh of the page may have built the card anew.
            QWidget *shown = owner_->find(key);
            atThisSize = shown ? cardFaults(shown, where) : QStringList{where + QStringLiteral(": not shown")};
            return atThisSize.isEmpty();
          },
          3s);
      findings << atThisSize;
    }
    return findings;
  }

  // The camera icon drawn over a pill or a text of the card, or the card's frame missing at an edge.
  static QStringList cardFaults(QWidget *card, const QString &where) {
    QStringList findings;
    const auto placed = [card](const QWidget *widget) {
      return QRect(widget->mapTo(card, QPoint(0, 0)), widget->size());
    };
    for (const IconView *icon : card->findChildren<IconView *>()) {
      if (!icon->isVisibleTo(card) || icon->width() < 40) continue;
      for (const QWidget *text : card->findChildren<QWidget *>()) {
        const auto *label = qobject_cast<const QLabel *>(text);
        const bool pill = qobject_cast<const StatusPill *>(text) != nullptr;
        if ((!pill && !(label && !label->text().isEmpty())) || !text->isVisibleTo(card)) continue;
        if (placed(icon).intersects(placed(text))) {
          findings << where + QStringLiteral(": the camera icon is drawn over \"%1\"")
                                  .arg(label ? label->text() : static_cast<const StatusPill *>(text)->label());
        }
      }
    }
    const QImage drawn = card->grab().toImage();
    const QColor outline = QColor::fromRgb(theme_colors::kOutline);
    const auto isOutline = [&](QPoint at) {
      const QColor pixel = drawn.pixelColor(at * card->devicePixelRatioF());
      return std::max({std::abs(pixel.red() - outline.red()), std::abs(pixel.green() - outline.green()),
                       std::abs(pixel.blue() - outline.blue())}) <= 24;
    };
    for (const QPoint edge : {QPoint(card->width() / 2, 0), QPoint(card->width() / 2, card->height() - 1),
                              QPoint(0, card->height() / 4), QPoint(card->width() - 1, card->height() / 4)}) {
      if (!isOutline(edge)) {
        findings << where + QStringLiteral(": no frame at %1,%2 of %3x%4")
                                .arg(edge.x())
                                .arg(edge.y())
                                .arg(card->width())
                                .arg(card->height());
      }
    }
    return findings;
  }

  std::unique_ptr<testing::AppliedTheme> theme_;
  std::unique_ptr<testing::ScaledText> scale_;
  testing::ControlPlaneTestService service_;
  QTemporaryDir directory_;
  testing::AccountInstallation ownerInstallation_{service_};
  std::unique_ptr<testing::RunningApp> owner_;
  QString deviceKeyId_;
  QString laptopKeyId_;
  std::unique_ptr<testing::HouseholdInstallation> guest_;
  std::unique_ptr<HouseholdSharingController> guestSharing_;
  QString guestAccountId_;
  QString porchId_;
};

TEST_P(QuillfenceAppHouseholdFitTest, TheHouseholdsPagesShowEveryTextWholeAtEverySize) {
  fillHousehold();
  if (HasFatalFailure()) return;
  QStringList findings = pageFaults(QStringLiteral("members-screen"), QStringLiteral("Members"));
  owner_->app.shell()->controller()->selectDestination(0, true, true);
  // Watch with the alert banner over it: the message whole beside or above its two actions.
  const QString banner = raiseAlertBanner();
  if (!banner.isEmpty()) findings << banner;
  findings << pageFaults(QStringLiteral("watch-scroll"), QStringLiteral("Watch with the alert banner"));
  if (auto *dismiss = visible<QAbstractButton>(QStringLiteral("shell-snack-bar-dismiss"))) dismiss->click();
  findings << compactMembersDialogFaults();
  findings << panelFaults();
  findings << compactNavigationFaults();
  findings << fullCameraCardFaults();
  findings << priorityAnswerFaults();

  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

// Once the owner revoked the member, its card names no camera it held and the page still fits.
TEST_P(QuillfenceAppHouseholdFitTest, ARevokedMembersCardHoldsNoGrantAtEverySize) {
  fillHousehold();
  if (HasFatalFailure()) return;
  const QStringList findings = revokedMemberFaults();

  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(TextScales, QuillfenceAppHouseholdFitTest, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double> &info) {
                           return info.param == 1.0 ? std::string("DefaultText") : std::string("LargerText");
                         });

}  // namespace
}  // namespace qf
