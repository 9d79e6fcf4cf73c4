#pragma once
// The file side of frame capture: the per-user private directory the engine writes frames below,
// and the residue scrub. Entry types are always read with lstat, so a link is removed as a link
// and never followed. Synchronous; throws FrameCaptureException with the fixed messages, or the
// seams' own failures.
#include <QString>

#include <functional>

namespace qf {

// "quillfence-frames" in the user's runtime directory ($XDG_RUNTIME_DIR when it is an owner-only
// directory of this user), else in the user's cache directory; created 0700 and verified.
QString privateFrameResidueDirectory();

// Deletes one entry: a file or a link itself (unlink), or an empty directory (rmdir).
void deleteFrameResidueEntry(const QString &path);

// Deletes "captureFrame.png" and every "quillfence-frame-" entry directly in the directory that
// `directory` names, each verified gone.
void scrubFrameResidue(const std::function<QString()> &directory,
                       const std::function<void(const QString &)> &deleteEntry);

}  // namespace qf
