#pragma once
// The ICE server list of a peer connection configuration, read the way webrtcbin takes it: each
// stun: URL as a stun:// URI, each turn:/turns: URL as a turn(s):// URI with the escaped username
// and credential. Malformed entries throw EngineError "invalid_configuration". Pure: any thread.
#include "core/strict_json.h"

#include <QString>

#include <string>
#include <vector>

namespace qf::gst {

struct IceServerUri {
  bool relay = false;  // TURN; false: STUN
  std::string uri;
};

// The server list of a configuration: an empty list when it names none.
Json iceServerList(const Json &configuration);

// The URIs of one server entry of that list, in the order its URLs are given.
std::vector<IceServerUri> iceServerUris(const Json &server);

}  // namespace qf::gst
