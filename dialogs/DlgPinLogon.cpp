#include "dialogs/DlgPinLogon.h"

#include "client/CWrapperPkcs11.h"
#include "client/CardWrites.h"
#include "client/CertificateLists.h"
#include "client/ExternReport.h"
#include "client/LoginHelpers.h"
#include "client/PageRequest.h"
#include "der/crypto/Protect.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/CDlgEnterPin.h"
#include "dialogs/DlgEnterPin.h"
#include "dialogs/DlgPinProcess.h"
#include "dialogs/PinPathSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Room of a thumbprint text, of a protected PIN and of the "-enterpin"
// value.
constexpr size_t kPinThumbprintSize = 41;
constexpr size_t kProtectedPinSize = 256;
constexpr size_t kEnterPinValueSize = 65;
// Values longer than this are looked up as certificates.
constexpr size_t kEnterPinSlotDigits = 4;

// A buffer that held a PIN in any form is wiped when it goes.
struct PinText
{
    char text[kProtectedPinSize] = {};
    ~PinText() { SecureWipe(text, sizeof text); }
};

bool ThumbprintOf(const ShowDialogParams& params, char* thumbprint)
{
    return params.certificate && params.certificateLength > 0 &&
           CertificateGetThumbprintText(params.certificate, params.certificateLength, thumbprint,
                                        kPinThumbprintSize);
}

// The simulated PIN of the record's certificate into its PIN buffer; true
// when there is one.  The stored value must be the protected form of the
// text it recovers to: a value that does not recover, or recovers to a text
// that does not protect back to it (a plain PIN whose letters happen to
// decode), is refused.
bool SimulatedPin(ShowDialogParams& params)
{
    char thumbprint[kPinThumbprintSize] = {};
    if (!ThumbprintOf(params, thumbprint))
        return false;
    PinText stored;
    {
        CConfig config;
        if (config.OpenLocal(0, false) != CKR_OK ||
            config.GetString(pin_path_settings::kSimulatePinSection, thumbprint, stored.text,
                             sizeof stored.text, true) != CKR_OK ||
            !stored.text[0])
            return false;
    }
    PinText recovered;
    std::memcpy(recovered.text, stored.text, sizeof stored.text);
    PinText again;
    bool genuine = HelperProtectString(false, thumbprint, recovered.text, sizeof recovered.text) &&
                   std::strlen(recovered.text) < SHOW_DIALOG_PIN_SIZE;
    if (genuine)
    {
        std::memcpy(again.text, recovered.text, sizeof again.text);
        genuine = HelperProtectString(true, thumbprint, again.text, sizeof again.text) &&
                  std::strcmp(again.text, stored.text) == 0;
    }
    if (!genuine)
    {
        TraceWrite("Dlg - Simulated pin of '%s' is not protected, refused", thumbprint);
        return false;
    }
    std::memcpy(params.pin, recovered.text, std::strlen(recovered.text) + 1);
    TraceWrite("Dlg - Simulated pin of '%s'", thumbprint);
    return true;
}

// Logs the token of the slot in with the record's PIN, in a session of its
// own; true when it is logged in afterwards.  A PIN the token refuses is
// noted on the page request the thread serves.
bool LoginWithPin(const ShowDialogParams& params)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    const CK_RV opened =
        p11.C_OpenSession(params.slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (opened != CKR_OK)
    {
        // Without a session nothing was logged in: the PIN is not known to
        // work, so this is no success.
        TraceWrite("Dlg - Failed to open session for login (0x%lX)", static_cast<unsigned long>(opened));
        return false;
    }
    const CK_RV rv = HelperPkcs11LoginText(session, CKU_USER, params.pin);
    p11.C_CloseSession(session);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
    {
        TraceWrite("Dlg - Failed to login with retrieved pin value");
        if (const std::shared_ptr<CPageRequest> request = PageRequestCurrent())
            request->NotePinFailure(rv);
        return false;
    }
    return true;
}

int PinLogon(UiWindow parent, ShowDialogParams& params)
{
    SecureWipe(params.pin, sizeof params.pin);
    int result = 1;
    if (!SimulatedPin(params))
    {
        if (HelperCanShowUserInterface())
            result = DlgEnterPin(parent, &params, 0);
        else
            // A helper process in the user's session asks instead.
            result = DlgPinFromNewProcess(&params) ? 1 : 2;
    }
    if (result == 1 && params.slotId == 0)
    {
        TraceWrite("Dlg - No slot for the pin");
        result = 2;
    }
    if (result != 1)
        return result;
    if (!HelperPkcs11IsLoggedIn(params.slotId) && !LoginWithPin(params))
        return 2;
    HelperExternReport(pin_path_settings::kReportPinSection, params.slotId, params.certificate,
                       params.certificateLength);
    return 1;
}

// The client's login helpers ask for PINs through this path, and the
// PKCS#12 import for the file's password through the password prompt.
struct PinLogonInstaller
{
    PinLogonInstaller()
    {
        HelperSetPinLogon(DlgPinLogon);
        HelperSetPasswordPrompt(DlgEnterPassword);
    }
} g_pinLogonInstaller;

} // namespace

int DlgPinLogon(UiWindow parent, ShowDialogParams* params)
{
    if (!params)
    {
        TraceWrite("Dlg - Pin logon without a record");
        return 2;
    }
    int result = 2;
    try
    {
        result = PinLogon(parent, *params);
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
        result = 2;
    }
    if (result != 1)
        SecureWipe(params->pin, sizeof params->pin);
    return result;
}

bool DlgSimulatePinStore(const char* pin, const uint8_t* certificate, uint64_t length)
{
    char thumbprint[kPinThumbprintSize] = {};
    if (!certificate || length == 0 ||
        !CertificateGetThumbprintText(certificate, length, thumbprint, sizeof thumbprint))
        return false;
    if (pin && std::strlen(pin) >= SHOW_DIALOG_PIN_SIZE)
        return false;
    try
    {
        CConfig config;
        if (config.OpenLocal(1, false) != CKR_OK)
            return false;
        if (pin)
        {
            PinText value;
            std::memcpy(value.text, pin, std::strlen(pin) + 1);
            if (!HelperProtectString(true, thumbprint, value.text, sizeof value.text) ||
                config.SetProtectedString(pin_path_settings::kSimulatePinSection, thumbprint, value.text,
                                          true) != CKR_OK)
                return false;
        }
        else
            config.Delete(pin_path_settings::kSimulatePinSection, thumbprint);
        return config.Close(true) == CKR_OK;
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
        return false;
    }
}

int DlgEnterPinCommand(UiWindow window, const char* commandLine)
{
    char value[kEnterPinValueSize] = {};
    HelperGetOption(commandLine, "-enterpin", value, sizeof value);
    ShowDialogParams record{};
    CCertificate* found = nullptr;
    int result = 2;
    try
    {
        const size_t length = std::strlen(value);
        CK_SLOT_ID slot = 0;
        const uint8_t* der = nullptr;
        uint64_t derLength = 0;
        if (length > kEnterPinSlotDigits &&
            CertificateFindByKeyId(value, reinterpret_cast<const uint8_t*>(value), length, &found, &slot) &&
            found && found->GetEncoding(&der, &derLength))
        {
            record.certificate = der;
            record.certificateLength = derLength;
            record.slotId = slot;
        }
        else
            record.slotId = std::strtoull(value, nullptr, 10);
        result = DlgPinLogon(window, &record);
    }
    catch (...)
    {
        TraceWrite("Dlg - Exception");
    }
    CertificateFree(found);
    SecureWipe(record.pin, sizeof record.pin);
    return result;
}
