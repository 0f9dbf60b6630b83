// Clipboard text for the clipboard watcher, read through GTK on the main thread, and a change
// counter that moves whenever the clipboard gets a new owner (every copy, even of the same text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel::sysint {

// The most text taken from the clipboard, counted in UTF-16 code units (2 MiB of UTF-16).
inline constexpr size_t kMaxClipboardUnits = 1'048'576;

// The clipboard's text: empty when it holds none (nothing, or only an image). Ends at the first
// NUL and is cut to kMaxClipboardUnits. Callable from any thread; the read itself happens on the
// GTK main thread. Errors: "clipboard busy" when the owner does not hand the text over in time,
// "clipboard unavailable: no display is open" when no GTK main loop with a display runs.
Result<std::string> ClipboardText();

// Counts the clipboard's changes of owner since the first call (which starts counting). Reads
// that see a new number know the clipboard changed. Callable from any thread.
uint64_t ClipboardSequence();

// text up to its first NUL, cut at a character boundary to at most maxUnits UTF-16 code units
// (a character beyond U+FFFF counts two).
std::string ClipClipboardText(std::string_view text, size_t maxUnits = kMaxClipboardUnits);

}  // namespace corvel::sysint
