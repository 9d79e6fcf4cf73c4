#pragma once
// The priority of a live viewer of a Space camera, highest first: an earlier value is a higher
// priority. A product value the control plane carries (its wire words are in network/spaces) and the
// Space views hold as a camera's priority ceiling. Any thread.

namespace qf {

enum class LiveViewerPriority { primary, standard, background };

}  // namespace qf
