/*
 * Reaches the libnice agent through webrtcbin's properties to adjust it, and notes when packets
 * leave the nicesrc elements. Probes on streaming threads write one atomic time stamp, which
 * silence() turns into elapsed time when asked. icePathChange keeps no state: the caller feeds
 * what it already announced back in through `lost` and `failed`.
 */
#include "webrtc/engine/gst_ice_transport_watch.h"

// GIO, under libnice, names a member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <nice/agent.h>
#include <nice/interfaces.h>
#pragma pop_macro("signals")

#include <cstring>

namespace qf::gst {

namespace {

using Stamp = std::shared_ptr<std::atomic<gint64>>;

// Relaxed order is enough, because the stamp stands alone and guards no other data.
GstPadProbeReturn notePacket(GstPad *, GstPadProbeInfo *, gpointer data) {
  (*static_cast<Stamp *>(data))->store(g_get_monotonic_time(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Each probe has its own heap copy of the shared pointer, freed when the probe goes; the stamp
// thus stays valid for a probe that outlives the IceTransportWatch.
void releaseStamp(gpointer data) { delete static_cast<Stamp *>(data); }

bool isIceSource(GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  return factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") == 0;
}

// Runs `use` on the libnice agent inside webrtcbin's ICE object; a build without that agent is left
// as it is.
template <typename Use>
void withIceAgent(GstElement *webrtc, Use use) {
  // GObject logs a warning when asked for a property that does not exist, so both levels are
  // looked up first. g_object_get returns references of its own, hence the unrefs below.
  if (webrtc == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "ice-agent") == nullptr) return;
  GObject *ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    GObject *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr && NICE_IS_AGENT(agent)) use(NICE_AGENT(agent));
    if (agent != nullptr) g_object_unref(agent);
  }
  g_object_unref(ice);
}

// Sets a property of the ICE agent, when it has it.
void setIceAgentProperty(GstElement *webrtc, const char *property, guint value) {
  withIceAgent(webrtc, [property, value](NiceAgent *agent) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), property) != nullptr) {
      // The value travels as a variadic guint, which suits boolean and guint properties alike; a
      // 64-bit property would need another type here.
      g_object_set(agent, property, value, nullptr);
    }
  });
}

void freeAddressTexts(GList *addresses) { g_list_free_full(addresses, g_free); }

}  // namespace

void disableIceUpnp(GstElement *webrtc) { setIceAgentProperty(webrtc, "upnp", FALSE); }

void useLoopbackWhenNoNetwork(GstElement *webrtc) {
  // FALSE leaves loopback addresses out of the list, so an empty list means no other interface has
  // an address.
  GList *network = nice_interfaces_get_local_ips(FALSE);
  const bool hasNetwork = network != nullptr;
  freeAddressTexts(network);
  if (hasNetwork) return;
  withIceAgent(webrtc, [](NiceAgent *agent) {
    GList *loopback = nice_interfaces_get_local_ips(TRUE);
    for (GList *item = loopback; item != nullptr; item = item->next) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, static_cast<const gchar *>(item->data))) {
        nice_agent_add_local_address(agent, &address);
      }
    }
    freeAddressTexts(loopback);
  });
}

void shortenUnansweredIceChecks(GstElement *webrtc) {
  setIceAgentProperty(webrtc, "stun-max-retransmissions", kIceCheckRetransmissions);
}

void IceTransportWatch::watchTransports(GstElement *webrtc) {
  if (webrtc == nullptr || !GST_IS_BIN(webrtc)) return;
  // Until a transport is watched, each call restarts the count; later calls leave the stamp to the
  // packets.
  if (watched_.empty()) lastPacketMicros_->store(g_get_monotonic_time(), std::memory_order_relaxed);
  GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        if (isIceSource(element) && !watched_.contains(element)) {
          if (GstPad *pad = gst_element_get_static_pad(element, "src")) {
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              &notePacket, new Stamp(lastPacketMicros_), &releaseStamp);
            gst_object_unref(pad);
            watched_.insert(element);
          }
        }
        // Drops the element reference the iterator put into the value, and empties it for the next
        // step.
        g_value_reset(&item);
        break;
      }
      // The bin changed during the walk, so it starts over; `watched_` keeps elements already seen
      // from getting a second probe.
      case GST_ITERATOR_RESYNC: gst_iterator_resync(elements); break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

// With lostAfter at 5 s, a path that was up is lost past 5 s of silence and failed from 35 s. Once
// lost, it is back under 1.5 s of silence; between 1.5 s and 35 s nothing new is said. A path not
// yet up fails 30 s after the start.
IcePathChange icePathChange(const IcePathReading &reading) {
  if (reading.failed) return IcePathChange::none;
  if (!reading.up) return reading.sinceStart >= kIceConsentExpiry ? IcePathChange::failed : IcePathChange::none;
  if (!reading.lost) return reading.silence > reading.lostAfter ? IcePathChange::lost : IcePathChange::none;
  if (reading.silence >= reading.lostAfter + kIceConsentExpiry) return IcePathChange::failed;
  return reading.silence < kIcePathBackWithin ? IcePathChange::back : IcePathChange::none;
}

std::chrono::milliseconds IceTransportWatch::silence() const {
  const gint64 last = lastPacketMicros_->load(std::memory_order_relaxed);
  // Zero means watchTransports has not run yet, which counts as no silence.
  if (last == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds((g_get_monotonic_time() - last) / 1000);
}

}  // namespace qf::gst
