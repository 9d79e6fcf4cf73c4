/*
 * Asks a GStreamer device monitor for the present sources and turns them into JSON maps. Both
 * public functions go through one helper, which returns an owned list that releases its devices
 * when it goes out of scope.
 */
#include "webrtc/engine/gst_device_list.h"

#include "webrtc/engine/gst_holders.h"

namespace qf::gst {

namespace {

// Several filters widen the search: a device matching one of the classes is listed. Null caps
// accept every format.
GstObjectListHolder devices(std::initializer_list<const char *> classes) {
  GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
  for (const char *deviceClass : classes) gst_device_monitor_add_filter(monitor.get(), deviceClass, nullptr);
  return GstObjectListHolder(gst_device_monitor_get_devices(monitor.get()));
}

}  // namespace

// An empty GList is a null pointer, so the holder is false without devices.
bool hasVideoSourceDevice() { return static_cast<bool>(devices({"Video/Source"})); }

Json deviceSources() {
  Json sources = Json::array();
  const GstObjectListHolder list = devices({"Video/Source", "Audio/Source"});
  for (GList *item = list.get(); item != nullptr; item = item->next) {
    GstDevice *device = GST_DEVICE(item->data);
    const bool video = gst_device_has_classes(device, "Video/Source");
    GstStructureHolder properties(gst_device_get_properties(device));
    // Points into the properties structure, which must therefore outlive its use below.
    const gchar *id = nullptr;
    if (properties) {
      // The first key present wins, so a v4l2 path is preferred to a node name.
      for (const char *key : {"api.v4l2.path", "device.path", "node.name", "device.name"}) {
        if ((id = gst_structure_get_string(properties.get(), key)) != nullptr) break;
      }
    }
    GTextHolder name(gst_device_get_display_name(device));
    if (id != nullptr) {
      sources.push_back(Json{{"deviceId", id},
                             {"groupId", nullptr},
                             {"kind", video ? "videoinput" : "audioinput"},
                             {"label", name ? name.get() : ""}});
    }
  }
  return sources;
}

}  // namespace qf::gst
