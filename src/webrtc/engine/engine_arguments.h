#pragma once
// Reading the arguments of the channel's methods: a required argument that is missing or of the
// wrong type throws EngineError "invalid_arguments" naming it. Pure: any thread.
#include "core/strict_json.h"

#include <QString>

namespace qf::gst {

// A text argument; an optional one that is absent reads as an empty text.
QString textArgument(const Json &arguments, const char *key, bool required = true);

qint64 integerArgument(const Json &arguments, const char *key);

// The member `key` of an argument map, or `fallback` when the arguments have no such member.
Json memberOr(const Json &arguments, const char *key, Json fallback);

}  // namespace qf::gst
