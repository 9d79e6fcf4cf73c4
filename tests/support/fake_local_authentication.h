#pragma once
// A local-authentication plug-in for tests: the test decides whether the device is supported and
// how each prompt ends, and reads back the reasons and options it was asked with.
#include "platform/authenticator/local_authentication.h"

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace qf::testing {

class FakeLocalAuthentication final : public LocalAuthentication {
 public:
  struct Shared {
    // Nothing: isDeviceSupported throws.
    std::optional<bool> supported = true;
    // How the next prompts end: a bool answer or an error code.
    std::variant<bool, LocalAuthenticationErrorCode> answer = true;
    std::vector<QString> reasons;
    std::vector<LocalAuthenticationOptions> options;
    int stops = 0;
  };

  explicit FakeLocalAuthentication(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  QCoro::Task<bool> isDeviceSupported() override {
    auto shared = shared_;
    if (!shared->supported) throw std::runtime_error("unavailable");
    co_return *shared->supported;
  }

  QCoro::Task<bool> authenticate(QString reason, LocalAuthenticationOptions options) override {
    auto shared = shared_;
    shared->reasons.push_back(reason);
    shared->options.push_back(options);
    if (const auto *code = std::get_if<LocalAuthenticationErrorCode>(&shared->answer))
      throw LocalAuthenticationError(*code);
    co_return std::get<bool>(shared->answer);
  }

  QCoro::Task<> stopAuthentication() override {
    ++shared_->stops;
    co_return;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf::testing
