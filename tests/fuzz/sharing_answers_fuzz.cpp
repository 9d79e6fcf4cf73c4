// Feeds the household sharing readers: the first byte picks the reader, the rest is its input. The
// invitation transfer code gets the raw text; the control-plane answers get one decoded JSON value.
// Only the protocol and transfer-code failures may escape; an accepted transfer code is exactly the
// text its payload encodes, and accepted answers hold the limits and bindings their records promise.
#include "fuzz_support.h"
#include "json_answer_feed.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_sharing_answers.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QString>

namespace {

const QString kSharingFuzzSpace = qf::canonicalBase64Url(QByteArray(16, '\x02'));
const QString kSharingFuzzAccount = qf::canonicalBase64Url(QByteArray(16, '\x04'));
const QString kSharingFuzzCamera = qf::canonicalBase64Url(QByteArray(16, '\x06'));

void readSharingFuzzValue(std::uint8_t selector, const qf::Json &value) {
  switch (selector % 6) {
    case 0: {
      const auto snapshot = qf::parseSharingSnapshot(value, kSharingFuzzSpace);
      QF_FUZZ_CHECK(snapshot.spaceId() == kSharingFuzzSpace);
      QF_FUZZ_CHECK(snapshot.members().size() <= 256 && snapshot.invitations().size() <= 256);
      break;
    }
    case 1: {
      const auto created = qf::parseCreatedInvitation(value);
      QF_FUZZ_CHECK(!created.cameras().empty() && created.cameras().size() <= 16);
      QF_FUZZ_CHECK(created.expiresAtEpochMs() > created.createdAtEpochMs());
      break;
    }
    case 2: {
      const auto preview = qf::parseInvitationPreview(value);
      QF_FUZZ_CHECK(preview.role() == qf::ControlPlaneMembershipRole::viewer);
      break;
    }
    case 3: {
      const auto acceptance = qf::parseInvitationAcceptance(value);
      qf::requireAcceptanceMatches(acceptance, kSharingFuzzSpace, kSharingFuzzAccount);
      QF_FUZZ_CHECK(acceptance.accountId() == kSharingFuzzAccount);
      break;
    }
    case 4: {
      QF_FUZZ_CHECK(qf::parseMemberRevocation(value, kSharingFuzzSpace, kSharingFuzzAccount, 4) == 5);
      break;
    }
    default: {
      const auto update = qf::parseLivePriorityUpdate(value);
      qf::requireLivePriorityUpdateMatches(update, kSharingFuzzSpace, kSharingFuzzAccount, kSharingFuzzCamera, 2,
                                           qf::LiveViewerPriority::primary);
      QF_FUZZ_CHECK(update.grantRevision() == 3);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
  if (data[0] == 0xFF) {
    const QString text = QString::fromUtf8(rest);
    try {
      const auto payload = qf::AccountInvitationTransferPayload::decode(text);
      QF_FUZZ_CHECK(payload.encoded() == text);
      QF_FUZZ_CHECK(qf::AccountInvitationTransferPayload::decode(payload.encoded()).expiresAtEpochMs() ==
                    payload.expiresAtEpochMs());
    } catch (const qf::AccountInvitationTransferException &) {
    }
    return 0;
  }
  return qf::fuzz::feedPickedJsonAnswer<qf::ControlPlaneProtocolException>(data, size, readSharingFuzzValue);
}
