// Certificates as text and in a viewer: the identifier text, the PEM text
// with its header lines, and the numbered file a viewer opens, in the
// user's private folder.
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/PrivateFolder.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/Utility.h"
#include "foundation/trace/Trace.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr size_t kTextSize = 1024;
constexpr size_t kPathSize = 260;
constexpr CK_RV kViewFailed = 6;

// Number of the next view file of this process, from 1.
std::atomic<unsigned> g_viewNumber{0};

// Writes data to a file made new for it in the user's private folder: an
// earlier file of the name is deleted and the new one is created
// exclusively and owner-only without following a link.
bool WriteNewFile(const std::string& path, const void* data, size_t length)
{
    if (HelperWriteOwnerOnlyFile(path, data, length))
        return true;
    TraceWrite("Certificate - Failed to write '%s' (%d)", path.c_str(), errno);
    return false;
}

} // namespace

bool CertificateFormatIdText(const uint8_t* der, uint64_t length, int64_t number, char* buffer, size_t size)
{
    if (!buffer || size < 16)
        return false;
    buffer[0] = 0;
    char text[64];
    if (!der || length == 0)
        std::snprintf(text, sizeof(text), "%" PRId64, number);
    else
    {
        char thumbprint[41];
        if (!CertificateGetThumbprintText(der, length, thumbprint, sizeof(thumbprint)))
            return false;
        std::snprintf(text, sizeof(text), "%s (%" PRId64 ")", thumbprint, number);
    }
    std::snprintf(buffer, size, "%s", text);
    return true;
}

char* CertificateToPem(CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!record || !record->GetEncoding(&der, &length))
        return nullptr;
    char* lines = nullptr;
    try
    {
        std::string text;
        std::vector<char> buffer(kTextSize);
        if (CertificateGetFriendlyName(kCertificateFriendlyNameTemplate, record, buffer.data(),
                                       buffer.size()) &&
            buffer[0])
            text.append(buffer.data()).append("\r\n\r\n");
        for (bool issuer : {false, true})
            if (CertificateGetNameText(record, issuer, true, buffer.data(), buffer.size()))
                text.append(buffer.data()).append("\r\n");
        if (CertificateFormatIdText(der, length, 0, buffer.data(), buffer.size()))
            text.append("\r\n").append(buffer.data()).append("\r\n");
        if (Base64EncodeLines(&lines, der, length) < 0 || !lines)
            return nullptr;
        text.append("\r\n-----BEGIN CERTIFICATE-----\r\n")
            .append(lines)
            .append("-----END CERTIFICATE-----\r\n");
        std::free(lines);
        lines = nullptr;
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out)
            std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
    catch (...)
    {
        std::free(lines);
        TraceWrite("Certificate - Exception");
        return nullptr;
    }
}

CK_RV CertificateView(void* window, CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!record || !record->GetEncoding(&der, &length))
        return kViewFailed;
    return CertificateViewData(window, der, length);
}

CK_RV CertificateViewData(void* window, const uint8_t* der, uint64_t length)
{
    if (!der || length == 0)
        return kViewFailed;
    try
    {
        // The user's own folder, not the shared temp folder: there another
        // user who made the numbered names first would make every view fail.
        char folder[kPathSize];
        if (!HelperGetPrivateFolder(folder, sizeof(folder)))
        {
            TraceWrite("Certificate - No private folder for the view file");
            return kViewFailed;
        }
        char name[kPathSize];
        const int n = std::snprintf(name, sizeof(name), "%s%s%.3u", folder, HelperProductPrefix(),
                                    g_viewNumber.fetch_add(1) + 1);
        if (n < 0 || static_cast<size_t>(n) + 4 >= sizeof(name))
            return kViewFailed;
        std::string path(name);
        bool written = false;
        if (HelperHasViewer(".cer"))
            written = WriteNewFile(path += ".cer", der, length);
        else if (HelperHasViewer(".txt"))
        {
            CCertificate* record = CertificateCreate(der, length);
            char* text = CertificateToPem(record);
            CertificateFree(record);
            written = text && WriteNewFile(path += ".txt", text, std::strlen(text));
            std::free(text);
        }
        else
        {
            TraceWrite("Certificate - No viewer available");
            return kViewFailed;
        }
        if (!written)
            return kViewFailed;
        if (window)
            return HelperViewFile(window, path.c_str(), false, true) == 0 ? CKR_OK : kViewFailed;
        return HelperRunAdminCommand(("-view " + path).c_str(), true) == 1 ? CKR_OK : kViewFailed;
    }
    catch (...)
    {
        TraceWrite("Certificate - Exception");
        return kViewFailed;
    }
}
