#pragma once
// The runtime state of the composition root that its operations share (held by pointer so that an
// operation's settle callback never outlives what it touches). UI thread only.
#include "app/services/quillfence_services.h"
#include "core/async/shared_operation.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qf {

struct QuillfenceServices::State {
  bool disposed = false;
  std::optional<SharedOperation<>> producerQuiesce;
  std::optional<SharedOperation<>> deletionQuiesce;
  // What dispose() left running.
  std::optional<SharedOperation<>> disposal;
  // The in-flight (or finished) media context build, and the in-flight close of each context.
  std::optional<SharedOperation<detail::QuillfenceMediaContext *>> mediaLoad;
  std::map<detail::QuillfenceMediaContext *, SharedOperation<>> mediaCloses;
  // Pairing clients asked for a relay lease and not yet answered.
  std::set<std::shared_ptr<PairingApiClient>> relayLeaseClients;
};

}  // namespace qf
