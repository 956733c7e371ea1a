/*
 * Keeps at most one wall, its handle zero when none: Open closes the previous one first, and Quit
 * may be repeated.
 */
#include "dialogs/CDlgWall.h"

#include "platform/UiWall.h"

bool CDlgWall::Open(const std::vector<uint32_t>& pixels, int32_t width, int32_t height)
{
    Quit();
    m_wall = UiWallOpen(pixels, width, height, true);
    return m_wall != 0;
}

void CDlgWall::Quit()
{
    if (m_wall)
        UiWallClose(m_wall);
    m_wall = 0;
}

void DlgWallQuit(CDlgWall* wall)
{
    if (wall)
        wall->Quit();
}
