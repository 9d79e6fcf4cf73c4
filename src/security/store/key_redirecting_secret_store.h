#pragma once
// A secret store that sends every read, write and delete to one fixed key of another store, whatever
// key the caller names. It lets a vault built for one record keep a second record of the same form
// under that record's own key. Calls run on the target store's terms.
#include "security/store/secret_store.h"

#include <utility>

namespace qf {

class KeyRedirectingSecretStore final : public SecretStore {
 public:
  KeyRedirectingSecretStore(SecretStore &target, QString key) : target_(target), key_(std::move(key)) {}

  QCoro::Task<std::optional<SecretBytes>> read(QString) override { return target_.read(key_); }
  QCoro::Task<> write(QString, SecretBytes value) override { return target_.write(key_, std::move(value)); }
  QCoro::Task<> remove(QString) override { return target_.remove(key_); }

 private:
  SecretStore &target_;
  QString key_;
};

}  // namespace qf
