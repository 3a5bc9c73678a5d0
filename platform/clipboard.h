#pragma once
// The desktop clipboard as text. On Windows this was the clipboard API; here it is GTK's clipboard
// on X11. An X11 selection is served by its owner's main loop, so every call hands its work to the
// thread that runs the default GLib main context and waits for it (on that thread it runs in place):
// any thread may call, and a call fails after about two seconds when the loop does not answer.
// X11 keeps nothing once its owner exits: what Nubix placed lives while Nubix runs.
#include <expected>
#include <optional>
#include <string>

namespace platform {

// CLIPBOARD is what Ctrl+C and Ctrl+V use; PRIMARY is the last selection, which terminals paste.
enum class Selection { clipboard, primary };

// The selection's text as UTF-8; none when it holds no text (an image, files, no owner).
std::expected<std::optional<std::string>, std::string> selection_text(Selection which);

// Makes this program the selection's owner with `text`. `private_text` also offers the target
// "x-kde-passwordManagerHint" holding "secret", which tells clipboard managers to keep the text
// out of their history (the X11 form of the Windows formats CanIncludeInClipboardHistory and
// CanUploadToCloudClipboard set to 0).
std::expected<void, std::string> set_selection_text(Selection which, const std::string& text, bool private_text);

}  // namespace platform
