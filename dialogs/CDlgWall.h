// The wall window: a full-screen window behind the dialogs of this process
// showing a picture (the dimmed screen), opened with "-noactivate" so that
// it never takes the focus, and holding the input for this process while it
// shows (platform/UiWall.h).
#pragma once

#include <cstdint>
#include <vector>

class CDlgWall
{
public:
    CDlgWall() = default;
    ~CDlgWall() { Quit(); }
    CDlgWall(const CDlgWall&) = delete;
    CDlgWall& operator=(const CDlgWall&) = delete;

    // Shows the wall with the picture (empty: plain) and grabs the input;
    // false when either failed (nothing shows then).
    bool Open(const std::vector<uint32_t>& pixels, int32_t width, int32_t height);
    bool IsOpen() const { return m_wall != 0; }
    // Closes the wall; nothing when it is not open.
    void Quit();

private:
    uintptr_t m_wall = 0;
};

// Closes the wall (the "-quit" of the wall command): the wall may be null.
void DlgWallQuit(CDlgWall* wall);
