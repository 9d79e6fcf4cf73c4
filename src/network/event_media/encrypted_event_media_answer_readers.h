#pragma once
// The exact readers of the control plane's cloud media answers: each answer is an object with
// exactly its key set ("unexpected_response_shape"); texts are non-empty and bounded
// ("invalid_response_value"), integers at least 0 ("invalid_response_integer"), flags booleans
// ("invalid_response_boolean"), byte values canonical base64url of their exact length ("invalid_"
// and the key) and instants representable UTC epoch milliseconds. What needs the request (the asset
// asked for, the expiry against the clock, the signatures against the Space) is the client's.
// Failures are ControlPlaneEncryptedEventProtocolException. Any thread.
#include "core/strict_json.h"
#include "network/event_media/encrypted_event_media_answers.h"

#include <vector>

namespace qf::encrypted_event_answers {

// Also refuses an inactive or retired key ("invalid_media_key_registration").
ControlPlaneDeviceMediaKeyRegistration registration(const Json &body);
ControlPlaneRecipientReadiness readiness(const Json &body);
// Also refuses a token type other than "Bearer" ("invalid_upload_token_type").
ControlPlaneEncryptedEventUploadCredential uploadCredential(const Json &body);
// The set's members other than its recipients, and the raw list (1 to 32 elements,
// "invalid_recipient_set").
const Json &recipientList(const Json &body);
// Every element an object with exactly the recipient's keys, constructed (which checks its
// binding signature); in the server's order.
std::vector<ControlPlaneEncryptedEventRecipient> recipients(const Json &list);
ControlPlaneEncryptedEventRecipientSet recipientSet(const Json &body,
                                                    std::vector<ControlPlaneEncryptedEventRecipient> recipients);
// Also refuses a status other than "available" ("invalid_commit_response").
ControlPlaneEncryptedEventCommitResult commitResult(const Json &body);
// Also refuses a token type other than "Bearer" ("invalid_playback_grant") and an envelope that is
// not an object ("invalid_encrypted_event_envelope").
ControlPlaneEncryptedEventPlaybackGrant playbackGrant(const Json &body);
ControlPlanePlaybackPolicyResult playbackPolicy(const Json &body);

}  // namespace qf::encrypted_event_answers
