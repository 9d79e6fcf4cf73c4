#pragma once
// A native push layer whose every answer a test scripts: per method a queue of answers (a value, a
// platform-channel error code, no handler, or an answer held back until the test releases it), then
// a standing answer; it records every call. Events are sent through the layer's event channels.
// Test-only; UI thread only.
#include "core/async/shared_operation.h"
#include "push/port/native_push_channels.h"

#include <QString>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf::testing {

class ScriptedNativePushLayer : public NativePushLayer {
 public:
  struct Answer {
    std::optional<Json> value;
    std::optional<std::string> errorCode;
    bool missingHandler = false;
    std::optional<SharedOperation<Json>> held;

    static Answer of(Json value) { return Answer{std::move(value), {}, false, {}}; }
    static Answer error(std::string code) { return Answer{{}, std::move(code), false, {}}; }
    static Answer missing() { return Answer{{}, {}, true, {}}; }
  };

  ScriptedNativePushLayer() {
    standing_["requestAuthorization"] = Answer::of("authorized");
    standing_["authorizationStatus"] = Answer::of("authorized");
    standing_["currentToken"] = Answer::of(Json{{"registered", false}});
    standing_["startRegistration"] = Answer::of(Json{{"registered", false}});
    standing_["stopRegistration"] = Answer::of(true);
    standing_["coldStartActivation"] = Answer::of(nullptr);
    standing_["close"] = Answer::of(true);
  }

  // The next answer of `method`, before the standing one.
  void script(const std::string &method, Answer answer) { queued_[method].push_back(std::move(answer)); }
  // The answer of every later call once the queue is empty.
  void answerAlways(const std::string &method, Answer answer) { standing_[method] = std::move(answer); }
  // Holds the next call of `method` until the returned operation is settled by the test.
  SharedOperation<Json> hold(const std::string &method) {
    SharedOperation<Json> pending;
    queued_[method].push_back(Answer{{}, {}, false, pending});
    return pending;
  }

  const std::vector<std::string> &calls() const { return calls_; }
  int callCount(const std::string &method) const {
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
  }

  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override {
    const std::string name = method.toStdString();
    calls_.push_back(name);
    if (!arguments.is_null()) throw NativeChannelError("invalid_arguments");
    Answer answer = standing_.count(name) ? standing_[name] : Answer::missing();
    auto &queue = queued_[name];
    if (!queue.empty()) {
      answer = queue.front();
      queue.pop_front();
    }
    if (answer.held) {
      auto waiting = answer.held->result();
      co_return co_await std::move(waiting);
    }
    if (answer.missingHandler) throw MissingNativeHandler();
    if (answer.errorCode) throw NativeChannelError(*answer.errorCode);
    co_return *answer.value;
  }

 private:
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  std::vector<std::string> calls_;
};

inline Json apnsTokenPayload(const QString &token = QStringLiteral("a1b2c3d4"),
                             const QString &appId = QStringLiteral("org.quillfence.viewer")) {
  return Json{{"registered", true},
              {"provider", "apns"},
              {"environment", "production"},
              {"appId", appId.toStdString()},
              {"endpointToken", token.toStdString()}};
}

}  // namespace qf::testing
