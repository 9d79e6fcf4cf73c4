#pragma once
// Reading the arguments of the channel's methods: each is read with the one strict field reader
// (core/json_fields.h), and a required argument that is missing or of the wrong type throws
// missingArgument(key): EngineError "invalid_arguments" naming it. Pure: any thread.
#include "core/json_fields.h"
#include "webrtc/engine/engine_error.h"

#include <QString>

namespace qf::gst {

EngineError missingArgument(const char *key);

// A text argument that may be left out: absent, or not a text, reads as an empty text.
QString optionalTextArgument(const Json &arguments, const char *key);

// The member `key` of an argument map, or `fallback` when the arguments have no such member.
Json memberOr(const Json &arguments, const char *key, Json fallback);

}  // namespace qf::gst
