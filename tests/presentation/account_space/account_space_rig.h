/*
 * Replaces the real port with queues of prepared answers, so a test decides what each request gets
 * and when. The controller calls a port method, which may note its arguments and then calls next()
 * on a queue; that takes the oldest entry, waits for its gate if it has one and runs its answer.
 * An empty queue gives its default, and one without a default fails the request, so answers have
 * to be pushed before the controller asks. The view builders start from values that pass the
 * records' own checks, so a test states just what differs.
 */
#pragma once
// A port the account Space controller and panel tests script: each operation answers with the view,
// value or failure the test gives it, at once or once the test releases it, and counts its calls.
// Views are built from small options with valid identifiers. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/account_space/account_space_port.h"

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::testing {

// 22 characters: accountTestId('D') is 21 times D followed by A. The same letter gives the same
// identifier, so a test can refer to a Space or camera by its letter alone.
inline QString accountTestId(char letter) { return QString(21, QLatin1Char(letter)) + QLatin1Char('A'); }

// Builds a stale camera without a ready lease. A test that wants one has to set the readiness
// along with the lease, since a view refuses a lease on the camera as built here.
inline AccountSpaceCameraView accountTestCamera(const QString &name, char idLetter, qint64 revision = 1,
                                                bool thisInstallation = false) {
  AccountSpaceCameraView camera;
  camera.id = accountTestId(idLetter);
  camera.name = name;
  camera.revision = revision;
  camera.permissions = {QStringLiteral("live_view"), QStringLiteral("talk")};
  camera.isThisInstallation = thisInstallation;
  camera.readiness = AccountSpaceCameraReadiness::stale;
  // 100 seconds before the snapshot below: the two differ by 100'000 ms.
  camera.lastReadyAtUtcMs = 1'700'000'000'000;
  // The same instant as the camera snapshot in accountTestView.
  camera.cameraSnapshotAtUtcMs = 1'700'000'100'000;
  // All slots are free. A view refuses this stale camera when its available slots are set to 0.
  camera.viewerCapacity = 4;
  camera.availableViewerSlots = 4;
  return camera;
}

// Tests set these by designated initializers, which must follow the order of declaration, so
// moving a field can stop tests from compiling.
struct AccountTestViewOptions {
  QString role = QStringLiteral("owner");
  std::vector<AccountSpaceCameraView> cameras;
  // Not derived from `cameras`: a test with its own camera in the list sets this flag as well.
  bool thisInstallationCamera = false;
  // When false, no listed camera may be marked as this installation's, or building the view
  // throws.
  bool localCameraRecordReadable = true;
  bool selectionFallback = false;
  bool sharedSpace = false;  // a second accessible Space, shared with this account
  // When false, the home Space's entry takes `role` in place of "owner".
  bool homeOwned = true;
};

// Fills the fields and hands them to the view's constructor, which applies the rules. A
// combination of options that breaks one therefore throws here, in the test's setup, before the
// port is involved.
inline AccountSpaceView accountTestView(AccountTestViewOptions options = {}) {
  AccountSpaceViewFields fields;
  fields.accountId = accountTestId('B');
  fields.deviceKeyId = accountTestId('C');
  fields.spaceId = accountTestId('D');
  // Equal to the shown Space, so every view built here stands in its home Space, even after a test
  // has switched to E.
  fields.homeSpaceId = accountTestId('D');
  fields.spaceName = QStringLiteral("Home");
  fields.timeZone = QStringLiteral("Etc/UTC");
  fields.membershipRole = options.role;
  fields.expiresAtUtcMs = 1'772'874'300'000;  // 2026-03-07 09:05:00 UTC
  fields.cameraSnapshotAtUtcMs = 1'700'000'100'000;
  fields.cameras = options.cameras;
  fields.thisInstallationCamera = options.thisInstallationCamera;
  fields.localCameraRecordReadable = options.localCameraRecordReadable;
  fields.selectionFallback = options.selectionFallback;
  // The shown Space D is in the list whatever the options are; E joins it only for a shared Space.
  fields.accessibleSpaces.push_back(
      AccountAccessibleSpaceView{accountTestId('D'), QStringLiteral("Home"),
                                 options.homeOwned ? QStringLiteral("owner") : options.role, true, true});
  if (options.sharedSpace) {
    fields.accessibleSpaces.push_back(AccountAccessibleSpaceView{accountTestId('E'), QStringLiteral("Cabin"),
                                                                 QStringLiteral("viewer"), false, false});
  }
  return AccountSpaceView(std::move(fields));
}

// One scripted answer: a value, a failure, or held until released.
template <typename T>
class ScriptedAnswers {
 public:
  // The function is kept and runs when the answer is due, so one that throws does so inside the
  // request and not here.
  void push(std::function<T()> answer) { answers_.push_back({std::move(answer), std::nullopt}); }
  // The parameter is U and not T because the class is also used with void, for which a parameter
  // of type T would not compile. The constraint removes the method there.
  template <typename U = T>
  requires(!std::is_void_v<U>) void pushValue(U value) {
    push([value] { return value; });
  }
  template <typename Exception>
  void pushFailure(Exception error) {
    // Throws a copy of the declared type. An exception known only through an exception_ptr goes
    // through push() with a rethrow instead.
    push([error]() -> T { throw error; });
  }
  // Held until the returned gate succeeds (or fails).
  SharedOperation<> pushHeld(std::function<T()> answer) {
    // The queued copy and the returned one stand for the same operation, so succeeding the
    // returned one lets the waiting request go on.
    SharedOperation<> gate;
    answers_.push_back({std::move(answer), gate});
    return gate;
  }
  // Used whenever the queue is empty and not consumed, unlike the pushed answers, which serve one
  // request each.
  void setDefault(std::function<T()> answer) { fallback_ = std::move(answer); }

  // An ordinary function, not a coroutine: the call is counted and its entry taken at once, even
  // if the answer is held. Answers are therefore matched to requests in the order of asking, not
  // of finishing.
  QCoro::Task<T> next() {
    ++calls;
    Entry entry{fallback_, std::nullopt};
    if (!answers_.empty()) {
      entry = answers_.front();
      answers_.pop_front();
    }
    return answerOf(std::move(entry));
  }
  int calls = 0;

 private:
  struct Entry {
    std::function<T()> answer;
    std::optional<SharedOperation<>> gate;
  };
  // Static and given its entry by value, so a held answer lives in the coroutine's own frame and
  // does not depend on the queue while it waits.
  static QCoro::Task<T> answerOf(Entry entry) {
    if (entry.gate) co_await entry.gate->result();
    // Reaches the controller as a failure of the operation, so a forgotten script may show up in a
    // test as an unexpected error message.
    if (!entry.answer) throw std::logic_error("no scripted answer");
    if constexpr (std::is_void_v<T>) {
      entry.answer();
    } else {
      T value = entry.answer();
      co_return value;
    }
  }

  std::deque<Entry> answers_;
  std::function<T()> fallback_;
};

// Operations that answer with a view share `views`, apart from load() and refresh(), so a test
// that runs several must push their answers in the order in which it calls them.
class FakeAccountSpacePort final : public AccountSpacePort {
 public:
  // Defaults describe an account with nothing enrolled, pending or damaged, so a test scripts only
  // what it is about. `views` and `abandons` get none on purpose of the checks: an unscripted call
  // to them fails.
  FakeAccountSpacePort() {
    loads.setDefault([] { return std::optional<AccountSpaceView>(); });
    abandonable.setDefault([] { return false; });
    recoveries.setDefault([] { return std::optional<AccountCameraRevocationRecovery>(); });
    repairs.setDefault([] { return std::optional<AccountProtectedStorageRepair>(); });
    refreshes.setDefault([] { return accountTestView(); });
    reviewAvailable.setDefault([] { return false; });
    discards.setDefault([] {});
  }

  bool isConfigured() const override { return configured; }
  QCoro::Task<std::optional<AccountSpaceView>> load() override { return loads.next(); }
  QCoro::Task<AccountSpaceView> refresh() override { return refreshes.next(); }
  QCoro::Task<AccountSpaceView> createOwner(QString deviceLabel, QString displayName, QString spaceName,
                                            QString timeZone) override {
    // Noted before the answer is asked for, so the arguments can be checked even when the
    // operation fails.
    createdWith = {deviceLabel, displayName, spaceName, timeZone};
    return views.next();
  }
  QCoro::Task<bool> hasAbandonableOwnerBootstrapAttempt() override { return abandonable.next(); }
  QCoro::Task<bool> abandonUnverifiedOwnerBootstrapAttempt() override { return abandons.next(); }
  QCoro::Task<std::optional<AccountCameraRevocationRecovery>> loadCameraRevocationRecovery() override {
    return recoveries.next();
  }
  QCoro::Task<std::optional<AccountProtectedStorageRepair>> loadProtectedStorageRepair() override {
    return repairs.next();
  }
  QCoro::Task<AccountSpaceView> retryCameraRevocation() override { return views.next(); }
  QCoro::Task<AccountSpaceView> abandonUnconfirmedLocalCameraDecommission() override { return views.next(); }
  QCoro::Task<AccountSpaceView> abandonUnconfirmedCameraRevocation() override {
    ++abandonedRevocations;
    return views.next();
  }
  QCoro::Task<AccountSpaceView> selectSpace(QString spaceId) override {
    selectedSpaceIds.push_back(spaceId);
    return views.next();
  }
  QCoro::Task<AccountSpaceView> enrollThisInstallationAsCamera(QString keyLabel, QString cameraName) override {
    enrolledWith = {keyLabel, cameraName};
    return views.next();
  }
  // Only the camera's identifier is kept; the other arguments are unnamed and ignored.
  QCoro::Task<AccountSpaceView> decommissionThisInstallationCamera(QString cameraId, QString, qint64,
                                                                   QString) override {
    decommissioned.push_back(cameraId);
    return views.next();
  }
  QCoro::Task<AccountSpaceView> revokeRemoteCamera(QString cameraId, QString, qint64, QString) override {
    revoked.push_back(cameraId);
    return views.next();
  }
  // Both discards take from the same queue, so their answers follow the order of the calls.
  QCoro::Task<> discardCorruptCloudMediaIdentity() override { return discards.next(); }
  QCoro::Task<> discardCorruptCameraRevocationJournals() override { return discards.next(); }
  QCoro::Task<bool> canSignInForReview() override { return reviewAvailable.next(); }
  QCoro::Task<AccountSpaceView> signInForReview(QString, SecretBytes) override { return views.next(); }

  bool configured = true;
  ScriptedAnswers<std::optional<AccountSpaceView>> loads;
  // Separate from `views`, so a refresh cannot take the answer meant for another operation, and
  // its calls are counted apart.
  ScriptedAnswers<AccountSpaceView> refreshes;
  // Every other operation that answers with a view, in call order.
  ScriptedAnswers<AccountSpaceView> views;
  ScriptedAnswers<bool> abandonable;
  ScriptedAnswers<bool> abandons;
  ScriptedAnswers<std::optional<AccountCameraRevocationRecovery>> recoveries;
  ScriptedAnswers<std::optional<AccountProtectedStorageRepair>> repairs;
  ScriptedAnswers<bool> reviewAvailable;
  ScriptedAnswers<void> discards;
  // Assigned, not appended: this and `enrolledWith` hold the last call's arguments, while the
  // identifier lists below grow with each call.
  QStringList createdWith;
  QStringList enrolledWith;
  QStringList selectedSpaceIds;
  QStringList decommissioned;
  QStringList revoked;
  int abandonedRevocations = 0;
};

}  // namespace qf::testing
