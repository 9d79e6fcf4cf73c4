/*
 * Takes a clip from its journal row to a confirmed upload and works through the rows an earlier
 * run left behind. uploadRun serves a fresh clip and recovery serves journalled rows; both occupy
 * the active upload slot through runAsActiveUpload and reach uploadAttempt, recovery by way of
 * recoverRow. What an attempt holds lives in state->settlement, which has to be settled before
 * another attempt may replace it. Runs note the generation at their start and compare it again
 * after waits, so they stop once the port is closing or the generation has moved on.
 */
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port_parts.h"

// The port's uploads: one clip from its binding to a confirmed commit, and the recovery of uploads
// the journal holds.
namespace qf::detail::cloud_port {

bool sameHandle(const CloudEventBindingHandle &a, const CloudEventBindingHandle &b) {
  return a.value() == b.value() && a.spaceId() == b.spaceId() && a.cameraId() == b.cameraId() &&
         a.cameraRevision() == b.cameraRevision() &&
         a.occurredAtUtc().toMSecsSinceEpoch() == b.occurredAtUtc().toMSecsSinceEpoch() &&
         constantTimeBytesEqual(a.eventKeyDigestSha256(), b.eventKeyDigestSha256());
}

// The context is compared by pointer, so a replacement context for the same camera does not match.
// An absent expected item differs from a present one: a recovery request, which passes none, does
// not match the settlement of a direct upload.
bool matchesRequest(const Settlement &settlement, const ContextPtr &context, const CloudEventBindingHandle &handle,
                    const QString &localMediaItemId, const std::optional<MediaLibraryItem> &expected) {
  return settlement.context == context && settlement.localMediaItemId == localMediaItemId &&
         settlement.expectedItem == expected && sameHandle(settlement.handle, handle);
}

// Declared early because recoverRow and uploadAttempt call each other. The recursion ends because
// uploadAttempt passes on only a row whose commit is confirmed, and recoverRow does not upload
// such a row.
QCoro::Task<bool> recoverRow(StatePtr state, ActiveContext active, CloudEventRecoverableUpload row, quint64 generation,
                             bool confirmedOnly);

// Settles an attempt that gives up and answers false even when settling throws. It leaves
// state->settlement in place for the next attempt or recoveryRun to deal with.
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
      // The earlier attempt stored the clip but could not finish its clean-up; now that settling
      // has succeeded, the repeated request succeeds without a second upload.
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
      // Transport had begun and the journal no longer lists the event, so there is nothing to
      // resume and the clip is not opened again.
      if (earlier->transportStarted && same.empty()) co_return false;
      if (same.size() == 1 && same.front().commitConfirmed) {
        auto recovering = recoverRow(state, active, same.front(), generation, true);
        co_return co_await std::move(recovering);
      }
      if (state->settlement == earlier) state->settlement.reset();
    } else {
      // A different request may replace the earlier settlement only if that one concerns another
      // handle, has released its source and has settled its transport.
      if (earlier->handle.value() == handle.value() || earlier->source || !earlier->transportSettled) co_return false;
      if (state->settlement == earlier) state->settlement.reset();
    }
  }

  auto settlement = std::make_shared<Settlement>(Settlement{context, handle, localMediaItemId, expected});
  // Published before the first wait, so that recoveryRun can find and settle this attempt whatever
  // step it stops at.
  state->settlement = settlement;
  try {
    auto listing = context->journal->listRecoverable();
    const std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const CloudEventRecoverableUpload &row) {
      return row.handle.value() == handle.value() && row.localMediaItemId == localMediaItemId;
    });
    // Without a row for both this handle and this local item there is no journalled clip to
    // upload.
    if (!listed || interrupted(*state, generation)) {
      auto giving = settledFalse(state, settlement);
      co_return co_await std::move(giving);
    }
    auto opening = state->openPlaintextSource(handle, localMediaItemId, expected);
    // Stored in the settlement before the interruption check, so giving up still lets settle reach
    // the opened source.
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
    // Set before the call, so an upload that throws halfway still counts as started when a
    // repeated request examines this settlement.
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
  // Judged from the settlement's fields because a failure of settle was swallowed above. If the
  // upload succeeded but the source is still held, this answers false and keeps the settlement;
  // the same request made again settles it and then returns true.
  const bool done =
      settlement->stored && !settlement->source && settlement->transportSettled && !interrupted(*state, generation);
  if (done && state->settlement == settlement) state->settlement.reset();
  co_return done;
}

QCoro::Task<bool> recoverRow(StatePtr state, ActiveContext active, CloudEventRecoverableUpload row, quint64 generation,
                             bool confirmedOnly) {
  // Despite its name, confirmedOnly asks for a server asset id, not a confirmed commit: a row with
  // an id but no confirmation still goes through uploadAttempt below.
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
    // Only a regular file is deleted. A missing file passes on to the journal removal, while a
    // directory or a symbolic link, even a dangling one, makes the row fail and stay listed.
    if (info.isFile() && !info.isSymLink()) {
      QFile::remove(file);
      if (QFileInfo::exists(file)) co_return false;
    } else if (info.exists() || info.isSymLink()) {
      co_return false;
    }
    if (interrupted(*state, generation)) co_return false;
    // The row goes last: if the cache file cannot be deleted, the journal still lists the event
    // and a later recovery can try again.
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
  // The serial ties the callback to this operation. If this one holds 5 and a later one has taken
  // the slot with 6, the callback of 5 leaves the slot alone.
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
  // An exception from the work becomes false, so one failing row does not stop the recovery loop.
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
    // Checked after the wait for the context, since another operation may have started meanwhile.
    // QCoro tasks start eagerly, so runAsActiveUpload claims the slot with no suspension after
    // this check.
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
  // Settles what an earlier attempt left before touching any row; a failure here ends the run with
  // that exception. A stored settlement is kept, so that uploadAttempt can still answer its
  // request with true.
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
    auto requiring = requireActiveContext(state, false);
    ActiveContext active = co_await std::move(requiring);
    context = active.context;
    if (!interrupted(*state, generation)) {
      auto listing = context->journal->listRecoverable();
      std::vector<CloudEventRecoverableUpload> rows = co_await std::move(listing);
      for (const CloudEventRecoverableUpload &row : rows) {
        // An interruption keeps the count so far: with five rows and a stop after two successes,
        // the result is 2 unless something else fails.
        if (interrupted(*state, generation)) break;
        if (confirmedOnly && !row.serverAssetId) continue;
        auto running = runAsActiveUpload(state, row.handle.value(), [state, active, row, generation, confirmedOnly]() {
          return recoverRow(state, active, row, generation, confirmedOnly);
        });
        if (co_await std::move(running)) ++count;
      }
    }
  } catch (const ReplacementUnderway &) {
    // A replacement began after this run noted the generation: the run gives up, as on any change.
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs even after a failure above, as rows may already have been removed. The first exception is
  // the one reported; an error from reconciling surfaces only if there was none before it.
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

// Returns 0 at once while an upload or another recovery is active. The recovery slot stays taken
// between rows, which keeps uploadRun from slipping in there.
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
  // Counted as a tracked operation so that closing can wait for the result to be delivered.
  auto waiting = tracked<int>(state, run.result());
  co_return co_await std::move(waiting);
}

}  // namespace qf::detail::cloud_port
