#pragma once
// What webrtcbin does not tell on its own: its ICE agent never stops ICE consent checks from failing a
// pair whose peer vanished (a killed process answers nothing but its candidate stays "connected"), so
// the connection watches the packets that arrive on its ICE transports and counts a long silence as a
// lost path. The same place turns off the agent's UPnP port mapping: a private camera must not
// announce itself on the local network (SSDP multicast) unasked. It also shortens how long a check
// that gets no answer is retried, for the reason given at shortenUnansweredIceChecks, and gives the
// agent the loopback addresses on a machine without a network, for the reason given at
// useLoopbackWhenNoNetwork.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>

namespace qf::gst {

// Turns UPnP off on webrtcbin's libnice agent; before any gathering.
void disableIceUpnp(GstElement *webrtc);

// libnice leaves loopback addresses out of the host candidates it gathers, and relayed and
// server-reflexive candidates are gathered only through a host socket: on a machine whose only
// interface is loopback the agent gathers nothing, not even a relayed candidate, and no media path
// can ever form (a camera and a viewer on one offline machine, a relay on loopback). When the machine
// has no address libnice would use, the agent is given the loopback addresses instead; with any other
// address it is left to its own choice. The transport policy still decides which candidates are
// offered: relay-only gathers only relayed ones. Before any gathering.
void useLoopbackWhenNoNetwork(GstElement *webrtc);

// How often the agent sends a connectivity check again before its pair counts as failed. webrtcbin
// leaves libnice at three, which with its 500 ms first wait keeps a pair that can never answer (a
// host address the peer's relay grants no permission to, or a host behind another network) in
// progress for about two seconds; the agent nominates by the regular rule, so a working relayed
// pair of lower priority waits all that time before media flows. One more send keeps a single
// lost packet from failing a pair and ends an unanswered one after about a second, while the
// peer's own checks still revive a pair this side gave up too early.
inline constexpr guint kIceCheckRetransmissions = 1;

// Applies kIceCheckRetransmissions to webrtcbin's libnice agent; before any gathering.
void shortenUnansweredIceChecks(GstElement *webrtc);

// How long a connection's ICE path may stay silent after it was lost before it counts as failed: consent
// to send expires 30 s after the last answer (RFC 7675, section 5.1), and a path that never came up is
// given as long to do so. A lost path that hears again within the bound comes back.
inline constexpr std::chrono::milliseconds kIceConsentExpiry{30000};
inline constexpr std::chrono::milliseconds kIcePathBackWithin{1500};

enum class IcePathChange { none, lost, back, failed };

struct IcePathReading {
  bool up = false;                       // ICE connected at some point
  std::chrono::milliseconds sinceStart;  // since the connection first began connecting
  std::chrono::milliseconds silence;     // since the last packet, once up
  std::chrono::milliseconds lostAfter;   // the silence that counts as a lost path
  bool lost = false;                     // what was said before
  bool failed = false;
};

// What a connection's path is now, from its reading. A failed path stays failed. Pure.
IcePathChange icePathChange(const IcePathReading &reading);

class IceTransportWatch {
 public:
  // Counts every packet from each ICE transport found in `webrtc` now (call again once new
  // transports exist; each is watched once). UI thread.
  void watchTransports(GstElement *webrtc);
  // Time since the last packet arrived, counted from the first watchTransports() call.
  std::chrono::milliseconds silence() const;
  bool watching() const { return !watched_.empty(); }

 private:
  std::shared_ptr<std::atomic<gint64>> lastPacketMicros_ = std::make_shared<std::atomic<gint64>>(0);
  std::set<GstElement *> watched_;
};

}  // namespace qf::gst
