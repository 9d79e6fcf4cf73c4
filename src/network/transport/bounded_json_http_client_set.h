#pragma once
// The HTTP clients one owner hands out, watched until each one closes: closeWithin() lets the
// exchanges they still run end within a bound, then closes every client still open, which aborts
// its exchanges and ends its network thread; from then on a client given to the set is closed at
// once. Clients may outlive the set and the set its clients. UI thread only.
#include "network/transport/bounded_json_http_client.h"

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace qf {

class BoundedJsonHttpClientSet {
 public:
  BoundedJsonHttpClientSet();
  ~BoundedJsonHttpClientSet();
  BoundedJsonHttpClientSet(const BoundedJsonHttpClientSet &) = delete;
  BoundedJsonHttpClientSet &operator=(const BoundedJsonHttpClientSet &) = delete;

  // Watches `client` until it closes and hands it back; closes it first once the set is closed.
  std::unique_ptr<BoundedJsonHttpClient> watch(std::unique_ptr<BoundedJsonHttpClient> client) const;
  // How many watched clients are still open.
  int openCount() const;
  // Completes once every watched client has closed, or once `bound` has passed and the set has closed
  // the ones still open; the set stays closed.
  QCoro::Task<> closeWithin(std::chrono::milliseconds bound) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
