/*
 * Checks the recorder's release protocol: a recording counts as released only when a receipt
 * matching the recorder's id and token proves it, whether that receipt comes as a stop reply or in
 * the details of a start or stop error. Once proven, the outcome is final: it is acknowledged to
 * the engine once, and later calls are answered from it. Without proof the recorder stays
 * unreleased and stop() can be tried again. The fixture's recorder has a fixed id and token so
 * that whole argument maps can be compared.
 */
#include "webrtc/channel/media_recorder.h"

#include "core/async/wait_for_task.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::WebRtcFakeEngineTest;

const QString kToken = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes 0x00..0x0f

class MediaRecorderTest : public WebRtcFakeEngineTest {
 protected:
  MediaRecorderNative recorder{webrtc, 42, kToken};
  MediaStreamTrackPtr localTrack = MediaStreamTrackNative::fromMap(webrtc, trackMap("v", "video"), "local");

  // Builds a receipt that proves release for the fixture's recorder. The failureCode key is left
  // out, not set to null, when no code is given. Two shapes are accepted by the tests below:
  // finalized without a code, and not finalized with a known code.
  static Json receipt(bool finalized, std::optional<std::string> failureCode = std::nullopt) {
    Json map{{"releaseProtocol", 1},
             {"recorderId", 42},
             {"recorderToken", kToken.toStdString()},
             {"writerReleased", true},
             {"clipFinalized", finalized}};
    if (failureCode) map["failureCode"] = *failureCode;
    return map;
  }
};

TEST_F(MediaRecorderTest, EqualStartsShareOneDispatch) {
  engine.holdReplies("startRecordToFile");
  auto first = recorder.start("/tmp/a.mp4", localTrack);
  auto second = recorder.start("/tmp/a.mp4", localTrack);
  // A different path while the first start is in flight is a conflict, not a request to share.
  EXPECT_THROW(waitForTask(recorder.start("/tmp/b.mp4", localTrack)), WebRtcStateError);
  // One reply completes both waiting starts.
  engine.completePending("startRecordToFile", nullptr);
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  auto calls = engine.callsOf("startRecordToFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, (Json{{"path", "/tmp/a.mp4"},
                                      {"videoTrackId", "v"},
                                      {"trackScope", "local"},
                                      {"recorderId", 42},
                                      {"releaseProtocol", 1},
                                      {"recorderToken", kToken.toStdString()}}));
}

TEST_F(MediaRecorderTest, RemoteTracksNameTheirPeerConnection) {
  // The owner tag decides the scope: "local" sends no peer connection id, as the exact map in the
  // previous test shows, while "pc7" is sent as the id.
  auto remote = MediaStreamTrackNative::fromMap(webrtc, trackMap("rv", "video"), "pc7");
  waitForTask(recorder.start("/tmp/r.mp4", remote));
  auto arguments = engine.callsOf("startRecordToFile").at(0).arguments;
  EXPECT_EQ(arguments["trackScope"], "remote");
  EXPECT_EQ(arguments["peerConnectionId"], "pc7");
  // A new recorder is used because the first has already been started. An empty owner gives
  // neither a local track nor a connection to name, so it is refused as an argument error.
  MediaRecorderNative other(webrtc, 1, kToken);
  auto ownerless = MediaStreamTrackNative::fromMap(webrtc, trackMap("rv", "video"), "");
  EXPECT_THROW(waitForTask(other.start("/tmp/r.mp4", ownerless)), WebRtcArgumentError);
}

TEST_F(MediaRecorderTest, StartFailureWithAReceiptReleasesForGood) {
  engine.setPlatformError("startRecordToFile", "recording_failed", "no frame",
                          receipt(false, "recording_no_video_frame"));
  try {
    waitForTask(recorder.start("/tmp/a.mp4", localTrack));
    FAIL();
  } catch (const RecorderReleasedException &error) {
    EXPECT_EQ(error.receipt().failureCode(), QString("recording_no_video_frame"));
  }
  // The failed start already proved the release, so both stops rethrow that outcome without a stop
  // call, and the acknowledgement is not repeated.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(waitForTask(recorder.stop()), RecorderReleasedException);
  EXPECT_TRUE(engine.callsOf("stopRecordToFile").empty());
  auto acknowledgements = engine.callsOf("acknowledgeRecorderRelease");
  ASSERT_EQ(acknowledgements.size(), 1u);
  EXPECT_EQ(acknowledgements[0].arguments,
            (Json{{"releaseProtocol", 1}, {"recorderId", 42}, {"recorderToken", kToken.toStdString()}}));
  // Even the same path and track cannot restart a released recorder.
  EXPECT_THROW(waitForTask(recorder.start("/tmp/a.mp4", localTrack)), RecorderReleasedException);
}

TEST_F(MediaRecorderTest, StartFailureWithoutProofRequiresCleanup) {
  // The details claim the writer was released but lack the protocol, id, token and outcome, so
  // they prove nothing. The caller must then use stop() to obtain a full receipt.
  engine.setPlatformError("startRecordToFile", "e", "m", Json{{"writerReleased", true}});
  EXPECT_THROW(waitForTask(recorder.start("/tmp/a.mp4", localTrack)), RecorderStartCleanupRequiredException);
  engine.setReply("stopRecordToFile", receipt(false, "recording_cancelled"));
  EXPECT_THROW(waitForTask(recorder.stop()), RecorderReleasedException);
}

TEST_F(MediaRecorderTest, UnprovenStopRepliesAreUnverifiedAndRetried) {
  waitForTask(recorder.start("/tmp/a.mp4", localTrack));
  // Each reply below differs from an acceptable receipt in one respect: an unexpected key, another
  // token, an unreleased writer, a missing failure code, a code beside a finalized clip, an
  // unknown code, or an id of the wrong type.
  Json extraKey = receipt(true);
  extraKey["albumName"] = nullptr;
  Json wrongToken = receipt(true);
  // Differs from kToken in its last character alone.
  wrongToken["recorderToken"] = "AAECAwQFBgcICQoLDA0ODx";
  Json notReleased = receipt(true);
  notReleased["writerReleased"] = false;
  Json finalizedWithCode = receipt(true, "recording_cancelled");
  Json unknownCode = receipt(false, "recording_exploded");
  Json stringId = receipt(true);
  stringId["recorderId"] = "42";
  for (const Json &reply :
       {extraKey, wrongToken, notReleased, receipt(false), finalizedWithCode, unknownCode, stringId}) {
    engine.setReply("stopRecordToFile", reply);
    EXPECT_THROW(waitForTask(recorder.stop()), RecorderReleaseUnverifiedException) << reply.dump();
  }
  // Seven replies gave seven calls: an unverified stop is not remembered, so each attempt asks the
  // engine again. None was acknowledged.
  EXPECT_EQ(engine.callsOf("stopRecordToFile").size(), 7u);
  EXPECT_TRUE(engine.callsOf("acknowledgeRecorderRelease").empty());

  engine.setReply("stopRecordToFile", receipt(true));
  auto kept = waitForTask(recorder.stop());
  EXPECT_TRUE(kept.clipFinalized());
  EXPECT_EQ(kept.toString(), "RecorderReleaseReceipt(fields: [REDACTED])");
  // Answered from the kept receipt, so the count stays at 8: seven unproven stops and the one that
  // succeeded.
  EXPECT_TRUE(waitForTask(recorder.stop()).clipFinalized());
  EXPECT_EQ(engine.callsOf("stopRecordToFile").size(), 8u);
  EXPECT_EQ(engine.callsOf("stopRecordToFile").back().arguments, (Json{{"releaseProtocol", 1},
                                                                       {"recorderId", 42},
                                                                       {"recorderToken", kToken.toStdString()},
                                                                       {"albumName", nullptr}}));
  EXPECT_EQ(engine.callsOf("acknowledgeRecorderRelease").size(), 1u);
}

// A stop that fails with a valid receipt in its details is a proven release, so it must not be
// reported as unverified.
TEST_F(MediaRecorderTest, StopErrorDetailsMayCarryTheReceipt) {
  waitForTask(recorder.start("/tmp/a.mp4", localTrack));
  engine.setPlatformError("stopRecordToFile", "e", "finalize failed", receipt(false, "recording_finalize_failed"));
  EXPECT_THROW(waitForTask(recorder.stop()), RecorderReleasedException);
}

TEST_F(MediaRecorderTest, ReceiptDuringAStartInFlightFailsThatStart) {
  engine.holdReplies("startRecordToFile");
  auto start = recorder.start("/tmp/a.mp4", localTrack);
  engine.setReply("stopRecordToFile", receipt(false, "recording_cancelled"));
  // The stop does not wait for the held start; its receipt settles both calls with the same
  // exception.
  EXPECT_THROW(waitForTask(recorder.stop()), RecorderReleasedException);
  EXPECT_THROW(waitForTask(std::move(start)), RecorderReleasedException);
  // The engine's late success arrives after the start has already failed.
  engine.completePending("startRecordToFile", nullptr);
}

TEST_F(MediaRecorderTest, StopBeforeStartIsAContractError) {
  try {
    waitForTask(recorder.stop());
    FAIL();
  } catch (const WebRtcStateError &error) {
    EXPECT_STREQ(error.what(), "Media recorder was not dispatched.");
  }
}

// Without an explicit id and token the recorder draws its own. The id's upper bound is one below
// the largest signed 32-bit value, and 22 characters is what 16 bytes take in unpadded base64 (128
// bits at 6 per character, rounded up).
TEST(MediaRecorderIdentityTest, FreshRecordersDrawCanonicalIdentities) {
  FakeWebRtcEngine engine;
  WebRTC webrtc(engine);
  MediaRecorderNative a(webrtc), b(webrtc);
  EXPECT_GE(a.recorderId(), 0);
  EXPECT_LE(a.recorderId(), 2147483646);
  EXPECT_EQ(a.recorderToken().size(), 22);
  EXPECT_NE(a.recorderToken(), b.recorderToken());
}

}  // namespace
}  // namespace qf
