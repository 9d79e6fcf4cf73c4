#pragma once
// Resolves the build-time deployment configuration at start-up. resolve() never throws: a rejected
// configuration, an ICE or argument error and anything else each become a fixed failure result. An
// unexpected error is reported by its type name only; neither the thrown object nor its message is
// kept. UI thread, before the first frame.
#include "app/configuration/quillfence_configuration.h"

#include <QString>

#include <functional>
#include <optional>

namespace qf {

enum class QuillfenceBootstrapFailure {
  deploymentConfiguration,  // the deployment values were rejected
  invalidConfiguration,     // an ICE-configuration or argument error escaped the loader
  unexpected,               // anything else
};

class QuillfenceBootstrapUnexpectedFailure {
 public:
  explicit QuillfenceBootstrapUnexpectedFailure(QString errorType) : errorType_(std::move(errorType)) {}
  const QString &errorType() const { return errorType_; }
  // "QuillfenceBootstrapUnexpectedFailure(errorType: " + type name + ")"
  QString toString() const;

 private:
  QString errorType_;
};

// Exactly one of the two is set.
struct QuillfenceBootstrapResolution {
  std::optional<QuillfenceConfiguration> configuration;
  std::optional<QuillfenceBootstrapFailure> failure;

  static const QuillfenceBootstrapResolution &failed(QuillfenceBootstrapFailure failure);
};

class QuillfenceBootstrap {
 public:
  using Loader = std::function<QuillfenceConfiguration()>;
  // Receives the type-only report of an unexpected failure with its context text. The application's
  // error boundary drops it.
  using Reporter = std::function<void(const QuillfenceBootstrapUnexpectedFailure &failure, const QString &context)>;

  static constexpr const char *kReportContext = "while resolving value-free deployment configuration";

  // Loads with QuillfenceConfiguration::fromEnvironment unless another loader is given.
  static QuillfenceBootstrapResolution resolve(const Loader &loader = {}, const Reporter &reporter = {});
};

// The type name of the exception being handled; call only inside a catch block.
QString currentExceptionTypeName();

}  // namespace qf
