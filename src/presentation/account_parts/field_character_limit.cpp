#include "presentation/account_parts/field_character_limit.h"

#include <QLineEdit>
#include <QValidator>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace qf {
namespace {

bool pairAt(const QString &text, qsizetype i) {
  return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
}

qsizetype codePointCount(const QString &text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); i += pairAt(text, i) ? 2 : 1) ++count;
  return count;
}

// The index just after the first `codePoints` code points.
qsizetype indexAfter(const QString &text, qsizetype codePoints) {
  qsizetype i = 0;
  for (; i < text.size() && codePoints > 0; --codePoints) i += pairAt(text, i) ? 2 : 1;
  return i;
}

// An edit leaves the cursor after what it added: the characters just before the cursor are cut, so
// what the field held before stays whole. A text set whole that is too long loses its end.
class CharacterLimitValidator final : public QValidator {
 public:
  CharacterLimitValidator(int maxCharacters, QObject *parent) : QValidator(parent), max_(maxCharacters) {}

  State validate(QString &input, int &pos) const override {
    const qsizetype total = codePointCount(input);
    if (total <= max_) return Acceptable;
    const qsizetype excess = total - max_;
    const qsizetype cursor = std::clamp<qsizetype>(pos, 0, input.size());
    const qsizetype beforeCursor = codePointCount(input.left(cursor));
    if (beforeCursor >= excess) {
      const qsizetype start = indexAfter(input, beforeCursor - excess);
      input.remove(start, cursor - start);
      pos = static_cast<int>(start);
    } else {
      input.truncate(indexAfter(input, max_));
      pos = static_cast<int>(input.size());
    }
    cut_ = true;
    return Acceptable;
  }

  // Whether an edit was cut since last asked.
  bool takeCut() { return std::exchange(cut_, false); }

 private:
  int max_;
  mutable bool cut_ = false;
};

}  // namespace

void limitFieldCharacters(QLineEdit *field, int maxCharacters, std::function<void(bool cut)> edited) {
  auto *validator = new CharacterLimitValidator(maxCharacters, field);
  field->setValidator(validator);
  auto report = std::make_shared<std::function<void(bool)>>(std::move(edited));
  // A typed or pasted edit says it was edited, then that the text changed; one set whole (through
  // assistive technology, which replaces the field's text) only that the text changed: each is told once.
  auto toldByEdit = std::make_shared<std::optional<QString>>();
  QObject::connect(field, &QLineEdit::textEdited, validator, [validator, report, toldByEdit](const QString &text) {
    *toldByEdit = text;
    if (*report) (*report)(validator->takeCut());
  });
  QObject::connect(field, &QLineEdit::textChanged, validator, [validator, report, toldByEdit](const QString &text) {
    if (std::exchange(*toldByEdit, std::nullopt) == text) return;
    if (*report) (*report)(validator->takeCut());
  });
}

QString fieldCutNotice(int maxCharacters) {
  return QStringLiteral("Cut to %1 characters, the most this field holds. Check the end of what was kept.")
      .arg(maxCharacters);
}

QString fieldLimitNote(int maxCharacters) { return QStringLiteral("At most %1 characters.").arg(maxCharacters); }

}  // namespace qf
