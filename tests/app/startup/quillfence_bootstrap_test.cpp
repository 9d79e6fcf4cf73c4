/*
 * Feeds QuillfenceBootstrap::resolve loaders that throw, reject their values or return a
 * configuration, and checks that each outcome comes back as a resolution rather than an escaping
 * exception. The tests go through resolveWith, whose callback appends each unexpected failure to a
 * vector the test owns, so the returned result and the reports can be asserted separately.
 * Expected refusals must leave that vector empty.
 */
#include "app/startup/quillfence_bootstrap.h"

#include "app/configuration/quillfence_deployment_values.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The message imitates a value that must not leak: the report is expected to carry the type name
// and none of this text. The class's name and its unnamed namespace are part of the string
// asserted below, so renaming or moving it changes the expected report.
class LeakyLoaderError : public std::runtime_error {
 public:
  LeakyLoaderError() : std::runtime_error("https://secret.quillfence.net") {}
};

struct Report {
  QString type;
  QString context;
};

// The callback keeps the raw pointer, so the vector has to outlive the resolve call. Reports
// accumulate across calls that share one vector.
QuillfenceBootstrapResolution resolveWith(const QuillfenceBootstrap::Loader &loader, std::vector<Report> *reports) {
  return QuillfenceBootstrap::resolve(
      loader, [reports](const QuillfenceBootstrapUnexpectedFailure &failure, const QString &context) {
        reports->push_back({failure.errorType(), context});
      });
}

TEST(QuillfenceBootstrapTest, MapsEveryLoaderFailureToAFixedResult) {
  std::vector<Report> reports;
  const struct {
    std::function<void()> thrower;
    QuillfenceBootstrapFailure failure;
  } cases[] = {
      {[] { throw QuillfenceDeploymentConfigurationException(); }, QuillfenceBootstrapFailure::deploymentConfiguration},
      {[] { throw QuillfenceIceConfigurationException("ICE server configuration is not valid JSON."); },
       QuillfenceBootstrapFailure::invalidConfiguration},
      {[] { throw std::invalid_argument("The server URL port is invalid."); },
       QuillfenceBootstrapFailure::invalidConfiguration},
      {[] { throw LeakyLoaderError(); }, QuillfenceBootstrapFailure::unexpected},
      {[] { throw 42; }, QuillfenceBootstrapFailure::unexpected},
  };
  for (const auto &c : cases) {
    // The explicit return type is needed because the body has no return statement and would
    // otherwise deduce void. The second throw keeps control from running off the end of a non-void
    // function should a thrower return.
    const auto resolution = resolveWith(
        [&c]() -> QuillfenceConfiguration {
          c.thrower();
          throw std::logic_error("unreachable");
        },
        &reports);
    EXPECT_FALSE(resolution.configuration.has_value());
    EXPECT_EQ(resolution.failure, c.failure);
  }
  // Only the unexpected ones are reported, by type name only.
  ASSERT_EQ(reports.size(), 2u);
  // Five cases share the vector and the last two report, so index 0 belongs to the fourth row and
  // index 1 to the fifth, which throws an int rather than an exception object.
  EXPECT_EQ(reports[0].type, "qf::(anonymous namespace)::LeakyLoaderError");
  EXPECT_EQ(reports[1].type, "int");
  EXPECT_EQ(reports[0].context, "while resolving value-free deployment configuration");
  EXPECT_EQ(QuillfenceBootstrapUnexpectedFailure(reports[0].type).toString(),
            "QuillfenceBootstrapUnexpectedFailure(errorType: qf::(anonymous namespace)::LeakyLoaderError)");
  // The failure results are shared constants.
  EXPECT_EQ(&QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::unexpected),
            &QuillfenceBootstrapResolution::failed(QuillfenceBootstrapFailure::unexpected));
}

TEST(QuillfenceBootstrapTest, ADigestMismatchIsADeploymentFailure) {
  QuillfenceDeploymentValues values;
  values.serverUrl = "https://quillfence.net";
  // The digest is computed from a different URL than serverUrl, so both fields are well formed and
  // just their pairing is wrong.
  values.serverUrlSha256 = QuillfenceConfiguration::serverUrlSha256("https://quillfence.org");
  values.controlPlaneAudience = "quillfence-control-plane";
  values.liveSignalingAudience = "quillfence-live-signaling";
  values.iceServersJson = "[]";
  std::vector<Report> reports;
  const auto refused = resolveWith([&values] { return QuillfenceConfiguration::fromBuildValues(values); }, &reports);
  EXPECT_EQ(refused.failure, QuillfenceBootstrapFailure::deploymentConfiguration);

  // The digest is the one field changed before the second attempt, so it alone accounts for
  // acceptance.
  values.serverUrlSha256 = QuillfenceConfiguration::serverUrlSha256(values.serverUrl);
  const auto accepted = resolveWith([&values] { return QuillfenceConfiguration::fromBuildValues(values); }, &reports);
  ASSERT_TRUE(accepted.configuration.has_value());
  EXPECT_FALSE(accepted.failure.has_value());
  EXPECT_EQ(accepted.configuration->serverUri().toString(), "https://quillfence.net");
  EXPECT_TRUE(reports.empty());
}

TEST(QuillfenceBootstrapTest, TheBuildsOwnValuesResolveOrAreRejectedAsDeploymentValues) {
  std::vector<Report> reports;
  const auto resolution = resolveWith({}, &reports);
  // A development build must resolve. Another flavor may succeed or fail, but a failure has to be
  // the deployment kind, and neither outcome may be reported as unexpected.
  if (deployment::kIsDevelopmentFlavor) {
    EXPECT_TRUE(resolution.configuration.has_value()) << "the development build points at the local service";
  } else if (!resolution.configuration) {
    EXPECT_EQ(resolution.failure, QuillfenceBootstrapFailure::deploymentConfiguration);
  }
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace qf
