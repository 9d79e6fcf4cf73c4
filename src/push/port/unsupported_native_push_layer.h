#pragma once
// The native push layer of the Linux desktop, which has neither APNs nor FCM: the permission is
// "unsupported", no endpoint is ever held, registering fails with "native_push_unsupported",
// unregistering and closing succeed, and no tap ever arrives. UI thread only.
#include "push/port/native_push_channels.h"

namespace qf {

class UnsupportedNativePushLayer : public NativePushLayer {
 public:
  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override;
};

}  // namespace qf
