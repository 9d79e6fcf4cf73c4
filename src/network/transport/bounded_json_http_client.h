#pragma once
// The HTTP client behind every bounded JSON exchange: one QNetworkAccessManager, a fixed TLS trust
// (the system's certificate authorities, or exactly the authorities a test names) and no redirect
// following. close() aborts every exchange in flight at once and ends the manager with its replies
// and its network thread; a closed client starts nothing. UI thread only.
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>
#include <memory>
#include <vector>

namespace qf {

class BoundedJsonHttpClient {
 public:
  // Production: the operating system's certificate authorities.
  static std::unique_ptr<BoundedJsonHttpClient> withSystemTrust();
  // Trusts only the given authorities (tests and local runs against the loopback service).
  static std::unique_ptr<BoundedJsonHttpClient> withTrustedAuthorities(QList<QSslCertificate> authorities);
  // Reads PEM certificates from a file; throws std::invalid_argument when none can be read.
  static QList<QSslCertificate> loadAuthoritiesFromPemFile(const QString &path);

  ~BoundedJsonHttpClient();
  BoundedJsonHttpClient(const BoundedJsonHttpClient &) = delete;
  BoundedJsonHttpClient &operator=(const BoundedJsonHttpClient &) = delete;

  // Starts one request; the reply is owned by the client's manager (close() deletes it) and tracked
  // until it finishes. Returns nullptr once the client is closed. "HEAD" expects no body in the answer.
  QNetworkReply *start(QNetworkRequest request, const QByteArray &method, const QByteArray &body, bool hasBody);
  // The same with a body streamed from `body` (its size() bytes, read once, as the request is sent);
  // the reply takes ownership of the device.
  QNetworkReply *startStreaming(QNetworkRequest request, const QByteArray &method, QIODevice *body);

  // Aborts every exchange in flight, deletes the replies and joins the network thread; a second call
  // does nothing.
  void close();
  bool isClosed() const { return closed_; }
  // Called once when the client closes, at the latest as it is destroyed (at once when it is closed
  // already); the set of clients its owner watches uses it. Replaces an observer given before.
  void setCloseObserver(std::function<void()> observer);

 private:
  explicit BoundedJsonHttpClient(QSslConfiguration tls);
  void track(QNetworkReply *reply);

  std::unique_ptr<QNetworkAccessManager> manager_;
  QSslConfiguration tls_;
  std::vector<QPointer<QNetworkReply>> inFlight_;
  std::function<void()> closeObserver_;
  bool closed_ = false;
};

}  // namespace qf
