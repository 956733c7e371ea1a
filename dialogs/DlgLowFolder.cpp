/*
 * Passes the dialogs' private folder and file calls straight to the foundation helpers, adding
 * only a trace line when no private folder can be had.
 */
#include "dialogs/DlgLowFolder.h"

#include "foundation/helper/PrivateFolder.h"
#include "foundation/trace/Trace.h"

bool DlgIsPrivateFolder(const char* path, bool makePrivate)
{
    return HelperIsPrivateFolder(path, makePrivate);
}

bool DlgGetLowFolder(char* buffer, size_t size)
{
    if (HelperGetPrivateFolder(buffer, size))
        return true;
    TraceWrite("Dlg - No private folder for exchange files");
    return false;
}

bool DlgWriteOwnerOnlyFile(const std::string& path, const void* data, size_t length)
{
    return HelperWriteOwnerOnlyFile(path, data, length);
}
