#pragma once
// The only screen of a build whose deployment values were rejected: one centred, scrollable card
// with a cloud-off icon, the heading, the body and a panel that tells the administrator what to do.
// It never says which value was wrong and has no controls. UI thread only.
#include <QWidget>

namespace qf {

class ConfigurationUnavailableScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kCardKey = "deployment-configuration-unavailable";
  static constexpr const char *kHeadingKey = "deployment-configuration-unavailable-heading";
  static constexpr const char *kHeading = "Deployment configuration unavailable";
  static constexpr const char *kBody =
      "This build is not connected to a trusted Quillfence service. Pairing, accounts, live sessions, and "
      "shared media remain closed.";
  static constexpr const char *kPanel =
      "This build's deployment values (service address, authentication origin, protocol audiences, or ICE "
      "configuration) were rejected. Ask the administrator to rebuild Quillfence with values accepted by the "
      "distribution preflight.";

  explicit ConfigurationUnavailableScreen(QWidget *parent = nullptr);
};

}  // namespace qf
