#pragma once
// A panel that stands over its parent's window the way a modal dialog does, while that window can
// still be closed. The toolkit refuses a window manager's close of any window a modal dialog blocks,
// so a person who closes the application while such a panel is open would see nothing happen. Here
// the panel is shown without toolkit modality instead: while it shows, the window under it takes no
// pointer, key, wheel, touch or shortcut input (a press there brings the panel forward), and a close
// of that window goes through and ends the application as usual. UI thread only.
class QDialog;

namespace qf {

// Shows `dialog` (which has a parent widget) over its parent's window and gives it the focus. The
// window under it takes no input until the dialog is hidden or gone.
void showPanelOverWindow(QDialog *dialog);

}  // namespace qf
