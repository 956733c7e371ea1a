// The system's own message box: it wraps the text itself, sizes itself to
// it and turns a web address in the text into a link.
#pragma once

#include "platform/UiDialog.h"

#include <cstdint>

// Shows the box modally: the end code, -1 when it cannot be made.
intptr_t DlgInfoLinkBox(UiWindow parent, const char* text, const char* caption, uint32_t type);
