// The selection through a helper process: the filter as the -param text,
// the exchange file, the requester's side and the helper's "-getcert".
// Texts are UTF-8 on this system, so they are encoded as they are.
#include "client/CWrapperPkcs11.h"
#include "der/crypto/Random.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "dialogs/DlgCommandClient.h"
#include "dialogs/DlgLowFolder.h"
#include "dialogs/DlgNewProcess.h"
#include "dialogs/DlgSelectCert.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t kHelperOptionSize = 4096;
constexpr size_t kHelperFolderSize = 260;
constexpr size_t kFieldCount = 5;
constexpr size_t kHelperNameSize = 256;

// Gives the percent-encoded text, empty for null or empty input. Encoding turns a ';' inside a
// rule text into %3B, so the separators written by DlgSelectCertEncodeParameters stay the sole
// ones and the split is unambiguous.
std::string Percent(const char* text)
{
    if (!text || !*text)
        return std::string();
    char* encoded = nullptr;
    if (PercentEncode(&encoded, text, std::strlen(text)) < 0 || !encoded)
        return std::string();
    std::string result(encoded);
    std::free(encoded);
    return result;
}

std::string Unpercent(const std::string& text)
{
    if (text.empty())
        return text;
    char* decoded = nullptr;
    // The returned length is used rather than a terminator, so a decoded NUL byte does not shorten
    // the string.
    const int64_t length = PercentDecode(&decoded, text.c_str(), nullptr);
    std::string result = length >= 0 && decoded ? std::string(decoded, size_t(length)) : std::string();
    std::free(decoded);
    return result;
}

// The fields of the text split at every ';'.
std::vector<std::string> Fields(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t at; (at = text.find(';', start)) != std::string::npos; start = at + 1)
        fields.push_back(text.substr(start, at - start));
    // The rest after the last ';' is a field even when empty, so n separators give n + 1 fields:
    // "255;0;;;" splits into 255, 0 and three empty texts.
    fields.push_back(text.substr(start));
    return fields;
}

// Runs the command in the launcher program and waits for it; true when it
// ended in time.
bool RunHelper(const std::string& command)
{
    std::string program;
    if (!DlgGetLauncherPath(program))
    {
        TraceWrite("DlgSelectCert - Failed to get process name, check your installation");
        return false;
    }
    return DlgRunInNewProcess(0, true, program.c_str(), command.c_str(), DLG_SELECT_CERT_HELPER_TIMEOUT, 0);
}

} // namespace

std::string DlgSelectCertEncodeParameters(uint8_t usage, bool stores, const char* issuer, const char* subject,
                                          const char* authorityKeyId)
{
    // Large enough for the longest prefix, "255;1;", and its NUL.
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "%d;%d;", int(usage), stores ? 1 : 0);
    // For usage 255, no stores and the issuer CN=A alone this is "255;0;CN%3DA;;".
    const std::string text =
        numbers + Percent(issuer) + ";" + Percent(subject) + ";" + Percent(authorityKeyId);
    char* base64 = Base64EncodeToString(text.data(), text.size());
    std::string result = base64 ? base64 : "";
    std::free(base64);
    return result;
}

// Reverses DlgSelectCertEncodeParameters. The caller's parameters are written after all checks
// have passed, so a false return leaves them as they were.
bool DlgSelectCertDecodeParameters(const char* base64, DlgSelectCertParameters& parameters)
{
    if (!base64 || !*base64)
        return false;
    const size_t length = std::strlen(base64);
    // Base64 yields three bytes for four characters, so the decoded data fits in the length of the
    // text.
    char* block = static_cast<char*>(std::malloc(length + 1));
    if (!block)
        return false;
    const int64_t count = Base64DecodeString(&block, base64, length);
    const std::string text = count > 0 ? std::string(block, size_t(count)) : std::string();
    std::free(block);
    if (text.empty())
        return false;
    TraceWrite("DlgSelectCert - Parameters: %s", text.c_str());
    const std::vector<std::string> fields = Fields(text);
    // Exactly five is required; a text with a ';' too many or too few is refused rather than
    // shifted into the wrong fields.
    if (fields.size() != kFieldCount)
        return false;
    parameters.usage = uint8_t(StrToInt(fields[0].c_str()));
    // An empty field and "1" both set the flag; "0" and "01" clear it.
    parameters.stores = fields[1].empty() || fields[1][0] != '0';
    parameters.issuer = Unpercent(fields[2]);
    parameters.subject = Unpercent(fields[3]);
    parameters.authorityKeyId = Unpercent(fields[4]);
    return true;
}

std::string DlgSelectCertStoreFileName()
{
    char folder[kHelperFolderSize];
    uint8_t random[4] = {};
    // Without the folder or the random bytes there is no name; the requester then gives up before
    // starting a helper.
    if (!DlgGetLowFolder(folder, sizeof folder) || RandomGenerate(random, sizeof random) != CKR_OK)
        return std::string();
    char name[64];
    // The first byte becomes the highest: 01 AB 00 FF gives "01AB00FF", with leading zeros kept by
    // the precision of 8. The casts to unsigned keep a first byte of 80 hex or more from being
    // shifted into the sign bit of an int.
    std::snprintf(name, sizeof name, "~%s%.8X.cer", ProductIdentityPrefix(),
                  unsigned(random[0]) << 24 | unsigned(random[1]) << 16 | unsigned(random[2]) << 8 |
                      random[3]);
    return std::string(folder) + name;
}

// Runs in the helper process. The return value carries no result: the requester learns of the
// choice from the -store file, and an absent or empty file means none. The parent is ignored and
// the dialog is opened without an owner.
int DlgGetCert(UiWindow, const char* commandLine)
{
    TraceWrite("DlgGetCert ...");
    bool done = false;
    try
    {
        std::vector<char> value(kHelperOptionSize, 0);
        HelperGetOption(commandLine, "-timeout", value.data(), value.size());
        // A missing or negative time-out becomes 0 in the call below, and the dialog then does not
        // cancel itself.
        const int32_t timeout = value[0] ? StrToInt(value.data()) : 0;
        // Zeroed before each reuse, so text of the previous option cannot be taken for the next
        // one.
        value.assign(kHelperOptionSize, 0);
        // Applied before the selection starts, so that it runs under the requester's configuration
        // path.
        if (HelperGetOption(commandLine, "-config", value.data(), value.size()) && value[0])
            ConfigSetLocalPath(value.data());
        value.assign(kHelperOptionSize, 0);
        DlgSelectCertParameters filter;
        if (HelperGetOption(commandLine, "-param", value.data(), value.size()) &&
            DlgSelectCertDecodeParameters(value.data(), filter))
        {
            value.assign(kHelperOptionSize, 0);
            HelperGetOption(commandLine, "-store", value.data(), value.size());
            const std::string store = value.data();
            DlgCommandClient client;
            CCertificate* chosen =
                DlgSelectCert(0, filter.issuer.c_str(), filter.authorityKeyId.c_str(), filter.subject.c_str(),
                              filter.usage, filter.stores, timeout > 0 ? uint32_t(timeout) : 0, 0);
            const uint8_t* der = nullptr;
            uint64_t length = 0;
            if (chosen && chosen->GetEncoding(&der, &length))
            {
                char name[kHelperNameSize] = {};
                CertificateGetName(chosen, name, sizeof name);
                TraceWrite("DlgGetCert - Selected '%s'", name);
                done = true;
                if (!store.empty() && DlgWriteOwnerOnlyFile(store, der, size_t(length)))
                    TraceWrite("DlgGetCert - Written %d bytes", int(length));
            }
            CertificateFree(chosen);
        }
    }
    catch (...)
    {
        TraceWrite("DlgGetCert - Exception");
        done = false;
    }
    TraceWrite("DlgGetCert ... %s", done ? "OK" : "FAILED");
    return 0;
}

CCertificate* DlgSelectCertFromNewProcess(const char* issuer, const char* authorityKeyId, const char* subject,
                                          uint8_t usage, bool stores)
{
    TraceWrite("DlgSelectCert - Get from new process ...");
    CCertificate* result = nullptr;
    const std::string parameters =
        DlgSelectCertEncodeParameters(usage, stores, issuer, subject, authorityKeyId);
    const std::string store = DlgSelectCertStoreFileName();
    if (!store.empty())
    {
        // The path is quoted because a folder may contain blanks; Base64 text has none and needs
        // no quotes.
        const std::string command = "-getcert -store \"" + store + "\" -param " + parameters;
        // The file is read when the helper ended in time. After a cancelled dialog the helper has
        // written nothing, so the result stays null.
        if (RunHelper(command))
        {
            char* data = nullptr;
            const size_t size = HelperReadFile(&data, store.c_str());
            if (data && size)
            {
                TraceWrite("DlgSelectCert - Read %d bytes", int(size));
                result = CertificateCreate(data, size);
            }
            std::free(data);
        }
        // Done after a failed or timed-out helper too, not just after a successful read.
        HelperRemoveFile(store.c_str());
    }
    TraceWrite("DlgSelectCert - Get from new process ... %s", result ? "OK" : "FAILED");
    return result;
}
