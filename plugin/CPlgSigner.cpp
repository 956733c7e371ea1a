// The signer's state: construction and Clear, the property writes and
// reads, the data input and the page's origin.
#include "plugin/CPlgSigner.h"

#include "client/CardCacheFiles.h"
#include "client/CertificateLists.h"
#include "client/Pkcs7Enveloped.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/Mime.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Zeroes the characters before dropping them: clear() alone only sets the length to 0 and would
// leave the old text in the buffer. It covers size() bytes, so it has to run before anything
// shortens the string.
void WipeText(std::string& text)
{
    SecureWipe(text.data(), text.size());
    text.clear();
}

// The same for byte blocks: the wipe needs the old size, so it comes before clear(), which keeps
// the buffer allocated with its contents untouched.
void WipeBytes(std::vector<uint8_t>& bytes)
{
    SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

// Property names match whole but regardless of case, so "postURL" and "PostURL" select the same
// property.
bool SignerNameIs(const char* name, const char* expected)
{
    return StrCompareNoCase(name, expected) == 0;
}

// The certificates of a signedData message, or the recipients of an
// envelopedData (found on the tokens or appended to it), as Base64 or
// percent-encoded DER joined by ';'.
bool MessageCertificateList(const std::vector<uint8_t>& message, bool base64, std::string& list)
{
    if (message.empty())
        return false;
    // The returned text belongs to this function and came from malloc, hence std::free below; it
    // is copied into the list first. A null result leaves the list as it was passed in, and
    // freeing null does nothing.
    char* text = Pkcs7GetCertificateList(message.data(), message.size(), base64);
    if (text)
        list = text;
    std::free(text);
    // Separators at the end are stripped, so "AAA;BBB;" becomes "AAA;BBB". A text of nothing but
    // ';' ends up empty and is reported as no list at all.
    while (!list.empty() && list.back() == ';')
        list.pop_back();
    return !list.empty();
}

} // namespace

CPlgSigner::CPlgSigner()
{
    m_known.reserve(16);
    // The call is qualified because virtual dispatch would not reach a derived override from a
    // constructor or destructor anyway; only this class's part of the state is reset here.
    CPlgSigner::Clear(0);
}

CPlgSigner::~CPlgSigner()
{
    // Type 2 also wipes the server and signature and resets the codec, and it skips the defaults
    // and the version lookup, which a dying object no longer needs.
    CPlgSigner::Clear(2);
}

// ---- Life ---------------------------------------------------------------------------------

void CPlgSigner::Clear(int type)
{
    TraceWrite("PlgSigner - Clear ...");
    // Every text and block but the server and the signature; the
    // certificates.
    for (std::string* text :
         {&m_expectedVersion, &m_issuers, &m_subjects, &m_versionReturnName, &m_signReturnName,
          &m_dataReturnName, &m_dataUrl, &m_postUrl, &m_windowName, &m_password, &m_algorithm, &m_fileName,
          &m_keyId, &m_authorityKeyId, &m_progress, &m_outputData, &m_getterResult})
        WipeText(*text);
    WipeBytes(m_input);
    WipeBytes(m_key);
    WipeBytes(m_iv);
    // Both the current certificate and the remembered ones go, so after any Clear a "KeyId" can no
    // longer find a certificate remembered earlier.
    FreeCertificates();
    m_signerParent = 0;
    m_slotId = 0;
    m_flags = kPlgSignerDefaultFlags;
    m_keyUsage = 0xFF;
    // Type 1 skips this block. The origin therefore survives a clear by the host, and with it the
    // rule in SetServer that a set origin cannot be replaced; dropping it here would let a page
    // clear the signer and then claim another origin.
    if (type == 0 || type == 2)
    {
        m_version.clear();
        m_pageAccessMode = PLG_MODE_UNDECIDED;
        WipeText(m_server);
        WipeText(m_signature);
    }
    if (type == 2)
        m_expander = ExpandCodec{};
    // These defaults must follow the wipe loop above, which empties both names. Type 2 leaves them
    // empty.
    if (type == 0 || type == 1)
    {
        m_signReturnName = "SignedData";
        m_windowName = "_self";
        ReadVersion();
    }
    TraceWrite("PlgSigner - Clear ... done");
}

void CPlgSigner::ReadVersion()
{
    // The zeroed buffer makes the version an empty text if the helper writes nothing, and
    // "Version" then reads as null.
    char version[16] = {};
    HelperGetFileVersion(nullptr, 4, false, false, false, version, sizeof version);
    m_version = version;
}

// The signer owns the current certificate and each entry of the known list as separate records, so
// each is freed once. The pointer is nulled and the list emptied so that a second call, as at
// destruction after a clear, frees nothing twice.
void CPlgSigner::FreeCertificates()
{
    CertificateFree(m_certificate);
    m_certificate = nullptr;
    for (CCertificate* known : m_known)
        CertificateFree(known);
    m_known.clear();
}

void CPlgSigner::DropInput()
{
    WipeBytes(m_input);
}

void CPlgSigner::SetParentWnd(UiWindow window)
{
    m_signerParent = window;
}

// ---- Property writes ------------------------------------------------------------------------

void CPlgSigner::SetProperty(const char* name, const char* value)
{
    if (!name || !*name)
        return;
    if (!value)
        value = "";
    // Names whose write is a plain copy only pick their target here and share the assignment at
    // the end. Every branch that does more returns by itself, so the pointer is set whenever the
    // end is reached.
    std::string* copy = nullptr;
    if (SignerNameIs(name, "Password"))
        copy = &m_password;
    else if (SignerNameIs(name, "Version") || SignerNameIs(name, "ExpectedVersion"))
        copy = &m_expectedVersion;
    else if (SignerNameIs(name, "Issuers"))
        copy = &m_issuers;
    else if (SignerNameIs(name, "Subjects"))
        copy = &m_subjects;
    else if (SignerNameIs(name, "VersionReturnName"))
        copy = &m_versionReturnName;
    else if (SignerNameIs(name, "SignReturnName") || SignerNameIs(name, "WSXName"))
        copy = &m_signReturnName;
    else if (SignerNameIs(name, "DataReturnName"))
        copy = &m_dataReturnName;
    else if (SignerNameIs(name, "Progress"))
        copy = &m_progress; // the ANSI code page is UTF-8 here
    else if (SignerNameIs(name, "DataURL") || SignerNameIs(name, "SRC"))
    {
        // The URL is stored first because DownloadData takes it from the member. The result of the
        // download is not passed on; the write itself reports nothing.
        m_dataUrl = value;
        DownloadData();
        return;
    }
    else if (SignerNameIs(name, "PostURL") || SignerNameIs(name, "WSXAction"))
        copy = &m_postUrl;
    else if (SignerNameIs(name, "WindowName") || SignerNameIs(name, "WSXWindow"))
        copy = &m_windowName;
    else if (SignerNameIs(name, "DataToBeSigned") || SignerNameIs(name, "MoreDataToBeSigned"))
    {
        // The text goes in byte for byte, without its terminator and without decoding, unlike
        // "Data". Writing "ab" to DataToBeSigned and then "cd" to MoreDataToBeSigned leaves the
        // four bytes "abcd".
        if (SignerNameIs(name, "DataToBeSigned"))
            DropInput();
        m_input.insert(m_input.end(), value, value + std::strlen(value));
        return;
    }
    else if (SignerNameIs(name, "Data") || SignerNameIs(name, "MoreData"))
    {
        SetData(value, SignerNameIs(name, "MoreData"));
        return;
    }
    else if (SignerNameIs(name, "Signature"))
        copy = &m_signature;
    else if (SignerNameIs(name, "Certificate"))
    {
        SetCertificate(value);
        return;
    }
    else if (SignerNameIs(name, "Server"))
    {
        SetServer(value);
        return;
    }
    else if (SignerNameIs(name, "Algorithm"))
        copy = &m_algorithm;
    else if (StrCompareNoCaseN(name, "KeyUsage", 8) == 0)
    {
        // Only the low byte is kept, so 128 stays 128 while 256 becomes 0. The branch compares
        // just the first eight characters, so longer names starting with "KeyUsage" land here too.
        m_keyUsage = static_cast<uint8_t>(StrToInt(value) & 0xFF);
        return;
    }
    else if (SignerNameIs(name, "FileName") || SignerNameIs(name, "Name") || SignerNameIs(name, "KeyLabel"))
        copy = &m_fileName;
    else if (SignerNameIs(name, "AuthorityKeyId"))
        copy = &m_authorityKeyId;
    else if (SignerNameIs(name, "KeyId"))
        copy = &m_keyId;
    else if (SignerNameIs(name, "Key"))
    {
        WipeBytes(m_key);
        const size_t length = std::strlen(value);
        // Two hex digits make one byte, plus one spare byte so that the buffer is never empty. For
        // "0A1B2C" the buffer holds 4 bytes, and a decoded count of 3 trims it to 3. A failed
        // decode leaves the key empty, not the previous one.
        m_key.resize(length / 2 + 1);
        const int64_t count = HexDecode(value, length, m_key.data(), m_key.size());
        m_key.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return;
    }
    else if (SignerNameIs(name, "IV"))
    {
        // The old IV is gone before the new text is decoded, so unreadable input leaves no IV. The
        // decoder's temporary buffer is wiped as well before it is freed.
        WipeBytes(m_iv);
        uint8_t* bytes = nullptr;
        size_t count = 0;
        if (DecodeHexOrBase64(value, &bytes, &count))
        {
            m_iv.assign(bytes, bytes + count);
            SecureWipe(bytes, count);
        }
        std::free(bytes);
        return;
    }
    else if (SignerNameIs(name, "EnumLimit"))
    {
        // The value is not looked at: any write of this name, even an empty one, switches the bit
        // on.
        m_flags |= kPlgFlagCompact;
        return;
    }
    else
    {
        uint32_t bit = 0;
        bool on = false;
        // "Certificate" is the property above, never the flag.
        if (GetFlagByName(name, value, &bit, &on))
        {
            // The bit is widened to 64 bits before it is inverted in the off case. Inverting the
            // 32-bit value first would give a mask with a zero upper half and clear every flag
            // above bit 31.
            if (on)
                m_flags |= bit;
            else
                m_flags &= ~static_cast<uint64_t>(bit);
        }
        return;
    }
    // A plain assignment could leave the tail of a longer old password in the buffer, or free the
    // old buffer unwiped, so this one text is wiped first.
    if (copy == &m_password)
        WipeText(m_password);
    *copy = value;
}

void CPlgSigner::SetData(const char* value, bool append)
{
    std::vector<uint8_t> decoded;
    const size_t length = std::strlen(value);
    // A text opening with the MIME header is decoded as a message part; anything else is tried as
    // hex or Base64. Decoded Base64 is shorter than its text, so a buffer of the text's length
    // suffices.
    if (length >= 14 && StrCompareNoCaseN(value, "MIME-Version:", 13) == 0)
    {
        // One MIME part: only a Base64 body gives data.
        decoded.resize(length);
        char* fileName = nullptr;
        const int64_t count = MimeDecodePart(value, length, &fileName, decoded.data(), decoded.size());
        decoded.resize(count > 0 ? static_cast<size_t>(count) : 0);
        // A file name found in the part replaces "FileName", even when the body gave no data.
        if (fileName)
            m_fileName = fileName;
        std::free(fileName);
    }
    else
    {
        uint8_t* bytes = nullptr;
        size_t count = 0;
        if (DecodeHexOrBase64(value, &bytes, &count))
            decoded.assign(bytes, bytes + count);
        std::free(bytes);
    }
    // The old input is dropped whether or not decoding worked: a bad "Data" write leaves the input
    // empty, while a bad "MoreData" write leaves it unchanged.
    if (!append)
        DropInput();
    m_input.insert(m_input.end(), decoded.begin(), decoded.end());
    SecureWipe(decoded.data(), decoded.size());
}

bool CPlgSigner::MayNameLocalFiles() const
{
    // The mode is only read here, not decided. A page whose mode is still undecided therefore
    // counts as not allowed until an access check has settled it.
    return m_server.empty() || m_server == kPlgBlankServer || m_pageAccessMode == PLG_MODE_ALL;
}

void CPlgSigner::SetCertificate(const char* value)
{
    // The flag goes on and the old certificate is released before the lookup, so a write that
    // finds nothing leaves the flag set and no current certificate.
    m_flags |= kPlgFlagCertificate;
    CertificateFree(m_certificate);
    m_certificate = nullptr;
    // Only the part after the last ';' counts, so an information line ending in the identifier can
    // be passed whole: "Name;ABC" is looked up as "ABC". A text ending in ';' names nothing.
    if (const char* last = std::strrchr(value, ';'))
        value = last + 1;
    const size_t length = std::strlen(value);
    CCertificate* found = nullptr;
    // A file path is honoured only for the host itself or a page allowed
    // everything: any other page could probe and read local files with it.
    if (length >= 1 && length <= 259 && MayNameLocalFiles() && HelperFileExists(value))
    {
        char* content = nullptr;
        const size_t size = HelperReadFile(&content, value);
        if (content && size)
            found = CertificateCreate(content, size);
        std::free(content);
    }
    else if (length == 40)
    {
        // Exactly 40 characters are taken as an identifier and never as Base64, unless the file
        // branch above already matched. The slot is stored only when a token certificate was
        // found; a cached one leaves it unchanged.
        CK_SLOT_ID slot = 0;
        if (CertificateFindByKeyId(value, nullptr, 0, &found, &slot) && found)
            m_slotId = slot;
        else
        {
            // A card seen before but absent now: its card cache file.
            uint8_t* cached = nullptr;
            uint64_t cachedLength = 0;
            if (HelperGetCacheInfoByThumbprint(value, &cached, &cachedLength))
                found = CertificateCreate(cached, cachedLength);
            std::free(cached);
        }
    }
    else if (length)
    {
        // Base64 yields three bytes for four characters, so 1600 characters give at most 1200
        // bytes and a buffer of the text's length is large enough.
        std::vector<uint8_t> der(length);
        const int64_t count = Base64Decode(der.data(), der.size(), value, length);
        if (count > 0)
            found = CertificateCreate(der.data(), static_cast<uint64_t>(count));
    }
    if (!found)
    {
        TraceWrite("PlgSigner - Certificate not found");
        return;
    }
    // The signer takes ownership of the new record. RememberCertificate adds its own copy to the
    // known list, so the two can be freed independently.
    m_certificate = found;
    RememberCertificate(found);
}

void CPlgSigner::SetServer(const char* value)
{
    // Only the wrappers' placeholder may be replaced: any other origin, a
    // file:// page's too, stays for the life of the engine, so that a page
    // cannot take another origin's access or host attribute.
    if (!m_server.empty() && m_server != kPlgBlankServer)
    {
        TraceWrite("PlgSigner - Server value already set (%s)", m_server.c_str());
        return;
    }
    std::string server = value;
    // A file origin is stored whole, path included; the placeholder has to stay intact to compare
    // equal to kPlgBlankServer later.
    if (server.compare(0, 7, "file://") != 0)
    {
        // The searches start three characters past the scheme so that they skip the "://" itself.
        // With the https scheme, "host:443/a/b" is first cut to "host:443" and then to "host",
        // while "host:8080/a" keeps its port. Without a slash after the host the text is stored as
        // given.
        const size_t scheme = server.find("://");
        const size_t path = scheme == std::string::npos ? std::string::npos : server.find('/', scheme + 3);
        if (path != std::string::npos)
        {
            server.resize(path);
            const size_t colon = server.find(':', scheme + 3);
            if (colon != std::string::npos)
            {
                const std::string port = server.substr(colon + 1);
                if ((port == "80" && StrCompareNoCaseN(server.c_str(), "http://", 7) == 0) ||
                    (port == "443" && StrCompareNoCaseN(server.c_str(), "https://", 8) == 0))
                    server.resize(colon);
            }
        }
    }
    // A mode decided for the host itself (no origin, or the placeholder) is
    // not the new origin's: it is decided again for that one.  A page
    // blocked for good stays blocked.
    if (server != m_server && m_pageAccessMode != PLG_MODE_BLOCKED)
        m_pageAccessMode = PLG_MODE_UNDECIDED;
    // Assigned last, since the comparison above needs the old origin to tell whether it changed.
    m_server = server;
}

// ---- Property reads -------------------------------------------------------------------------

const char* CPlgSigner::KeepGetterResult(std::string&& text)
{
    // Wiping invalidates the pointer handed out by the previous read, so a caller must copy a text
    // before reading the next property. A read that returns null does not get here and leaves the
    // earlier text valid.
    WipeText(m_getterResult);
    m_getterResult = std::move(text);
    return m_getterResult.c_str();
}

const char* CPlgSigner::GetProperty(const char* name)
{
    if (!name || !*name)
        return nullptr;
    // The member is copied into the getter's own buffer, so a later property write does not change
    // a text already handed out. Empty members read as null, not as "".
    auto textOrNull = [this](const std::string& text) -> const char*
    { return text.empty() ? nullptr : KeepGetterResult(std::string(text)); };
    // Reading and writing differ for some names: "Version" reads the module's version but writes
    // the expected one, and "Data" below reads the output while a write fills the input.
    if (SignerNameIs(name, "Version"))
        return textOrNull(m_version);
    if (SignerNameIs(name, "Signature"))
        return textOrNull(m_signature);
    if (SignerNameIs(name, "Algorithm"))
        return textOrNull(m_algorithm);
    if (SignerNameIs(name, "Progress"))
        return textOrNull(m_progress);
    if (SignerNameIs(name, "Data"))
        return textOrNull(m_outputData);
    if (SignerNameIs(name, "FileName"))
        return textOrNull(m_fileName);
    const bool subject = SignerNameIs(name, "Subject");
    if (subject || SignerNameIs(name, "Issuer"))
        return m_certificate ? KeepGetterResult(subject ? m_certificate->cert.SubjectText()
                                                        : m_certificate->cert.IssuerText())
                             : nullptr;
    if (SignerNameIs(name, "KeyUsage"))
    {
        // The number comes from the current certificate, not from the value a "KeyUsage" write
        // stored.
        if (!m_certificate)
            return nullptr;
        return KeepGetterResult(std::to_string(KeyUsageNumber(m_certificate)));
    }
    if (SignerNameIs(name, "CertificateInfo"))
        return m_certificate ? KeepGetterResult(GetCertificateInfo(m_certificate, true)) : nullptr;
    if (SignerNameIs(name, "Certificate"))
    {
        const bool base64 = (m_flags & kPlgFlagBase64) != 0;
        // The current certificate takes precedence. Without one, the input data is treated as a
        // message and its certificates are listed; Base64 or percent-encoding follows the same
        // flag in both cases.
        if (m_certificate)
        {
            const uint8_t* der = nullptr;
            uint64_t length = 0;
            char* text = nullptr;
            if (!m_certificate->GetEncoding(&der, &length))
                return nullptr;
            const int64_t written =
                base64 ? Base64EncodeAlloc(&text, der, length) : PercentEncode(&text, der, length);
            std::string result = written > 0 && text ? std::string(text, static_cast<size_t>(written)) : "";
            std::free(text);
            return result.empty() ? nullptr : KeepGetterResult(std::move(result));
        }
        std::string list;
        return MessageCertificateList(m_input, base64, list) ? KeepGetterResult(std::move(list)) : nullptr;
    }
    if (SignerNameIs(name, "CertificateChain"))
    {
        char* chain = m_certificate ? CertificateChainToBase64(m_certificate) : nullptr;
        if (!chain)
            return nullptr;
        std::string result = chain;
        std::free(chain);
        return KeepGetterResult(std::move(result));
    }
    return nullptr;
}

uint32_t CPlgSigner::KeyUsageNumber(CCertificate* certificate)
{
    // One byte A0 gives 160. Two bytes 08 80 give 128 + 256 * 8 = 2176, so the first byte weighs
    // more as soon as a second follows. No bits give 0.
    const DerValue& bits = certificate->cert.KeyUsageBits();
    if (bits.length == 0)
        return 0;
    uint32_t usage = bits.data[bits.length - 1];
    if (bits.length == 2)
        usage += 256u * bits.data[0];
    return usage;
}

bool CPlgSigner::GetFlagByName(const char* name, const char* value, uint32_t* bit, bool* on)
{
    (void)name;
    (void)value;
    (void)bit;
    (void)on;
    // This class knows no flag names, so the outputs stay unwritten and SetProperty ignores the
    // name. The override in CPlg supplies the names.
    return false;
}

bool CPlgSigner::IsFlagUnchanged(const char* name, const char* value)
{
    (void)name;
    (void)value;
    return false;
}

void CPlgSigner::BlankSemicolons(char* text)
{
    // Works in place and keeps the length, so the caller's buffer needs no extra room; a null text
    // is left alone.
    for (char* p = text; p && *p; ++p)
        if (*p == ';')
            *p = ' ';
}
