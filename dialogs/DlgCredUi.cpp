/*
 * Asks for a token's PIN in a credential prompt and tries it on the token, again and again until a
 * login succeeds or the prompt ends without a PIN. Request and answer are byte blocks of one
 * layout: DlgBuildCertificateLogon writes them and DlgReadCertificateLogon takes the PIN out.
 * Inside a block the PIN is packed under a name made once per process, so packing and unpacking
 * must happen in the same process. The window defined here is one such prompt, registered during
 * static initialisation.
 */
#include "dialogs/DlgCredUi.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/LoginHelpers.h"
#include "client/TokenHelpers.h"
#include "der/crypto/Protect.h"
#include "der/crypto/Random.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DialogTemplates.h"
#include "dialogs/PinDialogTexts.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "platform/UiCredentialPrompt.h"
#include "platform/UiDialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{

// The builder writes this type; the reader accepts this one and the next.
constexpr uint32_t kCertificateLogon = 13;
constexpr uint32_t kCertificateUnlockLogon = 15;
constexpr uint32_t kCspInfoMessage = 1;
// The PIN's descriptor: its byte length twice, 16 bits each, at 40 and 42, then its 64-bit offset
// in the block at 48.
constexpr size_t kPinOffset = 40;
constexpr size_t kCspLengthOffset = 60;
constexpr size_t kCspDataOffset = 64;
// Size of the fixed part of the CSP data; its texts follow directly.
constexpr size_t kCspHeader = 40;
constexpr uint32_t kWrongPin = 0x8010006B;
constexpr uint32_t kBlockedPin = 0x8010006C;
constexpr uint32_t kOtherError = 0x8009002D;
constexpr uint8_t kNonRepudiation = 0x40;
constexpr size_t kTextRoom = 256;
// Room for the PIN in clear and in packed form, since the conversion works in one buffer; either
// form has at most 255 characters and a terminator.
constexpr size_t kPackedRoom = 256;
constexpr uint32_t kMessageString = 1525;
constexpr size_t kProviderNameRoom = 65;

// The Put functions store the low byte first on any machine and do not grow the block, so it must
// have its final size before the first call.
void Put16(std::vector<uint8_t>& block, size_t at, uint16_t value)
{
    block[at] = uint8_t(value);
    block[at + 1] = uint8_t(value >> 8);
}
void Put32(std::vector<uint8_t>& block, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        block[at + i] = uint8_t(value >> (8 * i));
}
void Put64(std::vector<uint8_t>& block, size_t at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        block[at + i] = uint8_t(value >> (8 * i));
}
// Starts at the highest byte and shifts down to the lowest: the bytes 0D 00 00 00 give 13.
uint32_t Get32(const std::vector<uint8_t>& block, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | block[at + i];
    return value;
}
uint64_t Get64(const std::vector<uint8_t>& block, size_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | block[at + i];
    return value;
}

// The UTF-16 units of a UTF-8 text (without a terminator).
bool Wide(const char* text, std::u16string& wide)
{
    wide.clear();
    // No text is a success with an empty result, so a request without a PIN can be built.
    if (!text || !*text)
        return true;
    char16_t* converted = nullptr;
    const int64_t count = MultiByteToWide(CP_UTF8, text, &converted);
    if (count <= 0 || !converted)
    {
        std::free(converted);
        return false;
    }
    wide.assign(converted, size_t(count));
    std::free(converted);
    return true;
}

void PutWide(std::vector<uint8_t>& block, size_t at, const std::u16string& text)
{
    // Writes no terminator; the zero-filled block supplies it.
    for (size_t i = 0; i < text.size(); ++i)
        Put16(block, at + 2 * i, uint16_t(text[i]));
}

// The name the per-process packing key is derived from.
const char* PackingName()
{
    static std::once_flag once;
    static char name[33] = {};
    // Runs once even with several threads calling. The name must not change afterwards, or a PIN
    // already packed could not be unpacked.
    std::call_once(once,
                   []
                   {
                       uint8_t random[16] = {};
                       RandomGenerate(random, sizeof random);
                       // Sixteen bytes become 32 hex digits. Each call also writes a terminator
                       // that the next pair overwrites, and the last one fills name[32].
                       for (size_t i = 0; i < sizeof random; ++i)
                           std::snprintf(name + 2 * i, 3, "%02x", random[i]);
                       SecureWipe(random, sizeof random);
                   });
    return name;
}

// A PIN buffer that wipes itself, so each early return in its users clears it too.
struct Text
{
    char text[kPackedRoom] = {};
    ~Text() { SecureWipe(text, sizeof text); }
};

// ---- The credential window -------------------------------------------------------------

constexpr uint32_t kCredentialDialog = 290;
constexpr uint32_t kMessageControl = 601;
constexpr uint32_t kCertificateControl = 602;
constexpr uint32_t kErrorControl = 603;
constexpr uint32_t kPinControl = 604;

// The UTF-8 text of the NUL-terminated UTF-16 text at a character offset
// of the CSP data's texts; empty when it is outside the block.
std::string CspText(const std::vector<uint8_t>& block, size_t textsAt, uint32_t offset)
{
    std::u16string wide;
    // The offset counts characters, hence the doubling: texts at byte 100 and offset 2 start at
    // byte 104. The loop needs both bytes of a unit inside the block, so a text without a
    // terminator ends at the last whole unit.
    for (size_t at = textsAt + 2 * size_t(offset); at + 1 < block.size(); at += 2)
    {
        const char16_t unit = char16_t(block[at] | block[at + 1] << 8);
        if (!unit)
            break;
        wide += unit;
    }
    char* text = nullptr;
    const int64_t count = wide.empty() ? 0 : WideToMultiByte(CP_UTF8, wide.c_str(), &text);
    std::string result = count > 0 && text ? std::string(text, size_t(count)) : std::string();
    std::free(text);
    return result;
}

// What the window needs, handed over through lParam. It lives on the stack of CredentialWindow,
// which is enough because the dialog is modal; caption and message are borrowed from the caller.
struct CredentialCall
{
    const char* caption;
    const char* message;
    uint32_t errorCode;
    const std::vector<uint8_t>* input;
    std::vector<uint8_t>* output;
    std::string container, csp;
    uint32_t keySpec;
};

// Takes the codes made by DlgCredUIErrorCode; 0 leaves the error line blank, as in the first
// round.
const char* ErrorText(uint32_t code)
{
    switch (code)
    {
    case 0:
        return "";
    case kWrongPin:
        return "The PIN is wrong.";
    case kBlockedPin:
        return "The PIN is blocked.";
    default:
        return "The card did not accept the PIN.";
    }
}

intptr_t CredentialProc(UiWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    // The pointer comes only with WM_INITDIALOG, so it is kept for the later messages, one per
    // thread so that prompts on different threads do not mix. Earlier messages find it null and
    // are left unhandled.
    static thread_local CredentialCall* s_call = nullptr;
    if (message == WM_INITDIALOG)
    {
        s_call = reinterpret_cast<CredentialCall*>(lParam);
        UiSetWindowText(window, s_call->caption);
        UiSetDlgItemText(window, kMessageControl, s_call->message);
        UiSetDlgItemText(window, kCertificateControl, s_call->container.c_str());
        UiSetDlgItemText(window, kErrorControl, ErrorText(s_call->errorCode));
        return 1;
    }
    if (message != WM_COMMAND || !s_call)
        return 0;
    const uint32_t id = UI_LOWORD(wParam);
    if (id == IDCANCEL)
    {
        UiEndDialog(window, 0);
        return 1;
    }
    if (id != IDOK)
        return 0;
    Text typed;
    UiGetDlgItemText(window, kPinControl, typed.text, int(sizeof typed.text));
    std::string packed;
    // An empty field counts as done: the block is built without a PIN, the reader returns an empty
    // text, and the logon loop asks again.
    bool done = !typed.text[0];
    if (!done)
        done = DlgCredPackPin(typed.text, packed);
    done = done && DlgBuildCertificateLogon(s_call->csp.c_str(), s_call->container.c_str(), s_call->keySpec,
                                            *s_call->output, packed.c_str());
    // The packed PIN and the text in the control are both cleared before the window closes.
    SecureWipeText(packed);
    UiSetDlgItemText(window, kPinControl, "");
    // If packing or building fails, the window ends with 0, the same result as Cancel.
    UiEndDialog(window, done ? 1 : 0);
    return 1;
}

// The prompt of the dialog backends: the window above, modal.
UiCredentialAnswer CredentialWindow(const char* caption, const char* message, uint32_t errorCode,
                                    const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    // The header must be complete before the fixed offsets in it are read.
    if (input.size() < kDlgCertificateLogonHeader || !UiDialogsAvailable())
        return UiCredentialAnswer::Unavailable;
    CredentialCall call{caption, message, errorCode, &input, &output, {}, {}, 0};
    const uint64_t cspAt = Get64(input, kCspDataOffset);
    if (cspAt + kCspHeader > input.size())
        return UiCredentialAnswer::Unavailable;
    const size_t textsAt = size_t(cspAt) + kCspHeader;
    // Offsets 20, 32 and 36 are where the builder puts the key spec and the character offsets of
    // the container and CSP names.
    call.keySpec = Get32(input, size_t(cspAt) + 20);
    call.container = CspText(input, textsAt, Get32(input, size_t(cspAt) + 32));
    call.csp = CspText(input, textsAt, Get32(input, size_t(cspAt) + 36));
    const intptr_t result = UiDialogBoxParam(DlgMainTemplates(), kCredentialDialog, 0, CredentialProc,
                                             reinterpret_cast<intptr_t>(&call));
    // A negative result means no dialog was shown, which is kept apart from a cancel so that the
    // caller can react differently.
    if (result < 0)
        return UiCredentialAnswer::Unavailable;
    return result == 1 ? UiCredentialAnswer::Ok : UiCredentialAnswer::Cancelled;
}

// Exists for its constructor, which registers the window before any prompt is asked for from main
// onwards.
struct CredentialWindowInstaller
{
    CredentialWindowInstaller() { UiCredentialSetPrompt(CredentialWindow); }
} g_credentialWindowInstaller;

} // namespace

std::string DlgProviderName()
{
    char name[kProviderNameRoom] = {};
    CConfig config;
    // A configured name wins if it can be read and is not empty; otherwise the name is formed from
    // the product name.
    if (config.OpenDefault() == CKR_OK &&
        config.GetString("CSP", "Name", name, sizeof name, false) == CKR_OK && *name)
        return name;
    char product[kProviderNameRoom] = {};
    return std::string(GetProductName(product, sizeof product)) + " - CSP";
}

bool DlgBuildCertificateLogon(const char* cspName, const char* containerName, uint32_t keySpec,
                              std::vector<uint8_t>& block, const char* packedPin)
{
    std::u16string container, csp, pin;
    // The PIN's byte length is stored in 16 bits, so 32767 units (65534 bytes) is the most that
    // fits.
    if (!Wide(containerName, container) || !Wide(cspName, csp) || !Wide(packedPin, pin) ||
        pin.size() * 2 > 0xFFFF)
        return false;
    // The 4 counts zero units: two empty texts at offsets 0 and 1 and the terminators of both
    // names. A container of 5 characters and a CSP name of 3 take 40 + 2 * 12 = 64 bytes.
    const size_t cspLength = kCspHeader + 2 * (container.size() + csp.size() + 4);
    // The order in the block is header, PIN, CSP data; without a PIN the CSP data follows the
    // header directly.
    const size_t cspAt = kDlgCertificateLogonHeader + 2 * pin.size();
    // Zero filling matters: it supplies the text terminators and the fields not written below,
    // including a PIN length of 0 when there is no PIN.
    block.assign(cspAt + cspLength, 0);
    Put32(block, 0, kCertificateLogon);
    if (!pin.empty())
    {
        // Both lengths are in bytes and leave out any terminator: 10 units give 20.
        Put16(block, kPinOffset, uint16_t(2 * pin.size()));
        Put16(block, kPinOffset + 2, uint16_t(2 * pin.size()));
        Put64(block, kPinOffset + 8, kDlgCertificateLogonHeader);
        PutWide(block, kDlgCertificateLogonHeader, pin);
    }
    Put32(block, kCspLengthOffset, uint32_t(cspLength));
    Put64(block, kCspDataOffset, cspAt);
    // The length is repeated at the start of the CSP data; the reader refuses a block where the
    // two differ.
    Put32(block, cspAt, uint32_t(cspLength));
    Put32(block, cspAt + 4, kCspInfoMessage);
    Put32(block, cspAt + 20, keySpec);
    // In characters, past the two empty texts, the container and its terminator: a container of 5
    // puts the CSP name at 8.
    const uint32_t cspOffset = uint32_t(2 + container.size() + 1);
    Put32(block, cspAt + 24, 0);
    Put32(block, cspAt + 28, 1);
    Put32(block, cspAt + 32, 2);
    Put32(block, cspAt + 36, cspOffset);
    PutWide(block, cspAt + kCspHeader + 2 * 2, container);
    PutWide(block, cspAt + kCspHeader + 2 * cspOffset, csp);
    // Clears the local UTF-16 copy; the block keeps the packed PIN for its reader.
    if (!pin.empty())
        SecureWipe(&pin[0], pin.size() * sizeof(char16_t));
    return true;
}

bool DlgReadCertificateLogon(const std::vector<uint8_t>& block, char* pin, size_t size)
{
    if (!pin || size == 0 || block.size() < kDlgCertificateLogonHeader)
        return false;
    const uint32_t type = Get32(block, 0);
    if (type != kCertificateLogon && type != kCertificateUnlockLogon)
        return false;
    const uint32_t cspLength = Get32(block, kCspLengthOffset);
    const uint64_t cspAt = Get64(block, kCspDataOffset);
    // A block without CSP data is accepted, as only the PIN is taken from it.
    if (cspLength != 0)
    {
        // The offset is compared first, so the subtraction cannot wrap below zero; 4 bytes are
        // needed for the length read next.
        if (cspAt > block.size() || block.size() - cspAt < 4)
        {
            TraceWrite("Kerberos - Bad block");
            return false;
        }
        const uint32_t infoLength = Get32(block, size_t(cspAt));
        if (infoLength != cspLength)
        {
            TraceWrite("Kerberos - Bad size (%u != %u)", cspLength, infoLength);
            return false;
        }
    }
    const size_t pinLength = size_t(block[kPinOffset]) | size_t(block[kPinOffset + 1]) << 8;
    const uint64_t pinAt = Get64(block, kPinOffset + 8);
    if (pinLength == 0)
    {
        // An empty PIN: the caller asks again.
        pin[0] = 0;
        return true;
    }
    // The length must be whole UTF-16 units and the text must lie inside the block. As above, the
    // offset test protects the subtraction.
    if (pinLength % 2 != 0 || pinAt > block.size() || block.size() - pinAt < pinLength)
    {
        TraceWrite("Kerberos - Bad block");
        return false;
    }
    std::u16string wide(pinLength / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = char16_t(block[size_t(pinAt) + 2 * i] | block[size_t(pinAt) + 2 * i + 1] << 8);
    char* packed = nullptr;
    const int64_t count = WideToMultiByte(CP_UTF8, wide.c_str(), &packed);
    // Wiped as soon as the UTF-8 copy is made, whether or not that worked.
    SecureWipe(&wide[0], wide.size() * sizeof(char16_t));
    const bool done = count > 0 && packed && DlgCredUnpackPin(packed, pin, size);
    if (packed)
    {
        SecureWipe(packed, size_t(count));
        std::free(packed);
    }
    return done;
}

bool DlgCredPackPin(const char* pin, std::string& packed)
{
    Text text;
    if (!pin || std::strlen(pin) + 1 > sizeof text.text)
        return false;
    std::memcpy(text.text, pin, std::strlen(pin) + 1);
    // Converted in place, so the size of the whole buffer is passed, not the length of the PIN.
    if (!HelperProtectString(true, PackingName(), text.text, sizeof text.text))
        return false;
    packed = text.text;
    return true;
}

bool DlgCredUnpackPin(const char* packed, char* pin, size_t size)
{
    Text text;
    if (!packed || !pin || std::strlen(packed) + 1 > sizeof text.text)
        return false;
    std::memcpy(text.text, packed, std::strlen(packed) + 1);
    if (!HelperProtectString(false, PackingName(), text.text, sizeof text.text))
        return false;
    const size_t length = std::strlen(text.text);
    // The PIN must fit with its terminator; a longer one is refused.
    if (length + 1 > size)
    {
        // A shortened PIN would go to the token as a wrong one and could use up a try. With a size
        // of 9, 8 characters still fit.
        TraceWrite("DlgCredUI - Pin too long, refused");
        return false;
    }
    std::memcpy(pin, text.text, length + 1);
    return true;
}

uint32_t DlgCredUIErrorCode(CK_RV previous)
{
    // An existing login is no error. Codes not listed, such as a failed session, get the general
    // message.
    switch (previous)
    {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
        return 0;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
        return kWrongPin;
    case CKR_PIN_LOCKED:
        return kBlockedPin;
    default:
        return kOtherError;
    }
}

uint32_t DlgCredUIKeySpec(const uint8_t* der, uint64_t length)
{
    // Stays 0 when the usage cannot be read, which selects key spec 1. Otherwise the bit decides:
    // 0xC0 gives 2 and 0x80 gives 1.
    uint8_t usage = 0;
    CertificateGetKeyUsage(der, length, &usage);
    return (usage & kNonRepudiation) ? 2 : 1;
}

bool DlgCredUIPrompt(const char* caption, const char* message, const ShowDialogParams& params, CK_RV previous,
                     char* pin, bool* unavailable)
{
    if (unavailable)
        *unavailable = false;
    char container[kTextRoom] = {};
    std::vector<uint8_t> input;
    // A failure here returns false with unavailable still false, so the logon treats it like a
    // cancel.
    if (!CertificateGetIdText(params.certificate, params.certificateLength, int64_t(params.slotId), container,
                              sizeof container) ||
        !DlgBuildCertificateLogon(DlgProviderName().c_str(), container,
                                  DlgCredUIKeySpec(params.certificate, params.certificateLength), input))
        return false;
    std::vector<uint8_t> output;
    const UiCredentialAnswer answer =
        UiCredentialPrompt(caption, message, DlgCredUIErrorCode(previous), input, output);
    bool done = false;
    // The caller's buffer must have SHOW_DIALOG_PIN_SIZE bytes. An Ok answer whose block cannot be
    // read still yields false.
    if (answer == UiCredentialAnswer::Ok)
        done = DlgReadCertificateLogon(output, pin, SHOW_DIALOG_PIN_SIZE);
    else if (answer == UiCredentialAnswer::Unavailable && unavailable)
        *unavailable = true;
    // Cleared whatever the answer was, since the block may hold the packed PIN.
    if (!output.empty())
        SecureWipe(output.data(), output.size());
    return done;
}

// Returns 1 after a login, with the PIN left in the record for the caller, -1 when no prompt could
// be shown at all, and 2 otherwise.
int DlgCredUILogon(ShowDialogParams* params)
{
    if (!params || !params->certificate || params->certificateLength == 0)
        return 2;
    TraceWrite("DlgCredUI ...");
    char caption[kTextRoom] = {};
    char format[kTextRoom] = {};
    char label[kTextRoom] = {};
    LanguageGetString(pin_texts::kOpen, caption, sizeof caption);
    LanguageGetString(kMessageString, format, sizeof format);
    if (!HelperGetTokenLabel(params->slotId, label, sizeof label, nullptr) || !label[0])
    {
        TraceWrite("DlgCredUI - No token label");
        return 2;
    }
    std::string message = format;
    // A plain replacement of the first placeholder, not printf formatting, so a percent sign in
    // the label is copied as it stands.
    const size_t at = message.find("%s");
    if (at != std::string::npos)
        message.replace(at, 2, label);
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_RV previous = CKR_OK;
    int result = 2;
    // There is no limit on rounds here: previous carries the last error into the next prompt, and
    // the loop is left only by a login or by a prompt that returns no PIN.
    for (bool first = true;; first = false)
    {
        bool unavailable = false;
        if (!DlgCredUIPrompt(caption, message.c_str(), *params, previous, params->pin, &unavailable))
        {
            // Only the first round reports -1; a prompt that becomes unavailable later ends as 2.
            if (unavailable && first)
                result = -1;
            break;
        }
        // An empty PIN is shown as a wrong one without a login, so it costs no try on the token.
        if (!params->pin[0])
        {
            previous = CKR_PIN_INCORRECT;
            continue;
        }
        CK_SESSION_HANDLE session = 0;
        previous = p11.C_OpenSession(params->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session);
        // No session was opened, so there is none to close; the user is asked again with the
        // general error.
        if (previous != CKR_OK && previous != CKR_USER_ALREADY_LOGGED_IN)
            continue;
        previous = HelperPkcs11LoginText(session, CKU_USER, params->pin);
        // Closed before the login result is looked at, so each round leaves no session behind.
        p11.C_CloseSession(session);
        if (previous == CKR_OK || previous == CKR_USER_ALREADY_LOGGED_IN)
        {
            result = 1;
            break;
        }
        TraceWrite("DlgCredUI - Login 0x%lX, asking again", static_cast<unsigned long>(previous));
    }
    // The last PIN typed may have been refused, so it is not left in the record unless the login
    // succeeded.
    if (result != 1)
        SecureWipe(params->pin, sizeof params->pin);
    TraceWrite("DlgCredUI ... %s", result == 1 ? "OK" : "CANCEL");
    return result;
}
