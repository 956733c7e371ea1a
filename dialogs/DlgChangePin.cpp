/*
 * Changes or unblocks a token's user PIN, from a dialog or straight from command-line values. Both
 * operations share one path, with PinChange choosing the module call, the texts and the option
 * names. Command resolves the token to a slot, then either goes to OnToken with both PINs or
 * through the public show functions to ShowDialog. PIN texts are wiped when each step is done with
 * them.
 */
#include "dialogs/DlgChangePin.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateLists.h"
#include "client/LoginHelpers.h"
#include "client/SlotHelpers.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/CDlgChangePin.h"
#include "dialogs/CDlgUnlockPin.h"
#include "dialogs/DlgLinksAction.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Room of a command-line value (token designation or PIN).
constexpr size_t kOptionSize = 65;
// A longer token designation is first looked up as a certificate.
constexpr size_t kSlotDigits = 4;
// Characters without the terminator; the buffer in ShowDialog adds one for it.
constexpr size_t kThumbprintSize = 64;

// A PIN text in UTF-8 for the module, wiped when it goes; an empty or null
// text is a null PIN of length 0.
class CModulePin
{
public:
    // The member stays null both for an empty text and for a failed conversion; Converted tells
    // the two apart.
    explicit CModulePin(const char* text)
    {
        if (text && text[0])
            m_length = AnsiToUtf8(text, &m_text);
    }
    ~CModulePin()
    {
        // The wipe must come before the free, while the memory still belongs to this object.
        if (m_text)
            SecureWipe(m_text, static_cast<size_t>(m_length));
        std::free(m_text);
    }
    CModulePin(const CModulePin&) = delete;
    CModulePin& operator=(const CModulePin&) = delete;

    CK_UTF8CHAR_PTR Data() const { return reinterpret_cast<CK_UTF8CHAR_PTR>(m_text); }
    // Tied to the pointer, so a null PIN has length 0 whatever the conversion returned.
    CK_ULONG Length() const { return m_text ? static_cast<CK_ULONG>(m_length) : 0; }
    // False when a text was given but could not be converted.
    bool Converted(const char* text) const { return !(text && text[0]) || m_text; }

private:
    char* m_text = nullptr;
    int64_t m_length = 0;
};

// Selects between C_SetPIN and C_UnlockPIN, and with them the dialog, link action and option
// names.
enum class PinChange
{
    Change,
    Unlock,
};

CK_RV OnToken(PinChange kind, CK_SLOT_ID slot, const char* first, const char* newPin)
{
    const bool unlock = kind == PinChange::Unlock;
    const CModulePin firstPin(first);
    const CModulePin secondPin(newPin);
    // Without this test a failed conversion would reach the module as a null PIN, which asks for
    // entry on a PIN pad instead of using the given text.
    if (!firstPin.Converted(first) || !secondPin.Converted(newPin))
        return CKR_HOST_MEMORY;
    // Opened only after both texts are converted; the token call below needs its handle.
    CHelperSession session(slot);
    if (!session.IsOpen())
    {
        TraceWrite(unlock ? "UnlockPin - Failed to open session for slot %d"
                          : "ChangePin - Failed to open session for slot %d",
                   static_cast<int>(slot));
        // The caller gets the reason the session failed, not a general error.
        return session.OpenResult();
    }
    CWrapperPkcs11& client = WrapperPkcs11();
    const CK_RV rv = unlock ? client.C_UnlockPIN(session.Handle(), firstPin.Data(), firstPin.Length(),
                                                 secondPin.Data(), secondPin.Length())
                            : client.C_SetPIN(session.Handle(), firstPin.Data(), firstPin.Length(),
                                              secondPin.Data(), secondPin.Length());
    if (rv != CKR_OK)
        TraceWrite(unlock ? "UnlockPin - Failed to unlock pin for slot %d"
                          : "ChangePin - Failed to change pin for slot %d",
                   static_cast<int>(slot));
    return rv;
}

int ShowDialog(PinChange kind, UiWindow parent, ShowDialogParams* params)
{
    const bool unlock = kind == PinChange::Unlock;
    const char* name = unlock ? "DlgUnlockPin" : "DlgChangePin";
    TraceWrite("%s ...", name);
    // Without a record the dialog is still shown, for slot 0.
    const CK_SLOT_ID slot = params ? params->slotId : 0;
    char thumbprint[kThumbprintSize + 1] = "";
    // The thumbprint is optional: without a certificate the text stays empty and the link action
    // receives null.
    if (params && params->certificate && params->certificateLength)
        CertificateGetThumbprintText(params->certificate, params->certificateLength, thumbprint,
                                     sizeof thumbprint);
    // Tried before the PIN pad query and the dialog, so a link action that ran replaces both; 0
    // keeps it apart from IDOK and IDCANCEL.
    if (DlgLinksAction(unlock ? "UnlockPin" : "ChangePIN", parent, static_cast<uint32_t>(slot),
                       thumbprint[0] ? thumbprint : nullptr, nullptr, nullptr))
        return 0;
    const bool pinPad = HelperPkcs11HasPinPad(slot);
    intptr_t result = IDCANCEL;
    if (unlock)
    {
        CDlgUnlockPin dialog(slot, pinPad, parent);
        result = dialog.DoModal();
    }
    else
    {
        CDlgChangePin dialog(slot, pinPad, parent);
        result = dialog.DoModal();
    }
    TraceWrite("%s ... %s", name, result == IDOK ? "OK" : "CANCEL");
    // Any other dialog result, including a failure to show it, counts as cancel, so callers see
    // just two values besides 0.
    return result == IDOK ? IDOK : IDCANCEL;
}

// The certificate and slot a token designation names; false without a
// slot.  The certificate found is released by the caller.
bool TokenOf(const char* value, CCertificate** found, CK_SLOT_ID* slot)
{
    *found = nullptr;
    *slot = 0;
    const size_t length = std::strlen(value);
    // "12" goes straight to the slot lookup, while "12345" is first tried as a certificate, both
    // as text and as raw bytes. The match counts only if it comes with a slot.
    if (length > kSlotDigits &&
        CertificateFindByKeyId(value, reinterpret_cast<const uint8_t*>(value), length, found, slot) &&
        *found && *slot)
        return true;
    // A certificate found without a slot is of no use here; it is released and cleared before the
    // value is read as slot text, so the caller never frees it twice.
    CertificateFree(*found);
    *found = nullptr;
    *slot = HelperPkcs11SlotFromText(value);
    return *slot != 0;
}

// The command of either kind: options of the token and of the two PINs.
int Command(PinChange kind, UiWindow window, const char* commandLine)
{
    const bool unlock = kind == PinChange::Unlock;
    char token[kOptionSize] = "";
    char first[kOptionSize] = "";
    char second[kOptionSize] = "";
    int result = IDCANCEL;
    CCertificate* found = nullptr;
    try
    {
        HelperGetOption(commandLine, unlock ? "-unlockpin" : "-changepin", token, sizeof token);
        HelperGetOption(commandLine, unlock ? "-puk" : "-oldpin", first, sizeof first);
        HelperGetOption(commandLine, unlock ? "-pin" : "-newpin", second, sizeof second);
        CK_SLOT_ID slot = 0;
        if (TokenOf(token, &found, &slot))
        {
            // One PIN alone is not enough: the dialog opens and the given one is not used. On this
            // direct path 0 is CKR_OK, whereas 0 from the dialog path means a link action ran.
            if (first[0] && second[0])
                result = static_cast<int>(OnToken(kind, slot, first, second));
            else
            {
                ShowDialogParams params{};
                params.slotId = slot;
                // The certificate found is held until the dialogs below have returned.
                if (found)
                    found->GetEncoding(&params.certificate, &params.certificateLength);
                result = unlock ? DlgUnlockPin(window, &params) : DlgChangePin(window, &params);
                // A PIN that must be changed cannot be skipped.
                CK_TOKEN_INFO info{};
                // Repeats only for a change that was cancelled. OK, a link action, unreadable
                // token information or a cleared flag ends the loop; the token is asked again each
                // time, since its state may have changed meanwhile.
                while (!unlock && result == IDCANCEL &&
                       WrapperPkcs11().C_GetTokenInfo(slot, &info) == CKR_OK &&
                       (info.flags & CKF_USER_PIN_TO_BE_CHANGED))
                    result = DlgChangePin(window, &params);
            }
        }
    }
    catch (...)
    {
        // The result is assigned only from completed calls, so an exception ends as IDCANCEL.
        TraceWrite("Dlg - Exception");
    }
    // The try block has no return in it, so the release and both wipes are reached after success,
    // cancel and exception alike.
    CertificateFree(found);
    SecureWipe(first, sizeof first);
    SecureWipe(second, sizeof second);
    return result;
}

} // namespace

CK_RV DlgChangePinOnToken(CK_SLOT_ID slot, const char* oldPin, const char* newPin)
{
    return OnToken(PinChange::Change, slot, oldPin, newPin);
}

CK_RV DlgUnlockPinOnToken(CK_SLOT_ID slot, const char* unlockPin, const char* newPin)
{
    return OnToken(PinChange::Unlock, slot, unlockPin, newPin);
}

int DlgChangePin(UiWindow parent, ShowDialogParams* params)
{
    return ShowDialog(PinChange::Change, parent, params);
}

int DlgUnlockPin(UiWindow parent, ShowDialogParams* params)
{
    return ShowDialog(PinChange::Unlock, parent, params);
}

int DlgChangePinCommand(UiWindow window, const char* commandLine)
{
    return Command(PinChange::Change, window, commandLine);
}

int DlgUnlockPinCommand(UiWindow window, const char* commandLine)
{
    return Command(PinChange::Unlock, window, commandLine);
}
