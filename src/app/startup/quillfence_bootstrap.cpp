/*
 * Runs a configuration loader and turns whatever comes of it into a resolution value. The catch
 * clauses sort exceptions into the three failure codes, and the catch-all alone also takes the
 * exception's type name and offers it to the reporter. The failure results are shared constants,
 * copied into the value that is returned.
 */
#include "app/startup/quillfence_bootstrap.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace qf {

QString QuillfenceBootstrapUnexpectedFailure::toString() const {
  return QStringLiteral("QuillfenceBootstrapUnexpectedFailure(errorType: ") + errorType_ + u')';
}

const QuillfenceBootstrapResolution &QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure failure) {
  // Function-local statics are built once, on the first call, and live until the process ends, so
  // the returned reference stays valid.
  static const QuillfenceBootstrapResolution deployment{std::nullopt,
                                                        QuillfenceBootstrapFailure::deploymentConfiguration};
  static const QuillfenceBootstrapResolution invalid{std::nullopt, QuillfenceBootstrapFailure::invalidConfiguration};
  static const QuillfenceBootstrapResolution unexpected{std::nullopt, QuillfenceBootstrapFailure::unexpected};
  switch (failure) {
    case QuillfenceBootstrapFailure::deploymentConfiguration: return deployment;
    case QuillfenceBootstrapFailure::invalidConfiguration: return invalid;
    case QuillfenceBootstrapFailure::unexpected: break;
  }
  return unexpected;
}

QString currentExceptionTypeName() {
  // Null when no exception is being handled, which gives "unknown".
  const std::type_info *type = abi::__cxa_current_exception_type();
  if (!type) return QStringLiteral("unknown");
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the raw name is used: std::runtime_error would read "St13runtime_error" instead.
  std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                    std::free);
  return QString::fromUtf8(status == 0 && demangled ? demangled.get() : type->name());
}

QuillfenceBootstrapResolution QuillfenceBootstrap::resolve(const Loader &loader, const Reporter &reporter) {
  try {
    // An empty loader tests false, so the environment is read instead.
    return QuillfenceBootstrapResolution{loader ? loader() : QuillfenceConfiguration::fromEnvironment(), std::nullopt};
  } catch (const QuillfenceDeploymentConfigurationException &) {
    return QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::deploymentConfiguration);
  } catch (const QuillfenceIceConfigurationException &) {
    return QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::invalidConfiguration);
  } catch (const std::invalid_argument &) {
    return QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::invalidConfiguration);
  } catch (...) {
    // Only the type name leaves this block: the object and its message may carry deployment values.
    const QuillfenceBootstrapUnexpectedFailure failure(currentExceptionTypeName());
    if (reporter) {
      // An exception from the reporter is swallowed here, so the caller still gets the failure
      // result.
      try {
        reporter(failure, QString::fromLatin1(kReportContext));
      } catch (...) {
      }
    }
    return QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::unexpected);
  }
}

}  // namespace qf
