#include "storage/playback/encrypted_media_playback_server_factory.h"

namespace qf {

namespace {

class ServerLease final : public MediaPlaybackLease {
 public:
  explicit ServerLease(std::unique_ptr<EncryptedMediaPlaybackLease> lease) : lease_(std::move(lease)) {}
  // The server may be in the middle of emitting its own end signal.
  ~ServerLease() override {
    if (lease_) lease_.release()->deleteLater();
  }

  QUrl uri() const override { return lease_->uri(); }
  QCoro::Task<> close() override { return lease_->close(); }
  void onEnded(std::function<void()> ended) override {
    QObject::disconnect(connection_);
    // The server is the context: the callback never outlives it and never runs twice.
    connection_ = QObject::connect(lease_.get(), &EncryptedMediaPlaybackLease::closed, lease_.get(), std::move(ended),
                                   Qt::SingleShotConnection);
  }

 private:
  std::unique_ptr<EncryptedMediaPlaybackLease> lease_;
  QMetaObject::Connection connection_;
};

}  // namespace

QCoro::Task<std::unique_ptr<MediaPlaybackLease>> EncryptedMediaPlaybackServerFactory::start(
    std::chrono::microseconds leaseLifetime, qint64 logicalLength, QString mimeType, MediaPlaybackReadExact readExact) {
  auto lease = EncryptedMediaPlaybackServer::startNow(leaseLifetime, logicalLength, std::move(mimeType),
                                                      std::move(readExact), timing_);
  co_return std::make_unique<ServerLease>(std::move(lease));
}

}  // namespace qf
