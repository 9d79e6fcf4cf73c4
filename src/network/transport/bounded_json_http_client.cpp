#include "network/transport/bounded_json_http_client.h"

#include <QFile>
#include <QSsl>

#include "core/constant_time_bytes.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qf {
namespace {

class SingleUseUploadDevice final : public QIODevice {
 public:
  explicit SingleUseUploadDevice(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
  ~SingleUseUploadDevice() override { eraseBytes(data_); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return (data_.size() - offset_) + QIODevice::bytesAvailable(); }
  qint64 size() const override { return data_.size(); }
  bool reset() override { return false; }
  bool seek(qint64) override { return false; }

 protected:
  qint64 readData(char *out, qint64 maxSize) override {
    const qint64 count = std::min<qint64>(maxSize, data_.size() - offset_);
    if (count <= 0) return offset_ >= data_.size() ? -1 : 0;
    std::memcpy(out, data_.constData() + offset_, static_cast<std::size_t>(count));
    offset_ += count;
    return count;
  }
  qint64 writeData(const char *, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 offset_ = 0;
};

}  // namespace

std::unique_ptr<BoundedJsonHttpClient> BoundedJsonHttpClient::withSystemTrust() {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslConfiguration::systemCaCertificates());
  return std::unique_ptr<BoundedJsonHttpClient>(new BoundedJsonHttpClient(std::move(tls)));
}

std::unique_ptr<BoundedJsonHttpClient> BoundedJsonHttpClient::withTrustedAuthorities(
    QList<QSslCertificate> authorities) {
  if (authorities.isEmpty()) throw std::invalid_argument("At least one trusted authority is required.");
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Only the named authorities: the system store is not consulted.
  tls.setCaCertificates(authorities);
  return std::unique_ptr<BoundedJsonHttpClient>(new BoundedJsonHttpClient(std::move(tls)));
}

QList<QSslCertificate> BoundedJsonHttpClient::loadAuthoritiesFromPemFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::invalid_argument("The certificate file cannot be read.");
  const QByteArray pem = file.read(1 << 20);
  const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
  if (certificates.isEmpty()) throw std::invalid_argument("The certificate file holds no certificate.");
  return certificates;
}

BoundedJsonHttpClient::BoundedJsonHttpClient(QSslConfiguration tls)
    : manager_(std::make_unique<QNetworkAccessManager>()), tls_(std::move(tls)) {
  tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  tls_.setProtocol(QSsl::TlsV1_2OrLater);
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_->setCookieJar(nullptr);
}

BoundedJsonHttpClient::~BoundedJsonHttpClient() { close(); }

QNetworkReply *BoundedJsonHttpClient::start(QNetworkRequest request, const QByteArray &method, const QByteArray &body,
                                            bool hasBody) {
  if (closed_) return nullptr;
  request.setSslConfiguration(tls_);
  // HTTP/1.1 only: the single-use request body is proven on that path.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QNetworkReply *reply = nullptr;
  if (hasBody) {
    // The body can be read only once: the HTTP layer cannot silently resend a request after a dropped
    // connection, so an exchange sends exactly one request.
    auto *upload = new SingleUseUploadDevice(body);
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    reply = manager_->sendCustomRequest(request, method, upload);
    upload->setParent(reply);
  } else if (method == "HEAD") {
    // As a custom verb the answer would be read as if a body followed its head.
    reply = manager_->head(request);
  } else {
    reply = manager_->sendCustomRequest(request, method);
  }
  track(reply);
  return reply;
}

QNetworkReply *BoundedJsonHttpClient::startStreaming(QNetworkRequest request, const QByteArray &method,
                                                     QIODevice *body) {
  if (closed_) {
    delete body;
    return nullptr;
  }
  request.setSslConfiguration(tls_);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
  QNetworkReply *reply = manager_->sendCustomRequest(request, method, body);
  body->setParent(reply);
  track(reply);
  return reply;
}

void BoundedJsonHttpClient::track(QNetworkReply *reply) {
  inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                 [](const QPointer<QNetworkReply> &r) { return r.isNull() || r->isFinished(); }),
                  inFlight_.end());
  inFlight_.emplace_back(reply);
}

void BoundedJsonHttpClient::close() {
  if (closed_) return;
  closed_ = true;
  auto replies = std::move(inFlight_);
  inFlight_.clear();
  for (const auto &reply : replies) {
    if (reply && !reply->isFinished()) reply->abort();
  }
  // The manager goes now, its replies first and then its network thread, which it joins. Joining the
  // thread while one of its replies lives can deadlock: the thread reports the end of a TLS handshake
  // to its reply and waits until this thread has taken the report, so the join gives up after five
  // seconds and leaves the thread running on its own.
  manager_.reset();
  if (auto observer = std::exchange(closeObserver_, nullptr)) observer();
}

void BoundedJsonHttpClient::setCloseObserver(std::function<void()> observer) {
  if (closed_) {
    if (observer) observer();
    return;
  }
  closeObserver_ = std::move(observer);
}

}  // namespace qf
