// Feeds the Space, camera and live-session answer readers one decoded answer each: the Space list,
// the authorised camera snapshot, the camera challenge and tokens, presence, enrollment, revocation
// and both live-session credentials. Only ControlPlaneProtocolException may escape a reader, and an
// accepted answer must satisfy the record's own invariants.
#include "fuzz_support.h"
#include "json_answer_feed.h"
#include "network/spaces/authorized_camera_snapshot.h"
#include "network/spaces/camera_authentication_wire.h"
#include "network/spaces/camera_enrollment_wire.h"
#include "network/spaces/live_session_credentials.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QString>

namespace {

// Each text is 22 base64url characters, or 132 bits, for a 16-byte value of 128 bits. The last
// character therefore carries four spare bits that must be zero in canonical form, so B and C
// cannot simply run to the end: the closing A, which stands for zero, keeps those bits clear.
const QString kFuzzSpace = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kFuzzCamera = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBA");
const QString kFuzzDevice = QStringLiteral("CCCCCCCCCCCCCCCCCCCCCA");

void readFuzzAnswer(std::uint8_t selector, const qf::Json &answer) {
  using namespace std::chrono_literals;
  // The remainder maps every selector byte to a reader, so none is wasted: 6 and 14 both reach the
  // viewer credential, while 7 and 15 fall to the default. Adding a reader means raising the
  // divisor together with the cases, which also changes what existing corpus inputs select.
  switch (selector % 8) {
    case 0: {
      const auto spaces = qf::parseAccessibleSpaces(answer);
      QF_FUZZ_CHECK(spaces.size() <= 256);
      break;
    }
    case 1: {
      const auto snapshot = qf::parseAuthorizedCameraSnapshot(answer, kFuzzSpace, 1500us, 10s);
      for (const auto &camera : snapshot.cameras()) {
        // The free slots must be exactly what capacity leaves after the active viewers, for every
        // camera in an accepted snapshot.
        QF_FUZZ_CHECK(camera.availableViewerSlots() == camera.viewerCapacity() - camera.activeViewerCount());
        QF_FUZZ_CHECK(camera.readyLease() >= 0us && camera.readyLease() <= 75s);
      }
      break;
    }
    case 2: {
      const qf::CameraChallengeScope scope{kFuzzDevice, kFuzzSpace,  kFuzzCamera,
                                           1,           kFuzzDevice, QString::fromLatin1(qf::kCameraPresenceAction)};
      const auto challenge = qf::parseCameraChallenge(answer, scope, QStringLiteral("https://127.0.0.1:8443"),
                                                      QStringLiteral("quillfence-live-signaling"));
      QF_FUZZ_CHECK(challenge.transcriptBytes().size() > 200);
      break;
    }
    // The token results are dropped, since the test here is only which exception leaves. A refusal
    // by the first reader ends the case, so the second sees answers the first accepted.
    case 3:
      (void)qf::parseCameraPresenceToken(answer, QStringLiteral("quillfence-live-signaling"));
      (void)qf::parseCameraConnectionToken(answer, QStringLiteral("quillfence-live-signaling"));
      break;
    case 4:
      (void)qf::parseCameraPresencePublication(answer, kFuzzSpace, kFuzzCamera, 1,
                                               qf::ControlPlaneCameraPresenceStatus::ready);
      break;
    case 5:
      (void)qf::parseCameraEnrollmentResult(answer, kFuzzSpace, QStringLiteral("Porch"));
      (void)qf::parseCameraRevocation(answer, kFuzzSpace, kFuzzCamera, 1);
      break;
    case 6: {
      // Forty-three characters hold 258 bits for 32 bytes, leaving two spare bits. The letter k
      // has the value 36, binary 100100, whose low two bits are zero, so the repeated letter is
      // itself canonical base64url.
      const qf::ViewerLiveSessionRequest request{kFuzzSpace,
                                                 kFuzzCamera,
                                                 QString(43, 'k'),
                                                 qf::LiveViewerPriority::standard,
                                                 qf::ViewerLiveSessionMode::focused,
                                                 false};
      const auto credential = qf::parseViewerLiveSessionCredential(answer, request, kFuzzDevice, 2ms, 5s);
      // The same 5s went into the reader, so an accepted credential may not already be unusable at
      // the moment it was read.
      QF_FUZZ_CHECK(credential.isUsableAt(5s));
      // The granted class may equal the requested standard priority or fall below it, but an
      // answer that raises it must have been refused.
      QF_FUZZ_CHECK(!qf::isHigherPriority(credential.mediaPolicy().priorityClass(), request.requestedPriority));
      break;
    }
    default: {
      const auto credential =
          qf::parseCameraLiveSessionCredential(answer, kFuzzSpace, kFuzzCamera, kFuzzDevice, 2ms, 5s);
      QF_FUZZ_CHECK(credential.leaseDuration() > 0us);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The refusal is caught here rather than named as a template argument, because its code has to
  // be inspected: an empty code fails the run. Other exception types pass through this lambda.
  return qf::fuzz::feedPickedJsonAnswer<>(data, size, [](std::uint8_t pick, const qf::Json &answer) {
    try {
      readFuzzAnswer(pick, answer);
    } catch (const qf::ControlPlaneProtocolException &refusal) {
      QF_FUZZ_CHECK(!refusal.code().empty());
    }
  });
}
