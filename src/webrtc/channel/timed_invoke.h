#pragma once
// An engine call bounded by a time-out: the caller gets the reply or a time-out failure, whichever
// comes first; a late reply is still received and dropped.
#include "core/strict_json.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <stdexcept>

namespace qf {

class WebRTC;

class WebRtcTimeoutException : public std::runtime_error {
 public:
  WebRtcTimeoutException() : std::runtime_error("The WebRTC engine did not answer in time.") {}
};

QCoro::Task<Json> invokeWithTimeout(WebRTC &webrtc, QString method, Json arguments, std::chrono::milliseconds timeout);

}  // namespace qf
