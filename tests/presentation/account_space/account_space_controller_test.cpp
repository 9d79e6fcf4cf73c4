// The account Space controller over a scripted port: the runner's one-at-a-time rule with merged and
// queued requests, the fixed messages of failures, the recovery and repair records, the camera
// operations' refresh-pending outcomes and disposal.
#include "presentation/account_space/account_space_controller.h"

#include "account_space_rig.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::accountTestCamera;
using testing::accountTestId;
using testing::accountTestView;
using testing::AccountTestViewOptions;
using testing::FakeAccountSpacePort;

// Wraps the view in the optional that `loads` answers with. The port's default there is the empty
// optional, which the controller takes as having no enrollment.
std::optional<AccountSpaceView> someView(AccountTestViewOptions options = {}) { return accountTestView(options); }

// One fresh port and controller for each test or block, so no scripted answer or state carries
// over. The signal is connected in the constructor body, after `phases` exists, because the lambda
// writes to it.
struct ControllerRig {
  ControllerRig() : controller(port) {
    // Adds one entry per signal, not per change of phase: two signals in the same phase give two
    // entries. That is why the tests can use `phases.size()` to prove that nothing was announced.
    QObject::connect(&controller, &AccountSpaceController::stateChanged,
                     [this] { phases.push_back(controller.state().phase); });
  }
  // Loads a connected view of `options`.
  void connect(AccountTestViewOptions options = {}) {
    // The answer has to be queued before load() is called. Otherwise the port falls back to its
    // empty default, the controller ends disconnected and the assertion below fails. That
    // assertion returns from connect() alone, not from the test that called it.
    port.loads.pushValue(someView(options));
    waitForTask(controller.load());
    ASSERT_EQ(controller.state().phase, AccountSpacePhase::ready);
  }
  // Declared before the controller, whose constructor takes it, so it is built first and destroyed
  // last.
  FakeAccountSpacePort port;
  AccountSpaceController controller;
  // The phase at each stateChanged signal since construction, or since the test last cleared it.
  std::vector<AccountSpacePhase> phases;
};

// Nothing is scripted for the first load, so the port's default says there is no enrollment. The
// second load on the same controller then shows that a view replaces what the disconnected state
// held.
TEST(AccountSpaceControllerTest, LoadEndsDisconnectedWithoutEnrollmentAndReadyWithItsWarnings) {
  ControllerRig rig;
  EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::loading);
  EXPECT_TRUE(rig.controller.state().isBusy());
  // Overrides the default of false for one call. The second load gets no such answer, and the flag
  // is expected to be false again there.
  rig.port.abandonable.pushValue(true);
  waitForTask(rig.controller.load());
  const AccountSpaceState &disconnected = rig.controller.state();
  EXPECT_EQ(disconnected.phase, AccountSpacePhase::disconnected);
  EXPECT_FALSE(disconnected.view);
  EXPECT_FALSE(disconnected.hasProtectedEnrollment);
  EXPECT_TRUE(disconnected.canAbandonOwnerBootstrap);
  EXPECT_FALSE(disconnected.isBusy());
  // The whole text is compared. An absent view or message prints as none, while a present one
  // prints as [REDACTED] further down, so neither the view's content nor a message's wording gets
  // into the printed form.
  EXPECT_EQ(disconnected.printed(),
            "AccountSpaceState(phase: disconnected, connected: false, view: none, errorMessage: none, successMessage: "
            "none, warningMessage: none, canAbandonOwnerBootstrap: true, protectedStorageRepair: null)");

  // Both options raise a warning of their own. The expected text holds the two joined by a space,
  // the Space fallback first and the unreadable record second.
  rig.port.loads.pushValue(someView({.localCameraRecordReadable = false, .selectionFallback = true}));
  // The first flag alone is enough for the printed cameraRevocationJournal to be true; the views
  // test gets the same result from the second flag alone.
  rig.port.repairs.pushValue(AccountProtectedStorageRepair{true, false, false});
  waitForTask(rig.controller.load());
  const AccountSpaceState &ready = rig.controller.state();
  EXPECT_EQ(ready.phase, AccountSpacePhase::ready);
  EXPECT_TRUE(ready.hasProtectedEnrollment);
  EXPECT_FALSE(ready.canAbandonOwnerBootstrap);
  EXPECT_EQ(ready.warningMessage,
            QStringLiteral("The previously selected shared Space is no longer available. Your home Space was selected "
                           "instead. This installation camera could not be classified because its protected local "
                           "enrollment is temporarily unreadable. Camera enrollment and revocation controls are "
                           "paused until refresh succeeds."));
  EXPECT_EQ(ready.printed(),
            "AccountSpaceState(phase: ready, connected: true, view: [REDACTED], errorMessage: none, successMessage: "
            "none, warningMessage: [REDACTED], canAbandonOwnerBootstrap: false, protectedStorageRepair: "
            "AccountProtectedStorageRepair(cameraRevocationJournal: true, cloudMediaIdentity: false))");
  EXPECT_EQ(printedPhase(AccountSpacePhase::switchingSpace), "AccountSpacePhase.switchingSpace");
}

TEST(AccountSpaceControllerTest, EqualRequestsShareOneRunAndADifferentOneWaitsItsTurn) {
  ControllerRig rig;
  rig.connect();
  // Keeps the first refresh unfinished until `release` succeeds, so that the requests below really
  // overlap with it. Without the gate the first could be over before the second is made, and
  // nothing would be merged.
  SharedOperation<> release = rig.port.refreshes.pushHeld([] { return accountTestView(); });
  auto first = rig.controller.refresh();
  auto second = rig.controller.refresh();
  EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::refreshing);
  // Queued before the release, since the waiting load may ask the port as soon as the refresh is
  // done.
  rig.port.loads.pushValue(someView());
  auto queuedLoad = rig.controller.load();
  // The load has been requested but must not reach the port while the refresh is held, so the
  // count still stands at the one call made by connect().
  EXPECT_EQ(rig.port.loads.calls, 1);  // only the first connect so far
  release.succeed();
  // All three tasks are awaited, the merged one included: a caller whose request joined a running
  // one still gets its own task completed.
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  waitForTask(std::move(queuedLoad));
  // Two equal requests made one port call. The load, being different, made its own: one from
  // connect() and one from the queue give 2.
  EXPECT_EQ(rig.port.refreshes.calls, 1);
  EXPECT_EQ(rig.port.loads.calls, 2);
  EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::ready);
  waitForTask(rig.controller.settled());
}

// Each block has its own rig, because the point is what a failure does to a given starting state:
// nothing loaded in the first three, a view with a warning in the last.
TEST(AccountSpaceControllerTest, FailuresBecomeFixedMessagesAndKeepWhatWasKnown) {
  {
    ControllerRig rig;
    // A plain runtime error says nothing about an enrollment, so hasProtectedEnrollment stays
    // false. The two account Space exceptions in the next blocks turn it true although no view was
    // ever loaded.
    rig.port.loads.pushFailure(std::runtime_error("network"));
    waitForTask(rig.controller.load());
    EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::error);
    // The exception's own text, "network", does not appear: the message is a fixed one chosen by
    // the controller.
    EXPECT_EQ(rig.controller.state().errorMessage,
              QStringLiteral("Account data is unavailable. The local secure record was preserved."));
    EXPECT_FALSE(rig.controller.state().hasProtectedEnrollment);
  }
  {
    ControllerRig rig;
    rig.port.loads.pushFailure(AccountSpaceServerInvariantException());
    waitForTask(rig.controller.load());
    EXPECT_TRUE(rig.controller.state().hasProtectedEnrollment);
    EXPECT_EQ(rig.controller.state().errorMessage, QString::fromUtf8(account_space_messages::kServerInvariant));
  }
  {
    // A service that forgot the account: said as such, on the form whose Recovery Kit and transfer
    // entries lead out, never the create form that would only come back to it.
    ControllerRig rig;
    rig.port.loads.pushFailure(AccountSpaceAccountUnknownException());
    waitForTask(rig.controller.load());
    EXPECT_TRUE(rig.controller.state().hasProtectedEnrollment);
    EXPECT_EQ(rig.controller.state().errorMessage, QString::fromUtf8(account_space_messages::kAccountUnknown));
  }
  {
    ControllerRig rig;
    // The fallback option gives the loaded state a warning, so the failed refresh has both a view
    // and a warning to preserve.
    rig.connect({.selectionFallback = true});
    // The protocol code is left out of the message as well. The error phase here goes together
    // with a view that is still present, so code that reads the state cannot take the error phase
    // to mean an absent view.
    rig.port.refreshes.pushFailure(ControlPlaneProtocolException("invalid_space_id"));
    waitForTask(rig.controller.refresh());
    const AccountSpaceState &state = rig.controller.state();
    EXPECT_EQ(state.phase, AccountSpacePhase::error);
    EXPECT_TRUE(state.view);
    EXPECT_TRUE(state.warningMessage);
    EXPECT_EQ(state.errorMessage,
              QStringLiteral("The private Space could not be refreshed. The secure session was preserved."));
  }
}

TEST(AccountSpaceControllerTest, CreateOwnerChecksItsInputAtOnceAndDoesNothingWithoutAccounts) {
  ControllerRig rig;
  // Returns the name of the refused argument. The task is never awaited, and an exception raised
  // inside a coroutine would stay in its task, so this catches a refusal only when createOwner
  // throws during the call itself.
  const auto invalidName = [&](QString display, QString space, QString zone) -> std::string {
    try {
      auto task = rig.controller.createOwner(display, space, zone);
    } catch (const AccountSpaceArgumentError &error) {
      return error.name();
    }
    return "accepted";
  };
  EXPECT_EQ(invalidName("", "Home", "Etc/UTC"), "display name");
  EXPECT_EQ(invalidName("Ada", "Ho\u200Eme", "Etc/UTC"), "Space name");
  EXPECT_EQ(invalidName("Ada", "Home", "Etc/../UTC"), "time zone");
  EXPECT_EQ(invalidName("Ada", "Home", "Europe/Londn"), "time zone") << "well formed, yet no zone of the system's";
  // createOwner answers from `views` in the fake port, so a count of 0 proves that no refused
  // input got as far as the port.
  EXPECT_EQ(rig.port.views.calls, 0);

  rig.port.views.pushFailure(std::runtime_error("lost"));
  // Answers the question whether a setup attempt can be abandoned, which the controller asks after
  // the failed creation. With the default of false the state would not offer the way out that is
  // tested next.
  rig.port.abandonable.pushValue(true);
  waitForTask(rig.controller.createOwner("Ada", "Home", "Etc/UTC"));
  // The test passes three values and the port receives four: the device label in front is added by
  // the controller.
  EXPECT_EQ(rig.port.createdWith, QStringList({"Quillfence device", "Ada", "Home", "Etc/UTC"}));
  EXPECT_EQ(rig.controller.state().errorMessage,
            QStringLiteral("Private Space setup could not be confirmed. No credential was removed or displayed."));
  EXPECT_TRUE(rig.controller.state().canAbandonOwnerBootstrap);

  // `abandons` has no default answer, so without this line the port would fail with "no scripted
  // answer".
  rig.port.abandons.pushValue(true);
  waitForTask(rig.controller.abandonUnverifiedOwnerBootstrapAttempt());
  EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::disconnected);
  EXPECT_EQ(rig.controller.state().successMessage,
            QStringLiteral("The unconfirmed setup retry was abandoned. You can now create with the current details or "
                           "recover an existing account."));

  FakeAccountSpacePort unconfigured;
  // Set before the controller is built, so it never sees this port as configured.
  unconfigured.configured = false;
  AccountSpaceController disabled(unconfigured);
  // Three empty strings would be refused on a configured port, as shown above for the display
  // name. Here no exception comes, so the missing configuration is looked at before the input is
  // checked.
  waitForTask(disabled.createOwner("", "", ""));
  EXPECT_EQ(unconfigured.views.calls, 0);
  // Nothing was loaded and nothing ran, so the state is still the initial one.
  EXPECT_EQ(disabled.state().phase, AccountSpacePhase::loading);
}

TEST(AccountSpaceControllerTest, ARevocationConfirmedWithoutRefreshHidesTheCameraAndWarns) {
  ControllerRig rig;
  const AccountSpaceCameraView porch = accountTestCamera("Porch", 'F', 3);
  // Queued before connect(), because the load asks for the recovery record too. It names the same
  // Space, camera and revision 3 as the exception below.
  rig.port.recoveries.pushValue(AccountCameraRevocationRecovery(accountTestId('D'), porch.id, 3, "Porch"));
  rig.connect({.cameras = {porch, accountTestCamera("Yard", 'G')}});
  ASSERT_TRUE(rig.controller.state().cameraRevocationRecovery);
  // The exception means that the server has confirmed the removal but no new view came back. The
  // controller therefore has to build the next view from the old one and the identifiers carried
  // here.
  rig.port.views.pushFailure(AccountCameraRevocationConfirmedRefreshPendingException(accountTestId('D'), porch.id, 3));
  waitForTask(rig.controller.retryCameraRevocation());
  const AccountSpaceState &state = rig.controller.state();
  EXPECT_EQ(state.phase, AccountSpacePhase::ready);
  EXPECT_FALSE(state.cameraRevocationRecovery);
  // The outcome is neither a failure nor a plain success: both messages stay empty and the warning
  // alone tells what happened.
  EXPECT_FALSE(state.errorMessage);
  EXPECT_FALSE(state.successMessage);
  // Of Porch and Yard only Yard is left, although the port delivered no new list. The removal
  // happened in the controller's own copy of the view.
  ASSERT_EQ(state.view->cameras().size(), 1u);
  EXPECT_EQ(state.view->cameras()[0].name, "Yard");
  EXPECT_EQ(state.warningMessage,
            QStringLiteral("Camera revocation is confirmed, but Authorized cameras could not be refreshed. The revoked "
                           "camera is hidden locally; refresh again to reconcile the server snapshot."));
}

TEST(AccountSpaceControllerTest, AConflictRetryResolvesTheLocalRemovalFirstAndKeepsTheRemoteOne) {
  ControllerRig rig;
  // The last three arguments are thisInstallation, serverConfirmed and hasConflict: a local
  // removal, not yet confirmed, that conflicts with another saved one.
  rig.port.recoveries.pushValue(
      AccountCameraRevocationRecovery(accountTestId('D'), accountTestId('H'), 2, "This device", true, false, true));
  rig.connect();
  EXPECT_TRUE(rig.controller.state().hasProtectedEnrollment);
  rig.port.views.pushValue(accountTestView());
  // The record that is left once the local removal is resolved. It must be queued before the
  // retry, which reads the recovery anew; the empty default would mean that nothing remains.
  rig.port.recoveries.pushValue(AccountCameraRevocationRecovery(accountTestId('D'), accountTestId('F'), 3, "Porch"));
  waitForTask(rig.controller.retryCameraRevocation());
  const AccountSpaceState &state = rig.controller.state();
  EXPECT_EQ(state.successMessage, QStringLiteral("The first saved camera removal was resolved. Continue with the "
                                                 "remaining exact recovery."));
  ASSERT_TRUE(state.cameraRevocationRecovery);
  // The remaining record is the remote one, so the person can go on with the second retry from the
  // same state.
  EXPECT_FALSE(state.cameraRevocationRecovery->isThisInstallation());

  // A failed retry names the reloaded recovery's case.
  rig.port.views.pushFailure(std::runtime_error("ambiguous"));
  // Now confirmed and without conflict. Until this retry the state held the remote Porch record,
  // so the expected wording about confirmed revocation can come only from the record loaded after
  // the failure.
  rig.port.recoveries.pushValue(
      AccountCameraRevocationRecovery(accountTestId('D'), accountTestId('H'), 2, "This device", true, true, false));
  waitForTask(rig.controller.retryCameraRevocation());
  EXPECT_EQ(rig.controller.state().errorMessage,
            QStringLiteral("Server revocation remains confirmed, but exact local camera cleanup is not complete. Retry "
                           "remains available."));
}

TEST(AccountSpaceControllerTest, AnEnrollmentConfirmedWithoutRefreshKeepsTheListAndAsksForAnotherRefresh) {
  ControllerRig rig;
  // The list holds another camera and the view has no camera for this installation, so the changes
  // made by the controller stand out from what was loaded.
  rig.connect({.cameras = {accountTestCamera("Yard", 'G')}, .selectionFallback = true});
  rig.port.views.pushFailure(AccountCameraEnrollmentConfirmedRefreshPendingException());
  waitForTask(rig.controller.enrollThisInstallationAsCamera("Kitchen"));
  // The test passes only the camera name; the key label in front comes from the controller.
  EXPECT_EQ(rig.port.enrolledWith, QStringList({"Quillfence camera key", "Kitchen"}));
  const AccountSpaceState &state = rig.controller.state();
  EXPECT_EQ(state.phase, AccountSpacePhase::ready);
  EXPECT_EQ(state.successMessage, QStringLiteral("Camera enrollment was confirmed."));
  // The controller turns this flag on in the view it kept. It does not add an entry for the new
  // camera, so the list still has Yard alone until a later refresh brings the server's one.
  EXPECT_TRUE(state.view->thisInstallationCamera());
  EXPECT_EQ(state.view->cameras().size(), 1u);
  // The older warning stays in front and the new one is appended, so checking the start and the
  // end covers both without fixing what joins them.
  EXPECT_TRUE(state.warningMessage->startsWith(QString::fromUtf8(account_space_messages::kSelectionFallbackWarning)));
  EXPECT_TRUE(state.warningMessage->endsWith(
      QStringLiteral("This installation is enrolled, but Authorized cameras could not be refreshed. Refresh again to "
                     "reconcile the server snapshot.")));

  // A member who is not the owner, or a view whose local record is unreadable, enrolls nothing.
  ControllerRig viewer;
  // With homeOwned off, the home Space's entry takes the role "viewer" too, so the account owns no
  // Space in this view.
  viewer.connect({.role = QStringLiteral("viewer"), .homeOwned = false});
  const auto phasesBefore = viewer.phases.size();
  waitForTask(viewer.controller.enrollThisInstallationAsCamera("Kitchen"));
  // An equal count means that not even a busy phase was announced.
  EXPECT_EQ(viewer.phases.size(), phasesBefore);
  // 129 letters are over the limit for a camera name. The owner's rig is used, since for the
  // viewer the call would do nothing whatever the name, and the exception comes from the call, not
  // from awaiting the task.
  EXPECT_THROW((void)rig.controller.enrollThisInstallationAsCamera(QString(129, QLatin1Char('a'))),
               AccountSpaceArgumentError);
}

// The message depends on two things: the failure's own code and, for other failures, the recovery
// record read after it. The three cases cover the code, a confirmed record and no record at all.
TEST(AccountSpaceControllerTest, AFailedDecommissionNamesTheStageItReached) {
  struct Case {
    // Fills the port's queues for one case. It runs after connect(), for the reason given there.
    std::function<void(FakeAccountSpacePort &)> script;
    QString message;
  };
  const QString spaceId = accountTestId('D');
  const std::vector<Case> cases{
      {[](FakeAccountSpacePort &port) {
         // This code alone selects the message; no recovery is scripted, so the port answers with
         // none.
         port.views.pushFailure(
             ControlPlaneLocalCameraDecommissionServiceException("local_camera_decommission_confirmation_unwritten"));
       },
       "Server revocation succeeded, but its exact local recovery stage could not be saved. Keep this installation "
       "online and retry; the camera may already be revoked."},
      {[spaceId](FakeAccountSpacePort &port) {
         port.views.pushFailure(std::runtime_error("cleanup"));
         // The last two flags make it a record of this installation that the server has confirmed.
         // With the same kind of failure but no record, the third case ends in the more cautious
         // message.
         port.recoveries.pushValue(
             AccountCameraRevocationRecovery(spaceId, accountTestId('H'), 2, "This device", true, true));
       },
       "Server revocation is confirmed, but exact local camera cleanup is not complete. Retry remains available."},
      {[](FakeAccountSpacePort &port) { port.views.pushFailure(std::runtime_error("offline")); },
       "This installation camera removal is not complete. Retry uses the exact saved stage and never guesses which "
       "local key to delete."},
  };
  for (const Case &item : cases) {
    ControllerRig rig;
    // Marked as this installation's camera, to agree with the view option set below.
    const AccountSpaceCameraView self = accountTestCamera("This device", 'H', 2, true);
    rig.connect({.cameras = {self}, .thisInstallationCamera = true});
    // Must come after connect(): loading asks for the recovery record as well and would use up the
    // one meant for the time after the failure.
    item.script(rig.port);
    waitForTask(rig.controller.decommissionThisInstallationCamera(self));
    EXPECT_EQ(rig.port.decommissioned, QStringList{self.id});
    EXPECT_EQ(rig.controller.state().errorMessage, item.message);
  }
}

TEST(AccountSpaceControllerTest, ASpaceSwitchChecksTheIdentifierFirst) {
  ControllerRig rig;
  rig.connect({.sharedSpace = true});
  // An empty identifier, one of 65 characters, and a valid one with a leading space. The last
  // shows that the input is refused as it is and not trimmed into shape.
  for (const QString &bad : {QString(), QString(65, QLatin1Char('a')), QStringLiteral(" ") + accountTestId('E')}) {
    try {
      auto task = rig.controller.selectSpace(bad);
      // Reached only when the call did not throw. The failure is recorded and the loop goes on
      // with the next value.
      ADD_FAILURE() << "accepted";
    } catch (const AccountSpaceArgumentError &error) {
      EXPECT_EQ(error.name(), "Space");
      EXPECT_EQ(error.message(), "is invalid");
    }
  }
  // Built like a valid identifier, but the view lists only the Spaces D and E, so the form alone
  // is not enough.
  EXPECT_THROW((void)rig.controller.selectSpace(accountTestId('Q')), AccountSpaceArgumentError);
  waitForTask(rig.controller.selectSpace(accountTestId('D')));  // the shown Space: nothing
  // Covers the four refusals and the switch to the Space already shown: none of them asked the
  // port.
  EXPECT_TRUE(rig.port.selectedSpaceIds.isEmpty());
  // accountTestView names D as the shown Space whatever was selected, so the test looks at the
  // identifier the port received and at the message, not at the view's Space.
  rig.port.views.pushValue(accountTestView({.sharedSpace = true}));
  waitForTask(rig.controller.selectSpace(accountTestId('E')));
  EXPECT_EQ(rig.port.selectedSpaceIds, QStringList{accountTestId('E')});
  EXPECT_EQ(rig.controller.state().successMessage,
            QStringLiteral("Space switched. Authorized cameras were refreshed."));
}

// The background refresh the Watch page asks for every few seconds brings the view up to date without
// a busy phase and keeps the message on show; while another operation runs it asks nothing, and a
// failure changes nothing.
TEST(AccountSpaceControllerTest, AQuietRefreshUpdatesTheViewAndKeepsTheMessageOnShow) {
  ControllerRig rig;
  rig.connect({.sharedSpace = true});
  // The switch serves to put a success message on show, which the quiet refreshes below must leave
  // in place.
  rig.port.views.pushValue(accountTestView({.sharedSpace = true}));
  waitForTask(rig.controller.selectSpace(accountTestId('E')));
  const QString switched = QStringLiteral("Space switched. Authorized cameras were refreshed.");
  ASSERT_EQ(rig.controller.state().successMessage, switched);
  // Drops the phases of loading and switching, so that the comparison below sees the quiet
  // refresh's signals alone.
  rig.phases.clear();

  rig.port.refreshes.pushValue(
      accountTestView({.cameras = {accountTestCamera(QStringLiteral("Porch"), 'C')}, .sharedSpace = true}));
  waitForTask(rig.controller.refreshViewQuietly());
  EXPECT_EQ(rig.controller.state().view->cameras().size(), 1u);
  EXPECT_EQ(rig.controller.state().successMessage, switched);
  // Exactly one signal, already in the ready phase: the new view is announced, but no refreshing
  // phase came before it.
  EXPECT_EQ(rig.phases, std::vector<AccountSpacePhase>{AccountSpacePhase::ready});

  rig.port.refreshes.pushFailure(std::runtime_error("lost"));
  waitForTask(rig.controller.refreshViewQuietly());
  EXPECT_EQ(rig.controller.state().view->cameras().size(), 1u);
  EXPECT_EQ(rig.controller.state().successMessage, switched);
  EXPECT_FALSE(rig.controller.state().errorMessage);

  // A refresh of the person's own is running: the quiet one asks nothing.
  SharedOperation<> release = rig.port.refreshes.pushHeld([] { return accountTestView({.sharedSpace = true}); });
  auto running = rig.controller.refresh();
  // Read after refresh() was called, so the running request is included: two quiet ones and this
  // one make 3. The port counts a call when it is asked, not when the gate opens.
  const int asked = rig.port.refreshes.calls;
  // Finishes while the other refresh is still held. If the quiet request were queued or merged,
  // this wait could not end before the release further down.
  waitForTask(rig.controller.refreshViewQuietly());
  EXPECT_EQ(rig.port.refreshes.calls, asked);
  release.succeed();
  waitForTask(std::move(running));
  waitForTask(rig.controller.settled());
}

// Whether the server was out of reach at the last request for the view, as the Watch page's cards say
// it: a transport failure (no connection, no answer in time) of a refresh or of the quiet refresh sets
// it and keeps the view; a refusal the server sent, or an answer, clears it. The quiet refresh tells of
// no other failure and changes nothing when the flag stays as it was.
TEST(AccountSpaceControllerTest, ATransportFailureOfARefreshSaysTheServerIsOutOfReachUntilItAnswers) {
  // The failures are kept as exception_ptr so that each row can hold a different type. The 503 and
  // 429 rows are answers from the server, hence not out of reach, and neither a closed client nor
  // a foreign exception counts as a transport failure.
  const struct {
    const char *name;
    std::exception_ptr failure;
    bool outOfReach;
  } rows[] = {
      {"no connection", std::make_exception_ptr(ControlPlaneApiException::networkError()), true},
      {"no answer in time", std::make_exception_ptr(ControlPlaneApiException::requestTimeout()), true},
      {"answer not finished in time", std::make_exception_ptr(ControlPlaneApiException::responseTimeout()), true},
      {"unavailable", std::make_exception_ptr(ControlPlaneApiException("service_unavailable", 503, true, std::nullopt)),
       false},
      {"rate limited", std::make_exception_ptr(ControlPlaneApiException("rate_limited", 429, true, std::nullopt)),
       false},
      {"client closed", std::make_exception_ptr(ControlPlaneApiException::clientClosed()), false},
      {"not control-plane", std::make_exception_ptr(std::runtime_error("lost")), false},
  };
  for (const bool quiet : {false, true}) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(quiet ? "quiet: " : "refresh: ") + row.name);
      ControllerRig rig;
      rig.connect({.cameras = {accountTestCamera(QStringLiteral("Porch"), 'C')}});
      ASSERT_FALSE(rig.controller.state().serverOutOfReach);
      // Scripts the row's failure once; it is called before each refresh that should fail. The
      // return type is written out because the body only throws, and a deduced void would not fit
      // the port's answer type.
      const auto fail = [&rig, failure = row.failure] {
        rig.port.refreshes.push([failure]() -> AccountSpaceView { std::rethrow_exception(failure); });
      };
      fail();
      waitForTask(quiet ? rig.controller.refreshViewQuietly() : rig.controller.refresh());
      EXPECT_EQ(rig.controller.state().serverOutOfReach, row.outOfReach);
      ASSERT_TRUE(rig.controller.state().view);
      EXPECT_EQ(rig.controller.state().view->cameras().size(), 1u);
      // The same failure puts an error message on show for the ordinary refresh and none for the
      // quiet one.
      EXPECT_EQ(rig.controller.state().errorMessage.has_value(), !quiet);
      // Out of reach again: nothing new to tell the pages.
      const std::size_t changes = rig.phases.size();
      fail();
      waitForTask(rig.controller.refreshViewQuietly());
      // With the flag unchanged, the quiet refresh must not signal. The count is left unchecked
      // for an ordinary refresh that failed without setting the flag.
      if (quiet || row.outOfReach) EXPECT_EQ(rig.phases.size(), changes);
      EXPECT_EQ(rig.controller.state().serverOutOfReach, row.outOfReach);
      // The server answers: the flag goes.
      rig.port.refreshes.pushValue(accountTestView({.cameras = {accountTestCamera(QStringLiteral("Porch"), 'C')}}));
      // Each kind of refresh must be able to clear the flag by itself, so the recovery uses the
      // same kind as the first failure.
      waitForTask(quiet ? rig.controller.refreshViewQuietly() : rig.controller.refresh());
      EXPECT_FALSE(rig.controller.state().serverOutOfReach);
    }
  }
}

TEST(AccountSpaceControllerTest, DisposalDropsARunningResultAndLaterCallsDoNothing) {
  ControllerRig rig;
  rig.connect({.sharedSpace = true});
  // Keeps the switch running across the disposal, so that its answer arrives afterwards.
  SharedOperation<> release = rig.port.views.pushHeld([] { return accountTestView(); });
  auto switching = rig.controller.selectSpace(accountTestId('E'));
  EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::switchingSpace);
  rig.controller.dispose();
  // A second disposal must do no harm.
  rig.controller.dispose();
  // Taken after the disposal, so the comparison below is about the late answer and the later
  // refresh alone.
  const auto phasesBefore = rig.phases.size();
  release.succeed();
  // The task still completes although its result is dropped; a caller that awaits it is not left
  // hanging.
  waitForTask(std::move(switching));
  waitForTask(rig.controller.refresh());
  EXPECT_EQ(rig.phases.size(), phasesBefore);
  // The phase stays as it was at disposal: a released answer that was applied would have moved it
  // on from switchingSpace.
  EXPECT_EQ(rig.controller.state().phase, AccountSpacePhase::switchingSpace);
  EXPECT_EQ(rig.port.refreshes.calls, 0);
}

}  // namespace
}  // namespace qf
