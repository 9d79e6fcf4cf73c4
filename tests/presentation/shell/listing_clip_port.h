#pragma once
// A cloud clip port that answers each listing through the test's own function and refuses playback,
// for the shell tests that watch when, and for which Space, the clip list is asked for.
#include "media/cloud_playback/remote_encrypted_event_media_port.h"

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qf::testing {

class ListingClipPort final : public RemoteEncryptedEventMediaPort {
 public:
  using Listing = std::function<std::vector<Clip>(const QString &spaceId)>;
  explicit ListingClipPort(Listing list) : list_(std::move(list)) {}
  QCoro::Task<std::vector<Clip>> listAuthorizedClips(QString spaceId) override { co_return list_(spaceId); }
  QCoro::Task<Grant> obtainPlaybackGrant(QString, QString) override {
    throw std::logic_error("no playback in this test");
    co_return Grant{};
  }
  QCoro::Task<std::shared_ptr<RemoteEncryptedPlaybackCapability>> openVerifiedPlayback(Clip, Grant) override {
    throw std::logic_error("no playback in this test");
    co_return std::shared_ptr<RemoteEncryptedPlaybackCapability>{};
  }
  QCoro::Task<> cancelActivePlayback() override { co_return; }
  QCoro::Task<> close() override { co_return; }

 private:
  Listing list_;
};

}  // namespace qf::testing
