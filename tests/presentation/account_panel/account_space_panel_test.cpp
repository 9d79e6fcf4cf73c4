// The account and Space panel with real widgets over a scripted port and scripted shell callbacks:
// which view and which controls each state shows, with its texts and keys; the form validation; the
// trusted devices, transfer, recovery and repair cards; the confirmation dialogs as a person answers
// them; and the deletion's messages.
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/review_sign_in/review_account_sign_in.h"

#include "presentation/account_space/account_space_rig.h"
#include "presentation/account_panel/account_panel_cards.h"
#include "presentation/account_parts/account_dialogs.h"
#include "presentation/account_panel/account_panel_format.h"
#include "presentation/common/status_pill.h"
#include "support/announcement_recorder.h"
#include "support/held_press.h"
#include "support/screen_text.h"
#include "support/text_fit.h"
#include "support/test_helpers.h"

#include <QAccessible>
#include <QCheckBox>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>

#include <deque>

namespace qf {
namespace {

using testing::accountTestCamera;
using testing::accountTestId;
using testing::accountTestView;
using testing::AccountTestViewOptions;
using testing::FakeAccountSpacePort;
using testing::processUntil;

// Thirty-two equal bytes make the shortened key text of a device row easy to predict: 0xAB gives
// "ABABABABABAB…".
QByteArray fingerprintOf(char byte) { return QByteArray(32, byte); }

// The id comes from a single letter, so a test can rebuild a row's widget key with accountTestId.
// A revoked record gets a revocation time one day after its creation, an active one gets none.
ControlPlaneAccountDeviceRecord deviceRecord(const QString &label, char idLetter, ControlPlaneAccountDeviceKind kind,
                                             bool current, bool revoked, qint64 createdMs = 1'700'000'000'000) {
  const QDateTime created = QDateTime::fromMSecsSinceEpoch(createdMs, Qt::UTC);
  return ControlPlaneAccountDeviceRecord(
      accountTestId(idLetter), label, kind, ControlPlaneAccountDeviceAssurance::softwareProtected,
      fingerprintOf(static_cast<char>(0xAB)), created,
      revoked ? std::optional<QDateTime>(created.addDays(1)) : std::nullopt, current);
}

// The panel over a scripted port, with dialogs the test answers and shell callbacks it records.
struct PanelRig {
  // Each dialog callback records its question and takes the next scripted answer. The callbacks
  // hold a pointer to this rig, so a rig must stay where it was built. With withActions false the
  // shell callbacks stay empty.
  explicit PanelRig(bool withActions = true) : account(port) {
    dialogs.abandonOwnerBootstrap = [this] { return answer(QStringLiteral("abandon")); };
    dialogs.finishActivatedTransfer = [this] { return answer(QStringLiteral("finish")); };
    dialogs.decommissionThisInstallation = [this](QString name) { return answer(QStringLiteral("remove ") + name); };
    dialogs.revokeCamera = [this](QString name) { return answer(QStringLiteral("revoke ") + name); };
    dialogs.discardCloudMediaKey = [this] { return answer(QStringLiteral("cloud key")); };
    dialogs.discardCameraRemovalJournals = [this] { return answer(QStringLiteral("journals")); };
    dialogs.abandonPendingRemoteEnrollment = [this] { return answer(QStringLiteral("pending")); };
    dialogs.revokeTrustedDevice = [this](QString label) { return answer(QStringLiteral("device ") + label); };
    dialogs.permanentAccountDeletion = [this] { return answer(QStringLiteral("delete")); };
    if (withActions) {
      actions.beginRemoteCameraEnrollment = [this] { calls << "enroll-another"; };
      actions.hasPendingRemoteCameraEnrollmentRecovery = [this]() -> QCoro::Task<bool> {
        // Counted before the failure is thrown, so a check that fails still shows that it was
        // made.
        ++pendingChecks;
        if (pendingCheckFails) throw std::runtime_error("unreadable");
        co_return pending;
      };
      actions.abandonRemoteCameraEnrollmentRecovery = [this]() -> QCoro::Task<bool> { co_return abandonAnswer; };
      actions.beginTrustedAccountTransferDestination = [this] { calls << "transfer-destination"; };
      actions.beginTrustedAccountTransferSource = [this] { calls << "transfer-source"; };
      actions.loadTrustedTransferRecoveryState =
          [this]() -> QCoro::Task<AccountDeviceTransferDestinationRecoveryState> { co_return transferState; };
      actions.finishActivatedDestinationWithoutSource = []() -> QCoro::Task<> { co_return; };
      // A coroutine lambda reads its captured pointer from the closure, also after a co_await, so
      // the callback object has to outlive a load that is still waiting at the gate.
      actions.loadDeviceInventory = [this]() -> QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>> {
        // The list is copied only after the gate opens, so a test can hold the load under way for
        // as long as it needs.
        co_await inventoryGate.result();
        std::vector<ControlPlaneAccountDeviceRecord> copy = inventory;  // co_return moves from an lvalue
        co_return copy;
      };
      actions.revokeTrustedDevice = [this](QString id) -> QCoro::Task<> {
        // Recorded before the gate, so a revocation still in flight already counts in calls.
        calls << "revoke-device " + id;
        co_await revokeGate.result();
      };
      actions.openAccountRecovery = [this](AccountRecoveryEntryPoint entry) {
        calls << (entry == AccountRecoveryEntryPoint::connectedHomeOwner ? "recovery-connected" : "recovery-redeem");
      };
      actions.deleteAccountPermanently = [this]() -> QCoro::Task<> {
        calls << "delete";
        // Rethrown inside the coroutine, so the failure reaches the code that awaits the task and
        // not the code that merely starts it.
        if (deletionFailure) std::rethrow_exception(deletionFailure);
        co_return;
      };
    }
    // Both gates start open, so loads and revocations run through without waiting. A test that
    // wants one held puts a fresh SharedOperation in its place before the call.
    inventoryGate.succeed();
    revokeGate.succeed();
  }

  // Plays the person at a confirmation: notes the question, waits for dialogGate if a test set
  // one, then uses up the front answer. With no answers left it says no, so an unexpected dialog
  // confirms nothing. The text is taken by value because the coroutine can still be waiting when
  // the caller's string is gone.
  QCoro::Task<bool> answer(QString asked) {
    asks << asked;
    if (dialogGate) co_await dialogGate->result();
    const bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return yes;
  }

  // Scripts one load result and waits for that load before building, so the first render already
  // has the account's state. A nullopt leads to the create form, a view to the connected page.
  void open(std::optional<AccountSpaceView> view) {
    port.loads.pushValue(std::move(view));
    waitForTask(account.load());
    build();
  }
  void build() {
    // The actions and dialogs are copied into the panel here, so replacing one of these callbacks
    // works only before build(). Fields such as answers, pending or transferState are read through
    // the rig when a callback runs and may change at any time.
    AccountSpacePanelInputs inputs;
    inputs.accountSpace = &account;
    inputs.accountSpacePort = &port;
    inputs.actions = actions;
    inputs.dialogs = dialogs;
    inputs.reviewSignInEntry = reviewEntry;
    panel = std::make_unique<AccountSpacePanel>(std::move(inputs));
    panel->resize(640, 2400);
    panel->show();
    QCoreApplication::processEvents();
  }

  // Looks the widget up again on every call. The panel can replace its content when it renders, so
  // a pointer kept across a render may no longer be the widget shown.
  template <typename T = QWidget>
  T *find(const QString &key) const {
    return panel->findChild<T *>(key);
  }
  bool shows(const QString &text) const { return testing::visibleTexts(panel.get()).contains(text); }
  // Also false for a widget that is missing or hidden, so a false result alone does not prove that
  // a disabled control is on screen.
  bool enabled(const QString &key) const {
    auto *widget = find(key);
    return widget && widget->isVisibleTo(panel.get()) && widget->isEnabled();
  }
  // A failed assertion leaves only this helper: the failure is recorded, but the calling test runs
  // on. A disabled button ignores click(), so a test that depends on the press should check
  // enabled() first.
  void click(const QString &key) {
    auto *button = find<QAbstractButton>(key);
    ASSERT_NE(button, nullptr) << key.toStdString();
    button->click();
  }

  // The controller is built from the port and the panel points at both. Members are destroyed in
  // reverse order, so the panel has to stay below them to go first.
  FakeAccountSpacePort port;
  AccountSpaceController account;
  AccountPanelActions actions;
  AccountPanelDialogs dialogs;
  std::unique_ptr<AccountSpacePanel> panel;
  std::deque<bool> answers;
  QStringList asks;
  QStringList calls;
  bool pending = false;
  bool pendingCheckFails = false;
  int pendingChecks = 0;
  bool abandonAnswer = false;
  AccountDeviceTransferDestinationRecoveryState transferState = AccountDeviceTransferDestinationRecoveryState::none;
  std::vector<ControlPlaneAccountDeviceRecord> inventory;
  SharedOperation<> inventoryGate;
  SharedOperation<> revokeGate;
  std::exception_ptr deletionFailure;
  // Unset, dialogs answer at once. It has to be set before the click, because answer() looks at it
  // only when the question is asked.
  std::optional<SharedOperation<>> dialogGate;
  std::function<QWidget *(ReviewAccountSignInEntryInputs)> reviewEntry;
};

TEST(AccountSpacePanelTest, WithoutAccountsTheCreateFormSaysSoAndEverythingIsDisabled) {
  PanelRig rig;
  rig.port.configured = false;
  rig.open(std::nullopt);
  EXPECT_TRUE(rig.shows("Create your private Space"));
  EXPECT_TRUE(
      rig.shows("Durable accounts are disabled in this build. Configure the Quillfence server and its "
                "canonical HTTPS authentication origin first."));
  for (const char *key : {"account-display-name", "account-space-name", "account-time-zone", "create-private-space"}) {
    EXPECT_FALSE(rig.enabled(key)) << key;
  }
  EXPECT_TRUE(rig.shows("Lost all viewer devices?"));
  EXPECT_TRUE(rig.shows("Transfer existing account"));
  // The suggested Space name and time zone are filled in even while the form cannot be used.
  EXPECT_EQ(rig.find<QLineEdit>("account-space-name")->text(), "Home");
  EXPECT_EQ(rig.find<QLineEdit>("account-time-zone")->text(), "Etc/UTC");
}

// The open panel stands over the application's window as a modal dialog would: the window under it
// takes no input and a press there brings the panel forward. Yet it is no modal window of the toolkit,
// which drops a window manager's close of every window a modal window blocks: with the panel open,
// closing the application's window must still end the application.
TEST(AccountSpacePanelTest, TheOpenPanelHoldsItsWindowsInputButNotItsClose) {
  PanelRig rig;
  rig.port.loads.pushValue(std::nullopt);
  waitForTask(rig.account.load());
  QWidget window;
  auto *behind = new QPushButton(QStringLiteral("Behind"), &window);
  int pressed = 0;
  QObject::connect(behind, &QPushButton::clicked, [&] { ++pressed; });
  window.resize(900, 800);
  window.show();
  AccountSpacePanelInputs inputs;
  inputs.accountSpace = &rig.account;
  inputs.accountSpacePort = &rig.port;
  inputs.actions = rig.actions;
  inputs.dialogs = rig.dialogs;
  // The pointer turns null if the panel is deleted, which lets the wait after close() accept
  // either a hidden panel or a deleted one.
  QPointer<QDialog> panel = openAccountSpacePanel(&window, std::move(inputs));
  ASSERT_TRUE(processUntil([&] { return panel && panel->isVisible(); }));

  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr) << "a modal panel makes the window refuse to close";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // Mouse and keyboard are tried separately, since stopping only the mouse would still let the
  // space bar press the button.
  QTest::mouseClick(behind, Qt::LeftButton);
  QTest::keyClick(behind, Qt::Key_Space);
  EXPECT_EQ(pressed, 0) << "the window under the panel took input";
  // The panel itself takes input as usual.
  auto *name = panel->findChild<QLineEdit *>(QStringLiteral("account-display-name"));
  ASSERT_NE(name, nullptr);
  QTest::keyClicks(name, QStringLiteral("Ada"));
  EXPECT_EQ(name->text(), QStringLiteral("Ada"));

  // Once the panel goes, the window takes input again.
  panel->close();
  ASSERT_TRUE(processUntil([&] { return !panel || !panel->isVisible(); }));
  QTest::mouseClick(behind, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
}

// A load that fails because an enrollment is pending must not look like having no account. The
// panel offers to go on with the preserved record and does not show the create form.
TEST(AccountSpacePanelTest, AFailedFirstLoadOfAProtectedEnrollmentOffersResumeNeverCreate) {
  PanelRig rig;
  rig.port.loads.pushFailure(AccountSpaceEnrollmentPendingException());
  waitForTask(rig.account.load());
  // open() would script a successful load, so the failure is loaded by hand and only the building
  // step is reused.
  rig.build();
  EXPECT_TRUE(rig.shows("Resume your private Space"));
  EXPECT_FALSE(rig.shows("Create your private Space"));
  EXPECT_TRUE(rig.shows("Account data is unavailable. The local secure record was preserved."));
  EXPECT_TRUE(rig.enabled("resume-private-space"));
  // Scripted before the click, because resuming loads the account again and needs a result
  // waiting.
  rig.port.loads.pushValue(accountTestView());
  rig.click("resume-private-space");
  ASSERT_TRUE(processUntil([&] { return rig.find("account-space-connected") != nullptr; }));
  EXPECT_TRUE(rig.shows("Private Space"));
}

TEST(AccountSpacePanelTest, TheCreateFormChecksItsFieldsOnSubmitAndSendsTrimmedTexts) {
  PanelRig rig;
  rig.open(std::nullopt);
  auto *name = rig.find<QLineEdit>("account-display-name");
  auto *zone = rig.find<QLineEdit>("account-time-zone");
  // Each name has one malformed part: a "..", a ".", a "$" or an empty segment. They fail on their
  // form, so the message asks for an IANA name and differs from the one for a well-formed zone the
  // system does not know.
  for (const QString &bad : {QStringLiteral("Etc/../UTC"), QStringLiteral("Etc/./UTC"), QStringLiteral("Etc/U$TC"),
                             QStringLiteral("Etc//UTC")}) {
    name->setText(QStringLiteral("Ada"));
    zone->setText(bad);
    rig.click("create-private-space");
    EXPECT_TRUE(rig.shows("Enter an IANA name such as Asia/Jerusalem or Etc/UTC.")) << bad.toStdString();
  }
  name->setText(QString());
  zone->setText(QStringLiteral("Etc/UTC"));
  rig.click("create-private-space");
  EXPECT_TRUE(rig.shows("This field is required."));
  // Five submits so far, four with a bad zone and one with an empty name, and none of them reached
  // the port.
  EXPECT_EQ(rig.port.views.calls, 0);
  rig.find<QLineEdit>("account-display-name")->setText(QStringLiteral("  Ada "));
  rig.port.views.pushValue(accountTestView());
  rig.click("create-private-space");
  ASSERT_TRUE(processUntil([&] { return rig.account.state().phase == AccountSpacePhase::ready; }));
  // The typed name arrives without its surrounding spaces, and "Home" is the untouched default.
  // The first entry, the device's name, is not typed in this form.
  EXPECT_EQ(rig.port.createdWith, QStringList({"Quillfence device", "Ada", "Home", "Etc/UTC"}));
}

// What a person types wrongly is said where it was typed, and nothing is sent: a well-formed time zone
// the system does not know. A name pasted longer than its field holds is cut to the limit, and the
// field says so until the next edit. A name with characters no installed font draws is the person's
// own name all the same: it is taken as typed.
TEST(AccountSpacePanelTest, BadNamesAndTimeZonesAreRefusedOrCutWithAWordWhereTheyAreTyped) {
  PanelRig rig;
  rig.open(std::nullopt);
  rig.find<QLineEdit>("account-display-name")->setText(QStringLiteral("Ada"));
  const QString unknownZone = QStringLiteral(
      "This system's time zone database has no zone of that name. Check its spelling and capitals, for example "
      "Europe/London or Etc/UTC.");
  // These names are well formed but absent from the database, so they get the spelling message.
  // "europe/london" is among them because capitals count.
  for (const QString &zone :
       {QStringLiteral("Europe/Londn"), QStringLiteral("europe/london"), QStringLiteral("Etc/Nowhere")}) {
    rig.find<QLineEdit>("account-time-zone")->setText(zone);
    rig.click("create-private-space");
    EXPECT_TRUE(rig.shows(unknownZone)) << zone.toStdString();
  }
  EXPECT_EQ(rig.port.views.calls, 0) << "nothing is sent while a field is refused";

  // Each field says its limit before anything is typed.
  for (const char *key : {"account-display-name", "account-space-name", "account-time-zone"}) {
    SCOPED_TRACE(key);
    auto *limit = rig.find<QLabel>(key + QStringLiteral("-limit"));
    ASSERT_NE(limit, nullptr);
    EXPECT_TRUE(limit->isVisible());
    EXPECT_EQ(limit->text(), QStringLiteral("At most 128 characters."));
  }

  // Pasted 240 characters long, each name field keeps 128 and says so.
  const QString cut =
      QStringLiteral("Cut to 128 characters, the most this field holds. Check the end of what was kept.");
  // The emoji takes two UTF-16 units in a QString, so the 128 characters kept are 129 units: 6 for
  // "Grace ", 2 for the emoji, 1 for the space and 120 letters. That is why the checks below
  // compare with left(129).
  const QString pasted = QStringLiteral("Grace \U0001F33B ") + QString(240, QLatin1Char('g'));
  for (const char *key : {"account-display-name", "account-space-name", "account-time-zone"}) {
    SCOPED_TRACE(key);
    auto *field = rig.find<QLineEdit>(key);
    field->clear();
    QGuiApplication::clipboard()->setText(pasted);
    field->paste();
    EXPECT_EQ(field->text(), pasted.left(129)) << "128 characters, the emoji counted once";
    EXPECT_TRUE(rig.find<QLabel>(key + QStringLiteral("-cut")) && rig.shows(cut));
    // Backspace leaves 127 characters, under the limit, so the notice about the cut no longer
    // applies.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(rig.find(key + QStringLiteral("-cut")), nullptr) << "the next edit that fits takes the word away";
  }

  // Set whole through assistive technology (a screen reader's or an automation tool's typing), a
  // 304-character name is cut the same way and says so too.
  for (const char *key : {"account-display-name", "account-space-name"}) {
    SCOPED_TRACE(key);
    auto *field = rig.find<QLineEdit>(key);
    field->clear();
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(field);
    // Either pointer can be null, and the assertion leaves the test before the calls below would
    // use it.
    ASSERT_TRUE(read && read->editableTextInterface());
    // Replacing the empty range 0 to 0 inserts at the start of the cleared field, and 304 letters
    // come out as 128.
    read->editableTextInterface()->replaceText(0, 0, QString(304, QLatin1Char('n')));
    EXPECT_EQ(rig.find<QLineEdit>(key)->text(), QString(128, QLatin1Char('n')));
    EXPECT_TRUE(rig.find<QLabel>(key + QStringLiteral("-cut")) && rig.shows(cut));
    // The range 0 to 128 covers the whole kept text, so "Ada" takes its place entirely.
    read->editableTextInterface()->replaceText(0, 128, QStringLiteral("Ada"));
    EXPECT_EQ(rig.find(key + QStringLiteral("-cut")), nullptr) << "a text that fits takes the word away";
  }

  // Names in other scripts and with emoji are accepted as typed, also one with a character no font
  // of this machine draws (U+18B00, Khitan).
  rig.find<QLineEdit>("account-display-name")->setText(QStringLiteral("Grace \U0001F33B"));
  rig.find<QLineEdit>("account-space-name")->setText(QStringLiteral("Дім 王家 बगीचा \U00018B00"));
  rig.find<QLineEdit>("account-time-zone")->setText(QStringLiteral("Europe/London"));
  rig.port.views.pushValue(accountTestView());
  rig.click("create-private-space");
  ASSERT_TRUE(processUntil([&] { return rig.account.state().phase == AccountSpacePhase::ready; }));
  EXPECT_EQ(rig.port.createdWith,
            QStringList({"Quillfence device", "Grace \U0001F33B", "Дім 王家 बगीचा \U00018B00", "Europe/London"}));

  // The camera name of this installation follows the same rules.
  auto *camera = rig.find<QLineEdit>("durable-camera-name");
  // This field is on the connected page, which took the create form's place once the account was
  // ready.
  ASSERT_NE(camera, nullptr);
  ASSERT_NE(rig.find<QLabel>("durable-camera-name-limit"), nullptr);
  EXPECT_EQ(rig.find<QLabel>("durable-camera-name-limit")->text(), QStringLiteral("At most 128 characters."));
  camera->clear();
  QGuiApplication::clipboard()->setText(pasted);
  camera->paste();
  EXPECT_EQ(camera->text(), pasted.left(129));
  EXPECT_TRUE(rig.shows(cut));
}

// A red error stays only while it is true: the edit that makes a field right takes it away at once,
// an edit that leaves it wrong keeps it, and nothing is sent before the next press.
TEST(AccountSpacePanelTest, ACorrectedFieldLosesItsErrorAtOnceAndOneStillWrongKeepsIt) {
  PanelRig rig;
  rig.open(std::nullopt);
  auto *name = rig.find<QLineEdit>("account-display-name");
  auto *zone = rig.find<QLineEdit>("account-time-zone");
  // The name is left empty as well, so one submit raises two errors and correcting one field can
  // show that the other keeps its own.
  zone->setText(QStringLiteral("Etc/Nowhere"));
  rig.click("create-private-space");
  ASSERT_NE(rig.find("account-display-name-error"), nullptr);
  ASSERT_NE(rig.find("account-time-zone-error"), nullptr);

  QTest::keyClicks(name, QStringLiteral("Ada"));
  EXPECT_EQ(rig.find("account-display-name-error"), nullptr) << "the name is right now";
  EXPECT_NE(rig.find("account-time-zone-error"), nullptr) << "the zone was not touched";
  // Looked up again, because the correction above may have rendered the form anew.
  zone = rig.find<QLineEdit>("account-time-zone");
  zone->selectAll();
  QTest::keyClicks(zone, QStringLiteral("Europe/Londn"));
  EXPECT_NE(rig.find("account-time-zone-error"), nullptr) << "still not a zone";
  zone->selectAll();
  QTest::keyClicks(zone, QStringLiteral("Etc/UTC"));
  EXPECT_EQ(rig.find("account-time-zone-error"), nullptr);
  EXPECT_EQ(rig.find<QLineEdit>("account-display-name")->text(), QStringLiteral("Ada"));
  EXPECT_EQ(rig.port.views.calls, 0) << "a correction sends nothing";

  // The camera form of a connected owner behaves the same.
  PanelRig connected;
  connected.open(accountTestView());
  auto *camera = connected.find<QLineEdit>("durable-camera-name");
  ASSERT_NE(camera, nullptr);
  camera->clear();
  connected.click("enroll-this-installation-camera");
  ASSERT_TRUE(connected.shows("Enter a camera name."));
  QTest::keyClicks(connected.find<QLineEdit>("durable-camera-name"), QStringLiteral("Porch"));
  EXPECT_FALSE(connected.shows("Enter a camera name."));
  // The refused press enrolled nothing, and typing a good name afterwards must not carry that
  // press out late.
  EXPECT_TRUE(connected.port.enrolledWith.isEmpty());
}

// The keystroke that makes a refused field right takes its message away, and the panel stays where the
// person is typing: in the compact sheet (360 x 662, scrolled down to the time zone near the end of
// the form), the field and its caret stay in sight.
TEST(AccountSpacePanelTest, CorrectingAFieldFarDownKeepsItInSight) {
  PanelRig rig;
  rig.open(std::nullopt);
  rig.panel->resize(360, 662);
  auto *scroll = rig.find<QScrollArea>(QStringLiteral("account-space-scroll"));
  ASSERT_NE(scroll, nullptr);
  rig.find<QLineEdit>("account-display-name")->setText(QStringLiteral("Ada"));
  rig.find<QLineEdit>("account-time-zone")->setText(QStringLiteral("Europe/Londn"));
  rig.click("create-private-space");
  ASSERT_TRUE(processUntil([&] { return rig.find("account-time-zone-error") != nullptr; }));
  // Down to the field, as a person scrolls to it, and into it.
  auto *zone = rig.find<QLineEdit>("account-time-zone");
  // The scroll range is known only after the layout has run at the new size, so scrolling earlier
  // would have no effect.
  ASSERT_TRUE(processUntil([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  scroll->ensureWidgetVisible(zone, 0, 40);
  // As far down as the page goes: the form's end, where the last message is.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  // Maps the field's rectangle into the viewport and wants all of it inside, so a partly hidden
  // field counts as out of sight. The field is looked up on each call, which keeps the check valid
  // after a render.
  const auto inSight = [&] {
    QLineEdit *field = rig.find<QLineEdit>("account-time-zone");
    if (!field || !field->isVisibleTo(rig.panel.get())) return false;
    const QRect shown(field->mapTo(scroll->viewport(), QPoint(0, 0)), field->size());
    return scroll->viewport()->rect().contains(shown);
  };
  ASSERT_TRUE(inSight()) << "the field is not in sight before the correction";
  // At offset 0 a jump back to the top would go unnoticed, so the page has to be scrolled before
  // the correction.
  ASSERT_GT(scroll->verticalScrollBar()->value(), 0);
  // Keyboard focus is given only within the active window. Without this wait the focus check at
  // the end could fail for a reason unrelated to the correction.
  rig.panel->activateWindow();
  ASSERT_TRUE(processUntil([&] { return rig.panel->isActiveWindow(); }));
  zone->setFocus();
  // From "Europe/Londn" the backspace leaves "Europe/Lond", the "o" makes "Europe/Londo", still
  // wrong, and only the final "n" makes it right. The error therefore goes away on exactly one
  // keystroke, the one under test.
  zone->end(false);
  QTest::keyClick(zone, Qt::Key_Backspace);
  QTest::keyClicks(zone, QStringLiteral("o"));
  EXPECT_NE(rig.find("account-time-zone-error"), nullptr) << "still not a zone";
  QTest::keyClicks(rig.find<QLineEdit>("account-time-zone"), QStringLiteral("n"));
  // Several turns let delayed layout and scrolling happen first, so a late jump is caught as well.
  for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
  EXPECT_EQ(rig.find("account-time-zone-error"), nullptr) << "the corrected zone keeps its message";
  EXPECT_TRUE(inSight()) << "the panel moved away from the field: offset " << scroll->verticalScrollBar()->value()
                         << " of " << scroll->verticalScrollBar()->maximum();
  EXPECT_EQ(QApplication::focusWidget(), rig.find<QLineEdit>("account-time-zone")) << "the field lost the caret";
  EXPECT_EQ(rig.find<QLineEdit>("account-time-zone")->text(), QStringLiteral("Europe/London"));
}

TEST(AccountSpacePanelTest, AMemberWhoIsNotTheOwnerSeesNoOwnerControls) {
  PanelRig rig;
  rig.open(accountTestView(
      {.role = QStringLiteral("viewer"), .cameras = {accountTestCamera("Porch", 'F')}, .homeOwned = false}));
  EXPECT_TRUE(rig.shows("Authorized cameras"));
  EXPECT_TRUE(rig.shows("Porch"));
  EXPECT_EQ(rig.find(QStringLiteral("revoke-camera-") + accountTestId('F')), nullptr);
  EXPECT_EQ(rig.find("enroll-this-installation"), nullptr);
  EXPECT_EQ(rig.find("enroll-another-camera"), nullptr);
  EXPECT_EQ(rig.find("trusted-devices-section"), nullptr);
  EXPECT_EQ(rig.find("open-connected-account-recovery"), nullptr);
  // The check for a pending remote enrollment belongs to the owner's controls, so for this member
  // it is not even asked.
  EXPECT_EQ(rig.pendingChecks, 0);
  // Deleting one's own account does not depend on owning the Space.
  EXPECT_TRUE(rig.enabled("open-delete-account-confirmation"));
  // The list of Spaces does appear in the next test, whose view is made with sharedSpace set.
  EXPECT_EQ(rig.find("account-spaces"), nullptr);
}

TEST(AccountSpacePanelTest, TheOwnerSeesCamerasDetailsAndTheirActions) {
  PanelRig rig;
  AccountSpaceCameraView porch = accountTestCamera("Porch", 'F');
  porch.permissions = {QStringLiteral("talk"), QStringLiteral("camera_control"), QStringLiteral("live_view")};
  AccountSpaceCameraView self = accountTestCamera("This device", 'H', 1, true);
  // An empty list has to be put into words, or the card would show a blank line.
  self.permissions = {};
  rig.open(accountTestView({.cameras = {porch, self}, .thisInstallationCamera = true, .sharedSpace = true}));
  // The permissions sorted, whatever order the server listed them in.
  EXPECT_TRUE(rig.shows("owner · Etc/UTC"));
  EXPECT_TRUE(rig.shows("camera_control · live_view · talk"));
  EXPECT_TRUE(rig.shows("No viewer permission"));
  EXPECT_TRUE(rig.shows(shortAccountId(porch.id)));
  EXPECT_TRUE(rig.shows("This installation · separate camera-only key"));
  EXPECT_TRUE(rig.shows("This installation is enrolled with its separate camera-only device key."));
  EXPECT_TRUE(rig.shows("Expires 2026-03-07 09:05:00 UTC"));
  EXPECT_TRUE(rig.enabled(QStringLiteral("revoke-camera-") + porch.id));
  {
    // The revoke action draws its amber on the camera card's own dark surface, readable at a glance.
    auto *card = rig.find<QWidget>(QStringLiteral("authorized-camera-") + porch.id);
    auto *revoke = rig.find<QPushButton>(QStringLiteral("revoke-camera-") + porch.id);
    ASSERT_TRUE(card && revoke);
    const QImage drawn = card->grab().toImage();
    // The sample lies 4 pixels in from the button's left edge at half its height, a spot meant to
    // show the surface and not the label.
    const QPoint inside = revoke->mapTo(card, QPoint(4, revoke->height() / 2));
    const QColor behind = drawn.pixelColor(inside);
    // Relative luminance as WCAG defines it: each sRGB channel is made linear, then the three are
    // weighted, green most. The result runs from 0 for black to 1 for white.
    const auto luminance = [](const QColor &c) {
      const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The amber comes to about 0.54. For a ratio of 4.5 the surface behind it may have at most
    // about 0.08, since (0.54 + 0.05) / 4.5 - 0.05 is roughly 0.08.
    const double amber = luminance(QColor(0xF4, 0xB8, 0x60));
    const double background = luminance(behind);
    // The contrast ratio puts the lighter colour on top, whichever of the two it is. 4.5 is the
    // WCAG AA minimum for text of normal size.
    EXPECT_GE((std::max(amber, background) + 0.05) / (std::min(amber, background) + 0.05), 4.5)
        << behind.name().toStdString();
  }
  // This installation's own camera is removed through a decommission button, while another camera
  // such as Porch has a revoke button.
  EXPECT_TRUE(rig.enabled(QStringLiteral("decommission-this-installation-") + self.id));
  EXPECT_TRUE(rig.shows("Spaces"));
  EXPECT_NE(rig.find(QStringLiteral("account-space-option-") + accountTestId('E')), nullptr);
  EXPECT_EQ(rig.find<QWidget>(QStringLiteral("account-space-option-") + accountTestId('D'))->accessibleName(),
            "Home, Home Space, owner role, selected");

  // A refusal of the dialog does nothing; a yes revokes exactly the camera shown.
  rig.answers = {false, true};
  rig.click(QStringLiteral("revoke-camera-") + porch.id);
  ASSERT_TRUE(processUntil([&] { return rig.asks.size() == 1; }));
  EXPECT_TRUE(rig.port.revoked.isEmpty());
  // The view that comes back no longer has Porch in it, yet the success message must still name
  // the camera.
  rig.port.views.pushValue(accountTestView({.cameras = {self}, .thisInstallationCamera = true}));
  rig.click(QStringLiteral("revoke-camera-") + porch.id);
  ASSERT_TRUE(processUntil([&] { return rig.account.state().successMessage.has_value(); }));
  EXPECT_EQ(rig.asks.last(), "revoke Porch");
  EXPECT_EQ(rig.port.revoked, QStringList{porch.id});
  EXPECT_TRUE(rig.shows("Porch was revoked. Its server camera authority and active access were ended."));
}

TEST(AccountSpacePanelTest, ARemovalConfirmedAfterTheCameraChangedDoesNothing) {
  PanelRig rig;
  const AccountSpaceCameraView self = accountTestCamera("This device", 'H', 1, true);
  rig.open(accountTestView({.cameras = {self}, .thisInstallationCamera = true}));
  // The dialog's answer comes after a refresh gave the camera a new revision.
  rig.dialogGate = SharedOperation<>();
  rig.answers = {true};
  rig.click(QStringLiteral("decommission-this-installation-") + self.id);
  ASSERT_TRUE(processUntil([&] { return rig.asks.size() == 1; }));
  rig.port.refreshes.pushValue(
      accountTestView({.cameras = {accountTestCamera("This device", 'H', 2, true)}, .thisInstallationCamera = true}));
  waitForTask(rig.account.refresh());
  // The refresh is complete while the dialog still waits. The yes released here was given for
  // revision 1, but the panel now shows revision 2.
  rig.dialogGate->succeed();
  // Nothing is expected to happen, so there is no condition to wait for. A few turns give a
  // wrongly accepted answer time to reach the port.
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  EXPECT_TRUE(rig.port.decommissioned.isEmpty());
  EXPECT_EQ(rig.account.state().phase, AccountSpacePhase::ready);
}

// A confirmation whose dialog fails to open frees the panel's one dialog slot on the way out: the
// next confirmation is asked, and acted on.
TEST(AccountSpacePanelTest, ADialogThatFailsToOpenLeavesTheNextConfirmationWorking) {
  PanelRig rig;
  int asked = 0;
  rig.dialogs.revokeCamera = [&asked](QString) {
    // The inner lambda captures nothing and gets the counter as an argument. Arguments are copied
    // into the coroutine's frame, while captures would stay in this temporary closure, which is
    // gone as soon as the outer lambda returns.
    return [](int *asked) -> QCoro::Task<bool> {
      if (++*asked == 1) throw std::runtime_error("the dialog could not open");
      co_return true;
    }(&asked);
  };
  const AccountSpaceCameraView porch = accountTestCamera("Porch", 'F');
  rig.open(accountTestView({.cameras = {porch}}));
  rig.click(QStringLiteral("revoke-camera-") + porch.id);
  ASSERT_TRUE(processUntil([&] { return asked == 1; }));
  // Lets the failure finish its way through the panel before the second click, which needs the
  // dialog slot to be free again.
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  rig.port.views.pushValue(accountTestView());
  rig.click(QStringLiteral("revoke-camera-") + porch.id);
  ASSERT_TRUE(processUntil([&] { return asked == 2; }, std::chrono::seconds(3)));
  ASSERT_TRUE(processUntil([&] { return rig.port.revoked == QStringList{porch.id}; }));
}

// While signed out the shell reloads the account every 30 s, and each reload renders the panel anew.
// What the person is using stays: the review sign-in entry with its open dialog and what is typed in
// it, and the panel's scroll offset, also across the next click.
TEST(AccountSpacePanelTest, AReloadWhileSignedOutKeepsTheOpenSignInDialogAndTheScrollOffset) {
  PanelRig rig;
  rig.port.reviewAvailable.setDefault([] { return true; });
  rig.reviewEntry = [](ReviewAccountSignInEntryInputs inputs) -> QWidget * {
    return new ReviewAccountSignInEntry(std::move(inputs));
  };
  rig.open(std::nullopt);
  // Low enough that the page is taller than its viewport, so there is an offset to keep.
  rig.panel->resize(640, 420);
  auto *scroll = rig.find<QScrollArea>(QStringLiteral("account-space-scroll"));
  ASSERT_NE(scroll, nullptr);
  QAbstractButton *open = nullptr;
  // The entry has to be usable and the layout has to have produced a scroll range. Going on with
  // only one of them would make the offset or the click meaningless.
  ASSERT_TRUE(processUntil([&] {
    open = rig.find<QAbstractButton>(QStringLiteral("open-review-account-sign-in"));
    return open && open->isVisibleTo(rig.panel.get()) && open->isEnabled() &&
           scroll->verticalScrollBar()->maximum() > 0;
  }));
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  const int offset = scroll->verticalScrollBar()->value();
  ASSERT_GT(offset, 0);
  open->click();
  auto *entry = rig.panel->findChild<ReviewAccountSignInEntry *>();
  ASSERT_NE(entry, nullptr);
  // Turns null if the render destroys the dialog, so the check after the reload fails cleanly and
  // does not read freed memory.
  QPointer<ReviewAccountSignInDialog> dialog = entry->dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(
      processUntil([&] { return dialog && dialog->controller().state().phase == ReviewAccountSignInPhase::ready; }));
  auto *username = dialog->findChild<QLineEdit *>(QStringLiteral("review-account-username"));
  username->setText(QStringLiteral("reviewer@example"));

  // The shell's reload of a signed-out account; the content it replaced is deleted.
  waitForTask(rig.account.load());
  for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
  // Widgets dropped with deleteLater wait for a deferred-delete event, which processEvents leaves
  // pending when no event loop is running. Sending those events by hand makes sure the replaced
  // content is really gone before the dialog is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(dialog.isNull()) << "the open dialog was destroyed by the re-render";
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(username->text(), QStringLiteral("reviewer@example"));
  // The same pointer as before: the entry was carried over into the new content and not built
  // again.
  EXPECT_EQ(rig.panel->findChild<ReviewAccountSignInEntry *>(), entry);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), offset);
  dialog->reject();
  ASSERT_TRUE(processUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
  auto *create = rig.find<QAbstractButton>(QStringLiteral("create-private-space"));
  ASSERT_NE(create, nullptr);
  // The display name is still empty, so this press can only bring up field errors. That is one
  // more render, and it must keep the offset too.
  QTest::mouseClick(create, Qt::LeftButton);
  for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), offset);
}

TEST(AccountSpacePanelTest, TheRecoveryAndRepairCardsNameTheirCases) {
  struct Case {
    AccountCameraRevocationRecovery recovery;
    QString title;
    QString retry;
    bool cancel;
  };
  const QString space = accountTestId('D');
  // The first three cases share camera H and differ only in the last two flags. The last flag
  // gives the title about two removals, the one before it the local cleanup, and with neither set
  // the removal is unconfirmed, the one case that offers cancel. The fourth leaves the flags at
  // their defaults and is a revocation of another camera.
  const std::vector<Case> cases{
      {AccountCameraRevocationRecovery(space, accountTestId('H'), 2, "Den", true, false, true),
       "Resolve two saved camera removals", "Resolve saved removals", false},
      {AccountCameraRevocationRecovery(space, accountTestId('H'), 2, "Den", true, true, false),
       "Finish Den local cleanup", "Finish local cleanup", false},
      {AccountCameraRevocationRecovery(space, accountTestId('H'), 2, "Den", true, false, false), "Confirm Den removal",
       "Retry", true},
      {AccountCameraRevocationRecovery(space, accountTestId('F'), 2, "Porch"), "Confirm Porch revocation", "Retry",
       false},
  };
  for (const Case &item : cases) {
    PanelRig rig;
    rig.port.recoveries.pushValue(item.recovery);
    // Only the last flag is set, and it brings up the cloud media key repair without the one for
    // the journals.
    rig.port.repairs.pushValue(AccountProtectedStorageRepair{false, false, true});
    rig.open(accountTestView({.cameras = {accountTestCamera("Yard", 'G')}}));
    EXPECT_TRUE(rig.shows(item.title)) << item.title.toStdString();
    EXPECT_EQ(rig.find<QPushButton>("retry-camera-revocation")->text(), item.retry);
    EXPECT_EQ(rig.find("cancel-local-camera-decommission") != nullptr, item.cancel);
    // Yard has nothing to do with the saved removal, yet its revoke button is blocked until that
    // removal is resolved.
    EXPECT_FALSE(rig.enabled(QStringLiteral("revoke-camera-") + accountTestId('G')));
    EXPECT_NE(rig.find("repair-corrupt-cloud-media-key"), nullptr);
    EXPECT_EQ(rig.find("repair-corrupt-camera-revocation-journals"), nullptr);
  }
}

TEST(AccountSpacePanelTest, TrustedDevicesShowWhyARowCannotBeRevokedAndOneRevocationRunsAtATime) {
  PanelRig rig;
  // The revoked device comes first and the current one last, the reverse of what the panel should
  // show. A panel that kept the given order would fail at both ends.
  rig.inventory = {
      deviceRecord("Old laptop", 'K', ControlPlaneAccountDeviceKind::viewer, false, true, 1'600'000'000'000),
      deviceRecord("Porch camera", 'L', ControlPlaneAccountDeviceKind::camera, false, false),
      deviceRecord("Tablet", 'M', ControlPlaneAccountDeviceKind::viewer, false, false, 1'700'000'500'000),
      deviceRecord("This laptop", 'N', ControlPlaneAccountDeviceKind::viewer, true, false)};
  rig.open(accountTestView());
  ASSERT_TRUE(processUntil([&] { return rig.find(QStringLiteral("trusted-device-") + accountTestId('N')); }));
  // The trailing hyphen keeps the "trusted-devices-section" widget out, and the anchor keeps out
  // the buttons whose names start with "revoke-". What is left is one widget per device.
  const auto rows = rig.panel->findChildren<QWidget *>(QRegularExpression("^trusted-device-"));
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0]->objectName(), QStringLiteral("trusted-device-") + accountTestId('N'));
  EXPECT_EQ(rows[3]->objectName(), QStringLiteral("trusted-device-") + accountTestId('K'));
  QStringList pills;
  for (const StatusPill *pill : rig.panel->findChildren<StatusPill *>()) pills << pill->label();
  EXPECT_EQ(pills, QStringList({"Current device", "Active", "Active", "Revoked"}));
  EXPECT_TRUE(rig.shows("The current device cannot revoke itself."));
  EXPECT_TRUE(rig.shows("Camera-only keys are managed from camera enrollment, not here."));
  EXPECT_TRUE(rig.shows("This device is already revoked."));
  // The first six bytes of the fingerprint as twelve hex digits, followed by an ellipsis.
  EXPECT_TRUE(rig.shows("Key ABABABABABAB\u2026"));
  EXPECT_FALSE(rig.enabled(QStringLiteral("revoke-trusted-device-") + accountTestId('N')));
  EXPECT_FALSE(rig.enabled(QStringLiteral("revoke-trusted-device-") + accountTestId('L')));
  // The tablet is the one row that can be revoked: a viewer device, neither current nor already
  // revoked.
  ASSERT_TRUE(rig.enabled(QStringLiteral("revoke-trusted-device-") + accountTestId('M')));

  rig.revokeGate = SharedOperation<>();
  // Two yeses are ready although one question is expected. A second revocation started by mistake
  // would go through and show up in both counts.
  rig.answers = {true, true};
  rig.click(QStringLiteral("revoke-trusted-device-") + accountTestId('M'));
  ASSERT_TRUE(processUntil([&] { return !rig.panel->controller()->state().revokingDeviceKeyIds.isEmpty(); }));
  EXPECT_FALSE(rig.enabled("add-trusted-device"));
  EXPECT_FALSE(rig.enabled("refresh-trusted-devices"));
  EXPECT_FALSE(rig.enabled(QStringLiteral("revoke-trusted-device-") + accountTestId('M')));
  // Goes past the disabled button straight to the controller with the tablet's record, so the rule
  // of one revocation at a time is tested there and not just in the button.
  rig.panel->controller()->revokeTrustedDevice(rig.inventory[2]);
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.asks.size(), 1);
  rig.revokeGate.succeed();
  ASSERT_TRUE(processUntil([&] { return rig.shows("Tablet was revoked."); }));
  EXPECT_EQ(rig.calls.filter("revoke-device").size(), 1);
}

TEST(AccountSpacePanelTest, TheTransferCardFollowsTheSavedTransfer) {
  {
    PanelRig rig;
    rig.open(accountTestView());
    EXPECT_EQ(rig.find("trusted-transfer-entry"), nullptr);
  }
  {
    PanelRig rig;
    rig.transferState = AccountDeviceTransferDestinationRecoveryState::activatedRecovery;
    rig.open(std::nullopt);
    ASSERT_TRUE(processUntil([&] { return rig.shows("Resume trusted device transfer"); }));
    EXPECT_TRUE(rig.shows("Finish without source device"));
    rig.answers = {true};
    rig.click("finish-activated-trusted-transfer");
    ASSERT_TRUE(processUntil([&] { return !rig.panel->shownNotice().isEmpty(); }));
    EXPECT_EQ(rig.panel->shownNotice(), "Activated transfer recovery was verified and finished locally.");
    // transferState still says activatedRecovery, so the card and its resume button are there even
    // after the finish. The rig's finish callback records nothing, which leaves the resume as the
    // only entry in calls.
    rig.click("resume-trusted-device-transfer");
    EXPECT_EQ(rig.calls, QStringList{"transfer-destination"});
  }
}

TEST(AccountSpacePanelTest, ThePendingRemoteEnrollmentCardChecksAndAbandons) {
  PanelRig rig;
  // A check that fails must not be read as "nothing pending", so the panel offers to check again.
  rig.pendingCheckFails = true;
  rig.open(accountTestView());
  ASSERT_TRUE(processUntil([&] { return rig.shows("Check again"); }));
  rig.pendingCheckFails = false;
  rig.pending = true;
  rig.click("retry-pending-remote-camera-enrollment-check");
  ASSERT_TRUE(processUntil([&] { return rig.shows("Pending camera enrollment"); }));
  rig.answers = {true};
  // False means there was nothing left to abandon. The notice says so, and the account is not
  // refreshed.
  rig.abandonAnswer = false;
  rig.click("abandon-pending-remote-camera-enrollment");
  ASSERT_TRUE(processUntil([&] { return !rig.panel->shownNotice().isEmpty(); }));
  EXPECT_EQ(rig.panel->shownNotice(), "No pending remote camera enrollment remained.");
  EXPECT_EQ(rig.port.refreshes.calls, 0);
  rig.click("enroll-another-camera");
  EXPECT_TRUE(rig.calls.contains("enroll-another"));
}

// The panel draws itself anew as each load of its opening comes in. A press under way on one of its buttons
// then still takes, whether a person holds the mouse down or an assistive tool presses (which holds the
// button down for a moment before it clicks), and the page the load brought is drawn once it has.
TEST(AccountSpacePanelTest, APressUnderWayWhileALoadComesInStillTakes) {
  for (const testing::HeldPress &press : testing::heldPresses()) {
    SCOPED_TRACE(press.name);
    PanelRig rig;
    rig.inventory = {deviceRecord("This laptop", 'N', ControlPlaneAccountDeviceKind::viewer, true, false)};
    // Held before open(), so the inventory is still loading when the press begins.
    rig.inventoryGate = SharedOperation<>();
    rig.open(accountTestView());
    auto *entry = rig.find<QAbstractButton>(QStringLiteral("enroll-another-camera"));
    ASSERT_NE(entry, nullptr);
    press.begin(entry);
    rig.inventoryGate.succeed();
    ASSERT_TRUE(
        processUntil([&] { return rig.panel->controller()->state().inventoryLoad == AccountPanelLoad::loaded; }));
    // The button is looked up again on purpose. Had the panel drawn itself anew during the press,
    // this would be a different button from the one pressed, and the release on it would not make
    // a click.
    press.end(rig.find<QAbstractButton>(QStringLiteral("enroll-another-camera")));
    EXPECT_TRUE(processUntil([&] { return rig.calls.contains("enroll-another"); }, std::chrono::seconds(2)))
        << "the press did nothing";
    // Drawing the page that was held back must not carry out the same press a second time.
    EXPECT_EQ(rig.calls.count("enroll-another"), 1);
    EXPECT_TRUE(processUntil([&] { return rig.find(QStringLiteral("trusted-device-") + accountTestId('N')); }));
  }
}

TEST(AccountSpacePanelTest, DeletionReportsWhyNothingWasSentAndClosesOnSuccess) {
  // Only the first two exceptions establish that no request went out. After any other error the
  // outcome is open, so the message must not claim that the account is still active.
  const std::vector<std::pair<std::exception_ptr, QString>> cases{
      {std::make_exception_ptr(AccountDeletionNotRequestedException()),
       "No account deletion request was sent. Complete the fresh system confirmation to try again."},
      {std::make_exception_ptr(AccountDeletionNotDispatchedException()),
       "No account deletion request was sent. Your account remains active; restore connectivity or private storage "
       "access before trying again."},
      {std::make_exception_ptr(std::runtime_error("lost")),
       "Account deletion is still pending or its local cleanup needs attention. Quillfence keeps the request for safe "
       "retry and does not assume the account is active."},
  };
  for (const auto &[failure, message] : cases) {
    PanelRig rig;
    rig.deletionFailure = failure;
    rig.open(accountTestView());
    rig.answers = {true};
    rig.click("open-delete-account-confirmation");
    ASSERT_TRUE(processUntil([&] { return rig.find("account-deletion-inline-message") != nullptr; }));
    EXPECT_TRUE(rig.shows(message));
    // After each failure the button has to work again, since the person is told to try again or
    // may need to retry.
    EXPECT_TRUE(rig.enabled("open-delete-account-confirmation"));
  }
  PanelRig rig;
  rig.open(accountTestView());
  bool closed = false;
  QObject::connect(rig.panel.get(), &AccountSpacePanel::closeRequested, [&] { closed = true; });
  rig.answers = {false};
  rig.click("open-delete-account-confirmation");
  QCoreApplication::processEvents();
  EXPECT_TRUE(rig.calls.isEmpty());
  rig.answers = {true};
  rig.click("open-delete-account-confirmation");
  // The panel does not close itself on success. It signals closeRequested, and the code that
  // opened it acts on that.
  ASSERT_TRUE(processUntil([&] { return closed; }));
  EXPECT_EQ(rig.calls, QStringList{"delete"});
}

TEST(AccountSpacePanelTest, ThePermanentDeletionDialogNeedsTheBoxAndExactlyDelete) {
  QWidget host;
  host.show();
  // The task stays unfinished while the dialog is open and is awaited only at the end, where it
  // yields the person's answer.
  auto asking = confirmPermanentAccountDeletion(&host);
  QDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    dialog = host.findChild<QDialog *>("permanent-account-deletion-dialog");
    return dialog && dialog->isVisible();
  }));
  auto *box = dialog->findChild<QCheckBox *>("account-deletion-understands-checkbox");
  auto *typed = dialog->findChild<QLineEdit *>("account-deletion-confirmation-text");
  auto *confirm = dialog->findChild<QPushButton *>("confirm-account-deletion");
  typed->setText(QStringLiteral("delete"));
  box->setChecked(true);
  EXPECT_FALSE(confirm->isEnabled());
  // Spaces around the word are ignored, while its capitals are not: "delete" was refused above
  // with the box ticked.
  typed->setText(QStringLiteral("  DELETE  "));
  EXPECT_TRUE(confirm->isEnabled());
  box->setChecked(false);
  EXPECT_FALSE(confirm->isEnabled());
  dialog->reject();  // Escape: not dismissible
  EXPECT_TRUE(dialog->isVisible());
  box->setChecked(true);
  confirm->click();
  EXPECT_TRUE(waitForTask(std::move(asking)));
}

TEST(AccountSpacePanelTest, SmallTextsFollowTheirRules) {
  // An id of eight characters is shown whole, while the longer test id keeps its first six
  // characters and its last two.
  EXPECT_EQ(shortAccountId(QStringLiteral("abcdefgh")), "abcdefgh");
  EXPECT_EQ(shortAccountId(accountTestId('F')), QStringLiteral("FFFFFF\u2026FA"));
  // 11:05 in a zone 7200 seconds ahead of UTC is 09:05 UTC, which is what the label must show.
  const QDateTime local(QDate(2026, 3, 7), QTime(11, 5), QTimeZone(7200));
  EXPECT_EQ(sessionExpiryLabel(local.toMSecsSinceEpoch()), "Expires 2026-03-07 09:05:00 UTC");
  EXPECT_EQ(requiredCameraNameError(QStringLiteral("   ")), QStringLiteral("Enter a camera name."));
  // This limit counts UTF-8 bytes: 128 pass and 129 do not. The euro sign takes three bytes, so 43
  // of them make 129 and are refused, although they are far fewer than 128 characters.
  EXPECT_FALSE(requiredCameraNameError(QString(128, QLatin1Char('a'))));
  EXPECT_TRUE(requiredCameraNameError(QString(129, QLatin1Char('a'))));
  EXPECT_TRUE(requiredCameraNameError(QString(43, QChar(0x20AC))));  // 129 UTF-8 bytes
  const ControlPlaneAccountDeviceRecord only =
      deviceRecord("Tablet", 'M', ControlPlaneAccountDeviceKind::viewer, false, false);
  EXPECT_EQ(revokeDisabledReason(only, true), QStringLiteral("The last active interactive device cannot be revoked."));
  const ControlPlaneAccountDeviceRecord current =
      deviceRecord("Laptop", 'N', ControlPlaneAccountDeviceKind::viewer, true, false);
  // The flag for the last active device is set here too, but being the current device is the
  // reason given first.
  EXPECT_EQ(revokeDisabledReason(current, true), QStringLiteral("The current device cannot revoke itself."));
}

// The panel's frame and rows show the icons of their meaning: the header's home-and-work or person,
// a Space tile's house or group (green with a check when selected, grey with a chevron otherwise),
// each banner's icon, and the trusted-device pill by status.
TEST(AccountPanelIconsTest, TheFrameTilesBannersAndDeviceRowsShowTheirIcons) {
  // A missing widget gives "<missing>" and a widget without the property gives an empty text, so
  // the two failures can be told apart.
  const auto iconOf = [](QWidget *root, const char *name) {
    auto *widget = root->findChild<QWidget *>(QString::fromLatin1(name));
    return widget ? widget->property("iconName").toString() : QStringLiteral("<missing>");
  };
  // Built without a parent, so the test owns it and the unique_ptr deletes it together with its
  // children.
  std::unique_ptr<QWidget> connected(accountPanelHeader(true, [] {}));
  std::unique_ptr<QWidget> disconnected(accountPanelHeader(false, [] {}));
  EXPECT_EQ(iconOf(connected.get(), "account-space-header-icon"), "home_work");
  EXPECT_EQ(iconOf(disconnected.get(), "account-space-header-icon"), "person");
  EXPECT_EQ(iconOf(connected.get(), "close-account-space-panel"), "close");

  struct TileCase {
    bool home;
    bool selected;
    const char *leading;
    const char *trailing;
    QRgb tone;
  };
  for (const TileCase &c :
       {TileCase{true, true, "house", "check", 0x5FE0C0}, TileCase{false, false, "group", "chevron_right", 0xAFBAC9}}) {
    std::unique_ptr<QWidget> tile(spaceSelectionTile(
        {QStringLiteral("space-1"), QStringLiteral("Cabin"), QStringLiteral("viewer"), c.home, c.selected}, false,
        [] {}));
    EXPECT_EQ(iconOf(tile.get(), "account-space-option-icon"), c.leading);
    EXPECT_EQ(iconOf(tile.get(), "account-space-option-trailing"), c.trailing);
    // rgb() carries the alpha value in its top byte. The mask drops it, leaving the 24 bits that
    // the table gives.
    EXPECT_EQ(tile->findChild<IconView *>(QStringLiteral("account-space-option-icon"))->color().rgb() & 0xFFFFFF,
              c.tone);
  }

  // A Space named at the limit of 128 characters is drawn on one line from its start, cut with "…".
  const QString longSpace = (QStringLiteral("Cabin by the lake with a very long name ") + QString(128, 'x')).left(128);
  std::unique_ptr<QWidget> longTile(
      spaceSelectionTile({QStringLiteral("space-2"), longSpace, QStringLiteral("viewer"), false, false}, false, [] {}));
  longTile->resize(360, 80);
  longTile->show();
  // The condition is never true, so this simply runs the event loop for 50 ms and lets the tile be
  // laid out and painted.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(testing::nameDrawingFault(longTile.get(), longSpace), QString());

  for (const auto &[kind, icon] : {std::pair{AccountBanner::error, "error"}, std::pair{AccountBanner::success, "check"},
                                   std::pair{AccountBanner::warning, "warning"}}) {
    // Listening starts before the banner is built, because the announcement may be made during its
    // construction.
    testing::AnnouncementRecorder heard;
    std::unique_ptr<QWidget> banner(accountBanner(kind, QStringLiteral("Refreshed.")));
    EXPECT_EQ(iconOf(banner.get(), "account-banner-icon"), icon);
    // Checked only where the recorder can hear announcements at all. Elsewhere the list would be
    // empty without the banner being wrong.
    if (heard.listening()) EXPECT_EQ(heard.alerts, QStringList{QStringLiteral("Refreshed.")}) << "a live region";
  }

  struct RowCase {
    bool current;
    bool revoked;
    const char *pill;
  };
  for (const RowCase &c :
       {RowCase{true, false, "smartphone"}, RowCase{false, false, "check"}, RowCase{false, true, "block"}}) {
    std::unique_ptr<QWidget> row(trustedDeviceRow(
        deviceRecord("Tablet", 'M', ControlPlaneAccountDeviceKind::viewer, c.current, c.revoked), false, false, [] {}));
    EXPECT_EQ(row->findChild<StatusPill *>()->property("iconName"), c.pill);
    // The revoke button keeps the same icon in all three states; only the pill's icon tells the
    // status.
    EXPECT_EQ(row->findChild<QPushButton *>()->property("iconName"), "person_remove");
  }
}

}  // namespace
}  // namespace qf
