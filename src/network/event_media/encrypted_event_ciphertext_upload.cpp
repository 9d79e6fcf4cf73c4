// The streamed ciphertext PUT of ControlPlaneEncryptedEventMediaClient: the container file goes out
// as it is read, counted and hashed on the way, and is proven unchanged afterwards.
#include "core/constant_time_bytes.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/event_media/encrypted_event_client_state.h"
#include "network/event_media/encrypted_event_http.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/sha256.h"

#include <QIODevice>
#include <QNetworkRequest>

#include <algorithm>

namespace qf {
namespace {

namespace http = encrypted_event_http;
using StatePtr = std::shared_ptr<detail::EncryptedEventClientState>;

[[noreturn]] void sourceMismatch() { throwEncryptedEventProtocol("ciphertext_source_mismatch"); }

// Shared by the device, which fills it while the body is read, and sendCiphertext, which judges it
// afterwards without needing the device to be alive still.
struct UploadProgress {
  qint64 sent = 0;
  // Set when the file still yields a byte after the promised length.
  bool overrun = false;
  Sha256 digest;
};

// The request body: the file read once, in order, each piece counted and hashed. A file that has
// more than the promised bytes ends the upload with an error.
class CiphertextUploadDevice final : public QIODevice {
 public:
  CiphertextUploadDevice(LocalFile file, qint64 length, std::shared_ptr<UploadProgress> progress)
      : file_(std::move(file)), length_(length), progress_(std::move(progress)) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return true; }
  qint64 size() const override { return length_; }
  // The base class's count is added because bytes it has buffered already count as sent here,
  // though the reader has not taken them yet.
  qint64 bytesAvailable() const override { return (length_ - progress_->sent) + QIODevice::bytesAvailable(); }
  bool atEnd() const override { return progress_->sent >= length_; }

 protected:
  qint64 readData(char *out, qint64 maxSize) override {
    try {
      auto *bytes = reinterpret_cast<std::uint8_t *>(out);
      // The promised length is out, so one more byte is probed for: finding it means the file is
      // longer than promised. The stream ends either way, and the extra byte is not passed on.
      if (progress_->sent >= length_) {
        std::uint8_t probe = 0;
        if (file_.read(std::span<std::uint8_t>(&probe, 1)) != 0) progress_->overrun = true;
        return -1;
      }
      // Caps the read at what is still owed: with a length of 100, 90 sent and room for 64, it
      // asks for 10.
      const qint64 wanted = std::min(maxSize, length_ - progress_->sent);
      const std::size_t count = file_.read(std::span<std::uint8_t>(bytes, static_cast<std::size_t>(wanted)));
      // The file ended early. sent stays below the promised length, which the final check in
      // sendCiphertext catches.
      if (count == 0) return -1;
      // Hashes just the bytes handed out, so the digest describes what was sent rather than what
      // the file holds later.
      progress_->digest.update(ByteView(bytes, count));
      progress_->sent += static_cast<qint64>(count);
      return static_cast<qint64>(count);
    } catch (const FileSystemError &) {
      // Qt expects -1 for a failed read, so the exception is not let out into its code.
      return -1;
    }
  }
  qint64 writeData(const char *, qint64) override { return -1; }

 private:
  LocalFile file_;
  qint64 length_;
  std::shared_ptr<UploadProgress> progress_;
};

// Called before and after the upload. A path that cannot be examined, is no regular file or has
// another size gives the same mismatch error.
LocalFileStatus regularFileOf(const QString &path, qint64 expectedLength) {
  try {
    const LocalFileStatus status = localFileStatus(path);
    if (status.type != FileEntityType::file || status.size != expectedLength) sourceMismatch();
    return status;
  } catch (const FileSystemError &) {
    sourceMismatch();
  }
}

// Compares metadata, not bytes: a rewrite that keeps the size still shows in the modification
// time, which is compared down to the nanosecond.
bool sameContent(const LocalFileStatus &a, const LocalFileStatus &b) {
  return a.type == b.type && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

// Steps 4 to 7 over one transfer client.
QCoro::Task<> sendCiphertext(StatePtr state, BoundedJsonHttpClient &transfer, QString path, QString assetId,
                             SecretBytes credential, qint64 expectedLength, QByteArray expectedSha256,
                             LocalFileStatus before) {
  QNetworkRequest request(state->uriFor(QStringLiteral("/v1/control-plane/encrypted-event-uploads/") + assetId));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QByteArray authorization("Bearer ");
  authorization.append(reinterpret_cast<const char *>(credential.data()), static_cast<qsizetype>(credential.size()));
  request.setRawHeader("authorization", authorization);
  eraseBytes(authorization);
  request.setRawHeader("content-type", "application/octet-stream");
  auto progress = std::make_shared<UploadProgress>();
  LocalFile file;
  try {
    file = LocalFile::openForReading(path);
  } catch (const FileSystemError &) {
    sourceMismatch();
  }
  http::Reply reply(
      transfer.startStreaming(request, "PUT", new CiphertextUploadDevice(std::move(file), expectedLength, progress)));
  // Uses the long transfer time-out, since the server's answer normally comes after the whole body
  // has been sent.
  auto head = reply.awaitHead(state->options.transferTimeout);
  co_await std::move(head);
  // Checked before the status, so a file that grew is reported as a source mismatch and not as
  // whatever the server made of the broken upload.
  if (progress->overrun) sourceMismatch();
  auto reading = reply.readBody(1, state->options.jsonTimeout, false);
  const QByteArray body = co_await std::move(reading);
  // Success is a 204 without a body; a single byte, which the cap of 1 lets through, is refused
  // here.
  if (reply.status() != 204 || !body.isEmpty()) throw http::httpFailure(reply.status(), std::nullopt);
  const LocalFileStatus after = regularFileOf(path, expectedLength);
  // overrun is looked at again because the device may have been read further during the last wait.
  // The digest is finished only if the count and the file status already agree, and it must equal
  // the promised one.
  if (progress->overrun || progress->sent != expectedLength || !sameContent(before, after) ||
      !constantTimeBytesEqual(progress->digest.finish(), expectedSha256)) {
    sourceMismatch();
  }
}

// Takes its arguments by value because the coroutine goes on after putCiphertext has returned.
QCoro::Task<> uploadCiphertext(StatePtr state, QString path, QString assetId, SecretBytes credential,
                               qint64 expectedLength, QByteArray expectedSha256, LocalFileStatus before) {
  detail::requireOpenClient(*state);
  std::shared_ptr<BoundedJsonHttpClient> transfer = state->newHttpClient();
  // Listed for as long as the upload runs, so the client's state knows of this transport.
  state->transfers.insert(transfer);
  // The failure is held back instead of thrown at once, so that closing and unlisting the transfer
  // below happen on success and failure alike.
  std::exception_ptr failure;
  try {
    auto sending = sendCiphertext(state, *transfer, std::move(path), std::move(assetId), std::move(credential),
                                  expectedLength, std::move(expectedSha256), before);
    co_await std::move(sending);
  } catch (const ControlPlaneEncryptedEventProtocolException &) {
    failure = std::current_exception();
  } catch (const ControlPlaneEncryptedEventApiException &) {
    failure = std::current_exception();
  } catch (...) {
    // The two exception types callers know pass unchanged; anything else becomes a retryable
    // "network_error".
    failure = std::make_exception_ptr(http::networkError());
  }
  transfer->close();
  state->transfers.erase(transfer);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> refusedUpload(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  co_return;
}

}  // namespace

QCoro::Task<> ControlPlaneEncryptedEventMediaClient::putCiphertext(
    QString file, ControlPlaneEncryptedEventUploadCredential credential, qint64 expectedLength,
    QByteArray expectedSha256) {
  // The checks run during the call itself, but their failures travel in the returned task, so a
  // caller handles them in one place.
  try {
    detail::requireOpenClient(*state_);
    detail::requireBearerToken(credential.uploadCredential());
    if (expectedSha256.size() != 32 || !encrypted_event_media::isCiphertextLength(expectedLength)) {
      throwEncryptedEventProtocol("invalid_ciphertext_upload");
    }
    // The baseline for the comparison after the transfer; it must be taken before the file is
    // opened for sending.
    const LocalFileStatus before = regularFileOf(file, expectedLength);
    return uploadCiphertext(state_, std::move(file), credential.assetId(), credential.uploadCredential(),
                            expectedLength, std::move(expectedSha256), before);
  } catch (...) {
    return refusedUpload(std::current_exception());
  }
}

}  // namespace qf
