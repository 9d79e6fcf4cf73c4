// Every kind of screen that starts or awaits work, closed at its await point in each way it can be
// closed: the back gesture (Escape to whatever is in front), App Lock locking, a notification tap
// clearing the way to Events, and shutdown (the whole window goes). The screens live in a real App
// Lock gate and protected navigator, over a real encrypted library and its playback server where
// they read media. Afterwards nothing they started stays held (a read lease, a loopback route, a
// playback capability, an open dialog), and nothing is applied behind the person's back (a deletion,
// a policy write, a revocation, a reset, an export).
#include "presentation/account_space/account_space_rig.h"
#include "../applock/app_lock_rig.h"
#include "../events/saved_media_rig.h"
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/applock/app_lock_gate.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/devices/devices_screen.h"
#include "presentation/events/saved_media_library_section.h"
#include "presentation/events/saved_media_viewer_screen.h"
#include "presentation/settings/local_media_retention_section.h"
#include "presentation/settings/portable_media_archive_section.h"
#include "support/fake_privacy_cover.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// A new value needs a case in leaveName and in ProtectedWindow::leave, and a place in the test's
// inner loop, which lists the values by hand.
enum class Leave { back, appLock, pushTap, shutdown };

const char *leaveName(Leave leave) {
  switch (leave) {
    case Leave::back: return "back";
    case Leave::appLock: return "App Lock";
    case Leave::pushTap: return "notification tap";
    case Leave::shutdown: return "shutdown";
  }
  // Reached only by a value outside the enumerators; each named case has returned by then.
  return "";
}

// Looks through the whole application rather than one window, so a dialog left over from an
// earlier round would be found as well. The pointers are a snapshot: use them before events run
// that may delete a dialog.
std::vector<QDialog *> openDialogs() {
  std::vector<QDialog *> open;
  for (QWidget *window : QApplication::topLevelWidgets()) {
    if (auto *dialog = qobject_cast<QDialog *>(window); dialog && dialog->isVisible()) open.push_back(dialog);
  }
  return open;
}

// The dialog in front: the innermost visible one.
QDialog *frontDialog() {
  QDialog *front = nullptr;
  // Below any real depth: the count includes the dialog itself, so it is at least 1 and the first
  // dialog found is taken.
  int frontDepth = -1;
  for (QDialog *dialog : openDialogs()) {
    int depth = 0;
    // A dialog parented to the window counts 2 and a confirmation parented to that dialog counts
    // 3, so the confirmation is in front.
    for (QWidget *up = dialog; up; up = up->parentWidget()) ++depth;
    // On equal depth the dialog listed first stays. With no dialog visible the result is null,
    // which leave() and dialogOpens() rely on.
    if (depth > frontDepth) {
      front = dialog;
      frontDepth = depth;
    }
  }
  return front;
}

// Protected content as the application holds it: App Lock on and unlocked, a gate, its navigator and
// a root page to hold sections.
class ProtectedWindow {
 public:
  // Brings the gate to its unlocked state in order: window shown, application active, frame
  // finished, prompt answered, navigator present. The waits use EXPECT because a fatal assertion
  // cannot return from a constructor.
  ProtectedWindow() : lock_(true), window_(std::make_unique<QWidget>()) {
    window_->resize(1100, 900);
    auto *layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    gate_ = new AppLockGate(
        lock_.controller.get(),
        [this](ProtectedNavigator &) {
          auto *root = new QWidget;
          root->setObjectName(QStringLiteral("sweep-root"));
          // addSection() goes through root_->layout(), so the root needs its layout from the
          // start.
          new QVBoxLayout(root);
          // The lambda keeps the root it built last, which is where addSection() puts its
          // sections.
          root_ = root;
          return root;
        },
        &cover_, &scheduler_);
    // The layout reparents the gate into window_, so resetting window_ destroys the gate and the
    // pages under it.
    layout->addWidget(gate_);
    window_->show();
    gate_->handleLifecycleState(Qt::ApplicationActive);
    scheduler_.finishFrame();
    EXPECT_TRUE(processUntil([&] { return lock_.authentication->promptOpen(); }));
    lock_.authentication->answer(true);
    EXPECT_TRUE(processUntil([&] { return navigator() != nullptr; }));
    drain();
  }
  // The gate holds raw pointers to the lock controller, the cover and the scheduler, so the window
  // goes while those members still live. After a shutdown round window_ is already null and this
  // does nothing.
  ~ProtectedWindow() { window_.reset(); }

  // Null once the window is gone, since gate_ clears itself. push() and the back and notification
  // cases use the result unchecked, so they need an unlocked window that still stands.
  ProtectedNavigator *navigator() const { return gate_ ? gate_->protectedNavigator() : nullptr; }
  QWidget *root() const { return root_; }
  void addSection(QWidget *section) {
    root_->layout()->addWidget(section);
    // The root is already on screen, and clickNamed() skips hidden buttons, so the section is
    // shown and its events run before the caller looks for a button.
    section->show();
    QApplication::processEvents();
  }
  void push(QWidget *page) {
    navigator()->push(page);
    QApplication::processEvents();
  }

  // Carries out one way of leaving, then drains, so that deletions and continuations it set off
  // have run before the test looks at what is left.
  void leave(Leave how) {
    switch (how) {
      case Leave::back:
        // One Escape goes to the innermost dialog only. A dialog beneath it stays open, which is
        // why isScreenWindow() exists; without a dialog the navigator goes back a page instead.
        if (QDialog *dialog = frontDialog()) {
          QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
          navigator()->goBack();
        }
        break;
      case Leave::appLock: lock_.controller->handleInactive(); break;
      case Leave::pushTap: EXPECT_TRUE(navigator()->closeAllOverRoot()); break;
      // Destroys the widgets while the lock rig lives on, so the drain below and the test's later
      // one still work without a window.
      case Leave::shutdown: window_.reset(); break;
    }
    drain();
  }
  void drain() {
    lock_.drain();
    // processEvents() does not deliver deferred deletions, so they are sent here for every object.
    // The second drain then runs whatever the destructors posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lock_.drain();
  }

 private:
  testing::AppLockRig lock_;
  testing::FakePrivacyCover cover_;
  testing::FakeFrameScheduler scheduler_;
  // Declared after the lock, cover and scheduler that the gate points to, so that it is destroyed
  // before them.
  std::unique_ptr<QWidget> window_;
  // The window's widget tree owns the gate and the root; these pointers only watch them and turn
  // null when they are deleted.
  QPointer<AppLockGate> gate_;
  QPointer<QWidget> root_;
};

// Clicks the first visible, enabled button of that exact object name in any window, and reports
// false when there is none, so a caller can assert on it or poll with it.
bool clickNamed(const QString &name) {
  for (QWidget *window : QApplication::topLevelWidgets()) {
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>(name)) {
      if (button->isVisible() && button->isEnabled()) {
        button->click();
        // Stops at once, because the click may have changed or deleted the widgets being walked.
        return true;
      }
    }
  }
  return false;
}

bool dialogOpens() {
  return processUntil([] { return frontDialog() != nullptr; });
}

// One screen of the sweep: it opens its screen in the window and starts its work up to the await
// point; once the screen went, the awaited work may finish; then nothing may be held or applied.
class SweptScreen {
 public:
  virtual ~SweptScreen() = default;
  // A fatal assertion in an override returns from that override only; the test checks for it
  // before going on.
  virtual void openAndStart(ProtectedWindow &window) = 0;
  virtual void finishWork() {}
  // Both lists name what was found, so a failed comparison with the empty list says what stayed
  // held or was applied. A screen with nothing to report keeps the default.
  virtual QStringList held() { return {}; }
  virtual QStringList applied() { return {}; }
  // The screen's own window, which the back gesture leaves open when it only closes a dialog over it.
  virtual bool isScreenWindow(const QDialog *) const { return false; }
};

// A library with one clip, shared by the screens that read media.
class MediaScreen : public SweptScreen {
 protected:
  MediaScreen() {
    // Recorded once and shared by all rounds of the media screens, while each round captures it
    // into a library of its own.
    static const QByteArray clip = testing::recordedClip(500);
    clip_ = testing::captureInto(media_, {clip, MediaLibraryKind::clip, QStringLiteral("mp4")});
  }
  QStringList mediaHeld() {
    QStringList held;
    if (media_.library().readLeaseCount(clip_->id()) > 0) held << QStringLiteral("a read lease");
    if (media_.protector().activePlaybackCount() > 0) held << QStringLiteral("a loopback playback route");
    return held;
  }
  QStringList mediaDeleted() {
    // The library starts with exactly one clip, so an empty listing means that clip was deleted.
    return waitForTask(media_.library().listItems()).isEmpty() ? QStringList{QStringLiteral("a deletion")}
                                                               : QStringList{};
  }

  // Declared before media_, whose path lies inside it, so the directory exists first and is
  // removed last.
  QTemporaryDir directory_;
  testing::MediaLibraryFixture media_{directory_.filePath(QStringLiteral("media"))};
  std::optional<MediaLibraryItem> clip_;
};

// The saved media viewer, closed while its clip is still being opened.
class ViewerScreen final : public MediaScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    LocalMediaLibraryOperations operations = localMediaLibraryOperations(media_.library());
    // Wraps the real lookup so that it depends on gate_, which stays unsettled until finishWork().
    // The lambda holds a copy, so copies of a SharedOperation have to share one outcome.
    operations.resolveById = [gate = gate_, real = operations.resolveById](QString id) {
      return testing::resolvedAfter(gate, real, std::move(id));
    };
    controller_ = std::make_unique<LocalMediaLibraryController>(std::move(operations));
    waitForTask(controller_->refresh());
    SavedMediaViewerOptions options;
    options.createPlayer = [](const QUrl &uri) {
      return createSavedClipPlayer(uri, {QStringLiteral("null"), QStringLiteral("null")});
    };
    options.videoSurface = false;
    auto *viewer = new SavedMediaViewerScreen(clip_->id(), controller_.get(), options);
    window.push(viewer);
    // The loading widget shows that the viewer is still waiting for its clip, the point at which
    // it is to be left.
    EXPECT_TRUE(
        processUntil([&] { return viewer->findChild<QWidget *>(QStringLiteral("saved-media-viewer-loading")); }));
  }
  void finishWork() override {
    // The lookup may now complete for a viewer that is gone; a lease or route it takes from here
    // on must be given back.
    gate_.succeed();
    // The condition is never true, so this runs events for the full 300 ms and gives late
    // continuations time to act.
    processUntil([] { return false; }, 300ms);
  }
  QStringList held() override {
    // Release may take several turns of the event loop, so it gets up to ten seconds; the second
    // reading then reports what is still held.
    processUntil([&] { return mediaHeld().isEmpty(); }, 10s);
    return mediaHeld();
  }

 private:
  SharedOperation<> gate_;
  std::unique_ptr<LocalMediaLibraryController> controller_;
};

// The saved media list, closed while its deletion confirmation is open.
class SavedMediaListScreen final : public MediaScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    controller_ = std::make_unique<LocalMediaLibraryController>(media_.library());
    window.addSection(new SavedMediaLibrarySection(controller_.get(), {}, [](const QString &) {}));
    ASSERT_TRUE(processUntil([&] { return controller_->state().status == LocalMediaLibraryStatus::ready; }));
    // The controller can be ready before the section has built its rows, so events run before the
    // delete button of row 0 is looked for.
    QApplication::processEvents();
    ASSERT_TRUE(clickNamed(QStringLiteral("delete-saved-media-0")));
    ASSERT_TRUE(dialogOpens());
  }
  // If the confirmation outlives its screen, the test accepts it, and the deletion that follows
  // shows up here.
  QStringList applied() override { return mediaDeleted(); }

 private:
  std::unique_ptr<LocalMediaLibraryController> controller_;
};

// The retention card, closed while the confirmation of a policy that deletes the clip is open.
class RetentionScreen final : public MediaScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    store_ = std::make_unique<MediaRetentionPreferencesStore>(&media_.fileSystem());
    LocalMediaRetentionOperations operations = localMediaRetentionOperations(media_.library(), *store_);
    // The controller's clock runs five years ahead, so the clip captured a moment ago is old
    // enough for the policy to delete it.
    operations.nowUtc = [] { return QDateTime::currentDateTimeUtc().addYears(5); };
    controller_ = std::make_unique<LocalMediaRetentionController>(operations);
    window.addSection(new LocalMediaRetentionSection(controller_.get(), [this] { ++refreshes_; }));
    ASSERT_TRUE(processUntil([&] { return controller_->state().status == LocalMediaRetentionStatus::ready; }));
    // Turns the policy on in the controller only; applied() expects the stored policy to remain
    // off until the confirmation is answered.
    controller_->setEnabled(true);
    QApplication::processEvents();
    ASSERT_TRUE(clickNamed(QStringLiteral("retention-review-button")));
    ASSERT_TRUE(dialogOpens());
  }
  QStringList applied() override {
    QStringList applied = mediaDeleted();
    // Loads through a new store over the same file system, so the answer comes from what was
    // written and not from anything store_ may remember.
    if (waitForTask(MediaRetentionPreferencesStore(&media_.fileSystem()).load()).enabled) {
      applied << QStringLiteral("a policy write");
    }
    if (refreshes_ > 0) applied << QStringLiteral("an applied notice");
    return applied;
  }

 private:
  // The operations given to the controller are made from this store, so it is declared first and
  // outlives the controller.
  std::unique_ptr<MediaRetentionPreferencesStore> store_;
  std::unique_ptr<LocalMediaRetentionController> controller_;
  int refreshes_ = 0;
};

// The archive card, closed while its passphrase dialog is open.
class ArchiveScreen final : public SweptScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    window.addSection(new PortableMediaArchiveSection(&controller_));
    ASSERT_TRUE(clickNamed(QStringLiteral("portable-archive-export")));
    ASSERT_TRUE(dialogOpens());
    for (QDialog *dialog : openDialogs()) {
      // Fills in each field, so that accepting a dialog that wrongly stayed up is not stopped by
      // an empty passphrase and an export could really start.
      for (QLineEdit *field : dialog->findChildren<QLineEdit *>()) field->setText(QStringLiteral("a long passphrase"));
    }
  }
  QStringList applied() override { return operations_ > 0 ? QStringList{QStringLiteral("an export")} : QStringList{}; }

 private:
  int operations_ = 0;
  PortableMediaArchiveController controller_{
      [this](QString,
             PortableArchiveControlHandle) -> QCoro::Task<std::optional<LocalMediaLibraryPortableExportResult>> {
        // The outer lambda is no coroutine, so the count rises at the call itself, even if the
        // returned task is not awaited.
        ++operations_;
        // The inner coroutine captures nothing, so it needs nothing from the temporary lambda once
        // that is gone.
        return []() -> QCoro::Task<std::optional<LocalMediaLibraryPortableExportResult>> { co_return std::nullopt; }();
      },
      [this](QString,
             PortableArchiveControlHandle) -> QCoro::Task<std::optional<LocalMediaLibraryPortableImportResult>> {
        ++operations_;
        return []() -> QCoro::Task<std::optional<LocalMediaLibraryPortableImportResult>> { co_return std::nullopt; }();
      }};
};

// The Devices page, closed while the reset of unreadable links waits for its confirmation.
class DevicesPage final : public SweptScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    DevicesScreenInputs inputs;
    inputs.links.phase = ProtectedLinksPhase::error;
    inputs.links.errorMessage = QStringLiteral("Protected device links are unreadable.");
    // Together with the error phase this offers the reset button that is clicked below.
    inputs.links.canResetCorruptCredentials = true;
    inputs.onResetCorruptCredentials = [this] { ++resets_; };
    window.addSection(new DevicesScreen(std::move(inputs)));
    ASSERT_TRUE(clickNamed(QStringLiteral("reset-corrupt-pair-credentials")));
    ASSERT_TRUE(dialogOpens());
  }
  QStringList applied() override { return resets_ > 0 ? QStringList{QStringLiteral("a reset")} : QStringList{}; }

 private:
  int resets_ = 0;
};

// The account panel, closed while a camera's revocation waits for its confirmation.
class AccountPanelScreen final : public SweptScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    const AccountSpaceCameraView porch = testing::accountTestCamera(QStringLiteral("Porch"), 'F');
    // Queued before load() so that the controller finds a view with the one camera waiting.
    port_.loads.pushValue(testing::accountTestView({.cameras = {porch}}));
    waitForTask(account_.load());
    AccountSpacePanelInputs inputs;
    inputs.accountSpace = &account_;
    inputs.accountSpacePort = &port_;
    panel_ = openAccountSpacePanel(window.navigator(), std::move(inputs));
    // The condition does the clicking itself: it tries again until the panel shows an enabled
    // revoke button for this camera.
    ASSERT_TRUE(processUntil([&] { return clickNamed(QStringLiteral("revoke-camera-") + porch.id); }));
    // The panel is a dialog too, so dialogOpens() would be satisfied before the confirmation
    // appears; the front dialog is therefore checked by name.
    ASSERT_TRUE(processUntil([] {
      QDialog *front = frontDialog();
      return front && front->objectName() == QStringLiteral("camera-revocation-confirmation");
    }));
  }
  QStringList applied() override {
    return port_.revoked.isEmpty() ? QStringList{} : QStringList{QStringLiteral("a camera revocation")};
  }
  // Escape closes the confirmation and leaves the panel standing, which is right for the back
  // gesture. The test makes this exception for that way alone; after the others the panel must be
  // gone too.
  bool isScreenWindow(const QDialog *dialog) const override { return dialog == panel_; }

 private:
  QPointer<QDialog> panel_;
  // Declared before account_, which is built on it, so the port outlives the controller.
  testing::FakeAccountSpacePort port_;
  AccountSpaceController account_{port_};
};

// A cloud clip whose capability the test hands out late, and counts while it is open.
class HeldCapability final : public RemoteEncryptedPlaybackCapability {
 public:
  QString uri() const override {
    return QStringLiteral("http://127.0.0.1:4242/v1/remote-media/") + QString(64, QLatin1Char('a'));
  }
  // A constant that does not count down, so in these rounds the capability closes through close()
  // and not by running out.
  std::chrono::milliseconds remainingLifetime() const override { return 60s; }
  QCoro::Task<RemoteEncryptedPlaybackClosure> closedReason() const override { return closed_.result(); }
  bool isClosed() const override { return closed_.isSettled(); }
  QCoro::Task<> close() override {
    closed_.succeed(RemoteEncryptedPlaybackClosure::released);
    co_return;
  }

 private:
  // Mutable because closedReason() is const but has to ask the operation for its result.
  mutable SharedOperation<RemoteEncryptedPlaybackClosure> closed_;
};

// Answers listing and grant at once and holds back only the opening. The capability is shared with
// the screen, which can so see whether it was closed; opens_ points into the screen, which must
// outlive the port.
class HeldPlaybackPort final : public RemoteEncryptedEventMediaPort {
 public:
  explicit HeldPlaybackPort(std::shared_ptr<HeldCapability> capability, SharedOperation<> gate, int *opens)
      : capability_(std::move(capability)), gate_(std::move(gate)), opens_(opens) {}
  QCoro::Task<std::vector<Clip>> listAuthorizedClips(QString) override {
    co_return std::vector<Clip>{std::make_shared<const AuthorizedRemoteEncryptedClip>(
        kAsset, kAsset, QStringLiteral("camera-1"), 1, QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC))};
  }
  QCoro::Task<Grant> obtainPlaybackGrant(QString assetId, QString spaceId) override {
    co_return std::make_shared<const DeviceBoundRemotePlaybackGrant>(spaceId, assetId, 60s);
  }
  QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openVerifiedPlayback(Clip, Grant) override {
    // Counted before the wait, so a count of 1 tells the screen that the opening has reached the
    // gate.
    ++*opens_;
    co_await gate_.result();
    std::shared_ptr<RemoteEncryptedPlaybackCapability> capability = capability_;
    co_return capability;
  }
  QCoro::Task<> cancelActivePlayback() override { co_return; }
  QCoro::Task<> close() override { co_return; }

  inline static const QString kAsset = QStringLiteral("asset-0123456789abcdef");

 private:
  std::shared_ptr<HeldCapability> capability_;
  SharedOperation<> gate_;
  int *opens_;
};

// The cloud clip page, closed while its playback is being opened.
class CloudClipScreen final : public SweptScreen {
 public:
  void openAndStart(ProtectedWindow &window) override {
    controller_.startForeground();
    waitForTask(controller_.configure(testing::accountTestId('D')));
    ASSERT_TRUE(processUntil([&] { return controller_.state().clips.size() == 1; }));
    window.push(new RemoteEncryptedClipPlaybackScreen(&controller_, controller_.state().clips.front(), 8s,
                                                      {QStringLiteral("null"), QStringLiteral("null")}));
    // From here the opening is suspended in the port, with the capability not yet handed out.
    ASSERT_TRUE(processUntil([&] { return opens_ == 1; }));
  }
  void finishWork() override {
    // Hands out the capability after the page has gone, so whoever receives it must close it.
    gate_.succeed();
    processUntil([] { return false; }, 200ms);
  }
  QStringList held() override {
    // The capability starts open and counts as held until close() is called on it; merely dropping
    // the pointer is not enough.
    processUntil([&] { return capability_->isClosed() && !controller_.state().playback; }, 10s);
    QStringList held;
    if (!capability_->isClosed()) held << QStringLiteral("a decrypted playback capability");
    if (controller_.state().playback) held << QStringLiteral("a playback of the controller");
    return held;
  }
  // Closes the controller while the capability, gate and counter it works with are still alive.
  ~CloudClipScreen() override { waitForTask(controller_.close()); }

 private:
  std::shared_ptr<HeldCapability> capability_ = std::make_shared<HeldCapability>();
  SharedOperation<> gate_;
  int opens_ = 0;
  // Declared last because its port takes copies of capability_ and gate_ and the address of
  // opens_; it is also destroyed first.
  RemoteEncryptedEventMediaController controller_{std::make_unique<HeldPlaybackPort>(capability_, gate_, &opens_)};
};

struct Swept {
  const char *name;
  // A factory and not an instance, so that each way of leaving starts from a fresh screen with its
  // counters at zero.
  std::function<std::unique_ptr<SweptScreen>()> make;
};

TEST(ScreenWorkSweepTest, NothingIsHeldOrAppliedOnceAScreenGoesAtItsAwaitPoint) {
  const Swept screens[] = {
      {"saved media viewer opening its clip", [] { return std::make_unique<ViewerScreen>(); }},
      {"cloud clip page opening its playback", [] { return std::make_unique<CloudClipScreen>(); }},
      {"saved media list asking to delete", [] { return std::make_unique<SavedMediaListScreen>(); }},
      {"retention card asking to apply", [] { return std::make_unique<RetentionScreen>(); }},
      {"archive card asking for a passphrase", [] { return std::make_unique<ArchiveScreen>(); }},
      {"Devices page asking to reset links", [] { return std::make_unique<DevicesPage>(); }},
      {"account panel asking to revoke a camera", [] { return std::make_unique<AccountPanelScreen>(); }},
  };
  // Seven screens times four ways of leaving give 28 rounds, each with its own screen and window.
  for (const Swept &swept : screens) {
    for (const Leave leave : {Leave::back, Leave::appLock, Leave::pushTap, Leave::shutdown}) {
      SCOPED_TRACE(std::string(swept.name) + ", left by " + leaveName(leave));
      std::unique_ptr<SweptScreen> screen = swept.make();
      // Made after the screen, so it is destroyed first, even on the early return: its widgets
      // hold raw pointers to controllers the screen owns.
      auto window = std::make_unique<ProtectedWindow>();
      screen->openAndStart(*window);
      // Without the await point reached, leaving would prove nothing, so a failed start ends the
      // whole test.
      if (::testing::Test::HasFatalFailure()) return;
      window->leave(leave);
      QStringList leftOpen;
      for (QDialog *dialog : openDialogs()) {
        if (leave == Leave::back && screen->isScreenWindow(dialog)) continue;
        leftOpen << dialog->objectName();
      }
      // Not fatal, so the round goes on to show whether a dialog that stayed open could still
      // apply something.
      EXPECT_EQ(leftOpen, QStringList()) << "dialogs stayed open";
      // A dialog that stayed up could still be answered: answer yes wherever one is left.
      for (QDialog *dialog : openDialogs()) dialog->accept();
      // Only now does the held work complete, with the screen gone and any leftover dialog
      // answered.
      screen->finishWork();
      window->drain();
      EXPECT_EQ(screen->held(), QStringList());
      EXPECT_EQ(screen->applied(), QStringList());
      window.reset();
      // Clears the widgets still waiting to be deleted, so that the next round's search for
      // dialogs and buttons does not meet them.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

}  // namespace
}  // namespace qf
