#pragma once
// The tinted cards every account screen builds on: the account tones, a surface card tinted with one
// of them, and the error, success and warning banners. Built from plain values; they hold no state.
// UI thread only.
#include <QColor>
#include <QString>

class QWidget;

namespace qf {

namespace account_tones {
inline constexpr QRgb kError = qRgb(0xFF, 0x66, 0x75);
inline constexpr QRgb kSuccess = qRgb(0x5F, 0xE0, 0xC0);
inline constexpr QRgb kWarning = qRgb(0xF4, 0xB8, 0x60);
inline constexpr QRgb kInformation = qRgb(0x78, 0xA6, 0xFF);
inline constexpr QRgb kMuted = qRgb(0xAF, 0xBA, 0xC9);
}  // namespace account_tones

enum class AccountBanner { error, success, warning };

// A surface card tinted with `tone` (`share` of it over the card surface, 10 % unless said) around `content`.
QWidget *tintedAccountCard(QRgb tone, QWidget *content, const QString &key = {}, double share = 0.10);
// A card of the banner's tone with its message; announced to assistive technology when shown.
QWidget *accountBanner(AccountBanner kind, const QString &text, const QString &key = {});

}  // namespace qf
