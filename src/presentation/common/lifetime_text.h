#pragma once
// How much of a credential's lifetime is left, as a person reads it: minutes while there are at most
// 999 of them, and beyond that whole hours, then whole days, so that a long-lived credential shows a
// time ("about 30 d remaining") rather than a cap ("about 999 min remaining"). The units are the
// Devices page's own (min, hr, d). Pure; any thread.
#include <QString>

namespace qf {

// `minutes` is the screen's own count of minutes left (each screen rounds its own way): "42 min" up
// to 999; then "16 hr" (whole hours) below two days; then "30 d" (whole days).
QString lifetimeAmountText(qint64 minutes);

}  // namespace qf
