// Certificate queries on names: display and friendly names, Name texts,
// e-mail address and user principal name, the short name with the expiry
// date.
#include "der/x509/CertificateQueries.h"
#include "foundation/config/ConfigValue.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/TimeText.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Room of the Name texts and templates handled here.
constexpr size_t kTextSize = 1024;

// Copies text when it fits with its terminator; else leaves buffer empty.
bool CopyIfFits(const char* text, char* buffer, size_t size)
{
    // Needs a size of at least 1, because the empty result is written to buffer[0]. With size 256
    // a text of 255 characters fits and one of 256 does not. An empty text is copied but still
    // gives false, so true means there is something to show.
    const size_t n = text ? std::strlen(text) : 0;
    if (!text || n >= size)
    {
        buffer[0] = 0;
        return false;
    }
    std::memcpy(buffer, text, n + 1);
    return n > 0;
}

// UTF-8 text into the local code page, kept when it fits.
bool Utf8ToAnsiIfFits(const char* text, char* buffer, size_t size)
{
    // Starts as null so that a conversion that sets nothing ends as an empty buffer and false;
    // free() accepts null as well.
    char* ansi = nullptr;
    Utf8ToAnsi(text, &ansi);
    const bool done = CopyIfFits(ansi, buffer, size);
    std::free(ansi);
    return done;
}

} // namespace

// No size is passed, so the buffer must have kCertificateDisplayNameSize bytes. The final test of
// buffer[0] turns an empty name into false.
bool CertificateGetSubjectDisplayNameUtf8(const uint8_t* der, uint64_t length, char* buffer)
{
    if (!buffer)
        return false;
    buffer[0] = 0;
    CDerCert cert;
    return CertificateDecode(cert, der, length) &&
           cert.GetDisplayName(true, buffer, kCertificateDisplayNameSize) && buffer[0];
}

bool CertificateGetSubjectDisplayName(const uint8_t* der, uint64_t length, char* buffer)
{
    char utf8[kCertificateDisplayNameSize];
    if (!buffer)
        return false;
    buffer[0] = 0;
    // Reads the UTF-8 name into a local buffer first, so the caller's buffer receives only
    // converted text or stays empty.
    return CertificateGetSubjectDisplayNameUtf8(der, length, utf8) &&
           Utf8ToAnsiIfFits(utf8, buffer, kCertificateDisplayNameSize);
}

bool CertificateGetName(CCertificate* record, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    // The name is read into its own large room and measured only after conversion. Twenty two-byte
    // UTF-8 characters take 40 bytes, but just 20 in a single-byte code page, and then fit a
    // buffer of 21.
    std::vector<char> name(kTextSize);
    return record && record->cert.GetDisplayName(true, name.data(), name.size()) &&
           Utf8ToAnsiIfFits(name.data(), buffer, size);
}

bool CertificateGetFriendlyName(const char* templates, CCertificate* record, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    if (!record)
        return false;
    // templates may end up pointing into this vector, so it has to live until AnsiToUtf8 has read
    // the template.
    std::vector<char> configured(kTextSize);
    if (!templates || !templates[0])
    {
        // The built-in template is set first and replaced only when the configuration call returns
        // 0 and the value is not empty.
        templates = kCertificateFriendlyNameTemplate;
        if (ConfigGetString("Pkcs11", "FriendlyName", configured.data(), configured.size()) == 0 &&
            configured[0])
            templates = configured.data();
    }
    char* utf8 = nullptr;
    AnsiToUtf8(templates, &utf8);
    // Expanded in full, then kept only when it fits: a template expanded
    // into too small a room loses whole placeholders, not just its end.
    std::vector<char> text(size > kTextSize ? size : kTextSize);
    // The expansion gets at least kTextSize bytes even for a small buffer; Utf8ToAnsiIfFits then
    // decides whether the result is kept.
    const bool formatted = utf8 && record->cert.FormatText(utf8, text.data(), text.size());
    std::free(utf8);
    return formatted && Utf8ToAnsiIfFits(text.data(), buffer, size);
}

bool CertificateGetNameText(CCertificate* record, bool issuer, bool shortNames, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    std::vector<char> text(kTextSize);
    // GetNameText takes a flag that asks for the subject, hence the inverted issuer.
    return record && record->cert.GetNameText(!issuer, text.data(), text.size(), shortNames) == kDerOk &&
           Utf8ToAnsiIfFits(text.data(), buffer, size);
}

bool CertificateGetEmail(CCertificate* record, char* buffer, size_t size, bool email)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    return record && record->cert.GetEmail(buffer, size, email) == kDerOk;
}

// Both outputs are emptied before decoding, so neither holds old text after a failure. Name and
// date are then produced independently, and one can succeed while the other stays empty. A null
// buffer or a size of 0 skips that part.
bool CertificateGetShortNameAndExpiry(const uint8_t* der, uint64_t length, char* name, size_t nameSize,
                                      char* date, size_t dateSize)
{
    if (name && nameSize)
        name[0] = 0;
    if (date && dateSize)
        date[0] = 0;
    CDerCert cert;
    if (!CertificateDecode(cert, der, length))
        return false;
    bool produced = false;
    if (name && nameSize)
    {
        char display[kCertificateDisplayNameSize];
        if (cert.GetDisplayName(true, display, sizeof(display)))
        {
            // Cutting before the conversion lets a long name fit by its first part: "Unit 7,
            // Berlin" becomes "Unit 7". In UTF-8 the comma byte never occurs inside a longer
            // character, so the cut cannot split one.
            if (char* comma = std::strchr(display, ','))
                *comma = 0;
            produced = Utf8ToAnsiIfFits(display, name, nameSize);
        }
    }
    if (date && dateSize)
    {
        char notBefore[32];
        char notAfter[32];
        // notAfter is both the source and the target of the formatting. In the assignment the
        // conversion stands left of ||, so it runs even when the name has already set produced;
        // the other way round the date would be skipped.
        if (cert.GetValidity(notBefore, sizeof(notBefore), notAfter, sizeof(notAfter)) == 1 &&
            HelperFormatTime(notAfter, true, notAfter, sizeof(notAfter)))
            produced = Utf8ToAnsiIfFits(notAfter, date, dateSize) || produced;
    }
    return produced;
}
