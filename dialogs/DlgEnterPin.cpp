/*
 * Gets a token's PIN by choosing between a credential prompt and dialogs held as function pointers
 * in a process-wide table. The entry point first settles the slot and answers at once when that
 * slot is logged in; otherwise the advanced mode picks the route. A dialog must have been
 * installed in the table before a request needs it, or the request ends as cancelled. An exception
 * on the way ends the same way.
 */
#include "dialogs/DlgEnterPin.h"

#include "client/CertificateLookup.h"
#include "client/LoginHelpers.h"
#include "dialogs/CDlg.h"
#include "dialogs/DlgCredUi.h"
#include "foundation/trace/Trace.h"
#include "platform/UiDialog.h"
#include "platform/UiPaint.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

// How long the PIN path waits for a parent window that is not shown yet.
constexpr std::chrono::milliseconds kParentPause{111};

// Entries are null before any start-up initialiser runs, so dialogs can install themselves at load
// without a later reset wiping them.
std::atomic<DlgNativePinFunction> g_native[kDlgNativePinDialogCount];

const char* NativeName(DlgNativePinDialog dialog)
{
    return dialog == DlgNativePinDialog::EnterPinEx ? "DlgEnterPinEx" : "DlgEnterPin";
}

int RunNative(UiWindow parent, ShowDialogParams* params, uint32_t timeoutSeconds, int advancedMode)
{
    int dialogMode = 0;
    const DlgNativePinDialog dialog = DlgNativePinDialogFor(advancedMode, &dialogMode);
    if (advancedMode == 3)
    {
        // The credential prompt logs the token in itself.
        const int prompted = DlgCredUILogon(params);
        // 1 and 2 are final answers; only a negative result, where nothing was asked, goes on to
        // the plain dialog in mode 0.
        if (prompted >= 0)
            return prompted;
        TraceWrite("DlgEnterPin - No credential prompt, native dialog");
    }
    // Read once into a local, so a concurrent removal cannot turn the pointer null between the
    // test and the call.
    const DlgNativePinFunction run = g_native[static_cast<int>(dialog)].load();
    if (!run)
    {
        TraceWrite("DlgEnterPin - No native dialog %s", NativeName(dialog));
        return 2;
    }
    const bool pinPad = HelperPkcs11HasPinPad(params->slotId);
    const int result = run(dialogMode, pinPad, params, timeoutSeconds, parent);
    if (parent)
        UiInvalidate(parent);
    return result;
}

} // namespace

void DlgSetNativePinDialog(DlgNativePinDialog dialog, DlgNativePinFunction function)
{
    const int index = static_cast<int>(dialog);
    if (index >= 0 && index < kDlgNativePinDialogCount)
        g_native[index].store(function);
}

DlgNativePinDialog DlgNativePinDialogFor(int advancedMode, int* dialogMode)
{
    int mode = 0;
    DlgNativePinDialog dialog = DlgNativePinDialog::EnterPin;
    if (advancedMode == 1)
    {
        dialog = DlgNativePinDialog::EnterPinEx;
        mode = 1;
    }
    else if (advancedMode == 2)
        mode = 2;
    if (dialogMode)
        *dialogMode = mode;
    return dialog;
}

int DlgEnterPin(UiWindow parent, ShowDialogParams* params, uint32_t timeoutSeconds)
{
    TraceWrite("DlgEnterPin ...");
    int result = 2;
    try
    {
        if (params)
        {
            if (parent && !UiIsWindowVisible(parent))
                std::this_thread::sleep_for(kParentPause);
            const bool withCertificate = params->certificate && params->certificateLength > 0;
            // Without a certificate the mode is always 0, so the credential prompt is never
            // reached.
            const int mode = withCertificate ? DlgGetAdvancedMode() : 0;
            TraceWrite("DlgEnterPin - Advanced mode %s", DlgAdvancedModeName(mode));
            // The slot of the certificate's key pair; none found leaves 0.
            CK_SLOT_ID found = 0;
            // Must come before the login check, which would otherwise ask about slot 0.
            if (params->slotId == 0 && withCertificate &&
                HelperPkcs11HasKeyPair(&found, params->certificate, params->certificateLength))
                params->slotId = found;
            if (HelperPkcs11IsLoggedIn(params->slotId))
            {
                TraceWrite("DlgEnterPin - Already logged in");
                result = 1;
            }
            else
                result = RunNative(parent, params, timeoutSeconds, mode);
        }
    }
    catch (...)
    {
        TraceWrite("DlgEnterPin - Exception");
        result = 2;
    }
    TraceWrite("DlgEnterPin ... %s", result == 1 ? "OK" : "CANCEL");
    return result;
}
