#include "dialogs/CDlgInfoLink.h"

// The box's template is not among the main library's yet: callers take
// the system message box.
intptr_t DlgInfoLinkBox(UiWindow, const char*, const char*, uint32_t)
{
    return -1;
}
