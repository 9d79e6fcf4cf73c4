#pragma once
// The parts of the camera's encrypted clip cloud port that its files share: the port's state, its
// scoped context and upload settlements, and the tracking close waits on. UI thread only.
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

namespace detail::cloud_port {

using State = detail::CloudPortState;
using StatePtr = std::shared_ptr<State>;
using Context = detail::CloudContext;
using ContextPtr = std::shared_ptr<Context>;
using Settlement = detail::UploadSettlement;
using SettlementPtr = std::shared_ptr<Settlement>;
using Outcome = EncryptedMotionClipCloudUploadOutcome;

[[noreturn]] inline void failState(const char *message) { throw EncryptedMotionClipCloudStateError(message); }

inline void requireOpen(const State &state) {
  if (state.closing) failState("Encrypted motion sharing is closed.");
}

inline bool interrupted(const State &state, quint64 generation) {
  return state.closing || state.generation != generation;
}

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
inline void trackedStarted(State &state) { ++state.trackedOperations; }
inline void trackedEnded(State &state) {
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

inline QCoro::Task<> trackedVoid(StatePtr state, QCoro::Task<> work) {
  trackedStarted(*state);
  try {
    co_await std::move(work);
  } catch (...) {
    trackedEnded(*state);
    throw;
  }
  trackedEnded(*state);
}

// Defined with the port: the scope it runs in and the settlement of one upload.
ContextPtr createContext(State &state, const CameraEnrollment &enrollment);
QCoro::Task<> settle(StatePtr state, SettlementPtr settlement);
// Keeps the ciphertext cache in step with the journal's uploads (listed here when given).
QCoro::Task<> reconcileFor(StatePtr state, ContextPtr context,
                           std::optional<std::vector<CloudEventRecoverableUpload>> listed = std::nullopt);
// A recovery run passes `waitForReplacement` false: a context replacement waits for the run, so the run
// gives up on meeting one (ReplacementUnderway) instead of waiting for it.
struct ReplacementUnderway {};
QCoro::Task<ActiveContext> requireActiveContext(StatePtr state, bool waitForReplacement = true);
CloudEventBindingHandle journalHandle(const Context &context, const EncryptedMotionClipEventBinding &binding);
void requireEligible(const Context &context, const EncryptedMotionClipEventBinding &binding,
                     const MediaLibraryItem &item);
// Defined with the uploads: one upload run, and the recovery of journalled uploads.
QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadRun(StatePtr state, EncryptedMotionClipEventBinding binding,
                                                            MediaLibraryItem item);
QCoro::Task<int> recovery(StatePtr state, bool confirmedOnly);

}  // namespace detail::cloud_port
}  // namespace qf
