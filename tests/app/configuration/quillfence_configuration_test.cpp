/*
 * Exercises the deployment configuration through its three ways in: fromStrings with a server URL
 * as text, fromBuildValues with the values of a distribution build, and the constructor with URLs
 * already parsed. The tables run through small helpers that turn a thrown refusal into a message
 * or a bool, so each row is one comparison. plainBuild supplies valid base values and
 * distributionBuild adds a server URL with its digest; a test then alters its own copy, so no
 * state passes from one case to the next. Text URLs are normalised where that is possible, while a
 * distribution URL must already be in its canonical form.
 */
#include "app/configuration/quillfence_configuration.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

// The audiences are valid and the ICE list is empty, while the server URL, its digest and the
// authentication origin keep their defaults. A test that changes one field of the copy can put a
// refusal down to that field.
QuillfenceDeploymentValues plainBuild() {
  QuillfenceDeploymentValues values;
  values.controlPlaneAudience = "quillfence-control-plane";
  values.liveSignalingAudience = "quillfence-live-signaling";
  values.iceServersJson = "[]";
  return values;
}

// A distribution build for `url` whose digest matches it.
QuillfenceDeploymentValues distributionBuild(const QString &url) {
  QuillfenceDeploymentValues values = plainBuild();
  values.serverUrl = url;
  // The digest comes from the production function and the same text, so a row of the distribution
  // table is judged on its URL and not refused for a digest mismatch.
  values.serverUrlSha256 = QuillfenceConfiguration::serverUrlSha256(url);
  return values;
}

// The refusal message of fromStrings, or "" when it accepts.
std::string fromStringsRefusal(const QString &url, bool allowInsecure = false, const std::string &ice = "[]",
                               const QuillfenceDeploymentValues &build = plainBuild()) {
  try {
    QuillfenceConfiguration::fromStrings(url, allowInsecure, ice, build);
    return "";
  } catch (const std::invalid_argument &error) {
    return error.what();
  } catch (const QuillfenceIceConfigurationException &error) {
    // ICE failures have an exception type of their own, apart from the invalid_argument of the
    // URL, origin and audience rules. An exception of another type is not caught here and fails
    // the running test.
    return error.what();
  }
}

// Only the deployment exception counts as a refusal. If fromBuildValues let a URL or ICE exception
// through unconverted, it would escape from here and fail the test, which is what holds the
// refusals to one type.
bool distributionAccepts(const QuillfenceDeploymentValues &values) {
  try {
    QuillfenceConfiguration::fromBuildValues(values);
    return true;
  } catch (const QuillfenceDeploymentConfigurationException &) {
    return false;
  }
}

TEST(QuillfenceConfigurationTest, FromStringsAppliesEveryServerUrlRule) {
  const std::string cleartext = "Cleartext signaling is restricted to loopback. Use HTTPS for LAN or remote servers.";
  const struct {
    QString url;
    std::string message;
  } cases[] = {
      {"https://quillfence.example-service.net", ""},
      {"https://quillfence.example-service.net/base/path", ""},
      {"https://10.0.0.5:8443", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://[::1]:8080", ""},
      {"http://[0:0:0:0:0:0:0:1]", ""},
      {"HTTP://127.0.0.1", ""},
      {"https://a.net:1", ""},
      {"https://a.net:65535", ""},
      {"https://a.net:0", "The server URL port is invalid."},
      {"https://a.net:65536", "The server URL port is invalid."},
      {"https://a.net:123456", "The server URL port is invalid."},
      {"https://a.net:http", "The signaling server URL is invalid."},
      {"https://a net", "The signaling server URL is invalid."},
      {"https://[::g]", "The signaling server URL is invalid."},
      {"https://a.net/%zz", "The signaling server URL is invalid."},
      {"", "An absolute HTTP(S) server URL is required."},
      {"a.net", "An absolute HTTP(S) server URL is required."},
      {"//a.net", "An absolute HTTP(S) server URL is required."},
      {"https://", "An absolute HTTP(S) server URL is required."},
      {"https:a.net", "An absolute HTTP(S) server URL is required."},
      {"wss://a.net", "Only HTTP or HTTPS server URLs are supported."},
      {"ftp://a.net:65536", "Only HTTP or HTTPS server URLs are supported."},
      {"https://user:pw@a.net", "Credentials, query parameters, and fragments are not allowed."},
      {"https://a.net?x=1", "Credentials, query parameters, and fragments are not allowed."},
      {"https://a.net#top", "Credentials, query parameters, and fragments are not allowed."},
      {"http://localhost:8080", cleartext},
      {"http://127.0.0.2", cleartext},
      {"http://192.168.1.20", cleartext},
      {"http://a.net", cleartext},
  };
  for (const auto &c : cases) EXPECT_EQ(fromStringsRefusal(c.url), c.message) << c.url.toStdString();
}

TEST(QuillfenceConfigurationTest, FromStringsReadsAuthenticationOriginAndIceServers) {
  const auto loopback = QuillfenceConfiguration::fromStrings("http://127.0.0.1:8080", true, "[]", plainBuild());
  EXPECT_TRUE(loopback.allowInsecure());
  EXPECT_FALSE(loopback.authenticationOrigin().has_value());
  EXPECT_FALSE(loopback.isDistributionServer());

  // The host has capitals and the port is the https default. Both are normalised away, so the
  // server URI and the origin derived from it come out as the same lower-case text without :443.
  const auto https =
      QuillfenceConfiguration::fromStrings("https://Quillfence.Example-Service.NET:443", false,
                                           R"([{"urls":"stun:stun.example-service.net"}])", plainBuild());
  EXPECT_EQ(https.serverUri().toString(), "https://quillfence.example-service.net");
  EXPECT_EQ(https.authenticationOrigin()->toString(), "https://quillfence.example-service.net");
  EXPECT_EQ(https.controlPlaneAudience(), "quillfence-control-plane");
  EXPECT_EQ(https.liveSignalingAudience(), "quillfence-live-signaling");
  ASSERT_EQ(https.iceServers().size(), 1u);
  // True although this configuration came from fromStrings, so the answer does not depend on
  // having entered through fromBuildValues.
  EXPECT_TRUE(https.isDistributionServer());

  // The origin keeps an explicit port and drops the path.
  const auto path = QuillfenceConfiguration::fromStrings("https://[::1]:8443/v1", false, "[]", plainBuild());
  EXPECT_EQ(path.authenticationOrigin()->toString(), "https://[::1]:8443");

  // An http server on port 443 has the https origin on the default port.
  const auto port443 = QuillfenceConfiguration::fromStrings("http://127.0.0.1:443", true, "[]", plainBuild());
  EXPECT_FALSE(port443.authenticationOrigin().has_value());

  // ICE failures come from the ICE parser, before the URL rules.
  EXPECT_EQ(fromStringsRefusal("http://a.net", false, "{"), "ICE server configuration is not valid JSON.");
  // One bracket and 16384 spaces make 16385 characters, one over the limit. The text is also
  // unclosed JSON, so the size message shows that the length is checked before parsing.
  EXPECT_EQ(fromStringsRefusal("https://a.net", false, "[" + std::string(16384, ' ')),
            "ICE server configuration exceeds the size limit.");
  // 1 + 16382 + 1 is exactly 16384 characters, which is still accepted: the limit is inclusive.
  EXPECT_EQ(fromStringsRefusal("https://a.net", false, "[" + std::string(16382, ' ') + "]"), "");
}

TEST(QuillfenceConfigurationTest, BuildOriginAndAudiencesAreValidated) {
  const struct {
    std::optional<QString> origin;
    QString controlPlane;
    QString liveSignaling;
    std::string message;
    // Read only for rows with an empty message; the refused rows leave it empty.
    QString expectedOrigin;
  } cases[] = {
      {QString("https://auth.example-service.net/"), "cp", "ls", "", "https://auth.example-service.net"},
      {QString("https://AUTH.example-service.net:9443"), "cp", "ls", "", "https://auth.example-service.net:9443"},
      {QString("https://auth.example-service.net:443"), "cp", "ls", "", "https://auth.example-service.net"},
      {QString("http://auth.example-service.net"), "cp", "ls",
       "The control-plane authentication origin must be an HTTPS origin.", ""},
      {QString("https://auth.example-service.net/v1"), "cp", "ls",
       "The control-plane authentication origin must be an HTTPS origin.", ""},
      {QString("https://u@auth.example-service.net"), "cp", "ls",
       "The control-plane authentication origin must be an HTTPS origin.", ""},
      {QString("https://auth.example-service.net?q"), "cp", "ls",
       "The control-plane authentication origin must be an HTTPS origin.", ""},
      {QString("https://auth.example-service.net:0"), "cp", "ls",
       "The control-plane authentication origin must be an HTTPS origin.", ""},
      {QString("https://"), "cp", "ls", "The control-plane authentication origin must be an HTTPS origin.", ""},
      {QString("not a url"), "cp", "ls", "The control-plane authentication origin must be an HTTPS origin.", ""},
      {std::nullopt, QString(128, 'a'), "a.b:c-d_e", "", "https://a.net"},
      {std::nullopt, QString(129, 'a'), "ls", "The control-plane audience is invalid.", ""},
      {std::nullopt, "", "ls", "The control-plane audience is invalid.", ""},
      {std::nullopt, "quillfence-motion-alerts", "ls", "The control-plane audience is invalid.", ""},
      {std::nullopt, "cp", "quillfence-account-recovery", "The live-signaling audience is invalid.", ""},
      {std::nullopt, "cp", "live signaling", "The live-signaling audience is invalid.", ""},
  };
  for (const auto &c : cases) {
    QuillfenceDeploymentValues build = plainBuild();
    build.authenticationOrigin = c.origin;
    build.controlPlaneAudience = c.controlPlane;
    build.liveSignalingAudience = c.liveSignaling;
    // The server URL and the ICE list are valid in every row, so a message here can only come from
    // the origin or an audience.
    EXPECT_EQ(fromStringsRefusal("https://a.net", false, "[]", build), c.message)
        << c.origin.value_or("-").toStdString();
    // fromStringsRefusal throws away the configuration it builds, so an accepted row is built a
    // second time to read its origin.
    if (c.message.empty()) {
      const auto configuration = QuillfenceConfiguration::fromStrings("https://a.net", false, "[]", build);
      EXPECT_EQ(configuration.authenticationOrigin()->toString(), c.expectedOrigin);
    }
  }
  // A loopback cleartext server gets a control plane only through an explicit origin.
  QuillfenceDeploymentValues build = plainBuild();
  build.authenticationOrigin = QString("https://127.0.0.1:48443");
  const auto local = QuillfenceConfiguration::fromStrings("http://127.0.0.1:8080", true, "[]", build);
  EXPECT_EQ(local.authenticationOrigin()->toString(), "https://127.0.0.1:48443");
}

TEST(QuillfenceConfigurationTest, DistributionAcceptsOnlyCanonicalPublicOrigins) {
  // Three labels of 63, one of 57, three dots and ".net" add up to 189 + 57 + 3 + 4 = 253
  // characters. The refused row that puts one more "a" in front has 254, and its first label grows
  // to 64.
  const QString longHost =
      QString(63, 'a') + "." + QString(63, 'b') + "." + QString(63, 'c') + "." + QString(57, 'd') + ".net";
  ASSERT_EQ(longHost.size(), 253);
  // Spellings that fromStrings would normalise or accept, such as a capital letter, :443 or a
  // path, are refused here instead of being repaired. Reserved names match at a label boundary:
  // cams.example.com is refused with example.com, while notexample.com is accepted although it
  // ends in the same letters. The last label may hold an inner hyphen, as in a.n-t, but 1net is
  // refused.
  const struct {
    QString url;
    bool accepted;
  } cases[] = {
      {"https://quillfence.net", true},
      {"https://media.quillfence-service.org:8443", true},
      {"https://" + longHost, true},
      {"https://a" + longHost, false},
      {"https://quillfence.net/", false},
      {"https://Quillfence.net", false},
      {"https://quillfence.net:443", false},
      {"https://quillfence.net/v1", false},
      {"http://quillfence.net", false},
      {"https://quillfence", false},
      {"https://192.0.2.10", false},
      {"https://[2001:db8::1]", false},
      {"https://127.0.0.1", false},
      {"https://0.0.0.0", false},
      {"https://example.com", false},
      {"https://cams.example.com", false},
      {"https://a.b.example.org", false},
      {"https://box.home.arpa", false},
      {"https://camera.local", false},
      {"https://localhost", false},
      {"https://server.xn--zckzah", false},
      {"https://notexample.com", true},
      {"https://-a.net", false},
      {"https://a-.net", false},
      {"https://a.n-t", true},
      {"https://a.1net", false},
      {"https://a_b.net", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(distributionAccepts(distributionBuild(c.url)), c.accepted) << c.url.toStdString();

  // fromBuildValues takes no allowInsecure argument, and the result reports false. The origin is
  // derived from the server URL and keeps its explicit port.
  const auto accepted = QuillfenceConfiguration::fromBuildValues(distributionBuild("https://quillfence.net:8443"));
  EXPECT_EQ(accepted.authenticationOrigin()->toString(), "https://quillfence.net:8443");
  EXPECT_FALSE(accepted.allowInsecure());
  EXPECT_TRUE(accepted.iceServers().empty());
}

TEST(QuillfenceConfigurationTest, DistributionRefusalsAreAllTheSameException) {
  // The blocks that copy these values each change a single field. Checking first that the base is
  // accepted keeps those refusals from passing for an unrelated reason.
  QuillfenceDeploymentValues values = distributionBuild("https://quillfence.net");
  EXPECT_TRUE(distributionAccepts(values));

  QuillfenceDeploymentValues wrongDigest = values;
  // This is a well-formed digest of another URL, so it is the comparison that must fail and not a
  // check of the format.
  wrongDigest.serverUrlSha256 = QuillfenceConfiguration::serverUrlSha256("https://quillfence.org");
  EXPECT_FALSE(distributionAccepts(wrongDigest));
  QuillfenceDeploymentValues upperDigest = values;
  // Only the letter case differs from the accepted digest, so the comparison has to be
  // case-sensitive.
  upperDigest.serverUrlSha256 = upperDigest.serverUrlSha256.toUpper();
  EXPECT_FALSE(distributionAccepts(upperDigest));

  QuillfenceDeploymentValues badIce = values;
  // fromStrings reports ICE failures with their own exception type; from a distribution build the
  // same kind of failure must arrive as the deployment exception.
  badIce.iceServersJson = R"([{"urls":"http:a.net"}])";
  EXPECT_FALSE(distributionAccepts(badIce));

  QuillfenceDeploymentValues otherOrigin = values;
  // A separate HTTPS origin is fine for fromStrings, but a distribution build may name only the
  // origin of its own server.
  otherOrigin.authenticationOrigin = QString("https://auth.quillfence.net");
  EXPECT_FALSE(distributionAccepts(otherOrigin));
  QuillfenceDeploymentValues sameOrigin = values;
  // The trailing slash still counts as the same origin, although the same slash in the server URL
  // is refused.
  sameOrigin.authenticationOrigin = QString("https://quillfence.net/");
  EXPECT_TRUE(distributionAccepts(sameOrigin));

  QuillfenceDeploymentValues badAudience = values;
  badAudience.controlPlaneAudience = "quillfence-motion-alerts";
  EXPECT_FALSE(distributionAccepts(badAudience));

  QuillfenceDeploymentValues empty = plainBuild();
  empty.serverUrlSha256 = "";
  EXPECT_FALSE(distributionAccepts(empty));

  // The exception takes no arguments, so its text cannot tell which of the checks refused the
  // build.
  EXPECT_EQ(QuillfenceDeploymentConfigurationException().toString(),
            "QuillfenceDeploymentConfigurationException(deployment configuration unavailable)");
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(QuillfenceConfiguration::serverUrlSha256("https://quillfence.net").size(), 64);
}

TEST(QuillfenceConfigurationTest, ConstructorValidatesParsedUrls) {
  // allowInsecure is true here and the URL is already parsed, yet the cleartext rule still applies
  // to a LAN address.
  EXPECT_THROW(QuillfenceConfiguration(QUrl("http://192.168.0.2"), true, std::nullopt, "cp", "ls", {}),
               std::invalid_argument);
  // An explicit origin wins over the one that would be derived from the server, even when only the
  // port differs.
  const QuillfenceConfiguration configuration(QUrl("https://quillfence.net"), false,
                                              QUrl("https://quillfence.net:9443"), "cp", "ls", {});
  EXPECT_EQ(configuration.authenticationOrigin()->toString(), "https://quillfence.net:9443");
  // The host is passed without the brackets it has in a URL. localhost is a name and not an
  // address literal, so it does not count.
  EXPECT_TRUE(QuillfenceConfiguration::isLoopbackHost("::1"));
  EXPECT_FALSE(QuillfenceConfiguration::isLoopbackHost("localhost"));
}

}  // namespace
}  // namespace qf
