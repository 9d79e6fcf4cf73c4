#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "security/camera/camera_enrollment.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/identity/camera_device_identity_repository.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"

#include <QFile>
#include <QFileInfo>

#include <exception>
#include <vector>

namespace qf {

namespace detail {

struct CloudContext {
  QString spaceId;
  QString cameraId;
  qint64 cameraRevision = 0;
  std::unique_ptr<CloudMediaIdentityVault> identities;
  std::unique_ptr<CloudEventBindingJournal> journal;
  std::unique_ptr<ControlPlaneEncryptedEventUploadCoordinator> coordinator;
};

// One upload attempt and what it still holds.
struct UploadSettlement {
  std::shared_ptr<CloudContext> context;
  CloudEventBindingHandle handle;
  QString localMediaItemId;
  std::optional<MediaLibraryItem> expectedItem;
  std::unique_ptr<LocalEncryptedMotionClipPlaintextSource> source;
  bool transportStarted = false;
  bool stored = false;
  bool transportSettled = false;
  std::optional<SharedOperation<>> settling;
  quint64 settlingSerial = 0;
};

struct CloudPortState {
  SecretStore *store = nullptr;
  CameraEnrollmentVault *enrollments = nullptr;
  CameraDeviceIdentityRepository *cameraIdentities = nullptr;
  QString origin;
  ControlPlaneEncryptedEventUploadCoordinator::ClientFactory clientFactory;
  QuillfenceEncryptedMotionClipCloudPort::OpenPlaintextSource openPlaintextSource;
  QuillfenceEncryptedMotionClipCloudPort::CiphertextFileFor ciphertextFileFor;
  QuillfenceEncryptedMotionClipCloudPort::ReconcileCiphertextCache reconcileCiphertextCache;
  std::shared_ptr<CloudEventMediaContainer> container = std::make_shared<CloudEventMediaContainer>();
  std::shared_ptr<const CloudMediaHpke> hpke = std::make_shared<CloudMediaHpke>();

  std::shared_ptr<CloudContext> context;
  std::optional<SharedOperation<bool>> activeUpload;
  std::optional<QString> activeHandle;
  std::optional<SharedOperation<int>> activeRecovery;
  std::optional<SharedOperation<>> contextReplacement;
  std::shared_ptr<UploadSettlement> settlement;
  int trackedOperations = 0;
  std::optional<SharedOperation<>> trackedIdle;
  quint64 generation = 0;
  // Which operation each slot holds, so that a settle clears only its own.
  quint64 serial = 0;
  quint64 activeUploadSerial = 0;
  quint64 activeRecoverySerial = 0;
  quint64 contextReplacementSerial = 0;
  bool closing = false;
  bool closed = false;
  std::optional<SharedOperation<>> pendingClose;
};

}  // namespace detail

namespace {
namespace cloud_port {

using State = detail::CloudPortState;
using StatePtr = std::shared_ptr<State>;
using Context = detail::CloudContext;
using ContextPtr = std::shared_ptr<Context>;
using Settlement = detail::UploadSettlement;
using SettlementPtr = std::shared_ptr<Settlement>;
using Outcome = EncryptedMotionClipCloudUploadOutcome;

[[noreturn]] void failState(const char *message) { throw EncryptedMotionClipCloudStateError(message); }

void requireOpen(const State &state) {
  if (state.closing) failState("Encrypted motion sharing is closed.");
}

bool interrupted(const State &state, quint64 generation) { return state.closing || state.generation != generation; }

struct Principal {
  CameraEnrollment enrollment;
  CameraDeviceIdentity identity;
};

struct ActiveContext {
  ContextPtr context;
  CameraEnrollment enrollment;
  CameraDeviceIdentity identity;
};

// Counts a tracked operation while it runs; close waits until none is left.
void trackedStarted(State &state) { ++state.trackedOperations; }
void trackedEnded(State &state) {
  if (--state.trackedOperations == 0 && state.trackedIdle) {
    SharedOperation<> idle = *state.trackedIdle;
    state.trackedIdle.reset();
    idle.succeed();
  }
}

template <typename T>
QCoro::Task<T> tracked(StatePtr state, QCoro::Task<T> work) {
  trackedStarted(*state);
  try {
    T value = co_await std::move(work);
    trackedEnded(*state);
    co_return value;
  } catch (...) {
    trackedEnded(*state);
    throw;
  }
}

QCoro::Task<> trackedVoid(StatePtr state, QCoro::Task<> work) {
  trackedStarted(*state);
  try {
    co_await std::move(work);
  } catch (...) {
    trackedEnded(*state);
    throw;
  }
  trackedEnded(*state);
}

QCoro::Task<std::optional<Principal>> loadPrincipal(StatePtr state) {
  auto loadingEnrollment = state->enrollments->load();
  std::optional<CameraEnrollment> enrollment = co_await std::move(loadingEnrollment);
  auto loadingIdentity = state->cameraIdentities->loadExisting();
  std::optional<CameraDeviceIdentity> identity = co_await std::move(loadingIdentity);
  if (!enrollment || !identity) co_return std::nullopt;
  if (!constantTimeBytesEqual(enrollment->deviceFingerprintSha256(), identity->fingerprintSha256())) {
    failState("The camera cloud identity scope is unavailable.");
  }
  co_return Principal{*enrollment, *identity};
}

ContextPtr createContext(State &state, const CameraEnrollment &enrollment) {
  requireOpen(state);
  auto context = std::make_shared<Context>();
  context->spaceId = enrollment.spaceId();
  context->cameraId = enrollment.cameraId();
  context->cameraRevision = enrollment.cameraRevision();
  context->identities = std::make_unique<CloudMediaIdentityVault>(*state.store);
  context->journal = std::make_unique<CloudEventBindingJournal>(
      *state.store, *context->identities,
      CloudEventJournalScope(enrollment.spaceId(), enrollment.cameraId(), enrollment.cameraRevision()), state.hpke);
  context->coordinator = std::make_unique<ControlPlaneEncryptedEventUploadCoordinator>(
      state.clientFactory, *context->journal, state.container, state.hpke, state.origin);
  state.context = context;
  return context;
}

QCoro::Task<> reconcileFor(StatePtr state, ContextPtr context,
                           std::optional<std::vector<CloudEventRecoverableUpload>> listed = std::nullopt) {
  if (!listed) {
    auto listing = context->journal->listRecoverable();
    listed = co_await std::move(listing);
  }
  QSet<QString> keep;
  for (const CloudEventRecoverableUpload &row : *listed) keep.insert(row.handle.value());
  if (state->activeHandle) keep.insert(*state->activeHandle);
  if (const SettlementPtr settlement = state->settlement;
      settlement && (settlement->source || !settlement->transportSettled)) {
    keep.insert(settlement->handle.value());
  }
  auto reconciling = state->reconcileCiphertextCache(keep);
  co_await std::move(reconciling);
}

// Releases what an upload attempt still holds: its transport, then its plaintext source.
QCoro::Task<> settleRun(StatePtr state, SettlementPtr settlement) {
  bool failed = false;
  if (!settlement->transportSettled) {
    try {
      auto cancelling = settlement->context->coordinator->cancelActiveTransport();
      co_await std::move(cancelling);
      settlement->transportSettled = true;
    } catch (...) {
      failed = true;
    }
  }
  if (settlement->source) {
    try {
      auto closing = settlement->source->close();
      co_await std::move(closing);
      settlement->source.reset();
    } catch (...) {
      failed = true;
    }
  }
  if (failed) failState("Encrypted motion source cleanup remains unsettled.");
}

QCoro::Task<> settle(StatePtr state, SettlementPtr settlement) {
  // A settle that finishes at once forgets itself before run() returns: keep our own copy.
  std::optional<SharedOperation<>> running = settlement->settling;
  if (!running) {
    SharedOperation<> operation;
    running = operation;
    settlement->settling = operation;
    std::weak_ptr<Settlement> weak = settlement;
    const quint64 serial = ++state->serial;
    settlement->settlingSerial = serial;
    operation.run([state, settlement]() { return settleRun(state, settlement); },
                  [weak, serial](bool) {
                    auto held = weak.lock();
                    if (held && held->settlingSerial == serial) held->settling.reset();
                  });
  }
  auto waiting = running->result();
  co_await std::move(waiting);
}

void requireSettledUpload(const State &state) {
  const SettlementPtr settlement = state.settlement;
  if (!settlement || (!settlement->source && settlement->transportSettled) || state.activeUpload) return;
  failState("Encrypted motion upload cleanup remains unsettled.");
}

QCoro::Task<> replaceContextRun(StatePtr state, ContextPtr old) {
  ++state->generation;
  try {
    auto cancelling = old->coordinator->cancelActiveTransport();
    co_await std::move(cancelling);
  } catch (...) {
  }
  if (state->activeUpload) {
    try {
      auto waiting = state->activeUpload->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (state->activeRecovery) {
    try {
      auto waiting = state->activeRecovery->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  auto reconciling = reconcileFor(state, old);
  co_await std::move(reconciling);
  auto closing = old->coordinator->close();
  co_await std::move(closing);
  if (SettlementPtr settlement = state->settlement) {
    auto settling = settle(state, settlement);
    co_await std::move(settling);
  }
  state->settlement.reset();
  if (state->context == old) state->context.reset();
}

bool sameScope(const Context &context, const CameraEnrollment &enrollment) {
  return context.spaceId == enrollment.spaceId() && context.cameraId == enrollment.cameraId() &&
         context.cameraRevision == enrollment.cameraRevision();
}

QCoro::Task<ContextPtr> obtainContext(StatePtr state, CameraEnrollment enrollment, bool replace) {
  for (;;) {
    requireOpen(*state);
    if (state->contextReplacement) {
      auto waiting = state->contextReplacement->result();
      co_await std::move(waiting);
      continue;
    }
    if (!state->context) co_return createContext(*state, enrollment);
    if (sameScope(*state->context, enrollment)) {
      ContextPtr current = state->context;
      co_return current;
    }
    if (!replace) failState("The camera cloud scope changed unexpectedly.");
    SharedOperation<> replacement;
    state->contextReplacement = replacement;
    const quint64 serial = ++state->serial;
    state->contextReplacementSerial = serial;
    std::weak_ptr<State> weak = state;
    replacement.run([state, old = state->context]() { return replaceContextRun(state, old); },
                    [weak, serial](bool) {
                      auto held = weak.lock();
                      if (held && held->contextReplacement && held->contextReplacementSerial == serial) {
                        held->contextReplacement.reset();
                      }
                    });
    auto waiting = replacement.result();
    co_await std::move(waiting);
  }
}

QCoro::Task<ActiveContext> requireActiveContext(StatePtr state) {
  requireOpen(*state);
  auto loading = loadPrincipal(state);
  std::optional<Principal> principal = co_await std::move(loading);
  requireOpen(*state);
  if (!principal) failState("An enrolled camera identity is required.");
  auto obtaining = obtainContext(state, principal->enrollment, false);
  ContextPtr context = co_await std::move(obtaining);
  co_return ActiveContext{context, principal->enrollment, principal->identity};
}

CloudEventBindingHandle journalHandle(const Context &context, const EncryptedMotionClipEventBinding &binding) {
  return CloudEventBindingHandle(binding.handle(), context.spaceId, context.cameraId, context.cameraRevision,
                                 binding.eventKeyDigestSha256(), binding.occurredAtUtc());
}

void requireEligible(const Context &context, const EncryptedMotionClipEventBinding &binding,
                     const MediaLibraryItem &item) {
  if (!isCloudEligibleMotionClip(
          item, MotionClipCloudBinding{context.cameraId, context.cameraRevision, binding.occurredAtUtc()})) {
    throw std::invalid_argument("invalid encrypted motion clip binding");
  }
}

bool sameHandle(const CloudEventBindingHandle &a, const CloudEventBindingHandle &b) {
  return a.value() == b.value() && a.spaceId() == b.spaceId() && a.cameraId() == b.cameraId() &&
         a.cameraRevision() == b.cameraRevision() &&
         a.occurredAtUtc().toMSecsSinceEpoch() == b.occurredAtUtc().toMSecsSinceEpoch() &&
         constantTimeBytesEqual(a.eventKeyDigestSha256(), b.eventKeyDigestSha256());
}

bool matchesRequest(const Settlement &settlement, const ContextPtr &context, const CloudEventBindingHandle &handle,
                    const QString &localMediaItemId, const std::optional<MediaLibraryItem> &expected) {
  return settlement.context == context && settlement.localMediaItemId == localMediaItemId &&
         settlement.expectedItem == expected && sameHandle(settlement.handle, handle);
}

QCoro::Task<bool> recoverRow(StatePtr state, ActiveContext active, CloudEventRecoverableUpload row, quint64 generation,
                             bool confirmedOnly);

QCoro::Task<bool> settledFalse(StatePtr state, SettlementPtr settlement) {
  try {
    auto settling = settle(state, settlement);
    co_await std::move(settling);
  } catch (...) {
  }
  co_return false;
}

QCoro::Task<bool> uploadAttempt(StatePtr state, ActiveContext active, CloudEventBindingHandle handle,
                                QString localMediaItemId, quint64 generation,
                                std::optional<MediaLibraryItem> expected) {
  const ContextPtr context = active.context;
  if (SettlementPtr earlier = state->settlement) {
    if (matchesRequest(*earlier, context, handle, localMediaItemId, expected)) {
      try {
        auto settling = settle(state, earlier);
        co_await std::move(settling);
      } catch (...) {
        co_return false;
      }
      if (interrupted(*state, generation)) co_return false;
      if (earlier->stored) {
        if (state->settlement == earlier) state->settlement.reset();
        co_return true;
      }
      auto listing = context->journal->listRecoverable();
      std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
      std::vector<CloudEventRecoverableUpload> same;
      for (const auto &row : rows) {
        if (row.handle.value() == handle.value()) same.push_back(row);
      }
      if (earlier->transportStarted && same.empty()) co_return false;
      if (same.size() == 1 && same.front().commitConfirmed) {
        auto recovering = recoverRow(state, active, same.front(), generation, true);
        co_return co_await std::move(recovering);
      }
      if (state->settlement == earlier) state->settlement.reset();
    } else {
      if (earlier->handle.value() == handle.value() || earlier->source || !earlier->transportSettled) co_return false;
      if (state->settlement == earlier) state->settlement.reset();
    }
  }

  auto settlement = std::make_shared<Settlement>(Settlement{context, handle, localMediaItemId, expected});
  state->settlement = settlement;
  try {
    auto listing = context->journal->listRecoverable();
    const std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const CloudEventRecoverableUpload &row) {
      return row.handle.value() == handle.value() && row.localMediaItemId == localMediaItemId;
    });
    if (!listed || interrupted(*state, generation)) {
      auto giving = settledFalse(state, settlement);
      co_return co_await std::move(giving);
    }
    auto opening = state->openPlaintextSource(handle, localMediaItemId, expected);
    settlement->source = co_await std::move(opening);
    if (interrupted(*state, generation)) {
      auto giving = settledFalse(state, settlement);
      co_return co_await std::move(giving);
    }
    auto naming = state->ciphertextFileFor(handle);
    const QString file = co_await std::move(naming);
    if (interrupted(*state, generation)) {
      auto giving = settledFalse(state, settlement);
      co_return co_await std::move(giving);
    }
    settlement->transportStarted = true;
    auto uploading = context->coordinator->uploadPending(file, active.enrollment.deviceKeyId(), handle,
                                                         *settlement->source, active.identity);
    co_await std::move(uploading);
    settlement->stored = true;
  } catch (...) {
    // The journal keeps the event; the settle below releases what the attempt holds.
  }
  try {
    auto settling = settle(state, settlement);
    co_await std::move(settling);
  } catch (...) {
  }
  const bool done =
      settlement->stored && !settlement->source && settlement->transportSettled && !interrupted(*state, generation);
  if (done && state->settlement == settlement) state->settlement.reset();
  co_return done;
}

QCoro::Task<bool> recoverRow(StatePtr state, ActiveContext active, CloudEventRecoverableUpload row, quint64 generation,
                             bool confirmedOnly) {
  if (confirmedOnly && !row.serverAssetId) co_return false;
  if (!row.commitConfirmed) {
    auto uploading = uploadAttempt(state, active, row.handle, row.localMediaItemId, generation, std::nullopt);
    co_return co_await std::move(uploading);
  }
  try {
    auto naming = state->ciphertextFileFor(row.handle);
    const QString file = co_await std::move(naming);
    if (interrupted(*state, generation)) co_return false;
    const QFileInfo info(file);
    if (info.isFile() && !info.isSymLink()) {
      QFile::remove(file);
      if (QFileInfo::exists(file)) co_return false;
    } else if (info.exists() || info.isSymLink()) {
      co_return false;
    }
    if (interrupted(*state, generation)) co_return false;
    auto removing = active.context->journal->remove(row.handle);
    co_await std::move(removing);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// Runs `work` as the active upload; clears it (and the active handle) when it ends, if still its own.
QCoro::Task<bool> runAsActiveUpload(StatePtr state, QString handleValue, std::function<QCoro::Task<bool>()> work) {
  state->activeHandle = handleValue;
  SharedOperation<bool> upload;
  state->activeUpload = upload;
  const quint64 serial = ++state->serial;
  state->activeUploadSerial = serial;
  std::weak_ptr<State> weak = state;
  upload.run(std::move(work), [weak, serial](bool) {
    auto held = weak.lock();
    if (held && held->activeUpload && held->activeUploadSerial == serial) {
      held->activeUpload.reset();
      held->activeHandle.reset();
    }
  });
  bool ok = false;
  try {
    auto waiting = upload.result();
    ok = co_await std::move(waiting);
  } catch (...) {
  }
  co_return ok;
}

QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadRun(StatePtr state, EncryptedMotionClipEventBinding binding,
                                                            MediaLibraryItem item) {
  const quint64 generation = state->generation;
  try {
    auto requiring = requireActiveContext(state);
    ActiveContext active = co_await std::move(requiring);
    if (interrupted(*state, generation)) co_return EncryptedMotionClipCloudUploadResult(Outcome::failed);
    const CloudEventBindingHandle handle = journalHandle(*active.context, binding);
    requireEligible(*active.context, binding, item);
    if (state->activeUpload || state->activeRecovery) co_return EncryptedMotionClipCloudUploadResult(Outcome::failed);
    auto running = runAsActiveUpload(state, handle.value(), [state, active, handle, item, generation]() {
      return uploadAttempt(state, active, handle, item.id(), generation, item);
    });
    const bool stored = co_await std::move(running);
    co_return EncryptedMotionClipCloudUploadResult(stored ? Outcome::stored : Outcome::failed);
  } catch (...) {
    co_return EncryptedMotionClipCloudUploadResult(Outcome::failed);
  }
}

QCoro::Task<int> recoveryRun(StatePtr state, bool confirmedOnly) {
  const quint64 generation = state->generation;
  if (SettlementPtr settlement = state->settlement) {
    auto settling = settle(state, settlement);
    co_await std::move(settling);
    if (!settlement->source && settlement->transportSettled && !settlement->stored && state->settlement == settlement) {
      state->settlement.reset();
    }
  }
  ContextPtr context;
  int count = 0;
  std::exception_ptr failure;
  try {
    auto requiring = requireActiveContext(state);
    ActiveContext active = co_await std::move(requiring);
    context = active.context;
    if (!interrupted(*state, generation)) {
      auto listing = context->journal->listRecoverable();
      std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
      for (const CloudEventRecoverableUpload &row : rows) {
        if (interrupted(*state, generation)) break;
        if (confirmedOnly && !row.serverAssetId) continue;
        auto running = runAsActiveUpload(state, row.handle.value(), [state, active, row, generation, confirmedOnly]() {
          return recoverRow(state, active, row, generation, confirmedOnly);
        });
        if (co_await std::move(running)) ++count;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (context && !state->closing) {
    try {
      auto reconciling = reconcileFor(state, context);
      co_await std::move(reconciling);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return count;
}

QCoro::Task<int> recovery(StatePtr state, bool confirmedOnly) {
  requireOpen(*state);
  if (state->activeRecovery || state->activeUpload) co_return 0;
  SharedOperation<int> run;
  state->activeRecovery = run;
  const quint64 serial = ++state->serial;
  state->activeRecoverySerial = serial;
  std::weak_ptr<State> weak = state;
  run.run([state, confirmedOnly]() { return recoveryRun(state, confirmedOnly); },
          [weak, serial](bool) {
            auto held = weak.lock();
            if (held && held->activeRecovery && held->activeRecoverySerial == serial) held->activeRecovery.reset();
          });
  auto waiting = tracked<int>(state, run.result());
  co_return co_await std::move(waiting);
}

QCoro::Task<EncryptedMotionClipCloudReadiness> readinessRun(StatePtr state) {
  requireOpen(*state);
  if (!state->activeUpload) requireSettledUpload(*state);
  auto loading = loadPrincipal(state);
  std::optional<Principal> principal = co_await std::move(loading);
  requireOpen(*state);
  if (!principal) {
    auto emptying = state->reconcileCiphertextCache({});
    co_await std::move(emptying);
    requireOpen(*state);
    co_return EncryptedMotionClipCloudReadiness::none();
  }
  auto obtaining = obtainContext(state, principal->enrollment, true);
  ContextPtr context = co_await std::move(obtaining);
  auto listing = context->journal->listRecoverable();
  const std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
  requireOpen(*state);
  auto reconciling = reconcileFor(state, context, rows);
  co_await std::move(reconciling);
  requireOpen(*state);
  int registered = 0;
  bool available = false;
  try {
    auto asking = context->coordinator->recipientReadiness(principal->enrollment.deviceKeyId(), principal->identity);
    const ControlPlaneRecipientReadiness readiness = co_await std::move(asking);
    registered = static_cast<int>(readiness.registeredRecipientCount());
    available = readiness.recipientSetAvailable();
  } catch (const ControlPlaneEncryptedEventApiException &failure) {
    if (failure.code() != "recipient_set_unavailable" || failure.statusCode() != 409) throw;
  }
  requireOpen(*state);
  const int confirmed = static_cast<int>(std::count_if(
      rows.begin(), rows.end(), [](const CloudEventRecoverableUpload &row) { return row.serverAssetId.has_value(); }));
  co_return EncryptedMotionClipCloudReadiness(true, available, registered, static_cast<int>(rows.size()), confirmed);
}

QCoro::Task<EncryptedMotionClipEventBinding> prepareRun(StatePtr state, QDateTime occurredAtUtc) {
  requireSettledUpload(*state);
  auto requiring = requireActiveContext(state);
  ActiveContext active = co_await std::move(requiring);
  auto preparing = active.context->journal->prepare(occurredAtUtc.toUTC());
  const CloudEventBindingHandle handle = co_await std::move(preparing);
  if (state->closing) {
    try {
      auto removing = active.context->journal->remove(handle);
      co_await std::move(removing);
    } catch (...) {
    }
    failState("Encrypted motion sharing is closed.");
  }
  co_return EncryptedMotionClipEventBinding(handle.value(), occurredAtUtc.toUTC(), handle.eventKeyDigestSha256());
}

QCoro::Task<> recordAlertRun(StatePtr state, EncryptedMotionClipEventBinding binding,
                             EncryptedMotionClipAlertPublication publication) {
  auto requiring = requireActiveContext(state);
  ActiveContext active = co_await std::move(requiring);
  const CloudEventBindingHandle handle = journalHandle(*active.context, binding);
  auto recording = active.context->journal->recordAlertPublished(
      handle, publication.alertId(),
      CloudEventJournalScope(publication.spaceId(), publication.cameraId(), publication.cameraRevision()),
      publication.occurredAtUtc());
  co_await std::move(recording);
}

QCoro::Task<> recordClipRun(StatePtr state, EncryptedMotionClipEventBinding binding, MediaLibraryItem item) {
  auto requiring = requireActiveContext(state);
  ActiveContext active = co_await std::move(requiring);
  const Context &context = *active.context;
  const CloudEventBindingHandle handle = journalHandle(context, binding);
  requireEligible(context, binding, item);
  QString digest;
  try {
    digest = MediaLibraryConstraints::sha256HexToCanonicalBase64Url(item.sha256Digest());
  } catch (const std::invalid_argument &) {
    throw std::invalid_argument("invalid local media digest");
  }
  auto recording = context.journal->recordLocalClip(
      handle, item.id(), item.byteLength(), digest,
      CloudEventJournalScope(context.spaceId, context.cameraId, context.cameraRevision), binding.occurredAtUtc());
  co_await std::move(recording);
}

QCoro::Task<> abandonRun(StatePtr state, ContextPtr context, EncryptedMotionClipEventBinding binding) {
  try {
    auto removing = context->journal->remove(journalHandle(*context, binding));
    co_await std::move(removing);
  } catch (const CloudEventJournalException &failure) {
    if (failure.failure() != CloudEventJournalFailure::bindingNotFound) throw;
  }
}

QCoro::Task<> cancelRun(StatePtr state) {
  ++state->generation;
  ContextPtr context = state->context;
  if (!context) co_return;
  std::exception_ptr first;
  try {
    auto cancelling = context->coordinator->cancelActiveTransport();
    co_await std::move(cancelling);
  } catch (...) {
    first = std::current_exception();
  }
  if (state->activeUpload) {
    try {
      auto waiting = state->activeUpload->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (SettlementPtr settlement = state->settlement) {
    try {
      auto settling = settle(state, settlement);
      co_await std::move(settling);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<> closeRun(StatePtr state) {
  state->closing = true;
  ++state->generation;
  if (state->contextReplacement) {
    try {
      auto waiting = state->contextReplacement->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  std::exception_ptr coordinatorFailure;
  std::exception_ptr settlementFailure;
  std::exception_ptr reconcileFailure;
  ContextPtr context = state->context;
  if (context) {
    try {
      auto closing = context->coordinator->close();
      co_await std::move(closing);
    } catch (...) {
      coordinatorFailure = std::current_exception();
    }
  }
  while (state->trackedOperations > 0) {
    if (!state->trackedIdle) state->trackedIdle.emplace();
    auto waiting = state->trackedIdle->result();
    co_await std::move(waiting);
  }
  if (state->activeUpload) {
    try {
      auto waiting = state->activeUpload->result();
      co_await std::move(waiting);
    } catch (...) {
    }
  }
  if (SettlementPtr settlement = state->settlement) {
    try {
      auto settling = settle(state, settlement);
      co_await std::move(settling);
    } catch (...) {
      settlementFailure = std::current_exception();
    }
  }
  if (context) {
    try {
      auto reconciling = reconcileFor(state, context);
      co_await std::move(reconciling);
    } catch (...) {
      reconcileFailure = std::current_exception();
    }
  }
  for (const std::exception_ptr &failure : {coordinatorFailure, settlementFailure, reconcileFailure}) {
    if (failure) std::rethrow_exception(failure);
  }
  state->context.reset();
  state->settlement.reset();
  state->closed = true;
}

}  // namespace cloud_port
}  // namespace

QuillfenceEncryptedMotionClipCloudPort::QuillfenceEncryptedMotionClipCloudPort(
    SecretStore &store, CameraEnrollmentVault &enrollments, CameraDeviceIdentityRepository &cameraIdentities,
    QString authenticationOrigin, ControlPlaneEncryptedEventUploadCoordinator::ClientFactory clientFactory,
    OpenPlaintextSource openPlaintextSource, CiphertextFileFor ciphertextFileFor,
    ReconcileCiphertextCache reconcileCiphertextCache)
    : state_(std::make_shared<cloud_port::State>()) {
  if (!clientFactory || !openPlaintextSource || !ciphertextFileFor || !reconcileCiphertextCache) {
    throw std::invalid_argument("Missing cloud port dependency.");
  }
  state_->store = &store;
  state_->enrollments = &enrollments;
  state_->cameraIdentities = &cameraIdentities;
  state_->origin = std::move(authenticationOrigin);
  state_->clientFactory = std::move(clientFactory);
  state_->openPlaintextSource = std::move(openPlaintextSource);
  state_->ciphertextFileFor = std::move(ciphertextFileFor);
  state_->reconcileCiphertextCache = std::move(reconcileCiphertextCache);
}

QuillfenceEncryptedMotionClipCloudPort::~QuillfenceEncryptedMotionClipCloudPort() = default;

QCoro::Task<EncryptedMotionClipCloudReadiness> QuillfenceEncryptedMotionClipCloudPort::loadReadiness() {
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::tracked<EncryptedMotionClipCloudReadiness>(state_, cloud_port::readinessRun(state_));
}

QCoro::Task<EncryptedMotionClipEventBinding> QuillfenceEncryptedMotionClipCloudPort::prepareEventBinding(
    QDateTime occurredAtUtc) {
  if (state_->closing) {
    cloud_port::failState("Encrypted motion sharing is closed.");
  }
  return cloud_port::tracked<EncryptedMotionClipEventBinding>(state_,
                                                              cloud_port::prepareRun(state_, std::move(occurredAtUtc)));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::recordLocalClip(EncryptedMotionClipEventBinding binding,
                                                                      MediaLibraryItem item) {
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::trackedVoid(state_, cloud_port::recordClipRun(state_, std::move(binding), std::move(item)));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::recordAlertPublished(
    EncryptedMotionClipEventBinding binding, EncryptedMotionClipAlertPublication publication) {
  if (state_->closing) cloud_port::failState("Encrypted motion sharing is closed.");
  return cloud_port::trackedVoid(state_,
                                 cloud_port::recordAlertRun(state_, std::move(binding), std::move(publication)));
}

QCoro::Task<EncryptedMotionClipCloudUploadResult> QuillfenceEncryptedMotionClipCloudPort::uploadCommittedClip(
    EncryptedMotionClipEventBinding binding, MediaLibraryItem item) {
  if (state_->closing) {
    return []() -> QCoro::Task<EncryptedMotionClipCloudUploadResult> {
      co_return EncryptedMotionClipCloudUploadResult(cloud_port::Outcome::failed);
    }();
  }
  return cloud_port::tracked<EncryptedMotionClipCloudUploadResult>(
      state_, cloud_port::uploadRun(state_, std::move(binding), std::move(item)));
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::abandonEventBinding(EncryptedMotionClipEventBinding binding) {
  if (state_->closing || !state_->context) return []() -> QCoro::Task<> { co_return; }();
  return cloud_port::trackedVoid(state_, cloud_port::abandonRun(state_, state_->context, std::move(binding)));
}

QCoro::Task<int> QuillfenceEncryptedMotionClipCloudPort::resumePendingUploads() {
  return cloud_port::recovery(state_, false);
}

QCoro::Task<int> QuillfenceEncryptedMotionClipCloudPort::recoverConfirmedPendingUploads() {
  return cloud_port::recovery(state_, true);
}

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::cancelActiveTransport() { return cloud_port::cancelRun(state_); }

QCoro::Task<> QuillfenceEncryptedMotionClipCloudPort::close() {
  if (state_->closed) return []() -> QCoro::Task<> { co_return; }();
  if (state_->pendingClose) return state_->pendingClose->result();
  SharedOperation<> closing;
  state_->pendingClose = closing;
  std::weak_ptr<cloud_port::State> weak = state_;
  closing.run([state = state_]() { return cloud_port::closeRun(state); },
              [weak](bool) {
                if (auto held = weak.lock()) held->pendingClose.reset();
              });
  return closing.result();
}

}  // namespace qf
