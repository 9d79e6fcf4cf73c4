/*
 * Reads the battery's charge level and charging state by fetching the property map of UPower's
 * display device over D-Bus and checking the entries each read needs. Both public reads go through
 * displayDeviceProperties(), which makes one GetAll call and turns a disconnected bus, an error
 * reply or an odd payload into BatteryReadError. Nothing is cached, so a level and a state read
 * one after the other come from two separate answers.
 */
#include "platform/power/upower_battery_reader.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <QCoroDBus>

#include <cmath>

namespace qf {

namespace {

const char *const kService = "org.freedesktop.UPower";
const char *const kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
const char *const kDeviceInterface = "org.freedesktop.UPower.Device";

// UPower's device states.
enum : uint {
  kUnknown = 0,
  kCharging = 1,
  kDischarging = 2,
  kEmpty = 3,
  kFull = 4,
  kPendingCharge = 5,
  kPendingDischarge = 6
};

}  // namespace

UPowerBatteryReader::UPowerBatteryReader(QDBusConnection bus) : bus_(std::move(bus)) {}

QCoro::Task<QVariantMap> UPowerBatteryReader::displayDeviceProperties() {
  if (!bus_.isConnected()) throw BatteryReadError("The system bus is unavailable.");
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kDisplayDevice),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
  call << QString::fromLatin1(kDeviceInterface);
  // When kCallTimeout passes, Qt settles the call with an error message; its type is not
  // ReplyMessage, so a timeout ends in the throw below.
  auto pending = bus_.asyncCall(call, static_cast<int>(kCallTimeout.count()));
  const QDBusMessage reply = co_await pending;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
    throw BatteryReadError("UPower did not answer.");
  }
  QVariantMap properties;
  const QVariant first = reply.arguments().constFirst();
  // QtDBus hands over a nested a{sv} map still marshalled, as a QDBusArgument that has to be
  // streamed out; a map that is already unpacked is taken as it is.
  if (first.canConvert<QDBusArgument>()) {
    first.value<QDBusArgument>() >> properties;
  } else if (first.typeId() == QMetaType::QVariantMap) {
    properties = first.toMap();
  } else {
    throw BatteryReadError("UPower answered an unexpected value.");
  }
  co_return properties;
}

QCoro::Task<int> UPowerBatteryReader::batteryLevel() {
  auto reading = displayDeviceProperties();
  const QVariantMap properties = co_await std::move(reading);
  const QVariant present = properties.value(QStringLiteral("IsPresent"));
  const QVariant percentage = properties.value(QStringLiteral("Percentage"));
  // A property missing from the map gives an invalid QVariant, whose type is not Bool, so it fails
  // here just like an absent battery.
  if (present.typeId() != QMetaType::Bool || !present.toBool()) throw BatteryReadError("No battery is present.");
  if (percentage.typeId() != QMetaType::Double) throw BatteryReadError("UPower answered an unexpected value.");
  const double value = percentage.toDouble();
  // NaN, infinities and huge magnitudes are refused before lround and the cast to int, which could
  // not represent them. Halves round away from zero: 79.5 becomes 80.
  if (!std::isfinite(value) || std::fabs(value) > 1e6) throw BatteryReadError("UPower answered an unexpected value.");
  co_return static_cast<int>(std::lround(value));
}

QCoro::Task<BatteryChargeState> UPowerBatteryReader::batteryState() {
  auto reading = displayDeviceProperties();
  const QVariantMap properties = co_await std::move(reading);
  const QVariant present = properties.value(QStringLiteral("IsPresent"));
  const QVariant state = properties.value(QStringLiteral("State"));
  if (present.typeId() != QMetaType::Bool || state.typeId() != QMetaType::UInt) {
    throw BatteryReadError("UPower answered an unexpected value.");
  }
  // An absent battery is an answer here, whereas batteryLevel() throws. The type checks come
  // first, so a map without State fails even when IsPresent is false.
  if (!present.toBool()) co_return BatteryChargeState::undetermined;
  switch (state.toUInt()) {
    case kCharging: co_return BatteryChargeState::charging;
    case kDischarging:
    case kEmpty:
    case kPendingDischarge: co_return BatteryChargeState::discharging;
    case kFull: co_return BatteryChargeState::full;
    case kPendingCharge: co_return BatteryChargeState::connectedNotCharging;
    // kUnknown and numbers outside the list, such as 9, end here.
    default: co_return BatteryChargeState::undetermined;
  }
}

}  // namespace qf
