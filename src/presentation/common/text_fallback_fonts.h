#pragma once
// The packaged families that draw what the application's text family lacks, so that a name typed in
// another script or with an emoji is drawn as typed: colour emoji (fonts-noto-color-emoji), Chinese,
// Japanese and Korean (fonts-droid-fallback), the Indic and South-East Asian scripts of Noto's
// interface fonts (fonts-noto-ui-core), Ethiopic (fonts-sil-abyssinica) and Tibetan
// (fonts-tibetan-machine); the text family itself draws Latin, Greek, Cyrillic, Armenian,
// Georgian, Hebrew and Arabic. Registered as the text family's substitutes they are asked, in this
// order, before any other font of the machine.
// UI thread only: they are read from the application's font database.
#include <QString>
#include <QStringList>

namespace qf {

// The installed fallback families, in the order a missing character is looked up in them.
QStringList textFallbackFamilies();

// Makes them the substitutes of the text family; again is harmless.
void registerTextFallbackFonts();

// True when every character of `text` that is drawn (spaces aside) has a glyph in the text family or
// one of its packaged fallbacks: what a screen shows of it has no missing-glyph box.
bool packagedFontsDraw(const QString &text);

}  // namespace qf
