#pragma once
// Owning holders for GStreamer and GLib references, so that every early return and exception
// releases what the engine took. A holder adopts the reference it is given (the "transfer full"
// of the GStreamer documentation); `borrow()` takes a new reference to a pointer the caller does
// not own. Reference-counted types copy by taking another reference; the others move only.
// Holders are as thread-safe as the references under them: usable on any thread, one at a time.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <utility>

namespace qf::gst {

namespace detail {

template <typename T>
struct ObjectTraits {
  static void release(T *object) { gst_object_unref(object); }
  static T *ref(T *object) { return static_cast<T *>(gst_object_ref(object)); }
};

struct CapsTraits {
  static void release(GstCaps *caps) { gst_caps_unref(caps); }
  static GstCaps *ref(GstCaps *caps) { return gst_caps_ref(caps); }
};

struct SampleTraits {
  static void release(GstSample *sample) { gst_sample_unref(sample); }
  static GstSample *ref(GstSample *sample) { return gst_sample_ref(sample); }
};

struct BufferTraits {
  static void release(GstBuffer *buffer) { gst_buffer_unref(buffer); }
  static GstBuffer *ref(GstBuffer *buffer) { return gst_buffer_ref(buffer); }
};

struct PromiseTraits {
  static void release(GstPromise *promise) { gst_promise_unref(promise); }
  static GstPromise *ref(GstPromise *promise) { return gst_promise_ref(promise); }
};

struct MessageTraits {
  static void release(GstMessage *message) { gst_message_unref(message); }
  static GstMessage *ref(GstMessage *message) { return gst_message_ref(message); }
};

// Structures, SDP messages, session descriptions, texts and errors have one owner: no ref().
struct StructureTraits {
  static void release(GstStructure *structure) { gst_structure_free(structure); }
};

struct SdpMessageTraits {
  static void release(GstSDPMessage *message) { gst_sdp_message_free(message); }
};

struct SessionDescriptionTraits {
  static void release(GstWebRTCSessionDescription *description) { gst_webrtc_session_description_free(description); }
};

struct TextTraits {
  static void release(gchar *text) { g_free(text); }
};

struct ErrorTraits {
  static void release(GError *error) { g_error_free(error); }
};

// A GList whose every element is a GstObject reference (what gst_device_monitor_get_devices gives).
struct ObjectListTraits {
  static void release(GList *list) { g_list_free_full(list, gst_object_unref); }
};

struct EnumClassTraits {
  static void release(GEnumClass *klass) { g_type_class_unref(klass); }
};

template <typename Traits, typename T>
concept Counted = requires(T *p) {
  Traits::ref(p);
};

}  // namespace detail

template <typename T, typename Traits>
class GstHolder {
 public:
  GstHolder() = default;
  // Adopts `owned`: the holder releases it.
  explicit GstHolder(T *owned) noexcept : pointer_(owned) {}
  ~GstHolder() { reset(); }

  GstHolder(GstHolder &&other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  GstHolder &operator=(GstHolder &&other) noexcept {
    if (this != &other) reset(std::exchange(other.pointer_, nullptr));
    return *this;
  }
  GstHolder(const GstHolder &other) requires detail::Counted<Traits, T>
      : pointer_(other.pointer_ != nullptr ? Traits::ref(other.pointer_) : nullptr) {}
  GstHolder &operator=(const GstHolder &other) requires detail::Counted<Traits, T> {
    if (this != &other) reset(other.pointer_ != nullptr ? Traits::ref(other.pointer_) : nullptr);
    return *this;
  }

  // A new reference to something the caller only borrows.
  static GstHolder borrow(T *borrowed) requires detail::Counted<Traits, T> {
    return GstHolder(borrowed != nullptr ? Traits::ref(borrowed) : nullptr);
  }

  T *get() const noexcept { return pointer_; }
  T *operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // Hands the reference over to the caller.
  [[nodiscard]] T *release() noexcept { return std::exchange(pointer_, nullptr); }
  void reset(T *owned = nullptr) noexcept {
    T *old = std::exchange(pointer_, owned);
    if (old != nullptr) Traits::release(old);
  }
  // For C out-parameters (`GError **`, `g_object_get(..., &value)`): releases what is held and
  // lets the callee store a reference the holder then owns.
  T **out() noexcept {
    reset();
    return &pointer_;
  }

 private:
  T *pointer_ = nullptr;
};

template <typename T>
using GstRef = GstHolder<T, detail::ObjectTraits<T>>;
using GstCapsRef = GstHolder<GstCaps, detail::CapsTraits>;
using GstSampleRef = GstHolder<GstSample, detail::SampleTraits>;
using GstBufferRef = GstHolder<GstBuffer, detail::BufferTraits>;
using GstPromiseRef = GstHolder<GstPromise, detail::PromiseTraits>;
using GstMessageRef = GstHolder<GstMessage, detail::MessageTraits>;
using GstStructureHolder = GstHolder<GstStructure, detail::StructureTraits>;
using GstSdpMessageHolder = GstHolder<GstSDPMessage, detail::SdpMessageTraits>;
using GstSessionDescriptionHolder = GstHolder<GstWebRTCSessionDescription, detail::SessionDescriptionTraits>;
using GTextHolder = GstHolder<gchar, detail::TextTraits>;
using GErrorHolder = GstHolder<GError, detail::ErrorTraits>;
using GstObjectListHolder = GstHolder<GList, detail::ObjectListTraits>;
using GEnumClassRef = GstHolder<GEnumClass, detail::EnumClassTraits>;

}  // namespace qf::gst
