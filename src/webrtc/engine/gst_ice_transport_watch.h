#pragma once
// What webrtcbin does not tell on its own: its ICE agent never stops ICE consent checks from failing a
// pair whose peer vanished (a killed process answers nothing but its candidate stays "connected"), so
// the connection watches the packets that arrive on its ICE transports and counts a long silence as a
// lost path. The same place turns off the agent's UPnP port mapping: a private camera must not
// announce itself on the local network (SSDP multicast) unasked.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>

namespace qf::gst {

// Turns UPnP off on webrtcbin's libnice agent; before any gathering.
void disableIceUpnp(GstElement *webrtc);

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
