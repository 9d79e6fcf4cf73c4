/*
 * Plays the control plane for tests as an HTTPS server on the loopback address: it enrols device
 * keys, turns signed challenges into access tokens, and hands paths it does not answer itself to
 * endpoint groups. Bytes travel from acceptConnections through onReadable and takeRequest to
 * serve, which applies injected faults, calls handle, commits the changed records and then writes
 * the answer. The groups reach the account, device and token maps through hooks, so those maps are
 * the shared state. Groups must be registered before the store opens, because opening restores
 * their sections. A service whose store failed to open answers requests with 503.
 */
#include "control_plane_service/control_plane_test_service.h"
#include "core/json_fields.h"

#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"

#include <QDateTime>
#include <QDir>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <QtEndian>

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace qf::testing {
namespace {

// Bounds what takeRequest gathers while it still looks for the empty line that ends a head.
// Without it, a client that sends no empty line could make the buffer grow for as long as the
// connection lasts.
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
// Applies to bodies held in memory. A body that a group takes through a sink is measured against
// that sink's maxBytes instead.
constexpr qsizetype kMaxBodyBytes = 64 * 1024;
// The deadline timer is a child of its socket and is found again by this object name, so no
// separate table of timers has to be kept in step with the sockets.
constexpr const char *kDeadlineName = "qf-request-deadline";

// Part of both signed transcripts as well as of the answers. Clients sign these exact bytes, so a
// change here makes their signatures fail until they use the same text.
const QString kAudience = QStringLiteral("quillfence-control-plane");

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    // Injected faults may carry any status number. One that is not listed still gets a well-formed
    // status line.
    default: return "Status";
  }
}

// The length of 16 bytes is relied on elsewhere: redeemChallenge decodes challenge, account and
// device ids back to exactly 16 bytes for its transcript.
QString newIdentifier() { return canonicalBase64Url(secureRandomBytes(16)); }

Json errorBody(const char *code, const char *message) { return serviceErrorBody(code, message); }

// Where a request's head ends, as (its length, where the body starts): at the first empty line, ended
// by CRLF or by a bare LF.
std::optional<std::pair<qsizetype, qsizetype>> headBounds(const QByteArray &buffer) {
  // The index stops at the LF that ends the last header line, and a CR before it stays in the head
  // until takeRequest trims the line. For "A\r\n\r\nB" the first LF is at 2, so the result is (2,
  // 5) and the body starts at B. The size checks keep the look-ahead inside the buffer when the
  // empty line has only partly arrived; the next read then scans again.
  for (qsizetype at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n', at + 1)) {
    if (at + 1 < buffer.size() && buffer[at + 1] == '\n') return std::make_pair(at, at + 2);
    if (at + 2 < buffer.size() && buffer[at + 1] == '\r' && buffer[at + 2] == '\n') return std::make_pair(at, at + 3);
  }
  return std::nullopt;
}

bool hasKeys(const Json &object, std::initializer_list<std::string_view> keys) { return hasExactKeys(object, keys); }

std::optional<QString> stringField(const Json &object, const char *key) { return exactField<QString>(object, key); }

// Folds a missing field, a field of another type and text the decoder refuses into one empty
// result, so that callers can test several fields in a single condition. Exceptions of other types
// still pass through.
std::optional<QByteArray> decoded(const Json &object, const char *key, qsizetype length) {
  const auto text = exactField<QString>(object, key);
  if (!text) return std::nullopt;
  try {
    return decodeCanonicalBase64Url(*text, "invalid", length);
  } catch (const ControlPlaneProtocolException &) {
    return std::nullopt;
  }
}

// Four bytes, most significant first: a length of 300 becomes 00 00 01 2C. The length has to fit
// in 32 bits.
void appendLength(QByteArray &out, qint64 length) {
  char bytes[4];
  qToBigEndian<quint32>(static_cast<quint32>(length), bytes);
  out.append(bytes, 4);
}
// Eight bytes, most significant first, with no length in front: the width is fixed, so a reader of
// the transcript knows where the number ends.
void appendInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}
// The length counts UTF-8 bytes, not characters: "é" is written as 00 00 00 02 C3 A9. A client
// that counted characters would sign different bytes for any text outside ASCII.
void appendText(QByteArray &out, const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  appendLength(out, utf8.size());
  out.append(utf8);
}
// The length in front keeps neighbouring fields apart. Without it, "ab" followed by "c" and "a"
// followed by "bc" would give the same transcript, and one signature would cover both.
void appendLengthPrefixed(QByteArray &out, const QByteArray &bytes) {
  appendLength(out, bytes.size());
  out.append(bytes);
}

// An independent check of a raw r || s low-S P-256 signature over SHA-256 of the message.
bool verifyDeviceSignature(const QByteArray &publicKeySpki, const QByteArray &message, const QByteArray &signature) {
  try {
    // A P-256 key in SubjectPublicKeyInfo form is a 26-byte header followed by a 65-byte
    // uncompressed point, 91 bytes in all. Checking both sizes first is what keeps the raw pointer
    // reads below within their arrays.
    if (publicKeySpki.size() != 91 || signature.size() != 64) return false;
    // Built on the first call and shared by later ones, so the curve parameters are not set up
    // again for each signature.
    static const Botan::EC_Group group("secp256r1");
    const auto *point = reinterpret_cast<const std::uint8_t *>(publicKeySpki.constData()) + 26;
    // Throws when the bytes do not describe a point on the curve. The catch below turns that into
    // a plain refusal.
    const Botan::PointGFp q = group.OS2ECP(point, 65);
    const auto *raw = reinterpret_cast<const std::uint8_t *>(signature.constData());
    const Botan::BigInt r(raw, 32);
    const Botan::BigInt s(raw + 32, 32);
    // Accepts r from 1 to n - 1 and s from 1 to half of n, where n is the group order. If (r, s)
    // verifies, then (r, n - s) does too, so taking the lower half leaves one accepted form of a
    // signature.
    if (r.is_zero() || s.is_zero() || r >= group.get_order() || s > (group.get_order() >> 1)) return false;
    Botan::ECDSA_PublicKey key(group, q);
    // EMSA1(SHA-256) hashes the message itself, so callers pass the whole transcript and not its
    // digest. Hashing it beforehand would make the check run over a double hash.
    Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)");
    return verifier.verify_message(reinterpret_cast<const std::uint8_t *>(message.constData()),
                                   static_cast<std::size_t>(message.size()), raw, 64);
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace

// The order of construction matters. The relays, sharing, event media and motion alerts take
// references to pairing_ or spaces_, so those two are made first, and openStore comes last because
// it registers a section for each group that exists by then. The hooks call now_ through this at
// the time of use rather than copying it, so all groups follow the same clock.
ControlPlaneTestService::ControlPlaneTestService()
    : tls_(generateLoopbackTlsMaterial()), now_([] { return QDateTime::currentMSecsSinceEpoch(); }) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificateChain(QSslCertificate::fromData(tls_.serverCertificatePem, QSsl::Pem));
  configuration.setPrivateKey(QSslKey(tls_.serverPrivateKeyPem, QSsl::Ec, QSsl::Pem));
  // On the server side this means that clients are not asked for a certificate. Devices prove who
  // they are with signatures and bearer tokens inside the connection.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_.setSslConfiguration(configuration);
  // This signal is emitted once a socket is in the pending queue, which is where acceptConnections
  // takes it from.
  connect(&server_, &QTcpServer::pendingConnectionAvailable, this, &ControlPlaneTestService::acceptConnections);
  pairing_ =
      &addEndpointGroup(QStringLiteral("/v1/pairs"), std::make_unique<PairingTestEndpoints>([this] { return now_(); }));
  relay_ = std::make_unique<SignalingRelayEndpoint>(*pairing_);
  SpaceCameraTestEndpoints::Hooks spaceHooks;
  spaceHooks.now = [this] { return now_(); };
  spaceHooks.origin = [this] { return origin(); };
  spaceHooks.accountForToken =
      [this](const QByteArray &bearer) -> std::optional<SpaceCameraTestEndpoints::AccountPrincipal> {
    const auto found = tokens_.find(QString::fromLatin1(bearer));
    // A token ends at its expiry instant, not after it: with expiresAtMs 1000 it is accepted at
    // 999 and refused at 1000. The other token lookups use the same comparison, so that the groups
    // and the service agree on when a bearer stops working.
    if (found == tokens_.end() || found->second.expiresAtMs <= now_()) return std::nullopt;
    return SpaceCameraTestEndpoints::AccountPrincipal{found->second.accountId, found->second.deviceKeyId};
  };
  spaceHooks.homeSpaceOf = [this](const QString &accountId) {
    const auto found = accounts_.find(accountId);
    return found == accounts_.end() ? QString() : found->second.homeSpaceId;
  };
  spaces_ = &addEndpointGroup(QString::fromLatin1(SpaceCameraTestEndpoints::kSpacesPrefix),
                              std::make_unique<SpaceCameraTestEndpoints>(std::move(spaceHooks)));
  addEndpointGroup(QString::fromLatin1(SpaceCameraTestEndpoints::kLivePrefix), spaces_->liveRoute());
  durableRelay_ = std::make_unique<DurableLiveRelayEndpoint>(*spaces_, [this] { return now_(); });
  // What the relay changes between requests (a session both sides left, a renewed lease) is kept as a
  // request's changes are; within a request that request's commit keeps it.
  durableRelay_->setRecordsChanged([this] {
    if (store_ && committingPath_.isEmpty()) store_->commitChanged();
  });
  transfers_ = &DeviceTransferTestEndpoints::addTo(*this);
  sharing_ = &HouseholdSharingTestEndpoints::addTo(*this, *spaces_);
  eventMedia_ = &EncryptedEventMediaTestEndpoints::addTo(*this, *spaces_);
  motionAlerts_ = std::make_unique<MotionAlertTestEndpoints>(*this, *spaces_);
  // Set after construction because the dependency runs both ways: the motion alerts need spaces_
  // to be built, while the Spaces and event media groups need the finished motion alerts.
  spaces_->setMotionAlertRoute(motionAlerts_.get());
  eventMedia_->setMotionAlerts(motionAlerts_.get());
  AccountDeletionTestEndpoints::Hooks deletionHooks;
  deletionHooks.now = [this] { return now_(); };
  deletionHooks.accountForToken =
      [this](const QByteArray &bearer) -> std::optional<AccountDeletionTestEndpoints::Principal> {
    const auto found = tokens_.find(QString::fromLatin1(bearer));
    if (found == tokens_.end() || found->second.expiresAtMs <= now_()) return std::nullopt;
    return AccountDeletionTestEndpoints::Principal{found->second.accountId, found->second.deviceKeyId};
  };
  deletionHooks.eraseAccount = [this](const QString &accountId) { eraseAccount(accountId); };
  accountDeletion_ = &addEndpointGroup(QString::fromLatin1(AccountDeletionTestEndpoints::kPrefix),
                                       std::make_unique<AccountDeletionTestEndpoints>(std::move(deletionHooks)));
  accountRecovery_ = &addEndpointGroup(QString::fromLatin1(AccountRecoveryTestEndpoints::kSetupPrefix),
                                       std::make_unique<AccountRecoveryTestEndpoints>(recoveryHooks()));
  addEndpointGroup(QString::fromLatin1(AccountRecoveryTestEndpoints::kRedemptionPrefix),
                   accountRecovery_->redemptionRoute());
  motionPush_ = &addEndpointGroup(QString::fromLatin1(MotionPushTestEndpoints::kPrefix),
                                  std::make_unique<MotionPushTestEndpoints>(motionPushHooks()));
  // A service given no folder keeps its records in a database in memory, through the same commits.
  auto store = std::make_unique<ServiceStateStore>();
  openStore(*store);
  store_ = std::move(store);
}

// The hooks look records up at the time of the call, so the group sees changes made by other
// endpoints within the same request. An unknown id gives an empty value or 0; accounts are created
// here with revision 1, so 0 does not collide with a new account.
MotionPushTestEndpoints::Hooks ControlPlaneTestService::motionPushHooks() {
  MotionPushTestEndpoints::Hooks hooks;
  hooks.now = [this] { return now_(); };
  hooks.origin = [this] { return origin(); };
  hooks.accountForToken = [this](const QByteArray &bearer) -> std::optional<MotionPushTestEndpoints::Principal> {
    const auto found = tokens_.find(QString::fromLatin1(bearer));
    if (found == tokens_.end() || found->second.expiresAtMs <= now_()) return std::nullopt;
    return MotionPushTestEndpoints::Principal{found->second.accountId, found->second.deviceKeyId};
  };
  hooks.authRevisionOf = [this](const QString &accountId) {
    const auto found = accounts_.find(accountId);
    return found == accounts_.end() ? qint64(0) : found->second.authRevision;
  };
  hooks.devicePublicKey = [this](const QString &deviceKeyId) {
    const auto found = devices_.find(deviceKeyId);
    return found == devices_.end() ? QByteArray() : found->second.publicKeySpki;
  };
  hooks.deviceFingerprint = [this](const QString &deviceKeyId) {
    const auto found = devices_.find(deviceKeyId);
    return found == devices_.end() ? QByteArray() : found->second.fingerprint;
  };
  return hooks;
}

// Besides the lookups, this gives the recovery group one way to write: addDevice puts a key into
// devices_ directly. The change is then kept by the commit that serve makes for the request,
// together with what the group itself changed.
AccountRecoveryTestEndpoints::Hooks ControlPlaneTestService::recoveryHooks() {
  AccountRecoveryTestEndpoints::Hooks hooks;
  hooks.now = [this] { return now_(); };
  hooks.origin = [this] { return origin(); };
  hooks.accountForToken = [this](const QByteArray &bearer) -> std::optional<AccountRecoveryTestEndpoints::Principal> {
    const auto found = tokens_.find(QString::fromLatin1(bearer));
    if (found == tokens_.end() || found->second.expiresAtMs <= now_()) return std::nullopt;
    return AccountRecoveryTestEndpoints::Principal{found->second.accountId, found->second.deviceKeyId};
  };
  hooks.homeSpaceOf = [this](const QString &accountId) {
    const auto found = accounts_.find(accountId);
    return found == accounts_.end() ? QString() : found->second.homeSpaceId;
  };
  hooks.authRevisionOf = [this](const QString &accountId) {
    const auto found = accounts_.find(accountId);
    return found == accounts_.end() ? qint64(0) : found->second.authRevision;
  };
  hooks.devicePublicKey = [this](const QString &deviceKeyId) {
    const auto found = devices_.find(deviceKeyId);
    return found == devices_.end() ? QByteArray() : found->second.publicKeySpki;
  };
  hooks.addDevice = [this](const QString &accountId, const QString &deviceKeyId, const QByteArray &publicKeySpki,
                           const QByteArray &fingerprint, const QString &label) {
    // A device joins only an account that still exists.
    if (!accounts_.contains(accountId)) return false;
    devices_[deviceKeyId] = Device{accountId, publicKeySpki, fingerprint, label};
    return true;
  };
  return hooks;
}

ControlPlaneTestService::~ControlPlaneTestService() {
  // Records that changed without a commit seeing them would be gone after a restart: a section's
  // members and what it writes out disagree, which every test that reaches it must show.
  if (const auto unseen = store_ ? store_->sectionChangedUnseen() : std::nullopt) {
    std::fprintf(stderr, "The local service's %s records changed without a commit seeing them.\n", qPrintable(*unseen));
    std::abort();
  }
  server_.close();
  // Connections still open are children of the server and are destroyed after the buffers they
  // report their end to: stop listening to them first.
  for (const auto &[socket, buffer] : buffers_) QObject::disconnect(socket, nullptr, this, nullptr);
}

// Port 0 lets the system choose a free port, which port() and origin() then report. Listen before
// reading origin(), because clients sign that text and it contains the port.
bool ControlPlaneTestService::listen(quint16 port) { return server_.listen(QHostAddress::LocalHost, port); }

// Stops taking requests while letting work already served finish. The flag is set before anything
// else so that a connection which ends its handshake later is refused by acceptConnections.
// Connections still sending a request get 503, and held answers are released so that their clients
// are not left waiting. Poll sendingAnswers afterwards to learn when the bytes have gone out.
void ControlPlaneTestService::stopServing() {
  stopping_ = true;
  // Not close(): it would drop the connections whose handshake has not ended yet, although their
  // clients count them as open and may have sent a request on them.
  server_.pauseAccepting();
  // The sockets are copied out first because refuseConnection erases from buffers_ and streams_,
  // which would invalidate the iterators of a loop running over them.
  std::vector<QSslSocket *> arriving;
  for (const auto &[socket, buffer] : buffers_) arriving.push_back(socket);
  for (const auto &[socket, stream] : streams_) {
    // A socket with a streamed body usually has an entry in both maps. Skipping those already
    // listed keeps one connection from being refused twice.
    if (!buffers_.contains(socket)) arriving.push_back(socket);
  }
  for (QSslSocket *socket : arriving) {
    refuseConnection(socket, Response{503, errorBody("service_unavailable", "The service is stopping."), {}});
  }
  releaseHeldAnswers();
}

// Looks at both byte counters because an answer can wait either in plain form, before encryption,
// or encrypted, before the network takes it. An unfinished handshake counts only while stopping,
// since that client is still owed a 503. Answers in held_ or behind a delay timer have written
// nothing yet and are not seen here.
bool ControlPlaneTestService::sendingAnswers() const {
  for (const QSslSocket *socket : server_.findChildren<QSslSocket *>()) {
    const bool handshaking = socket->state() == QAbstractSocket::ConnectedState && !socket->isEncrypted();
    if (socket->state() == QAbstractSocket::ClosingState || socket->bytesToWrite() > 0 ||
        socket->encryptedBytesToWrite() > 0 || (stopping_ && handshaking)) {
      return true;
    }
  }
  return false;
}

quint16 ControlPlaneTestService::port() const { return server_.serverPort(); }

// Clients sign this text byte for byte, and the transcripts are built from its value at the time
// of checking. A challenge signed before a restart therefore verifies afterwards only if the
// service listens on the same port again.
QString ControlPlaneTestService::origin() const {
  return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort());
}

QList<QSslCertificate> ControlPlaneTestService::trustedAuthorities() const {
  return QSslCertificate::fromData(tls_.authorityCertificatePem, QSsl::Pem);
}

// The password is not part of accountState, so this has to be called again after each start; the
// link from username to account is restored with the records. Calling it again for a known
// username replaces the password and leaves the account as it is.
void ControlPlaneTestService::addReviewAccount(const QString &username, const QString &password) {
  reviewPasswords_[username] = password;
  // A review account kept from an earlier run stays the same account.
  if (reviewAccounts_.contains(username) && accounts_.contains(reviewAccounts_[username])) return;
  const QString accountId = newIdentifier();
  accounts_[accountId] = Account{newIdentifier(), 1};
  reviewAccounts_[username] = accountId;
}

// Replaces the records held so far with those of the folder. Throws when the folder cannot be
// used; store_ then stays empty and serve answers 503 instead of working on records that were read
// in part. With no mediaFolder given, the clips go into "media" inside the same folder.
void ControlPlaneTestService::keepStateIn(const QString &folder, const QString &mediaFolder) {
  // Until the folder's store has opened whole, no request is served.
  store_.reset();
  auto store = std::make_unique<ServiceStateStore>(folder);
  const QString media = mediaFolder.isEmpty() ? QDir(folder).filePath(QStringLiteral("media")) : mediaFolder;
  // Has to come before openStore, because the check passed to it looks for the ciphertext files in
  // this directory.
  eventMedia_->setDataDirectory(media);
  // A record of a clip whose ciphertext is gone or changed would be served as if it were whole. Asked
  // once the records are read and before the start writes any (it may carry an earlier layout over),
  // so that a refused start leaves the folder as it was.
  openStore(*store, [this] {
    if (const auto unreadable = eventMedia_->unreadableCiphertext()) {
      throw ServiceStoreUnreadable(QStringLiteral("The local service's records in %1 cannot be used (%2): the "
                                                  "service does not start over them. Move the folder aside to start "
                                                  "the service with no records, or put back a copy of the file that "
                                                  "can be read.")
                                       .arg(unreadable->first, unreadable->second)
                                       .toStdString());
    }
  });
  // Made once the records are open: a folder that holds it holds a store.
  if (!QDir().mkpath(media) ||
      !QFile::setPermissions(media, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    throw ServiceStoreUnreadable(
        QStringLiteral("The local service's media folder %1 cannot be made: the service does not start. Make %2 "
                       "writable for this user, then start the service again.")
            .arg(media, folder)
            .toStdString());
  }
  // Reached only when the records opened, the ciphertext check passed and the media folder is
  // ready. Assigning earlier would let serve answer from a store that a later step still refuses.
  store_ = std::move(store);
}

std::vector<ServiceEndpointGroup *> ControlPlaneTestService::sectionGroups() const {
  // Every group the service routes to, and the motion alerts the Spaces group routes to.
  std::vector<ServiceEndpointGroup *> groups{motionAlerts_.get()};
  for (const auto &[prefix, group] : routes_) {
    // A group that names no section has nothing saved by the store, and eraseAccount does not call
    // it either. A new group that holds records about accounts therefore needs a section name for
    // both to work.
    if (group->stateSection() != nullptr) groups.push_back(group.get());
  }
  return groups;
}

// Registers each part of the state with the functions the store works through: write out, restore,
// ask whether records differ from the last commit, remember them as committed, and put the
// committed ones back. The last of these is what lets a failed commit undo the work of a request
// in memory.
void ControlPlaneTestService::openStore(ServiceStateStore &store, const std::function<void()> &checkRestored) {
  store.addSection(ServiceStateSection{
      QStringLiteral("accounts"), [this] { return accountState(); },
      [this](const Json &state, ServiceStateLayout layout) { restoreAccountState(state, layout); },
      [this] { return committedAccounts_.differ(accountRecords()); },
      [this] { committedAccounts_.keep(accountRecords()); }, [this] { committedAccounts_.putBack(accountRecords()); }});
  // The functions capture plain pointers to the groups, so the groups must live for as long as the
  // store may call them.
  for (ServiceEndpointGroup *group : sectionGroups()) {
    store.addSection(ServiceStateSection{
        QString::fromLatin1(group->stateSection()), [group] { return group->state(); },
        [group](const Json &state, ServiceStateLayout layout) { group->restoreState(state, layout); },
        [group] { return group->recordsChanged(); }, [group] { group->keepCommittedRecords(); },
        [group] { group->putBackCommittedRecords(); }});
  }
  // storeStepHook_ is looked up at each step, so a test can set or clear it after the store has
  // opened. It receives the path being served, which is empty for commits made outside a request,
  // and can thus act on one endpoint alone.
  store.setStepHook([this](const QString &step) {
    return storeStepHook_ ? storeStepHook_(committingPath_, step) : ServiceStoreStep::proceed;
  });
  // Sections and hook have to be in place by now, since opening hands the saved state to their
  // restore functions.
  store.open(checkRestored);
}

std::map<QString, QByteArray> ControlPlaneTestService::keptState() const {
  return store_ ? store_->snapshot() : std::map<QString, QByteArray>{};
}

// With no store open the action is dropped, not run.
void ControlPlaneTestService::afterCommit(std::function<void()> action) {
  if (store_) store_->afterCommit(std::move(action));
}

// Collects the home Space and device ids before anything is removed, because the groups need them
// to find their own records and they could not be looked up afterwards. The groups are called
// while the account still exists; the service's own maps are cleared after that.
void ControlPlaneTestService::eraseAccount(const QString &accountId) {
  ServiceErasedAccount erased{accountId, homeSpaceOf(accountId), {}};
  for (const auto &[id, device] : devices_) {
    if (device.accountId == accountId) erased.deviceKeyIds.push_back(id);
  }
  for (ServiceEndpointGroup *group : sectionGroups()) group->eraseAccount(erased);
  accounts_.erase(accountId);
  const auto ofAccount = [&](const auto &entry) { return entry.second.accountId == accountId; };
  std::erase_if(devices_, ofAccount);
  std::erase_if(tokens_, ofAccount);
  std::erase_if(challenges_, ofAccount);
  // The review password stays. The same credentials still verify, and the next review bootstrap
  // makes a new account for them.
  std::erase_if(reviewAccounts_, [&](const auto &entry) { return entry.second == accountId; });
  // A kept bootstrap answer names the account: a replay must not hand it out again.
  std::erase_if(idempotency_, [&](const auto &entry) {
    const Json &json = entry.second.response.json;
    return json.is_object() && json.contains("accountId") && json["accountId"] == accountId.toStdString();
  });
}

// Writes the six maps that restoreAccountState reads back; a field added in one has to be added in
// the other, or it is lost at the next start. Review passwords are deliberately absent from the
// result, as addReviewAccount supplies them anew.
Json ControlPlaneTestService::accountState() const {
  namespace field = service_state;
  Json accounts = Json::object();
  for (const auto &[id, account] : accounts_) {
    accounts[field::text(id)] =
        Json{{"homeSpaceId", field::text(account.homeSpaceId)}, {"authRevision", account.authRevision}};
  }
  Json devices = Json::object();
  for (const auto &[id, device] : devices_) {
    Json entry{{"accountId", field::text(device.accountId)},
               {"publicKeySpki", field::bytes(device.publicKeySpki)},
               {"fingerprint", field::bytes(device.fingerprint)},
               {"label", field::text(device.label)},
               {"createdAtMs", device.createdAtMs},
               {"kind", field::text(device.kind)},
               {"assurance", field::text(device.assurance)}};
    // Written only for a revoked device. The restore takes a missing key to mean that the device
    // is still active, so 0 or null must not be written in its place.
    if (device.revokedAtMs) entry["revokedAtMs"] = *device.revokedAtMs;
    devices[field::text(id)] = std::move(entry);
  }
  Json tokens = Json::object();
  for (const auto &[token, grant] : tokens_) {
    tokens[field::text(token)] = Json{{"accountId", field::text(grant.accountId)},
                                      {"deviceKeyId", field::text(grant.deviceKeyId)},
                                      {"expiresAtMs", grant.expiresAtMs}};
  }
  Json review = Json::object();
  for (const auto &[username, accountId] : reviewAccounts_) review[field::text(username)] = field::text(accountId);
  Json challenges = Json::object();
  for (const auto &[id, challenge] : challenges_) {
    challenges[field::text(id)] = Json{{"accountId", field::text(challenge.accountId)},
                                       {"deviceKeyId", field::text(challenge.deviceKeyId)},
                                       {"nonce", field::bytes(challenge.nonce)},
                                       {"createdAtMs", challenge.createdAtMs},
                                       {"expiresAtMs", challenge.expiresAtMs},
                                       {"revision", challenge.revision},
                                       {"used", challenge.used}};
  }
  Json answers = Json::object();
  for (const auto &[key, stored] : idempotency_) {
    answers[key] = Json{{"requestText", stored.requestText}, {"response", field::response(stored.response)}};
  }
  return Json{{"accounts", std::move(accounts)},     {"devices", std::move(devices)},
              {"tokens", std::move(tokens)},         {"reviewAccounts", std::move(review)},
              {"challenges", std::move(challenges)}, {"idempotency", std::move(answers)}};
}

// Reads into local maps first and moves them into the members at the very end. The at() and get()
// calls throw on a missing key or a wrong type, so a damaged record leaves the members as they
// were instead of half replaced.
void ControlPlaneTestService::restoreAccountState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, Account> accounts;
  std::map<QString, Device> devices;
  std::map<QString, Token> tokens;
  std::map<QString, QString> review;
  // One check covers accounts, devices, tokens and review accounts, which are read together. When
  // keptKey says no, the four maps stay empty, and those empty maps then replace what the members
  // held.
  if (keptKey(state, layout, "accounts")) {
    for (const auto &[id, entry] : state.at("accounts").items()) {
      accounts[QString::fromStdString(id)] =
          Account{field::readText(entry, "homeSpaceId"), entry.at("authRevision").get<qint64>()};
    }
    for (const auto &[id, entry] : state.at("devices").items()) {
      Device device;
      device.accountId = field::readText(entry, "accountId");
      device.publicKeySpki = field::readBytes(entry, "publicKeySpki");
      device.fingerprint = field::readBytes(entry, "fingerprint");
      device.label = field::readText(entry, "label");
      device.createdAtMs = entry.at("createdAtMs").get<qint64>();
      if (entry.contains("revokedAtMs")) device.revokedAtMs = entry.at("revokedAtMs").get<qint64>();
      device.kind = field::readText(entry, "kind");
      device.assurance = field::readText(entry, "assurance");
      devices[QString::fromStdString(id)] = std::move(device);
    }
    for (const auto &[token, entry] : state.at("tokens").items()) {
      tokens[QString::fromStdString(token)] =
          Token{field::readText(entry, "accountId"), field::readText(entry, "deviceKeyId"),
                entry.at("expiresAtMs").get<qint64>()};
    }
    for (const auto &[username, accountId] : state.at("reviewAccounts").items()) {
      review[QString::fromStdString(username)] = QString::fromStdString(accountId.get<std::string>());
    }
  }
  // Kept since challenges and idempotent answers outlive a restart; the earliest folders have neither.
  std::map<QString, Challenge> challenges;
  std::map<std::string, StoredResult> answers;
  if (keptKey(state, layout, "challenges")) {
    for (const auto &[id, entry] : state.at("challenges").items()) {
      challenges[QString::fromStdString(id)] =
          Challenge{field::readText(entry, "accountId"),   field::readText(entry, "deviceKeyId"),
                    field::readBytes(entry, "nonce"),      entry.at("createdAtMs").get<qint64>(),
                    entry.at("expiresAtMs").get<qint64>(), entry.at("revision").get<qint64>(),
                    entry.at("used").get<bool>()};
    }
  }
  if (keptKey(state, layout, "idempotency")) {
    for (const auto &[key, entry] : state.at("idempotency").items()) {
      answers[key] =
          StoredResult{entry.at("requestText").get<std::string>(), field::readResponse(entry.at("response"))};
    }
  }
  accounts_ = std::move(accounts);
  devices_ = std::move(devices);
  tokens_ = std::move(tokens);
  reviewAccounts_ = std::move(review);
  challenges_ = std::move(challenges);
  idempotency_ = std::move(answers);
}

// Faults queue up per path and each is used by one request, in the order they were added: after
// two injections for a path, its first two requests meet them and the third is answered normally.
// The path must equal the request target as sent, including any query string.
void ControlPlaneTestService::injectFault(const QString &path, ControlPlaneFault fault) {
  faults_[path].push_back(std::move(fault));
}

void ControlPlaneTestService::releaseHeldAnswers() {
  // Emptying held_ before writing means that an answer cannot be sent twice, and that one held
  // from now on waits for the next release.
  auto held = std::exchange(held_, {});
  for (auto &[socket, response] : held) {
    if (socket && socket->state() == QAbstractSocket::ConnectedState) writeResponse(socket, response);
  }
}

// The requests behind these answers have already been committed. Their clients see a broken
// connection although the work was done, which is the case a retry has to cope with.
void ControlPlaneTestService::dropHeldAnswers() {
  auto held = std::exchange(held_, {});
  for (auto &[socket, response] : held) {
    if (socket) socket->abort();
  }
}

// Gives a test a token without the challenge and signature. The result is empty when the device is
// unknown, belongs to another account or has been revoked. The token goes into the same map as
// redeemed ones, so it expires and is revoked like them.
QString ControlPlaneTestService::issueAccessToken(const QString &accountId, const QString &deviceKeyId) {
  if (!hasDevice(accountId, deviceKeyId)) return {};
  const QString accessToken = canonicalBase64Url(secureRandomBytes(32));
  tokens_[accessToken] = Token{accountId, deviceKeyId, now_() + tokenLifetimeMs_};
  return accessToken;
}

// A device of another account gives the same answer as an unknown one, so callers cannot tell the
// two apart.
bool ControlPlaneTestService::hasDevice(const QString &accountId, const QString &deviceKeyId) const {
  const auto found = devices_.find(deviceKeyId);
  return found != devices_.end() && found->second.accountId == accountId && !found->second.revokedAtMs;
}

// Revoked devices are included and carry their revokedAtMs; a caller that wants the active ones
// has to filter. The inner lookup cannot come back empty, as the id was just taken from the same
// map.
std::vector<ControlPlaneTestService::AccountDeviceKey> ControlPlaneTestService::accountDevices(
    const QString &accountId) const {
  std::vector<AccountDeviceKey> keys;
  for (const auto &[id, device] : devices_) {
    if (device.accountId == accountId) keys.push_back(*accountDevice(id));
  }
  return keys;
}

std::optional<ControlPlaneTestService::AccountDeviceKey> ControlPlaneTestService::accountDevice(
    const QString &deviceKeyId) const {
  const auto found = devices_.find(deviceKeyId);
  if (found == devices_.end()) return std::nullopt;
  const Device &d = found->second;
  return AccountDeviceKey{deviceKeyId, d.accountId, d.publicKeySpki, d.fingerprint, d.label,
                          d.kind,      d.assurance, d.createdAtMs,   d.revokedAtMs};
}

// An existing entry with the same id is replaced. The two structs list their fields in different
// orders: kind and assurance follow the label in AccountDeviceKey but come last in Device. Both
// are filled by position, so swapped texts would still compile.
void ControlPlaneTestService::addAccountDevice(const AccountDeviceKey &key) {
  devices_[key.deviceKeyId] = Device{key.accountId,   key.publicKeySpki, key.fingerprint, key.label,
                                     key.createdAtMs, key.revokedAtMs,   key.kind,        key.assurance};
}

// The entry stays, with the time of the first revocation, and a second call returns true without
// moving that time. The device's tokens are erased at once, so a bearer it still holds stops
// working before its expiry.
bool ControlPlaneTestService::revokeAccountDevice(const QString &deviceKeyId) {
  const auto found = devices_.find(deviceKeyId);
  if (found == devices_.end()) return false;
  if (!found->second.revokedAtMs) found->second.revokedAtMs = now_();
  std::erase_if(tokens_, [&](const auto &entry) { return entry.second.deviceKeyId == deviceKeyId; });
  return true;
}

void ControlPlaneTestService::setAccountDeviceClass(const QString &deviceKeyId, const QString &kind,
                                                    const QString &assurance) {
  const auto found = devices_.find(deviceKeyId);
  if (found == devices_.end()) return;
  found->second.kind = kind;
  found->second.assurance = assurance;
}

std::optional<std::pair<QString, QString>> ControlPlaneTestService::principalOfToken(const QByteArray &bearer) const {
  const auto found = tokens_.find(QString::fromLatin1(bearer));
  if (found == tokens_.end() || found->second.expiresAtMs <= now_()) return std::nullopt;
  return std::make_pair(found->second.accountId, found->second.deviceKeyId);
}

QString ControlPlaneTestService::homeSpaceOf(const QString &accountId) const {
  const auto found = accounts_.find(accountId);
  return found == accounts_.end() ? QString() : found->second.homeSpaceId;
}

// Looking a token up does not erase it after its expiry, which is why expired can be told from
// unknown. A token erased by a revocation or an account deletion counts as unknown.
ControlPlaneTestService::TokenState ControlPlaneTestService::tokenState(const QString &accessToken) const {
  const auto found = tokens_.find(accessToken);
  if (found == tokens_.end()) return TokenState::unknown;
  return found->second.expiresAtMs > now_() ? TokenState::valid : TokenState::expired;
}

// serve records a request before it applies a fault, so those dropped or rate limited by a fault
// count too. Requests refused while being read, or while no store is open, do not.
int ControlPlaneTestService::requestCount(const QString &path) const {
  int count = 0;
  for (const auto &request : requests_) count += request.path == path ? 1 : 0;
  return count;
}

void ControlPlaneTestService::acceptConnections() {
  // Drains the whole queue, so connections that arrived together are all handled in this call.
  while (QTcpSocket *next = server_.nextPendingConnection()) {
    auto *socket = qobject_cast<QSslSocket *>(next);
    if (!socket) {
      next->deleteLater();
      continue;
    }
    // The connection is cut without an answer, so the client sees a network failure and not an
    // HTTP status.
    if (unreachable_) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (stopping_) {
      connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
      refuseConnection(socket, Response{503, errorBody("service_unavailable", "The service is stopping."), {}});
      continue;
    }
    // An entry in buffers_ marks a socket whose request the service is still reading. onReadable
    // ignores sockets without one.
    buffers_[socket] = QByteArray();
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // By the time this runs the object is no longer a socket, so the pointer serves only as a map
    // key and must not be called through.
    connect(socket, &QObject::destroyed, this, [this, socket] {
      buffers_.erase(socket);
      streams_.erase(socket);
    });
    armConnectionDeadline(socket);
    // Bytes that arrived before readyRead was connected raise no new signal, so a request already
    // complete would otherwise sit unread until the deadline ends the connection.
    if (socket->bytesAvailable() > 0) onReadable(socket);
  }
}

// Runs for each arrival of bytes and picks one of three ways: hand the untouched socket to a
// relay, pass the bytes on to an open body stream, or gather them until takeRequest finds a whole
// request. Once a request is complete the socket is detached from this object, so later bytes on
// it start nothing.
void ControlPlaneTestService::onReadable(QSslSocket *socket) {
  auto found = buffers_.find(socket);
  if (found == buffers_.end()) return;
  // A WebSocket upgrade to the relay leaves the socket unread: the relay reads its own handshake.
  if (found->second.isEmpty() && socket->peek(64).startsWith(QByteArray("GET ") + SignalingRelayEndpoint::kPath)) {
    disarmConnectionDeadline(socket);
    // This also removes the handler for destroyed that cleans the maps, so the entry has to be
    // erased by hand here and wherever else the service lets go of a socket. The connection to
    // deleteLater has the socket itself as receiver and stays in force.
    socket->disconnect(this);
    buffers_.erase(found);
    relay_->takeConnection(socket);
    return;
  }
  if (found->second.isEmpty() && socket->peek(64).startsWith(QByteArray("GET ") + DurableLiveRelayEndpoint::kPath)) {
    disarmConnectionDeadline(socket);
    socket->disconnect(this);
    buffers_.erase(found);
    durableRelay_->takeConnection(socket);
    return;
  }
  if (const auto stream = streams_.find(socket); stream != streams_.end()) {
    if (!feedStream(socket, socket->readAll())) {
      armConnectionDeadline(socket);
      return;
    }
    // Moved out before the erase, since erasing the stream destroys the request kept in it.
    Request request = std::move(stream->second.request);
    streams_.erase(stream);
    disarmConnectionDeadline(socket);
    socket->disconnect(this);
    buffers_.erase(socket);
    serve(socket, request);
    return;
  }
  found->second.append(socket->readAll());
  bool malformed = false;
  const std::optional<Request> request = takeRequest(socket, malformed);
  if (malformed) {
    refuseConnection(socket, Response{400, errorBody("invalid_request", "Bad request."), {}});
    return;
  }
  if (request) {
    // One request per connection: the answer closes it.
    disarmConnectionDeadline(socket);
    socket->disconnect(this);
    buffers_.erase(socket);
    serve(socket, *request);
    return;
  }
  // A streamed body has begun: from here on the bound is on each piece.
  if (streams_.contains(socket)) armConnectionDeadline(socket);
}

void ControlPlaneTestService::refuseConnection(QSslSocket *socket, const Response &response) {
  // Nothing more is read from a refused connection: it gets this one answer and closes.
  disarmConnectionDeadline(socket);
  socket->disconnect(this);
  buffers_.erase(socket);
  streams_.erase(socket);
  writeResponse(socket, response);
}

// Starting a running timer begins its time anew. A plain request is armed once on acceptance, so
// head and body together must arrive within connectionLimitMs_, while a streamed body is armed
// again after each piece. The timeout is connected with the socket as receiver, so detaching the
// socket from this object does not cancel it; that takes disarmConnectionDeadline.
void ControlPlaneTestService::armConnectionDeadline(QSslSocket *socket) {
  auto *deadline = socket->findChild<QTimer *>(QString::fromLatin1(kDeadlineName), Qt::FindDirectChildrenOnly);
  if (!deadline) {
    deadline = new QTimer(socket);
    deadline->setObjectName(QString::fromLatin1(kDeadlineName));
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
  }
  deadline->start(connectionLimitMs_);
}

void ControlPlaneTestService::disarmConnectionDeadline(QSslSocket *socket) {
  delete socket->findChild<QTimer *>(QString::fromLatin1(kDeadlineName), Qt::FindDirectChildrenOnly);
}

// Returns a request once it is complete. An empty result means one of two things: with malformed
// set the connection must be refused, and without it more bytes are needed. Until the body is
// complete the head stays in the buffer and is parsed again at the next read, except when a sink
// takes the body over.
std::optional<ControlPlaneTestService::Request> ControlPlaneTestService::takeRequest(QSslSocket *socket,
                                                                                     bool &malformed) {
  QByteArray &buffer = buffers_[socket];
  const auto bounds = headBounds(buffer);
  if (!bounds || bounds->first > kMaxHeadBytes) {
    // Below the limit a missing empty line just means waiting: 16,000 bytes without one are kept,
    // while 16,385 are refused. A head that did end but is too long makes the buffer exceed the
    // limit as well, so it is refused by the same test.
    malformed = buffer.size() > kMaxHeadBytes;
    return std::nullopt;
  }
  const auto [headEnd, bodyStart] = *bounds;
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
  // The line is split at each single space, so a doubled space gives a fourth, empty part and the
  // request is refused.
  if (requestLine.size() != 3) {
    malformed = true;
    return std::nullopt;
  }
  Request request;
  request.method = requestLine[0];
  request.path = QString::fromUtf8(requestLine[1]);
  qint64 contentLength = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    // A line without a colon, or with nothing before it, is passed over and not treated as an
    // error.
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    // A header that decides how the request is read or whose it is, given twice, could be read either
    // way: such a request is refused, as is a length that is not a plain decimal number.
    const bool decides = name == "content-length" || name == "content-type" || name == "authorization";
    if (decides && request.header(name)) {
      malformed = true;
      return std::nullopt;
    }
    if (name == "content-length") {
      // Eighteen digits stay below the largest qint64, which has nineteen, so the conversion below
      // cannot overflow. Signs and hexadecimal forms such as "+5" or "0x10" fail the digit test.
      bool decimal = !value.isEmpty() && value.size() <= 18;
      for (const char digit : value) decimal = decimal && digit >= '0' && digit <= '9';
      if (!decimal) {
        malformed = true;
        return std::nullopt;
      }
      contentLength = value.toLongLong();
    }
    if (name == "content-type") request.contentType = value;
    // Another scheme leaves an empty bearer, not a missing one. handle therefore looks it up and
    // refuses it, where a request with no authorization header would go on.
    if (name == "authorization") request.bearer = value.startsWith("Bearer ") ? value.mid(7) : QByteArray();
    // Added at the end of the loop body, so the test for a repeated header above sees earlier
    // lines and not the current one.
    request.headers.emplace_back(name, value);
  }
  request.contentLength = contentLength;
  // A group is asked for a sink only when a body is announced. The head has been read completely
  // by now, so the group can decide on the headers and the declared length.
  if (ServiceEndpointGroup *group = groupFor(request.path); group && contentLength > 0) {
    request.bodySink = group->openBodySink(request);
  }
  if (request.bodySink) {
    if (contentLength > request.bodySink->maxBytes()) {
      malformed = true;
      return std::nullopt;
    }
    // The rest of the body goes to the group's sink as it arrives.
    const QByteArray already = buffer.mid(bodyStart);
    // The stored copy and the local request point to the same sink, so what feedStream writes
    // through the copy is there for the request returned below.
    streams_[socket] = StreamedBody{request, contentLength};
    // Emptied but not erased, because onReadable finds the socket through this entry while the
    // rest of the body arrives. The body bytes already received were copied out above.
    buffer.clear();
    if (!feedStream(socket, already)) return std::nullopt;
    streams_.erase(socket);
    return request;
  }
  // Judged by the declared length, so a body announced as 65,537 bytes is refused before it has
  // arrived.
  if (contentLength < 0 || contentLength > kMaxBodyBytes) {
    malformed = true;
    return std::nullopt;
  }
  if (buffer.size() < bodyStart + contentLength) return std::nullopt;
  // Bytes beyond the declared length are left out. The connection serves one request, so they are
  // not read as a second one.
  request.body = buffer.mid(bodyStart, contentLength);
  return request;
}

// Returns true once the declared length has been reached. With 10 bytes remaining and 14 given,
// the sink gets 10, remaining becomes 0 and the other 4 are dropped, so a sink receives no more
// than was announced.
bool ControlPlaneTestService::feedStream(QSslSocket *socket, const QByteArray &bytes) {
  StreamedBody &stream = streams_.at(socket);
  const QByteArray part = bytes.left(static_cast<qsizetype>(stream.remaining));
  if (!part.isEmpty()) stream.request.bodySink->write(part);
  stream.remaining -= part.size();
  return stream.remaining == 0;
}

ServiceEndpointGroup *ControlPlaneTestService::groupFor(const QString &path) const {
  // The longest prefix wins, so a group may take a path below another group's prefix.
  ServiceEndpointGroup *best = nullptr;
  qsizetype bestLength = -1;
  for (const auto &[prefix, group] : routes_) {
    // The slash makes a prefix end at a path segment: "/v1/pairs" takes "/v1/pairs" and
    // "/v1/pairs/x" but not "/v1/pairsx".
    if ((path == prefix || path.startsWith(prefix + QLatin1Char('/'))) && prefix.size() > bestLength) {
      best = group.get();
      bestLength = prefix.size();
    }
  }
  return best;
}

// Takes one complete request to its end. Faults that act before the work are settled first, then
// handle runs and its changes are committed, and the remaining faults alter how the finished
// answer is delivered. Keep the commit ahead of any write: a client must not be told of a change
// that a restart would lose.
void ControlPlaneTestService::serve(QSslSocket *socket, const Request &request) {
  // A service whose records did not open serves nothing of them; one stopped as a kill stops answers
  // nothing at all.
  if (!store_) {
    writeResponse(socket,
                  Response{503, errorBody("service_unavailable", "The service's records are unavailable."), {}});
    return;
  }
  if (store_->stopped() || unreachable_) {
    socket->abort();
    return;
  }
  const auto parsedBody = parseStrictJson(request.body);
  requests_.push_back(RecordedRequest{request.method, request.path, parsedBody ? *parsedBody : Json()});

  std::optional<ControlPlaneFault> fault;
  auto queue = faults_.find(request.path);
  if (queue != faults_.end() && !queue->second.empty()) {
    // Taken off the queue before it acts, so a retry of the same request meets the next fault or
    // none.
    fault = std::move(queue->second.front());
    queue->second.pop_front();
  }
  using Kind = ControlPlaneFault::Kind;
  // This fault, rateLimit and redirect return before handle runs, so no record changes and a retry
  // is treated as a first attempt.
  if (fault && fault->kind == Kind::dropBeforeCommit) {
    socket->abort();
    return;
  }
  if (fault && fault->kind == Kind::rateLimit) {
    writeResponse(socket, Response{429,
                                   Json{{"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}},
                                   {{"retry-after", fault->retryAfter}}});
    return;
  }
  if (fault && fault->kind == Kind::redirect) {
    writeRaw(socket, 307, "application/json", "{}", {{"location", fault->location}}, false, std::nullopt);
    return;
  }

  // Set for the span of handle and commit. While it is set, a change reported by the durable relay
  // starts no commit of its own, and the store's step hook can tell which request is being
  // committed.
  committingPath_ = request.path;
  Response response = handle(request);
  const ServiceCommit commit = store_->commitChanged();
  committingPath_.clear();
  switch (commit) {
    case ServiceCommit::committed: break;
    // A killed server never answers.
    case ServiceCommit::stopped: socket->abort(); return;
    case ServiceCommit::failed:
      // The answer built by handle describes changes that were not kept, so it is discarded whole.
      // A kept idempotent answer belongs to the accounts section and is not left behind either, so
      // the client can retry with the same key.
      response =
          Response{503, errorBody("service_unavailable", "The records could not be committed; nothing changed."), {}};
      break;
  }
  if (!fault) {
    writeResponse(socket, response);
    return;
  }
  switch (fault->kind) {
    // The work stands but its answer is lost. A client that retries with the same idempotency key
    // should then get the kept answer and not a second account.
    case Kind::dropAfterCommit: socket->abort(); return;
    case Kind::delayAnswer: {
      // The client may hang up during the delay and the socket be deleted; the guarded pointer
      // then turns null and the answer is dropped. The response is captured by value because this
      // call has returned by then.
      QPointer<QSslSocket> guarded(socket);
      QTimer::singleShot(fault->delay, this, [this, guarded, response] {
        if (guarded && guarded->state() == QAbstractSocket::ConnectedState) writeResponse(guarded, response);
      });
      return;
    }
    case Kind::holdAnswer: held_.emplace_back(socket, response); return;
    // Announces the full length, sends half and keeps the connection open: of a 101-byte body 50
    // bytes go out under a content-length of 101. The client is left waiting for the rest, which
    // tests its own time limit.
    case Kind::stallBody: {
      const QByteArray body = writeCanonicalJsonBytes(response.json);
      writeRaw(socket, response.status, "application/json", body.left(body.size() / 2), response.headers, false,
               body.size(), false);
      return;
    }
    // The request has been handled and committed as usual; only what the client reads is replaced.
    // The declared length may differ from the body that is sent.
    case Kind::replaceResponse:
      writeRaw(socket, fault->status, fault->contentType, fault->rawBody, {}, fault->chunked, fault->declaredLength);
      return;
    case Kind::mutateJson:
      fault->mutate(response.json);
      writeResponse(socket, response);
      return;
    case Kind::mutateHeaders:
      fault->mutateHeaders(response.headers);
      writeResponse(socket, response);
      return;
    case Kind::dropMidBody: {
      const QByteArray body = response.rawBody ? *response.rawBody : writeCanonicalJsonBytes(response.json);
      const QByteArray type = response.rawBody ? response.rawContentType : QByteArray("application/json");
      writeRaw(socket, response.status, type, body.left(body.size() / 2), response.headers, false, body.size(), false);
      QPointer<QSslSocket> guarded(socket);
      // abort() discards what has not been sent yet, so the pause gives the first half time to
      // leave. The client then sees the connection break inside a body whose full length was
      // announced.
      QTimer::singleShot(50, this, [guarded] {
        if (guarded) guarded->abort();
      });
      return;
    }
    default: writeResponse(socket, response); return;
  }
}

// A group that matches the path gets the request before the checks below, so method, media type
// and bearer are its own affair. For the service's own endpoints the order decides which error
// shows: a bad bearer gives 401 before an unknown path can give 404.
ControlPlaneTestService::Response ControlPlaneTestService::handle(const Request &request) {
  const auto fail = [](int status, const char *code, const char *message) {
    return Response{status, errorBody(code, message), {}};
  };
  if (ServiceEndpointGroup *group = groupFor(request.path)) return group->handle(request);
  // The endpoints below work without a token, since they are how a client obtains one. A token
  // that is sent anyway has to be valid.
  if (request.bearer) {
    const auto found = tokens_.find(QString::fromLatin1(*request.bearer));
    if (found == tokens_.end() || found->second.expiresAtMs <= now_()) {
      return fail(401, "invalid_credential", "The access token is unknown or expired.");
    }
  }
  if (request.method != "POST") return fail(404, "invalid_request", "Unknown endpoint.");
  // Parameters are cut off before comparing, so "application/json; charset=utf-8" is accepted.
  const QByteArray mediaType = request.contentType.split(';').value(0).trimmed().toLower();
  if (mediaType != "application/json") return fail(415, "unsupported_media_type", "JSON bodies only.");
  const auto body = parseStrictJson(request.body);
  if (!body || !body->is_object()) return fail(400, "invalid_json", "The body is not a JSON object.");

  if (request.path == QStringLiteral("/v1/control-plane/owner/bootstrap")) return ownerBootstrap(*body);
  if (request.path == QStringLiteral("/v1/control-plane/review-access/verify-credentials")) {
    return verifyReviewCredentials(*body);
  }
  if (request.path == QStringLiteral("/v1/control-plane/review-access/bootstrap")) return reviewBootstrap(*body);
  if (request.path == QStringLiteral("/v1/control-plane/auth/challenges")) return createChallenge(*body);
  if (request.path == QStringLiteral("/v1/control-plane/auth/tokens")) return redeemChallenge(*body);
  return fail(404, "invalid_request", "Unknown endpoint.");
}

// Runs fresh for the first use of a key and answers a repetition from the kept result, so a client
// that lost an answer can send the request again without creating a second account. The same key
// with a different body gives 409. Callers have to validate the key first, as it is used here as
// it comes.
ControlPlaneTestService::Response ControlPlaneTestService::idempotent(const QString &path, const QString &key,
                                                                      const Json &body,
                                                                      const std::function<Response()> &fresh) {
  const std::string slot = path.toStdString() + "\n" + key.toStdString();
  // Compares the canonical form, so a repetition that differs only in spacing or in the order of
  // its fields still counts as the same request.
  const std::string text = writeCanonicalJson(body);
  const auto found = idempotency_.find(slot);
  if (found != idempotency_.end()) {
    if (found->second.requestText != text) {
      return Response{409, errorBody("idempotency_conflict", "The key was used for another request."), {}};
    }
    Response replay = found->second.response;
    // Only an answer that already has this field is marked. The two bootstrap answers have none
    // and are repeated unchanged.
    if (replay.json.contains("replayed")) replay.json["replayed"] = true;
    return replay;
  }
  // What fresh changes and the answer kept below fall into the same commit, made by serve after
  // handle returns. A restart therefore finds both or neither.
  Response response = fresh();
  // Only committed answers are kept; a refusal may be retried with the same key.
  if (response.status < 300) idempotency_[slot] = StoredResult{text, response};
  return response;
}

namespace {

struct DeviceKeyFields {
  QByteArray publicKeySpki;
  QByteArray fingerprint;
  QString label;
};

// The device key of a request, or the error code that refuses it.
std::optional<DeviceKeyFields> readDeviceKey(const Json &body, const char *&errorCode) {
  errorCode = "invalid_request";
  const auto found = body.find("deviceKey");
  if (found == body.end() || !hasKeys(*found, {"publicKeySpki", "fingerprintSha256", "label"})) return std::nullopt;
  const auto spki = decoded(*found, "publicKeySpki", 91);
  const auto fingerprint = decoded(*found, "fingerprintSha256", 32);
  const auto label = stringField(*found, "label");
  // The order of these checks decides the reported code: a bad key or label gives
  // invalid_public_key, while a fingerprint that cannot be decoded keeps the general
  // invalid_request set at the start.
  if (!spki || !label) {
    errorCode = "invalid_public_key";
    return std::nullopt;
  }
  if (!fingerprint) return std::nullopt;
  try {
    // Constructed for its checks alone; the object is not used, and a key, label or fingerprint it
    // refuses shows as an exception.
    ControlPlanePublicKeyInput input(*fingerprint, *label, *spki);
  } catch (const ControlPlaneProtocolException &failure) {
    // Points at literals and not at the text inside the exception, which is gone once the handler
    // ends while the caller still reads the code.
    errorCode =
        failure.code() == "public_key_fingerprint_mismatch" ? "public_key_fingerprint_mismatch" : "invalid_public_key";
    return std::nullopt;
  }
  return DeviceKeyFields{*spki, *fingerprint, *label};
}

}  // namespace

// Creates an account, its home Space and its first device in one request. The body must have
// exactly the listed fields, and all are checked before idempotent is called, so a malformed
// request neither uses up its key nor changes a record.
ControlPlaneTestService::Response ControlPlaneTestService::ownerBootstrap(const Json &body) {
  if (!hasKeys(body, {"idempotencyKey", "displayName", "spaceName", "timeZone", "deviceKey"}) ||
      !stringField(body, "displayName") || !stringField(body, "spaceName") || !stringField(body, "timeZone") ||
      !decoded(body, "idempotencyKey", 32)) {
    return Response{400, errorBody("invalid_request", "The request is malformed."), {}};
  }
  const char *errorCode = nullptr;
  const auto deviceKey = readDeviceKey(body, errorCode);
  if (!deviceKey) return Response{400, errorBody(errorCode, "The device key is malformed."), {}};
  return idempotent(QStringLiteral("owner"), *stringField(body, "idempotencyKey"), body, [&] {
    // Runs only for a key not seen before. A retry of a successful bootstrap is answered from the
    // kept result and does not reach this search, which would otherwise refuse it because its own
    // device key is already enrolled.
    for (const auto &[id, device] : devices_) {
      if (device.publicKeySpki == deviceKey->publicKeySpki) {
        return Response{409, errorBody("conflict", "This device key already belongs to an account."), {}};
      }
    }
    const QString accountId = newIdentifier();
    const QString spaceId = newIdentifier();
    const QString deviceKeyId = newIdentifier();
    accounts_[accountId] = Account{spaceId, 1};
    devices_[deviceKeyId] =
        Device{accountId, deviceKey->publicKeySpki, deviceKey->fingerprint, deviceKey->label, now_()};
    // The new home Space carries the name and time zone the owner chose; the account is known by the
    // name its person gave to those it shares with.
    spaces_->setSpaceDetails(spaceId, *stringField(body, "spaceName"), *stringField(body, "timeZone"));
    sharing_->setDisplayName(accountId, *stringField(body, "displayName"));
    return Response{201,
                    Json{{"accountId", accountId.toStdString()},
                         {"deviceKeyId", deviceKeyId.toStdString()},
                         {"spaceId", spaceId.toStdString()},
                         {"role", "owner"}},
                    {}};
  });
}

ControlPlaneTestService::Response ControlPlaneTestService::verifyReviewCredentials(const Json &body) {
  if (!hasKeys(body, {"username", "password"}) || !stringField(body, "username") || !stringField(body, "password")) {
    return Response{400, errorBody("invalid_request", "The request is malformed."), {}};
  }
  const auto found = reviewPasswords_.find(*stringField(body, "username"));
  // An unknown username and a wrong password give the same answer, so the reply does not reveal
  // which usernames exist.
  if (found == reviewPasswords_.end() || found->second != *stringField(body, "password")) {
    return Response{401, errorBody("review_access_denied", "Unknown review credentials."), {}};
  }
  return Response{200, Json{{"accepted", true}}, {}};
}

// Enrols a device on a review account. The credentials are checked before the signature, and both
// before idempotent, so even a repeated request has to prove itself again before it gets the kept
// answer.
ControlPlaneTestService::Response ControlPlaneTestService::reviewBootstrap(const Json &body) {
  if (!hasKeys(body, {"username", "password", "idempotencyKey", "deviceKey", "signature"}) ||
      !stringField(body, "username") || !stringField(body, "password") || !decoded(body, "idempotencyKey", 32) ||
      !decoded(body, "signature", 64)) {
    return Response{400, errorBody("invalid_request", "The request is malformed."), {}};
  }
  const char *errorCode = nullptr;
  const auto deviceKey = readDeviceKey(body, errorCode);
  if (!deviceKey) return Response{400, errorBody(errorCode, "The device key is malformed."), {}};
  const QString username = *stringField(body, "username");
  const auto password = reviewPasswords_.find(username);
  if (password == reviewPasswords_.end() || password->second != *stringField(body, "password")) {
    return Response{401, errorBody("review_access_denied", "Unknown review credentials."), {}};
  }
  // These bytes have to match what the client signs, field by field. The label with its zero byte
  // keeps a signature made for another purpose from fitting here, and the length before each field
  // fixes its borders: the username "ab" adds 00 00 00 02 61 62. The idempotency key goes in as
  // its 32 decoded bytes, not as text.
  QByteArray transcript("quillfence-review-access-bootstrap-v1");
  transcript.append('\0');
  appendText(transcript, origin());
  appendText(transcript, kAudience);
  appendText(transcript, username);
  appendLengthPrefixed(transcript, *decoded(body, "idempotencyKey", 32));
  appendLengthPrefixed(transcript, deviceKey->publicKeySpki);
  appendLengthPrefixed(transcript, deviceKey->fingerprint);
  appendText(transcript, deviceKey->label);
  // Checked with the very key that is being enrolled, so a client cannot register a public key
  // without holding its private half.
  if (!verifyDeviceSignature(deviceKey->publicKeySpki, transcript, *decoded(body, "signature", 64))) {
    return Response{401, errorBody("authentication_failed", "The device proof was rejected."), {}};
  }
  return idempotent(QStringLiteral("review"), *stringField(body, "idempotencyKey"), body, [&] {
    // A review account deleted since is made again, as it was at the first start.
    if (!reviewAccounts_.contains(username) || !accounts_.contains(reviewAccounts_[username])) {
      reviewAccounts_[username] = newIdentifier();
      accounts_[reviewAccounts_[username]] = Account{newIdentifier(), 1};
    }
    // Bootstraps for one username share the account, and each new idempotency key adds another
    // device to it.
    const QString accountId = reviewAccounts_[username];
    const QString deviceKeyId = newIdentifier();
    devices_[deviceKeyId] =
        Device{accountId, deviceKey->publicKeySpki, deviceKey->fingerprint, deviceKey->label, now_()};
    return Response{201,
                    Json{{"accountId", accountId.toStdString()},
                         {"deviceKeyId", deviceKeyId.toStdString()},
                         {"spaceId", accounts_[accountId].homeSpaceId.toStdString()},
                         {"role", "owner"}},
                    {}};
  });
}

// First half of signing in: stores a random nonce with its time limit and returns the values the
// device has to sign. redeemChallenge later builds the transcript from the stored record and not
// from what the client sends back, so the client cannot alter those values.
ControlPlaneTestService::Response ControlPlaneTestService::createChallenge(const Json &body) {
  if (!hasKeys(body, {"accountId", "deviceKeyId", "action"}) || !stringField(body, "accountId") ||
      !stringField(body, "deviceKeyId") || !stringField(body, "action")) {
    return Response{400, errorBody("invalid_request", "The request is malformed."), {}};
  }
  if (*stringField(body, "action") != QStringLiteral("access_token.issue")) {
    return Response{400, errorBody("invalid_action", "Unknown action."), {}};
  }
  const QString accountId = *stringField(body, "accountId");
  const QString deviceKeyId = *stringField(body, "deviceKeyId");
  if (!hasDevice(accountId, deviceKeyId)) {
    return Response{403, errorBody("device_not_authorized", "Unknown device."), {}};
  }
  const Device &device = devices_[deviceKeyId];
  Challenge challenge;
  challenge.accountId = accountId;
  challenge.deviceKeyId = deviceKeyId;
  challenge.nonce = secureRandomBytes(32);
  challenge.createdAtMs = now_();
  challenge.expiresAtMs = challenge.createdAtMs + challengeLifetimeMs_;
  // Copied at creation, so the transcript is checked against the revision the client was shown
  // even if the account's own has changed by then.
  challenge.revision = accounts_[accountId].authRevision;
  const QString challengeId = newIdentifier();
  challenges_[challengeId] = challenge;
  // The action, assurance, origin and audience given here must equal the texts redeemChallenge
  // puts into its transcript. A change on one side alone makes correct clients fail.
  return Response{201,
                  Json{{"challengeId", challengeId.toStdString()},
                       {"accountId", accountId.toStdString()},
                       {"deviceKeyId", deviceKeyId.toStdString()},
                       {"deviceFingerprintSha256", canonicalBase64Url(device.fingerprint).toStdString()},
                       {"accountAuthRevision", challenge.revision},
                       {"action", "access_token.issue"},
                       {"origin", origin().toStdString()},
                       {"audience", kAudience.toStdString()},
                       {"assurance", "software_protected"},
                       {"nonce", canonicalBase64Url(challenge.nonce).toStdString()},
                       {"createdAtEpochMs", challenge.createdAtMs},
                       {"expiresAtEpochMs", challenge.expiresAtMs}},
                  {}};
}

ControlPlaneTestService::Response ControlPlaneTestService::redeemChallenge(const Json &body) {
  // One answer for an unknown, spent or expired challenge, a wrong nonce and a bad signature, so
  // the client does not learn which check failed.
  const auto rejected = [] {
    return Response{401, errorBody("authentication_failed", "The device proof was rejected."), {}};
  };
  if (!hasKeys(body, {"challengeId", "nonce", "signature"}) || !stringField(body, "challengeId")) {
    return Response{400, errorBody("invalid_request", "The request is malformed."), {}};
  }
  const auto found = challenges_.find(*stringField(body, "challengeId"));
  const auto nonce = decoded(body, "nonce", 32);
  const auto signature = decoded(body, "signature", 64);
  if (found == challenges_.end() || !nonce || !signature) return rejected();
  Challenge &challenge = found->second;
  // A request refused here leaves the challenge unspent. Only one that names a live challenge and
  // repeats its nonce gets as far as the signature check.
  if (challenge.used || challenge.expiresAtMs <= now_() || *nonce != challenge.nonce) return rejected();
  const Device &device = devices_[challenge.deviceKeyId];

  // The fields up to the nonce have fixed widths and carry no length: label and zero byte, three
  // 16-byte ids, fingerprint, revision and nonce make 146 bytes with a 32-byte fingerprint. The
  // four texts after them vary and get a length in front; the two times close the transcript with
  // eight bytes each.
  QByteArray transcript("quillfence-device-auth-v1");
  transcript.append('\0');
  transcript.append(decodeCanonicalBase64Url(found->first, "invalid", 16));
  transcript.append(decodeCanonicalBase64Url(challenge.accountId, "invalid", 16));
  // Throws when an id does not decode to 16 bytes, so a test that adds a device with an id of its
  // own has to use the form newIdentifier produces.
  transcript.append(decodeCanonicalBase64Url(challenge.deviceKeyId, "invalid", 16));
  transcript.append(device.fingerprint);
  appendInt64(transcript, challenge.revision);
  transcript.append(challenge.nonce);
  appendText(transcript, QStringLiteral("software_protected"));
  appendText(transcript, QStringLiteral("access_token.issue"));
  appendText(transcript, origin());
  appendText(transcript, kAudience);
  appendInt64(transcript, challenge.createdAtMs);
  appendInt64(transcript, challenge.expiresAtMs);
  // A challenge is spent by its first redemption, good or bad.
  challenge.used = true;
  if (!verifyDeviceSignature(device.publicKeySpki, transcript, *signature)) return rejected();

  const QString accessToken = canonicalBase64Url(secureRandomBytes(32));
  // Computed once, so the time told to the client is exactly the one the token is judged by.
  const qint64 expiresAtMs = now_() + tokenLifetimeMs_;
  tokens_[accessToken] = Token{challenge.accountId, challenge.deviceKeyId, expiresAtMs};
  return Response{201,
                  Json{{"accessToken", accessToken.toStdString()},
                       {"tokenType", "Bearer"},
                       {"audience", kAudience.toStdString()},
                       {"purpose", "interactive_control_plane"},
                       {"expiresAtEpochMs", expiresAtMs},
                       {"accountAuthRevision", challenge.revision}},
                  {}};
}

void ControlPlaneTestService::writeResponse(QSslSocket *socket, const Response &response) {
  // Decided by whether a raw body is set and not by its length, so an empty raw body is still sent
  // with its own content type and declared length.
  if (response.rawBody) {
    writeRaw(socket, response.status, response.rawContentType, *response.rawBody, response.headers, false,
             response.declaredLength);
    return;
  }
  writeRaw(socket, response.status, "application/json", writeCanonicalJsonBytes(response.json), response.headers, false,
           std::nullopt);
}

// Builds the whole answer as one byte string, headers first. declaredLength overrides the true
// size in content-length, which lets faults announce more or less than they send; a chunked answer
// ignores it. Header values are written as given, so callers must not pass line breaks in them.
void ControlPlaneTestService::writeRaw(QSslSocket *socket, int status, const QByteArray &contentType,
                                       const QByteArray &body,
                                       const std::vector<std::pair<QByteArray, QByteArray>> &headers, bool chunked,
                                       std::optional<qint64> declaredLength, bool close) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
  if (!contentType.isEmpty()) out += "content-type: " + contentType + "\r\n";
  if (chunked) {
    out += "transfer-encoding: chunked\r\n";
  } else {
    out += "content-length: " + QByteArray::number(declaredLength.value_or(body.size())) + "\r\n";
  }
  for (const auto &[name, value] : headers) out += name + ": " + value + "\r\n";
  out += "connection: close\r\n\r\n";
  if (chunked) {
    // Each chunk is preceded by its size in hexadecimal: a body of 10,000 bytes goes out as chunks
    // of 2000 and 710, that is 8192 and 1808 bytes, followed by the closing 0. An empty body
    // consists of the closing 0 alone.
    for (qsizetype offset = 0; offset < body.size(); offset += 8192) {
      const QByteArray chunk = body.mid(offset, 8192);
      out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  socket->write(out);
  // Closes once the pending bytes have been written, so the answer is not cut short; the
  // disconnected signal then deletes the socket. With close false the connection stays open until
  // the client or another call ends it.
  if (close) socket->disconnectFromHost();
}

}  // namespace qf::testing
