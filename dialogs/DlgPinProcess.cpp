/*
 * Passes a PIN from a helper process back to its caller through a short-lived enciphered file;
 * both ends live here. The caller side, DlgPinFromNewProcess, draws a key, names the file, runs
 * the launcher with the key on its standard input, then reads, deciphers and deletes the file. The
 * helper side, DlgGetPin, checks where the file lies and takes the key before it shows the dialog,
 * then writes the PIN buffer enciphered under that key. The option names, the hex form of the key
 * and the buffer size are shared, so a change at one end needs the same change at the other.
 */
#include "dialogs/DlgPinProcess.h"

#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/CertificateLists.h"
#include "der/crypto/Protect.h"
#include "der/crypto/Random.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DlgCommandClient.h"
#include "dialogs/DlgEnterPin.h"
#include "dialogs/DlgLowFolder.h"
#include "dialogs/DlgNewProcess.h"
#include "dialogs/DlgSecureDesktop.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "platform/Process.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

constexpr size_t kIdTextSize = 64;
constexpr size_t kNamePrefixLength = 16;
constexpr size_t kGetPinOptionSize = 261;
constexpr uint32_t kHelperTimeoutSeconds = 60;
// Counts the tries after the first: up to 11 reads with 10 pauses of 111 ms, so a little over a
// second of waiting before ReadExchange gives up.
constexpr int kReadRetries = 10;
constexpr std::chrono::milliseconds kReadPause{111};
// How long the helper waits for its key on the standard input.
constexpr int kKeyWaitMilliseconds = 5000;

// Bytes that held a key or a PIN are wiped when they go.
template <size_t N> struct Secret
{
    uint8_t bytes[N] = {};
    ~Secret() { SecureWipe(bytes, sizeof bytes); }
};
using Key = Secret<kDlgPinKeySize>;
using Buffer = Secret<kDlgPinExchangeSize>;

// Two lower-case hex digits for each byte, high half first (0xA3 gives "a3"), then a line end: 49
// characters, the form ReadKey expects.
std::string KeyText(const Key& key)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // Reserving all 49 characters up front keeps the string from growing while it is filled, which
    // would leave parts of the key behind in freed memory that no wipe reaches.
    text.reserve(2 * kDlgPinKeySize + 1);
    for (uint8_t byte : key.bytes)
    {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    text += '\n';
    return text;
}

// The key from the standard input: 48 hex digits, optionally followed by a
// line end; false when none came in time or it is malformed.
bool ReadKey(Key& key)
{
    // Room for 48 digits and a two-byte line end. KeyText sends 49 bytes, so the loop below ends
    // by end of input and not by a full buffer: the sender has to close its end, else the deadline
    // passes and the key is refused although its digits came.
    Secret<2 * kDlgPinKeySize + 2> text;
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyWaitMilliseconds);
    while (have < sizeof text.bytes)
    {
        // The time left is worked out anew in each round, so interrupted waits or a key that comes
        // in pieces cannot stretch the total beyond the five seconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = read(STDIN_FILENO, text.bytes + have, sizeof text.bytes - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    if (have < 2 * kDlgPinKeySize)
        return false;
    for (size_t i = 2 * kDlgPinKeySize; i < have; ++i)
        if (text.bytes[i] != '\n' && text.bytes[i] != '\r')
            return false;
    for (size_t i = 0; i < kDlgPinKeySize; ++i)
    {
        const int high = HexDigitValue(static_cast<char>(text.bytes[2 * i]));
        const int low = HexDigitValue(static_cast<char>(text.bytes[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        // The digits 'a' and '3' give 10 << 4 | 3 = 0xA3, the reverse of KeyText.
        key.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// True when the path is a file name right in the user's private folder.
bool InPrivateFolder(const std::string& path)
{
    char folder[kHelperMaxPath] = {};
    if (!DlgGetLowFolder(folder, sizeof folder))
        return false;
    const size_t length = std::strlen(folder);
    // Relies on the folder text ending in "/": with "/u/low/", the path "/u/low/a.bin" passes,
    // while "/u/low/b/a.bin" has a further slash and "/u/lower/a.bin" another beginning. The
    // folder alone, without a name, fails too.
    return path.size() > length && path.compare(0, length, folder) == 0 &&
           path.find('/', length) == std::string::npos;
}

// Reads the exchange file, with the retries of a helper that writes late.
// True with exactly 64 bytes in buffer.
bool ReadExchange(const std::string& store, Buffer& buffer)
{
    char* data = nullptr;
    size_t size = 0;
    for (int attempt = 0;; ++attempt)
    {
        // A missing or empty file counts as not written yet and is tried again. Once there is
        // content the loop ends, and a size other than 64 is refused without another try.
        size = HelperReadFile(&data, store.c_str());
        if (data && size)
            break;
        std::free(data);
        data = nullptr;
        if (attempt == kReadRetries)
        {
            TraceWrite("DlgPin - Failed to read pin process data");
            return false;
        }
        std::this_thread::sleep_for(kReadPause);
    }
    const bool fits = size == kDlgPinExchangeSize;
    if (fits)
        std::memcpy(buffer.bytes, data, kDlgPinExchangeSize);
    else
        TraceWrite("DlgPin - Bad pin process data");
    SecureWipe(data, size);
    std::free(data);
    return fits;
}

// [SecureDesktop] Mode of the global configuration: the secure-desktop
// value of the helper's dialog (0, none, when missing).
uint32_t SecureDesktopMode()
{
    char text[32] = {};
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK ||
        config.GetString("SecureDesktop", "Mode", text, sizeof text, false) != CKR_OK)
        return 0;
    // Base 0 takes decimal as well as 0x notation; text that is no number gives 0.
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// The caller's side of one exchange. Whatever fails before the helper starts returns false with no
// file to clean up; from the start on, control runs down to the removal of the file. The record's
// PIN buffer is written only after the deciphered bytes pass the check, and DlgPinFromNewProcess
// wipes it on failure.
bool FromNewProcess(ShowDialogParams& params)
{
    char idText[kIdTextSize] = {};
    if (!CertificateGetIdText(params.certificate, params.certificateLength,
                              static_cast<int64_t>(params.slotId), idText, sizeof idText) ||
        !idText[0])
        return false;
    if (HelperIsProtectedMode())
        TraceWrite("DlgPin - WARNING: Running in sandbox");
    char folder[kHelperMaxPath] = {};
    Key key;
    if (!DlgGetLowFolder(folder, sizeof folder) || RandomGenerate(key.bytes, sizeof key.bytes) != CKR_OK)
        return false;
    const std::string store = DlgPinExchangeName(folder, idText);
    std::string program;
    if (store.empty() || !DlgGetLauncherPath(program))
    {
        TraceWrite("DlgPin - Failed to get process name, check your installation");
        return false;
    }
    char action[24];
    std::snprintf(action, sizeof action, "%u", static_cast<uint32_t>(params.action));
    // The id text and the path are quoted because they may hold blanks, which would otherwise
    // split them into several options.
    const std::string command =
        std::string("-getpin \"") + idText + "\" -action " + action + " -store \"" + store + "\"";
    std::string input = KeyText(key);
    const bool ran = DlgRunInNewProcess(SecureDesktopMode(), true, program.c_str(), command.c_str(),
                                        kHelperTimeoutSeconds, 0, nullptr, &input);
    // The hex text is a second copy of the key that Secret does not cover, so it is wiped by hand
    // as soon as the helper has run.
    SecureWipeText(input);
    bool done = false;
    if (!ran)
        TraceWrite("DlgPin - Failed to run get pin process");
    else
    {
        Buffer buffer;
        if (ReadExchange(store, buffer) && DlgPinExchangeCipher(false, key.bytes, buffer.bytes))
        {
            // The helper writes a terminated PIN; anything else is refused.
            done = std::memchr(buffer.bytes, 0, sizeof buffer.bytes) != nullptr;
            if (done)
                std::memcpy(params.pin, buffer.bytes, sizeof params.pin);
            else
                TraceWrite("DlgPin - Bad pin process data");
        }
    }
    // Done whether the helper ran, failed or sent unusable data, since a late or refused file must
    // not stay behind.
    HelperRemoveFile(store.c_str());
    return done;
}

// The helper's record for the id text: the certificate it names on the
// tokens, else the slot of its number (the number in parentheses of a
// certificate's id text, or the whole text).
CK_SLOT_ID LookUp(const char* idText, ShowDialogParams& record, CCertificate** found)
{
    CK_SLOT_ID slot = 0;
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (CertificateFindByKeyId(idText, reinterpret_cast<const uint8_t*>(idText), std::strlen(idText), found,
                               &slot) &&
        *found && (*found)->GetEncoding(&der, &length))
    {
        // The record takes the pointer that the certificate object handed out, so GetPin keeps
        // that object until the dialog is over and frees it last.
        record.certificate = der;
        record.certificateLength = length;
        return slot;
    }
    // "Card (12)" gives slot 12, and so does a plain "12"; text without a number at that place
    // gives slot 0.
    const char* open = std::strchr(idText, '(');
    return std::strtoull(open ? open + 1 : idText, nullptr, 10);
}

// A token logged in before is logged out, so that the dialog shows and the
// caller logs in with the PIN entered now.
void LogOut(CK_SLOT_ID slot)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    CK_SESSION_HANDLE session = 0;
    // PKCS #11 keeps the login state per token for the whole application, so a newly opened
    // session shows an earlier login and a logout through it ends that login for the other
    // sessions too. If the session does not open, the dialog is shown all the same.
    if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return;
    CK_SESSION_INFO info{};
    if (p11.C_GetSessionInfo(session, &info) == CKR_OK &&
        (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS))
    {
        const CK_RV rv = p11.C_Logout(session);
        TraceWrite("DlgGetPin - Logged out slot %lu (0x%lX)", static_cast<unsigned long>(slot),
                   static_cast<unsigned long>(rv));
    }
    p11.C_CloseSession(session);
}

// The helper's side. Without "-store" no key is read and the PIN is not handed on: only the result
// tells how the dialog ended. With it, 1 means that the enciphered file was written as well.
int GetPin(UiWindow window, const char* commandLine)
{
    char option[kGetPinOptionSize] = {};
    HelperGetOption(commandLine, "-timeout", option, sizeof option);
    const int32_t timeout = option[0] ? StrToInt(option) : 0;
    ShowDialogParams record{};
    // The one buffer serves several options in turn; clearing it keeps the value of the option
    // before from being taken for one that is missing.
    std::memset(option, 0, sizeof option);
    HelperGetOption(commandLine, "-action", option, sizeof option);
    record.action = static_cast<uint64_t>(std::strtoul(option, nullptr, 10));
    std::memset(option, 0, sizeof option);
    // Chosen before the client object and the token lookup below, so that both run with this local
    // configuration.
    if (HelperGetOption(commandLine, "-config", option, sizeof option) && option[0])
        ConfigSetLocalPath(option);
    std::memset(option, 0, sizeof option);
    HelperGetOption(commandLine, "-store", option, sizeof option);
    const std::string store = option;
    char idText[kGetPinOptionSize] = {};
    HelperGetOption(commandLine, "-getpin", idText, sizeof idText);
    if (!idText[0])
        return 2;
    Key key;
    // Path and key are checked before any dialog, so the user is not asked for a PIN that could
    // not be handed back.
    if (!store.empty())
    {
        if (!InPrivateFolder(store))
        {
            TraceWrite("DlgGetPin - Exchange file outside the private folder refused");
            return 2;
        }
        if (!ReadKey(key))
        {
            TraceWrite("DlgGetPin - No key for the exchange file");
            return 2;
        }
    }
    DlgCommandClient client;
    CCertificate* found = nullptr;
    int result = 2;
    try
    {
        record.slotId = LookUp(idText, record, &found);
        LogOut(record.slotId);
        // The file is made with an exclusive open, so one left under this name would make the
        // write below fail.
        if (!store.empty())
            HelperRemoveFile(store.c_str());
        // A secure-desktop value of the caller: the dialog shows over the
        // dimmed wall, or without it when the wall cannot be made.
        DlgSecureDesktopRecord* wall = nullptr;
        if (const uint32_t secure = DlgSecureDesktopFromEnvironment())
            HelperBeginSecureDesktop(&wall, secure);
        // A missing, zero or negative timeout is passed on as 0.
        result = DlgEnterPin(window, &record, timeout > 0 ? static_cast<uint32_t>(timeout) : 0);
        HelperEndSecureDesktop(&wall);
        if (result == 1 && !store.empty())
        {
            Buffer buffer;
            // Enciphering works in place, so it gets a copy; the clear PIN stays in the record
            // until the wipe at the end.
            std::memcpy(buffer.bytes, record.pin, sizeof buffer.bytes);
            if (!DlgPinExchangeCipher(true, key.bytes, buffer.bytes) ||
                !DlgWriteOwnerOnlyFile(store, buffer.bytes, sizeof buffer.bytes))
            {
                TraceWrite("DlgGetPin - Failed to write the exchange file");
                result = 2;
            }
        }
    }
    catch (...)
    {
        TraceWrite("DlgGetPin - Exception");
        result = 2;
    }
    // Reached after success, cancel and a caught exception alike.
    SecureWipe(record.pin, sizeof record.pin);
    CertificateFree(found);
    return result;
}

} // namespace

// For the id text "Card (12)" and process 4711 the name ends in "Card__12_-4711-0A1B2C3D.bin".
// Replacing all but letters and digits also keeps a "/" of the id text out of the name, which
// InPrivateFolder would refuse in the helper.
std::string DlgPinExchangeName(const std::string& folder, const char* idText)
{
    uint8_t random[4] = {};
    if (RandomGenerate(random, sizeof random) != CKR_OK)
        return std::string();
    char tail[48];
    std::snprintf(tail, sizeof tail, "-%d-%.8X.bin", static_cast<int>(ProcessCurrentId()),
                  unsigned(random[0]) << 24 | unsigned(random[1]) << 16 | unsigned(random[2]) << 8 |
                      random[3]);
    std::string head = idText ? std::string(idText).substr(0, kNamePrefixLength) : std::string();
    // The id text of a certificate holds a blank and parentheses; a name
    // keeps letters and digits only.
    for (char& c : head)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return folder + "~" + ProductIdentityPrefix() + head + tail;
}

// 64 bytes are eight whole cipher blocks, so the result fits the same buffer.
bool DlgPinExchangeCipher(bool encrypt, const uint8_t* key, uint8_t* buffer)
{
    // A fresh key per exchange: the chaining starts from zero bytes.
    return HelperTripleDesCbc(buffer, kDlgPinExchangeSize, key, kDlgPinKeySize, encrypt, true, nullptr) ==
           CKR_OK;
}

// Lets no exception out and leaves the PIN buffer wiped on failure; a null record gives false.
bool DlgPinFromNewProcess(ShowDialogParams* params)
{
    TraceWrite("DlgPin - Get from new process ...");
    bool done = false;
    if (params)
    {
        try
        {
            done = FromNewProcess(*params);
        }
        catch (...)
        {
            TraceWrite("DlgPin - Exception");
            done = false;
        }
        if (!done)
            SecureWipe(params->pin, sizeof params->pin);
    }
    TraceWrite("DlgPin - Get from new process ... %s", done ? "OK" : "FAILED");
    return done;
}

int DlgGetPin(UiWindow window, const char* commandLine)
{
    TraceWrite("DlgGetPin ...");
    const int result = GetPin(window, commandLine);
    TraceWrite("DlgGetPin ... %s", result == 1 ? "OK" : "CANCEL");
    return result;
}
