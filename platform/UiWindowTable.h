// The one table of windows behind the window walk of Ui.h, for the dialog
// manager: the windows it makes enter it, so that the walk, the titles and
// UiFindWindow see dialogs and their controls as they see any window.
#pragma once

#include "platform/Ui.h"

#include <cstdint>
#include <string>

// Adds a window below parent (0: top-level); its handle, 0 when parent is
// not a window.
UiWindow UiWindowTableAdd(UiWindow parent, uint32_t processId, const std::string& className,
                          const std::string& title);
// Removes the window and everything below it.
void UiWindowTableRemove(UiWindow window);
bool UiWindowTableSetText(UiWindow window, const std::string& text);
bool UiWindowTableGetText(UiWindow window, std::string& text);
