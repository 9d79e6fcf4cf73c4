/*
 * Drives one engine recorder from start to a proven release. The start and stop requests run as
 * detached coroutines that share a State, while callers wait on shared operations, so repeated
 * calls join the request already made. A receipt may come from the stop reply or from the error
 * details of either request; verifyRecorderReleaseReceipt checks it and keepReceipt stores the
 * first one, which then decides what start and stop report. Without a receipt the start outcome is
 * left as cleanup required, and stop may be asked again.
 */
#include "webrtc/channel/media_recorder.h"

#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <set>
#include <string>
#include <utility>

namespace qf {

namespace {

// Largest accepted id, inclusive. QRandomGenerator::bounded excludes its upper end, so the
// constructor passes one more and draws from 0 to 2147483646, the same range the receipt check
// allows.
constexpr qint64 kMaxRecorderId = 2147483646;

// The closed list of reasons a receipt may give for an unfinished clip; a receipt with another
// code counts as unverified.
const std::set<std::string> &failureCodes() {
  static const std::set<std::string> codes{"recording_no_video_frame", "recording_initialization_failed",
                                           "recording_finalize_failed", "recording_finalize_timeout",
                                           "recording_cancelled"};
  return codes;
}

// 22 base64url characters carry 132 bits but 16 bytes need 128, so the last character has four
// spare bits that must be zero: it can only be A, Q, g or w. Encoding the bytes again exposes
// other spellings, as a token ending in R could only come back ending in Q.
bool isCanonicalToken(const QString &token) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  if (!pattern.match(token).hasMatch()) return false;
  auto decoded =
      QByteArray::fromBase64Encoding(token.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                           QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 16) return false;
  const QByteArray again = decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return again == token.toLatin1();
}

bool isInteger(const Json &value) { return value.is_number_integer(); }

}  // namespace

// Each doubt ends in the same exception, so the caller learns nothing beyond "unverified". A
// receipt with clipFinalized false is still valid: it proves the writer was released, though no
// usable clip exists.
RecorderReleaseReceipt verifyRecorderReleaseReceipt(const Json &value, qint64 recorderId,
                                                    const QString &recorderToken) {
  if (recorderId < 0 || recorderId > kMaxRecorderId) throw RecorderReleaseUnverifiedException();
  if (!value.is_object()) throw RecorderReleaseUnverifiedException();
  auto field = [&](const char *key) -> const Json * {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const Json *protocol = field("releaseProtocol");
  const Json *id = field("recorderId");
  const Json *token = field("recorderToken");
  const Json *writerReleased = field("writerReleased");
  const Json *clipFinalized = field("clipFinalized");
  const Json *failureCode = field("failureCode");
  // Types first.
  if (!protocol || !isInteger(*protocol) || !id || !isInteger(*id) || !token || !token->is_string() ||
      !writerReleased || !writerReleased->is_boolean() || !clipFinalized || !clipFinalized->is_boolean() ||
      (failureCode && !failureCode->is_string())) {
    throw RecorderReleaseUnverifiedException();
  }
  // Then values.
  if (protocol->get<qint64>() != 1 || id->get<qint64>() != recorderId || !writerReleased->get<bool>()) {
    throw RecorderReleaseUnverifiedException();
  }
  // The recorder's own token must be canonical as well, so a recorder built with a malformed fixed
  // token cannot have its receipt verified.
  if (!isCanonicalToken(recorderToken) ||
      !constantTimeTextEqual(QString::fromStdString(token->get<std::string>()), recorderToken)) {
    throw RecorderReleaseUnverifiedException();
  }
  const bool finalized = clipFinalized->get<bool>();
  const std::size_t expectedKeys = finalized ? 5 : 6;
  // Five keys for a finished clip, a sixth, failureCode, for an unfinished one. The count refuses
  // unknown keys; the second test catches an unfinished receipt whose sixth key is something other
  // than failureCode.
  if (value.size() != expectedKeys || (finalized == (failureCode != nullptr))) {
    throw RecorderReleaseUnverifiedException();
  }
  if (finalized) return RecorderReleaseReceipt(true, std::nullopt);
  const auto code = failureCode->get<std::string>();
  if (!failureCodes().contains(code)) throw RecorderReleaseUnverifiedException();
  return RecorderReleaseReceipt(false, QString::fromStdString(code));
}

// Held by shared_ptr so that detached requests keep it alive after the recorder object is gone.
// The receipt is written once and not replaced; startInFlight is true from the dispatch of the
// start until its outcome has been handled.
struct MediaRecorderNative::State {
  WebRTC *webrtc = nullptr;
  qint64 recorderId = 0;
  QString recorderToken;
  std::optional<Json> startBinding;
  std::optional<SharedOperation<>> startOperation;
  bool startInFlight = false;
  std::optional<SharedOperation<RecorderReleaseReceipt>> stopOperation;
  std::optional<RecorderReleaseReceipt> receipt;
  bool acknowledged = false;

  Json releaseBinding() const {
    Json binding = Json::object();
    binding["releaseProtocol"] = 1;
    binding["recorderId"] = recorderId;
    binding["recorderToken"] = recorderToken.toStdString();
    return binding;
  }
};

// 16 bytes without padding give the 22 characters that isCanonicalToken expects.
MediaRecorderNative::MediaRecorderNative(WebRTC &webrtc)
    : MediaRecorderNative(webrtc, static_cast<qint64>(QRandomGenerator::global()->bounded(kMaxRecorderId + 1)),
                          QString::fromLatin1(secureRandomBytes(16).toBase64(QByteArray::Base64UrlEncoding |
                                                                             QByteArray::OmitTrailingEquals))) {}

MediaRecorderNative::MediaRecorderNative(WebRTC &webrtc, qint64 recorderId, QString recorderToken)
    : state_(std::make_shared<State>()), recorderId_(recorderId), recorderToken_(std::move(recorderToken)) {
  state_->webrtc = &webrtc;
  state_->recorderId = recorderId_;
  state_->recorderToken = recorderToken_;
}

Json MediaRecorderNative::releaseBinding() const { return state_->releaseBinding(); }

// Later receipts are ignored, so all callers see the same one. If stop brings the receipt while
// the start reply is still outstanding, those waiting on start fail here at once instead of
// waiting for that reply.
void MediaRecorderNative::keepReceipt(const std::shared_ptr<State> &state, const RecorderReleaseReceipt &receipt) {
  if (state->receipt) return;
  state->receipt = receipt;
  if (state->startInFlight && state->startOperation && !state->startOperation->isSettled()) {
    state->startOperation->fail(std::make_exception_ptr(RecorderReleasedException(*state->receipt)));
  }
  if (!state->acknowledged) {
    state->acknowledged = true;
    // The lambda captures nothing and takes its values as parameters, which live in the coroutine
    // frame; captures would be gone once this function returns.
    auto acknowledge = [](WebRTC *webrtc, Json binding) -> QCoro::Task<> {
      try {
        co_await webrtc->invokeMethod(QStringLiteral("acknowledgeRecorderRelease"), std::move(binding));
      } catch (...) {
        // The acknowledgement's outcome is ignored and never repeated.
      }
    };
    auto sent = acknowledge(state->webrtc, state->releaseBinding());
    Q_UNUSED(sent);
  }
}

// videoTrack must not be null. The arguments are built on every call, even a repeated one, because
// they are compared with those of the first.
QCoro::Task<> MediaRecorderNative::start(QString path, MediaStreamTrackPtr videoTrack) {
  const bool local = videoTrack->peerConnectionId() == QLatin1String("local");
  if (!local && videoTrack->peerConnectionId().isEmpty()) {
    throw WebRtcArgumentError("videoTrack.peerConnectionId", "must identify the owning remote peer connection");
  }
  Json arguments = Json::object();
  arguments["path"] = path.toStdString();
  arguments["videoTrackId"] = videoTrack->id().toStdString();
  arguments["trackScope"] = local ? "local" : "remote";
  arguments["recorderId"] = recorderId_;
  arguments["releaseProtocol"] = 1;
  arguments["recorderToken"] = recorderToken_.toStdString();
  if (!local) arguments["peerConnectionId"] = videoTrack->peerConnectionId().toStdString();

  auto state = state_;
  if (state->receipt) throw RecorderReleasedException(*state->receipt);
  if (!state->startOperation) {
    state->startBinding = arguments;
    // Must exist before dispatchStart is called, which reads it immediately.
    state->startOperation.emplace();
    auto operation = *state->startOperation;
    auto dispatched = dispatchStart(state, std::move(arguments));
    Q_UNUSED(dispatched);
    auto started = operation.result();
    co_await std::move(started);
    co_return;
  }
  // The same path and track join the first outcome, even a failed one; a different path or track
  // is refused without touching the running start.
  if (*state->startBinding != arguments) throw WebRtcStateError("Recorder start binding changed.");
  auto operation = *state->startOperation;
  auto started = operation.result();
  co_await std::move(started);
}

QCoro::Task<> MediaRecorderNative::dispatchStart(std::shared_ptr<State> state, Json arguments) {
  auto operation = *state->startOperation;
  state->startInFlight = true;
  try {
    co_await state->webrtc->invokeMethod(QStringLiteral("startRecordToFile"), std::move(arguments));
    // Stop may have obtained a receipt while this request was under way; a late success must not
    // report a released recorder as recording.
    if (state->receipt) {
      operation.fail(std::make_exception_ptr(RecorderReleasedException(*state->receipt)));
    } else {
      operation.succeed();
    }
  } catch (const RecorderReleasedException &) {
    operation.fail(std::current_exception());
  } catch (const WebRtcPlatformException &error) {
    std::optional<RecorderReleaseReceipt> receipt;
    try {
      receipt = verifyRecorderReleaseReceipt(error.details(), state->recorderId, state->recorderToken);
    } catch (...) {
    }
    if (receipt) {
      keepReceipt(state, *receipt);
      operation.fail(std::make_exception_ptr(RecorderReleasedException(*state->receipt)));
    } else {
      // No proof of release means the engine may still hold the file. The start operation stays
      // stored, so stop remains callable and can ask for the receipt.
      operation.fail(std::make_exception_ptr(RecorderStartCleanupRequiredException()));
    }
  } catch (...) {
    operation.fail(std::make_exception_ptr(RecorderStartCleanupRequiredException()));
  }
  state->startInFlight = false;
}

QCoro::Task<RecorderReleaseReceipt> MediaRecorderNative::stop() {
  auto state = state_;
  if (state->receipt) {
    if (state->receipt->clipFinalized()) {
      RecorderReleaseReceipt receipt = *state->receipt;  // co_return would move from the stored one
      co_return receipt;
    }
    throw RecorderReleasedException(*state->receipt);
  }
  if (state->stopOperation) {
    auto stopping = state->stopOperation->result();
    co_return co_await std::move(stopping);
  }
  if (!state->startOperation) throw WebRtcStateError("Media recorder was not dispatched.");
  state->stopOperation.emplace();
  // A copy is needed because runStop may clear the stored operation before this coroutine awaits
  // it.
  auto operation = *state->stopOperation;
  auto running = runStop(state, operation);
  Q_UNUSED(running);
  auto stopped = operation.result();
  co_return co_await std::move(stopped);
}

QCoro::Task<> MediaRecorderNative::runStop(std::shared_ptr<State> state,
                                           SharedOperation<RecorderReleaseReceipt> operation) {
  Json arguments = state->releaseBinding();
  arguments["albumName"] = nullptr;
  std::optional<RecorderReleaseReceipt> receipt;
  try {
    Json reply = co_await state->webrtc->invokeMethod(QStringLiteral("stopRecordToFile"), std::move(arguments));
    receipt = verifyRecorderReleaseReceipt(reply, state->recorderId, state->recorderToken);
  } catch (const WebRtcPlatformException &error) {
    try {
      receipt = verifyRecorderReleaseReceipt(error.details(), state->recorderId, state->recorderToken);
    } catch (...) {
    }
  } catch (...) {
  }
  // A receipt stored meanwhile by the failing start is enough, even when this stop brought none.
  if (!receipt && !state->receipt) {
    // Forget this stop so a later one asks the engine again.
    if (state->stopOperation && state->stopOperation->sameAs(operation)) state->stopOperation.reset();
    operation.fail(std::make_exception_ptr(RecorderReleaseUnverifiedException()));
    co_return;
  }
  if (receipt) keepReceipt(state, *receipt);
  // Read from the state and not from the local receipt, because an earlier one may have been kept
  // instead.
  const RecorderReleaseReceipt &kept = *state->receipt;
  if (!kept.clipFinalized()) {
    operation.fail(std::make_exception_ptr(RecorderReleasedException(kept)));
  } else {
    operation.succeed(kept);
  }
}

}  // namespace qf
