#include "dialogs/DialogTemplates.h"

#include "pkcs11/types/Export.h"

namespace
{

// The templates, sorted by id (none yet).
constexpr UiTemplateTable kTable{nullptr, 0};

} // namespace

const UiTemplateTable* DlgMainTemplates()
{
    return &kTable;
}

extern "C" UVN_EXPORT const UiTemplateTable* UvnDialogTemplates()
{
    return DlgMainTemplates();
}
