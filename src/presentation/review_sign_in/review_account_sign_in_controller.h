#pragma once
// Review sign-in: whether this installation can open a separate Review Space with a review account's
// user name and password, and the sign-in itself through the account Space port. Observable: one
// immutable ReviewAccountSignInState, stateChanged() after every change; fixed messages only. A
// newer operation or dispose() voids every earlier result. UI thread only; the port outlives it.
#include "core/async/shared_operation.h"
#include "core/secret_bytes.h"
#include "presentation/account_space/account_space_port.h"

#include <QObject>
#include <QString>

#include <optional>
#include <string>

namespace qf {

enum class ReviewAccountSignInPhase {
  checkingAvailability,
  unavailable,
  ready,
  signingIn,
  signedIn,
  enrollmentPending,
  error
};

struct ReviewAccountSignInState {
  ReviewAccountSignInPhase phase = ReviewAccountSignInPhase::checkingAvailability;
  std::optional<QString> message;
  std::string printed() const;
};

class ReviewAccountSignInController : public QObject {
  Q_OBJECT

 public:
  explicit ReviewAccountSignInController(AccountSpacePort &port, QObject *parent = nullptr);
  ~ReviewAccountSignInController() override;

  const ReviewAccountSignInState &state() const { return state_; }

  // Neither fails. A failing availability read counts as unavailable.
  SharedOperation<> loadAvailability();
  // True once signed in; false (with the state telling why) otherwise. Refused unless ready or error.
  SharedOperation<bool> signIn(QString username, SecretBytes password);

  void dispose();
  bool isDisposed() const { return disposed_; }
  // Completes once the last operation started has ended: the port must live until then.
  QCoro::Task<> settled();

 signals:
  void stateChanged();

 private:
  void setState(ReviewAccountSignInPhase phase, std::optional<QString> message = std::nullopt);
  static QCoro::Task<> runAvailability(QPointer<ReviewAccountSignInController> self, quint64 generation);
  static QCoro::Task<bool> runSignIn(QPointer<ReviewAccountSignInController> self, quint64 generation, QString username,
                                     SecretBytes password);

  AccountSpacePort &port_;
  ReviewAccountSignInState state_;
  quint64 generation_ = 0;
  bool disposed_ = false;
  std::optional<SharedOperation<>> lastAvailability_;
  std::optional<SharedOperation<bool>> lastSignIn_;
};

}  // namespace qf
