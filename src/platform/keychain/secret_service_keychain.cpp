// libsecret's headers use the word "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/keychain/secret_service_keychain.h"

#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <exception>
#include <functional>
#include <variant>

namespace qf {
namespace {

constexpr char kItemLabel[] = "Quillfence secret";
constexpr char kKeyAttribute[] = "key";

const SecretSchema *quillfenceSchema() {
  static const SecretSchema schema = {"org.quillfence.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Frees the error and throws its keychain failure.
[[noreturn]] void throwFor(GError *error) {
  KeychainFailure failure = KeychainFailure::failed;
  if (error != nullptr) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      failure = KeychainFailure::timedOut;
    } else if (error->domain == G_DBUS_ERROR || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
               g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
               (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_FAILED)) {
      // No bus, no service, a locked collection or a refused prompt.
      failure = KeychainFailure::unavailable;
    }
    g_error_free(error);
  }
  throw KeychainException(failure);
}

SecretBytes copyValue(SecretValue *value) {
  gsize length = 0;
  const gchar *bytes = secret_value_get(value, &length);
  SecretBytes copy(reinterpret_cast<const std::uint8_t *>(bytes),
                   reinterpret_cast<const std::uint8_t *>(bytes) + length);
  secret_value_unref(value);
  return copy;
}

template <typename T>
using Outcome = std::variant<T, std::exception_ptr>;
struct Done {};

template <typename T>
Outcome<T> attempt(const std::function<T(void *)> &work, void *cancellable) {
  try {
    return work(cancellable);
  } catch (...) {
    return std::current_exception();
  }
}

template <typename T>
bool isUnavailable(const Outcome<T> &outcome) {
  const auto *failure = std::get_if<std::exception_ptr>(&outcome);
  if (failure == nullptr || !*failure) return false;
  try {
    std::rethrow_exception(*failure);
  } catch (const KeychainException &error) {
    return error.failure() == KeychainFailure::unavailable;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct SecretServiceKeychain::Worker {
  // One thread keeps the calls in the order they were made.
  QThreadPool pool;
  Worker() { pool.setMaxThreadCount(1); }
};

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds callTimeout)
    : worker_(std::make_shared<Worker>()), callTimeout_(callTimeout) {}

// Waits for the calls still running: each is bounded, so this ends.
SecretServiceKeychain::~SecretServiceKeychain() { worker_->pool.waitForDone(); }

template <typename T>
QCoro::Task<T> SecretServiceKeychain::runBounded(std::function<T(void *cancellable)> work) {
  auto worker = worker_;
  GCancellable *cancellable = g_cancellable_new();
  g_object_ref(cancellable);
  QFuture<Outcome<T>> future = QtConcurrent::run(&worker->pool, [work = std::move(work), cancellable]() -> Outcome<T> {
    Outcome<T> outcome = attempt(work, cancellable);
    if (isUnavailable(outcome) && !g_cancellable_is_cancelled(static_cast<GCancellable *>(cancellable))) {
      // libsecret keeps one connection to the Secret Service for the whole process, with the session
      // it opened there: once the service restarted (its daemon or the session bus), every call over
      // it fails for good. Drop it, so the next call connects afresh, and try once more.
      secret_service_disconnect();
      outcome = attempt(work, cancellable);
    }
    g_object_unref(cancellable);
    return outcome;
  });
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [cancellable] { g_cancellable_cancel(cancellable); });
  bound.start(callTimeout_);
  Outcome<T> outcome = co_await future;
  bound.stop();
  g_object_unref(cancellable);
  if (auto *failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  co_return std::move(std::get<T>(outcome));
}

QCoro::Task<std::optional<SecretBytes>> SecretServiceKeychain::read(QString key) {
  const QByteArray name = key.toUtf8();
  std::function<std::optional<SecretBytes>(void *)> work = [name](void *cancellable) -> std::optional<SecretBytes> {
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(
        quillfenceSchema(), static_cast<GCancellable *>(cancellable), &error, kKeyAttribute, name.constData(), nullptr);
    if (error != nullptr) throwFor(error);
    if (value == nullptr) return std::nullopt;
    return copyValue(value);
  };
  auto call = runBounded(std::move(work));
  co_return co_await std::move(call);
}

QCoro::Task<> SecretServiceKeychain::write(QString key, SecretBytes value) {
  const QByteArray name = key.toUtf8();
  auto secret = std::make_shared<SecretBytes>(std::move(value));
  std::function<Done(void *)> work = [name, secret](void *cancellable) -> Done {
    // secret_value_new copies into the Secret Service library's own non-pageable memory.
    SecretValue *item = secret_value_new(reinterpret_cast<const gchar *>(secret->data()),
                                         static_cast<gssize>(secret->size()), "text/plain");
    GError *error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(quillfenceSchema(), SECRET_COLLECTION_DEFAULT, kItemLabel,
                                                              item, static_cast<GCancellable *>(cancellable), &error,
                                                              kKeyAttribute, name.constData(), nullptr);
    secret_value_unref(item);
    if (!stored || error != nullptr) throwFor(error);
    return {};
  };
  auto call = runBounded(std::move(work));
  co_await std::move(call);
}

QCoro::Task<> SecretServiceKeychain::remove(QString key) {
  const QByteArray name = key.toUtf8();
  std::function<Done(void *)> work = [name](void *cancellable) -> Done {
    GError *error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(quillfenceSchema(), static_cast<GCancellable *>(cancellable), &error, kKeyAttribute,
                               name.constData(), nullptr);
    if (error != nullptr) throwFor(error);
    return {};
  };
  auto call = runBounded(std::move(work));
  co_await std::move(call);
}

QCoro::Task<std::map<QString, SecretBytes>> SecretServiceKeychain::readAll() {
  std::function<std::map<QString, SecretBytes>(void *)> work = [](void *cancellable) {
    auto *cancel = static_cast<GCancellable *>(cancellable);
    GError *error = nullptr;
    GList *found = secret_password_search_sync(
        quillfenceSchema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel,
        &error, nullptr);
    if (error != nullptr) throwFor(error);
    std::map<QString, SecretBytes> all;
    GError *itemError = nullptr;
    bool malformed = false;
    for (GList *entry = found; entry != nullptr && itemError == nullptr && !malformed; entry = entry->next) {
      auto *item = static_cast<SecretRetrievable *>(entry->data);
      GHashTable *attributes = secret_retrievable_get_attributes(item);
      const auto *name = static_cast<const gchar *>(g_hash_table_lookup(attributes, kKeyAttribute));
      const QString key = name != nullptr ? QString::fromUtf8(name) : QString();
      g_hash_table_unref(attributes);
      SecretValue *value = key.isEmpty() ? nullptr : secret_retrievable_retrieve_secret_sync(item, cancel, &itemError);
      // An item of our schema without a key, or a locked item whose secret cannot be loaded, is not
      // skipped: the caller would take a partial list for the whole keychain.
      if (value == nullptr) {
        malformed = itemError == nullptr;
        continue;
      }
      all[key] = copyValue(value);
    }
    g_list_free_full(found, g_object_unref);
    if (itemError != nullptr) throwFor(itemError);
    if (malformed) throw KeychainException(KeychainFailure::unavailable);
    return all;
  };
  auto call = runBounded(std::move(work));
  co_return co_await std::move(call);
}

QCoro::Task<> SecretServiceKeychain::deleteAll() {
  std::function<Done(void *)> work = [](void *cancellable) -> Done {
    GError *error = nullptr;
    // Only the schema name is matched: every item of this application, none of anyone else's.
    secret_password_clear_sync(quillfenceSchema(), static_cast<GCancellable *>(cancellable), &error, nullptr);
    if (error != nullptr) throwFor(error);
    return {};
  };
  auto call = runBounded(std::move(work));
  co_await std::move(call);
}

}  // namespace qf
