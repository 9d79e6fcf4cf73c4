// Feeds the control-plane client's answer readers server answers over a real HTTP exchange on
// loopback: a canned server answers each request with the input's status, retry-after and body, and
// the real client (bounded transport, strict JSON, error model, endpoint readers) reads it. Input:
//   byte 0: what to call: 0 create an authentication challenge, 1 redeem it, 2 bootstrap the owner,
//           3 verify review credentials, 4 the readers of stored payloads and dates on the body alone;
//   byte 1: the answer's status (an index into kStatuses);
//   then one line: the retry-after header value (empty: none); the rest is the body.
// Every refusal must be one of the client's two exceptions, and only an expected status succeeds.
#include "core/async/wait_for_task.h"
#include "core/strict_json.h"
#include "fuzz_support.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/device_authentication.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <array>
#include <map>
#include <memory>

namespace {

using qf::ControlPlaneApiException;
using qf::ControlPlaneProtocolException;

// The second input byte picks an entry modulo the array size, so 13 gives index 3, which is 401.
// Only 200 and 201 can lead to a successful read; the rest exercise the error path.
constexpr std::array<int, 10> kStatuses{200, 201, 400, 401, 403, 404, 409, 429, 500, 503};
// Differs on purpose from the loopback base URL the client connects to: an accepted challenge must
// carry this origin, not the server's address.
const QString kOrigin = QStringLiteral("https://fuzz.quillfence.test");
const QString kAccountId = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
const QString kDeviceKeyId = QStringLiteral("EBESExQVFhcYGRobHB0eHw");
const QString kChallengeId = QStringLiteral("ICEiIyQlJicoKSorLC0uLw");
const QString kNonce = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA");
const QString kIdempotencyKey = QStringLiteral("BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc");
const QByteArray kReviewPassword("QEGAZ4MMXtjHHXuQSL4RB8OIAhNJHIMJHJvaY7kgUz9");

// Answers every request on a kept-alive connection with the one canned response.
class CannedHttpServer : public QObject {
 public:
  // Port 0 lets the system choose a free port, so several fuzz processes can run side by side;
  // port() tells the client which one it was.
  CannedHttpServer() {
    QF_FUZZ_CHECK(server_.listen(QHostAddress::LocalHost, 0));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several waiting connections, so the queue is
      // drained each time.
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
          // The entry goes first because its key is the socket pointer. The socket is emitting
          // this signal, so it is deleted later from the event loop rather than here.
          buffers_.erase(socket);
          socket->deleteLater();
        });
      }
    });
  }

  quint16 port() const { return server_.serverPort(); }
  void setResponse(QByteArray response) { response_ = std::move(response); }

 private:
  // TCP may split a request or join several. Unfinished bytes stay in the socket's buffer until
  // the next readyRead, and the loop answers each complete request in turn.
  void serve(QTcpSocket *socket) {
    QByteArray &buffer = buffers_[socket];
    buffer.append(socket->readAll());
    for (;;) {
      const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      // Header names are case-insensitive, so the search runs on a lower-cased copy; the buffer
      // itself stays as received.
      const QByteArray head = buffer.left(headEnd).toLower();
      qsizetype bodyLength = 0;
      const qsizetype field = head.indexOf("\r\ncontent-length:");
      if (field >= 0) {
        const qsizetype lineEnd = head.indexOf("\r\n", field + 2);
        // 17 is the length of "\r\ncontent-length:", line break included. If this is the last
        // header, no line break follows it within the head, and the value runs to the head's end.
        bodyLength = head.mid(field + 17, (lineEnd < 0 ? head.size() : lineEnd) - field - 17).trimmed().toLongLong();
      }
      // The 4 counts the blank line's "\r\n\r\n". With a 100-byte head and a 20-byte body, nothing
      // is consumed or answered until 124 bytes have arrived.
      if (buffer.size() < headEnd + 4 + bodyLength) return;
      buffer.remove(0, headEnd + 4 + bodyLength);
      socket->write(response_);
    }
  }

  // The server goes first: its sockets' last signals still reach the buffers.
  std::map<QTcpSocket *, QByteArray> buffers_;
  QByteArray response_;
  QTcpServer server_;
};

// The client is declared after the server and so is destroyed before it. The client and deviceKey
// stay empty until prepare() fills them, and callEndpoint() dereferences both without a check.
struct Harness {
  CannedHttpServer server;
  std::unique_ptr<qf::ControlPlaneApiClient> client;
  std::optional<qf::ControlPlanePublicKeyInput> deviceKey;
  QByteArray signature;
};

// Built on first use, which must come after initializeFuzzProcess(): the sockets need the
// application object, and this order also destroys them before it.
Harness &harness() {
  static Harness h;
  return h;
}

void prepare(Harness &h) {
  QUrl base;
  base.setScheme(QStringLiteral("http"));
  base.setHost(QStringLiteral("127.0.0.1"));
  base.setPort(h.server.port());
  h.client = std::make_unique<qf::ControlPlaneApiClient>(true, base, kOrigin);
  std::array<std::uint8_t, 32> scalar{};
  // A fixed scalar gives the same device key in every run, so a recorded input replays against the
  // same key.
  scalar.fill(0x5a);
  const qf::P256PrivateKey key = qf::P256PrivateKey::fromScalar(qf::ByteView(scalar.data(), scalar.size()));
  const QByteArray spki = key.publicKey().spki();
  h.deviceKey.emplace(qf::sha256(spki), QStringLiteral("Fuzz device"), spki);
  // The signature covers a fixed text, not a challenge transcript; the canned server never
  // verifies it.
  h.signature = key.sign(qf::byteView(QByteArray("fuzz")));
}

// Content-Length is taken from the real body, so the body may hold any bytes, and the client can
// find its end while the connection stays open. The retry-after value must already be free of line
// breaks.
QByteArray responseFor(int status, const QByteArray &retryAfter, const QByteArray &body) {
  QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\nContent-Type: application/json\r\n";
  response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  if (!retryAfter.isEmpty()) response += "Retry-After: " + retryAfter + "\r\n";
  return response + "\r\n" + body;
}

// Runs one endpoint call; true when it read an answer.
bool callEndpoint(Harness &h, int operation) {
  qf::ControlPlaneApiClient &client = *h.client;
  switch (operation) {
    case 0: {
      const auto challenge = qf::waitForTask(createAuthenticationChallenge(client, kAccountId, kDeviceKeyId));
      QF_FUZZ_CHECK(challenge.accountId() == kAccountId && challenge.deviceKeyId() == kDeviceKeyId);
      QF_FUZZ_CHECK(challenge.origin() == kOrigin);
      QF_FUZZ_CHECK(!challenge.transcriptBytes().isEmpty());
      return true;
    }
    case 1: {
      qf::ControlPlaneDeviceAuthenticationProof proof(kChallengeId, kNonce, h.signature, 7);
      const auto token = qf::waitForTask(redeemAuthenticationChallenge(client, std::move(proof)));
      // The proof was built with revision 7, so a token accepted for it must report the same
      // number.
      QF_FUZZ_CHECK(token.accountAuthRevision() == 7);
      return true;
    }
    case 2: {
      qf::ControlPlaneOwnerBootstrapRequest request(QStringLiteral("Fuzz"), QStringLiteral("Home"),
                                                    QStringLiteral("Europe/Paris"), *h.deviceKey, kIdempotencyKey);
      qf::waitForTask(bootstrapOwner(client, std::move(request)));
      return true;
    }
    // Operation 4 never gets here, so this is operation 3. The password is built anew each time
    // because the call takes it by move.
    default: {
      qf::SecretBytes password(kReviewPassword.begin(), kReviewPassword.end());
      qf::waitForTask(verifyReviewAccessCredentials(client, QStringLiteral("reviewer"), std::move(password)));
      return true;
    }
  }
}

void readStoredForms(const QByteArray &body) {
  const std::string payload(body.constData(), static_cast<std::size_t>(body.size()));
  try {
    const auto request = qf::ControlPlaneOwnerBootstrapRequest::fromCanonicalIntentPayload(payload);
    // An accepted payload must be written back byte for byte, so a text that parses but is spelled
    // differently, say with an extra space, has to be refused.
    QF_FUZZ_CHECK(request.canonicalIntentPayload() == payload);
  } catch (const ControlPlaneProtocolException &) {
  }
  try {
    const auto intent = qf::ControlPlaneReviewAccessIntent::fromCanonicalPayload(payload);
    QF_FUZZ_CHECK(intent.canonicalPayload() == payload);
  } catch (const ControlPlaneProtocolException &) {
  }
  const std::optional<qf::Json> json = qf::parseStrictJson(body);
  if (!json) return;
  try {
    const QDateTime deletedAt = qf::controlplane::readDeletedAt(*json);
    QF_FUZZ_CHECK(deletedAt.isValid() && deletedAt.timeSpec() == Qt::UTC && deletedAt.toMSecsSinceEpoch() > 0);
  } catch (const ControlPlaneProtocolException &) {
  }
  // One body is tried with every status. No try block surrounds this, so any exception ends the
  // run as a failure.
  for (const int status : kStatuses) {
    const ControlPlaneApiException error = qf::parseControlPlaneApiError(status, *json, std::nullopt);
    QF_FUZZ_CHECK(error.statusCode() == status);
    // The message must follow from the code alone, so no other text from the server's body can
    // reach it.
    QF_FUZZ_CHECK(error.message() == qf::safeControlPlaneApiMessage(error.code()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  prepare(harness());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const int operation = data[0] % 5;
  const int status = kStatuses[data[1] % kStatuses.size()];
  const QByteArray rest = qf::fuzz::bytesOf(data + 2, size - 2);
  // "30\n{}" gives the retry-after value "30" and the body "{}". Without a newline, everything is
  // body and the header is left out.
  const qsizetype newline = rest.indexOf('\n');
  // A header value cannot hold a line break; the body keeps every byte.
  QByteArray retryAfter = newline < 0 ? QByteArray() : rest.left(newline);
  retryAfter.replace('\r', QByteArray());
  const QByteArray body = newline < 0 ? rest : rest.mid(newline + 1);

  // The parser is checked directly for every operation, before any request is made; a delay it
  // accepts lies between 1 and 600.
  if (const auto delay = qf::parseControlPlaneRetryAfter(
          retryAfter.isEmpty() ? std::nullopt : std::optional<std::string>(retryAfter.toStdString()))) {
    QF_FUZZ_CHECK(delay->count() >= 1 && delay->count() <= 600);
  }
  if (operation == 4) {
    readStoredForms(body);
    return 0;
  }

  Harness &h = harness();
  // Must come before the call, since the server sends whatever response is set when the request
  // completes.
  h.server.setResponse(responseFor(status, retryAfter, body));
  try {
    // A failed check traps instead of throwing, so the handlers below cannot hide it.
    QF_FUZZ_CHECK(callEndpoint(h, operation));
    // Verifying review credentials succeeds with 200, the three other calls with 201; an answer
    // read under any other status is a failure.
    const int expected = operation == 3 ? 200 : 201;
    QF_FUZZ_CHECK(status == expected);
  } catch (const ControlPlaneApiException &error) {
    if (error.retryAfter()) QF_FUZZ_CHECK(error.retryAfter()->count() >= 1 && error.retryAfter()->count() <= 600);
  } catch (const ControlPlaneProtocolException &) {
  }
  return 0;
}
