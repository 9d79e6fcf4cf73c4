#pragma once
// A real encrypted event media client whose close fails, after closing, as long as `failures` is
// above zero; each failure counts it down. Test-only; UI thread only.
#include "network/event_media/control_plane_encrypted_event_media_client.h"

#include <memory>
#include <stdexcept>

namespace qf::testing {

class FailingCloseClient final : public ControlPlaneEncryptedEventMediaClient {
 public:
  FailingCloseClient(const QUrl &baseUri, QString origin, ControlPlaneEncryptedEventMediaClientOptions options,
                     std::shared_ptr<int> failures)
      : ControlPlaneEncryptedEventMediaClient(false, baseUri, std::move(origin), std::move(options)),
        failures_(std::move(failures)) {}

  QCoro::Task<> close() override {
    const std::shared_ptr<int> failures = failures_;
    auto closing = ControlPlaneEncryptedEventMediaClient::close();
    co_await std::move(closing);
    if (*failures > 0) {
      --*failures;
      throw std::runtime_error("The transport did not close.");
    }
  }

 private:
  std::shared_ptr<int> failures_;
};

}  // namespace qf::testing
