#pragma once
// A length limit on a line field that says when it cut: the field holds at most `maxCharacters`
// characters (code points, so an emoji counts once and is never cut in half); an edit that would go
// beyond keeps the field's text and as much of what was typed or pasted as fits, like a field's own
// maximum length, and `edited` is told after every edit of the person's whether that edit was cut:
// typed, pasted, or set whole through assistive technology.
// The limit lives as long as the field. UI thread only.
#include <QString>

#include <functional>

class QLineEdit;

namespace qf {

void limitFieldCharacters(QLineEdit *field, int maxCharacters, std::function<void(bool cut)> edited);

// What a field says after an edit of the person's was cut: "Cut to <n> characters, the most this
// field holds. Check the end of what was kept."
QString fieldCutNotice(int maxCharacters);

// What a limited field says beside it from the start, before anything is typed: "At most <n>
// characters."
QString fieldLimitNote(int maxCharacters);

}  // namespace qf
