#include "dialogs/DialogTemplates.h"

#include "pkcs11/types/Export.h"

#include <iterator>

namespace
{

// 268: the information-link box (CDlgInfoLink).  The hidden static marks
// the text area; the box sizes itself to its text and shows either OK or
// Yes and No.  The texts are placeholders the box overwrites.
constexpr UiControlTemplate kInfoLinkControls[] = {
    {1, UiControlKind::DefaultButton, 105, 50, 50, 14, "&OK", 0},
    {6, UiControlKind::Button, 77, 50, 50, 14, "&Yes", UI_CS_HIDDEN},
    {7, UiControlKind::Button, 133, 50, 50, 14, "&No", UI_CS_HIDDEN},
    {317, UiControlKind::Static, 40, 12, 210, 30, "", UI_CS_HIDDEN},
};

// The templates, sorted by id.
constexpr UiDialogTemplate kTemplates[] = {
    {268, "Information", 260, 71, "", 0, 0, kInfoLinkControls, std::size(kInfoLinkControls)},
};

constexpr UiTemplateTable kTable{kTemplates, std::size(kTemplates)};

} // namespace

const UiTemplateTable* DlgMainTemplates()
{
    return &kTable;
}

extern "C" UVN_EXPORT const UiTemplateTable* UvnDialogTemplates()
{
    return DlgMainTemplates();
}
