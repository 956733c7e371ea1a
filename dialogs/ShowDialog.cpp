/*
 * Opens one of two dialogs by its id and returns the button code. ShowDialogEx is the entry point
 * and keeps exceptions from its callers; ShowDialog runs the refresh hook, makes sure the PKCS#11
 * client is initialised, shows the dialog and undoes its own initialisation. The hook is the only
 * state held here.
 */
#include "dialogs/ShowDialog.h"

#include "client/CWrapperPkcs11.h"
#include "dialogs/DlgInsertCard.h"
#include "dialogs/DlgPinLogon.h"
#include "foundation/trace/Trace.h"
#include "platform/UiPaint.h"

#include <atomic>

namespace
{

std::atomic<ShowDialogRefresh> g_refresh{nullptr};

int32_t ShowDialog(UiWindow parent, uint32_t dialogId, ShowDialogParams* params)
{
    TraceWrite("ShowDialog ...");
    if (const ShowDialogRefresh refresh = g_refresh.load(std::memory_order_acquire))
        refresh();
    CWrapperPkcs11& p11 = WrapperPkcs11();
    // Bound for this call only when nobody in the process holds the client;
    // when that fails the dialog still runs and reports its token errors.
    bool initialised = false;
    if (p11.InitializeCount() == 0)
    {
        const CK_RV rv = p11.C_Initialize(nullptr);
        // Remembers whether this call has to do the C_Finalize below; a client that was already in
        // use is left alone.
        initialised = rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    // Stays 0 for an unknown dialog id.
    int32_t result = 0;
    if (dialogId == SHOW_DIALOG_PIN_LOGON)
        result = DlgPinLogon(parent, params);
    else if (dialogId == SHOW_DIALOG_INSERT_CARD)
        result = params
                     ? DlgInsertCard(parent, params->certificate, params->certificateLength, &params->slotId)
                     : DlgInsertCard(parent, nullptr, 0, nullptr);
    if (initialised)
        p11.C_Finalize(nullptr);
    if (result == 1)
        TraceWrite("ShowDialog ... OK");
    else if (result == 2)
        TraceWrite("ShowDialog ... CANCEL");
    else
        TraceWrite("ShowDialog ... (%d)", result);
    if (parent)
        UiInvalidate(parent);
    return result;
}

} // namespace

void ShowDialogSetRefresh(ShowDialogRefresh refresh)
{
    // Pairs with the acquire load in ShowDialog, so a thread that sees the hook also sees what was
    // written before it was set.
    g_refresh.store(refresh, std::memory_order_release);
}

extern "C" int32_t ShowDialogEx(UiWindow parent, uint32_t dialogId, ShowDialogParams* params)
{
    try
    {
        return ShowDialog(parent, dialogId, params);
    }
    catch (...)
    {
        TraceWrite("ShowDialog - Exception");
        // An exception looks like a cancel to the caller.
        return 2;
    }
}
