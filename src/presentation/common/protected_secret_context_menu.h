#pragma once
// The reduced text-selection menu of secret fields: copy and select-all, plus paste when the caller
// allows it, each only when the field can perform it now. Cut, delete, undo, redo and every other
// item never appear. UI thread only.
class QLineEdit;
class QMenu;

namespace qf {

// The menu to show, owned by the caller, or nullptr when no item remains (then no menu is shown).
QMenu *buildProtectedSecretContextMenu(QLineEdit *field, bool pasteAllowed);

// Makes the field show that menu on a context-menu request.
void installProtectedSecretContextMenu(QLineEdit *field, bool pasteAllowed);

}  // namespace qf
