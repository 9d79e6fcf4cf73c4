#pragma once
// A native picture-in-picture layer whose every answer a test scripts: per method a queue of answers
// (a value, a platform-channel error, or an answer held back until the test settles it), then a
// standing answer; it records every call with its arguments. Active events go out through its event
// channel. Test-only; UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/live_view/picture_in_picture_port.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf::testing {

class ScriptedNativePictureInPictureLayer : public NativePictureInPictureLayer {
 public:
  struct Answer {
    std::optional<Json> value;
    std::optional<std::string> errorCode;
    std::optional<SharedOperation<Json>> held;

    static Answer of(Json value) { return Answer{std::move(value), {}, {}}; }
    static Answer error(std::string code) { return Answer{{}, std::move(code), {}}; }
  };
  struct Call {
    std::string method;
    Json arguments;
  };

  static Json status(bool available, bool active) { return Json{{"available", available}, {"active", active}}; }

  ScriptedNativePictureInPictureLayer() {
    standing_["status"] = Answer::of(status(true, false));
    standing_["enter"] = Answer::of(true);
    standing_["close"] = Answer::of(true);
  }

  void script(const std::string &method, Answer answer) { queued_[method].push_back(std::move(answer)); }
  void answerAlways(const std::string &method, Answer answer) { standing_[method] = std::move(answer); }
  // Holds the next call of `method` until the test settles the returned operation.
  SharedOperation<Json> hold(const std::string &method) {
    SharedOperation<Json> pending;
    queued_[method].push_back(Answer{{}, {}, pending});
    return pending;
  }
  // Runs as each call arrives, before it is answered.
  std::function<void(const Call &)> onCall;
  void sendActive(bool active) { activeEvents()->send(Json{{"active", active}}); }

  const std::vector<Call> &calls() const { return calls_; }
  int callCount(const std::string &method) const {
    int count = 0;
    for (const Call &call : calls_) count += call.method == method ? 1 : 0;
    return count;
  }

  QCoro::Task<Json> invokeMethod(QString method, Json arguments) override {
    const std::string name = method.toStdString();
    calls_.push_back(Call{name, arguments});
    if (onCall) onCall(calls_.back());
    if (!standing_.count(name)) throw MissingNativeHandler();
    Answer answer = standing_[name];
    auto &queue = queued_[name];
    if (!queue.empty()) {
      answer = queue.front();
      queue.pop_front();
    }
    if (answer.held) {
      auto waiting = answer.held->result();
      co_return co_await std::move(waiting);
    }
    if (answer.errorCode) throw NativeChannelError(*answer.errorCode);
    co_return *answer.value;
  }

 private:
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  std::vector<Call> calls_;
};

}  // namespace qf::testing
