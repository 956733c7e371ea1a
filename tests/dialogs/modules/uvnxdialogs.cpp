// A component of the system with dialogs of its own but not all of them: its
// file name, prefix + "x" + word, leads CDlg::DoModal to the main library
// beside it for the templates it lacks.  The tests run its dialogs on the
// headless backend of the component's own platform layer.
#include "dialogs/CDlg.h"
#include "pkcs11/types/Export.h"
#include "platform/UiDialogScript.h"

namespace
{
const UiControlTemplate kOwnControls[] = {
    {IDOK, UiControlKind::DefaultButton, 10, 10, 50, 14, "&OK", 0},
};
const UiDialogTemplate kOwnTemplates[] = {
    {500, "Own", 80, 40, "", 0, 0, kOwnControls, 1},
};
const UiTemplateTable kOwn = {kOwnTemplates, 1};
} // namespace

// Runs dialog id with the button pressed: its end code, and the template id
// of the dialog that was shown (0: none).
extern "C" UVN_EXPORT intptr_t ComponentRunDialog(uint32_t id, uint32_t press, uint32_t* shownTemplate)
{
    UiScriptUseHeadless(true);
    UiScriptReset();
    UiScriptSetStallTime(2000);
    CDlg::SetModuleTemplates(&kOwn);
    UiScriptPress(id, press);
    CDlg dialog(id, "Component");
    const intptr_t result = dialog.DoModal();
    const auto shown = UiScriptShownDialogs();
    *shownTemplate = shown.empty() ? 0 : shown.front().templateId;
    UiScriptReset();
    return result;
}
