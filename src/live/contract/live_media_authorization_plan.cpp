/*
 * Turns a session's grants into one audio and one video direction for this side, then holds
 * session descriptions to them. forSession builds the plan; the two validate functions pass its
 * directions, as they are for a local description and mirrored for a remote one, to
 * checkLiveSdpMediaAuthorization. That check first collects the audio and video sections with
 * their directions and then compares each active one with what is allowed. The first breach
 * throws, and the SDP text is never changed.
 */
#include "live/contract/live_media_authorization_plan.h"

#include "live/contract/live_peer_errors.h"

#include <QRegularExpression>
#include <QStringList>

#include <optional>
#include <vector>

namespace qf {

namespace {

const char kExceedsAuthorization[] = "The native SDP exceeds this live session media authorization.";

// One fixed message for each refusal, so no part of the SDP gets into the error text.
[[noreturn]] void refuse() { throw LivePeerException(LivePeerFailure::negotiation, kExceedsAuthorization); }

bool allowsSend(LiveMediaDirection direction) {
  return direction == LiveMediaDirection::sendOnly || direction == LiveMediaDirection::sendReceive;
}
bool allowsReceive(LiveMediaDirection direction) {
  return direction == LiveMediaDirection::receiveOnly || direction == LiveMediaDirection::sendReceive;
}

std::optional<LiveMediaDirection> directionOfLine(const QString &line) {
  if (line == QLatin1String("a=inactive")) return LiveMediaDirection::inactive;
  if (line == QLatin1String("a=sendonly")) return LiveMediaDirection::sendOnly;
  if (line == QLatin1String("a=recvonly")) return LiveMediaDirection::receiveOnly;
  if (line == QLatin1String("a=sendrecv")) return LiveMediaDirection::sendReceive;
  return std::nullopt;
}

// What the check keeps of one audio or video section; an absent direction means the section had no
// direction line of its own.
struct LocalSdpMediaSection {
  QString kind;
  int port = 0;
  std::optional<LiveMediaDirection> direction;
  bool bundleOnly = false;
};

}  // namespace

LiveMediaAuthorizationPlan LiveMediaAuthorizationPlan::forSession(const LivePeerAuthorization &authorization,
                                                                  LivePeerRole role) {
  if (!authorization.liveView) throw LivePeerArgumentError("authorization", "Live viewing must be authorized.");
  const bool talk = authorization.talk;
  const bool receiveAudio = authorization.receiveAudio;
  if (role == LivePeerRole::camera) {
    // Talk is sound from viewer to camera and receiveAudio is sound from camera to viewer, so the
    // camera receives for talk and sends for receiveAudio. With talk alone the camera gets
    // receiveOnly and the viewer branch below gets sendOnly, which are mirror images. Both
    // branches must stay so, or each side would refuse the other's description.
    LiveMediaDirection audio = talk && receiveAudio ? LiveMediaDirection::sendReceive
                               : talk               ? LiveMediaDirection::receiveOnly
                               : receiveAudio       ? LiveMediaDirection::sendOnly
                                                    : LiveMediaDirection::inactive;
    // The camera never uses the viewer's talk sender, and it accepts remote audio only under talk.
    return LiveMediaAuthorizationPlan(LiveMediaDirection::sendOnly, audio, false, talk);
  }
  LiveMediaDirection audio = talk && receiveAudio ? LiveMediaDirection::sendReceive
                             : talk               ? LiveMediaDirection::sendOnly
                             : receiveAudio       ? LiveMediaDirection::receiveOnly
                                                  : LiveMediaDirection::inactive;
  return LiveMediaAuthorizationPlan(LiveMediaDirection::receiveOnly, audio, talk, receiveAudio);
}

bool LiveMediaAuthorizationPlan::receivesVideo() const { return allowsReceive(video_); }
bool LiveMediaAuthorizationPlan::receivesAudio() const { return allowsReceive(audio_); }

Json LiveMediaAuthorizationPlan::nativeReceiveConstraints() const {
  Json mandatory = Json::object();
  mandatory["OfferToReceiveAudio"] = receivesAudio();
  mandatory["OfferToReceiveVideo"] = receivesVideo();
  Json constraints = Json::object();
  constraints["mandatory"] = mandatory;
  constraints["optional"] = Json::array();
  return constraints;
}

LiveMediaDirection mirroredLiveMediaDirection(LiveMediaDirection direction) {
  switch (direction) {
    case LiveMediaDirection::sendOnly: return LiveMediaDirection::receiveOnly;
    case LiveMediaDirection::receiveOnly: return LiveMediaDirection::sendOnly;
    // sendReceive and inactive look the same from both sides.
    default: return direction;
  }
}

void checkLiveSdpMediaAuthorization(const QString &sdp, LiveMediaDirection allowedAudio,
                                    LiveMediaDirection allowedVideo, bool sendingVideoRequired) {
  static const QRegularExpression lineBreaks(QStringLiteral("\r\n|\r|\n"));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  std::vector<LocalSdpMediaSection> sections;
  std::optional<LiveMediaDirection> sessionDirection;
  // True only up to the first "m=" line of any kind; direction lines before it are the default for
  // sections without their own.
  bool sessionLevel = true;
  bool inMediaSection = false;  // inside an audio or video section
  for (const QString &raw : sdp.split(lineBreaks)) {
    // Trimming and lower-casing let the comparisons below use one spelling, so "A=SendRecv" can't
    // slip past as an unknown line.
    const QString line = raw.trimmed().toLower();
    if (line.startsWith(QLatin1String("m="))) {
      sessionLevel = false;
      const QStringList tokens = line.mid(2).trimmed().split(blanks, Qt::SkipEmptyParts);
      const QString kind = tokens.isEmpty() ? QString() : tokens.front();
      if (kind == QLatin1String("audio") || kind == QLatin1String("video")) {
        if (tokens.size() < 2) refuse();
        // The port may carry a count, as in "9/2"; only the part before the slash is the port.
        const QString portText = tokens.at(1).section(QLatin1Char('/'), 0, 0);
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || port < 0 || port > 65535) refuse();
        sections.push_back({kind, port, std::nullopt, false});
        inMediaSection = true;
      } else {
        // Other kinds, such as a data channel's "application", are not checked. Clearing the flag
        // keeps their attribute lines from changing the audio or video section before them.
        inMediaSection = false;
      }
      continue;
    }
    if (auto direction = directionOfLine(line)) {
      if (inMediaSection) {
        auto &section = sections.back();
        // Repeating the same direction is accepted, but two different ones in a section are
        // refused instead of letting the last one win.
        if (section.direction && *section.direction != *direction) refuse();
        section.direction = direction;
      } else if (sessionLevel) {
        if (sessionDirection && *sessionDirection != *direction) refuse();
        sessionDirection = direction;
      }
      continue;
    }
    if (line == QLatin1String("a=bundle-only") && inMediaSection) sections.back().bundleOnly = true;
  }
  bool sendsVideo = false;
  for (const auto &section : sections) {
    // Port 0 marks a rejected section that carries nothing, except with bundle-only, where port 0
    // is normal and media still flows over the shared transport. Such a section must be checked.
    if (section.port == 0 && !section.bundleOnly) continue;
    // The section's own line wins, then the session default, then sendrecv, which SDP assumes when
    // nothing is stated. A viewer without talk is therefore refused for a local audio section with
    // no direction at all, because it would send.
    const LiveMediaDirection direction =
        section.direction.value_or(sessionDirection.value_or(LiveMediaDirection::sendReceive));
    const LiveMediaDirection allowed = section.kind == QLatin1String("audio") ? allowedAudio : allowedVideo;
    const bool sends = allowsSend(direction);
    const bool receives = allowsReceive(direction);
    if (sends && !allowsSend(allowed)) refuse();
    if (receives && !allowsReceive(allowed)) refuse();
    if (section.kind == QLatin1String("video") && sends) sendsVideo = true;
  }
  // Tested after the loop because one sending video section among several is enough; with no
  // active video section this refuses as well.
  if (sendingVideoRequired && !sendsVideo) refuse();
}

void validateNativeLocalSdp(const QString &sdp, const LiveMediaAuthorizationPlan &plan, bool roleIsCamera) {
  checkLiveSdpMediaAuthorization(sdp, plan.audioDirection(), plan.videoDirection(), roleIsCamera);
}

// The peer may send only what this side may receive, and the reverse: a viewer plan with video
// receiveOnly allows the camera's description sendOnly.
void validateNativeRemoteSdp(const QString &sdp, const LiveMediaAuthorizationPlan &plan) {
  checkLiveSdpMediaAuthorization(sdp, mirroredLiveMediaDirection(plan.audioDirection()),
                                 mirroredLiveMediaDirection(plan.videoDirection()), false);
}

}  // namespace qf
