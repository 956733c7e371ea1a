// Certificate queries on keys, usages, name rules and thumbprints.
#include "der/asn1/CDerKeyPair.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/helper/CodePage.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Treats a null rule list and an empty one alike: no rule is set.
bool IsEmpty(const char* text)
{
    return !text || !text[0];
}

} // namespace

// The outputs are written only after decoding and both key queries have succeeded, so a caller
// must not read them after false. Either pointer may be null when that value is not wanted.
bool CertificateGetKeyInfo(const uint8_t* der, uint64_t length, uint64_t* keyType, uint64_t* keyBits)
{
    CDerCert cert;
    CDerKeyPair key;
    uint64_t type = 0;
    uint64_t bits = 0;
    if (!CertificateDecode(cert, der, length) || cert.GetPublicKey(&key) != kDerOk ||
        key.GetKeyType(&type) != kDerOk || key.GetKeyBits(&bits) != kDerOk)
        return false;
    if (keyType)
        *keyType = type;
    if (keyBits)
        *keyBits = bits;
    return true;
}

// False covers both a certificate without the flag and bytes that cannot be decoded.
bool CertificateIsCa(const uint8_t* der, uint64_t length)
{
    CDerCert cert;
    return CertificateDecode(cert, der, length) && cert.HasCaFlag();
}

bool CertificateIsAccepted(const uint8_t* der, uint64_t length, const char* blockRules,
                           const char* acceptRules)
{
    // Comes before decoding, so without any rules even unreadable bytes are accepted.
    if (IsEmpty(blockRules) && IsEmpty(acceptRules))
        return true;
    CDerCert cert;
    // With rules configured, a certificate whose names cannot be read cannot
    // be shown to pass them: it is not accepted.
    bool accepted = CertificateDecode(cert, der, length);
    // The block list is tested first and wins: a certificate matched by both lists is refused. The
    // accept list is consulted only when the block list is empty or did not match; if there is no
    // accept list, the certificate stays accepted.
    if (accepted && !IsEmpty(blockRules) && cert.MatchRules(false, blockRules))
        accepted = false;
    else if (accepted && !IsEmpty(acceptRules))
        accepted = cert.MatchRules(false, acceptRules);
    TraceWrite("Certificate - Use %s", accepted ? "ACCEPT" : "BLOCKED");
    return accepted;
}

bool CertificateMatchRule(bool subject, const char* rule, const uint8_t* der, uint64_t length)
{
    if (IsEmpty(rule))
        return true;
    CDerCert cert;
    if (!CertificateDecode(cert, der, length))
        return false;
    // The rule arrives in the local code page and is converted to UTF-8 for MatchRules. The
    // converted text is released with free() on both paths.
    char* utf8 = nullptr;
    if (AnsiToUtf8(rule, &utf8) <= 0 || !utf8)
    {
        std::free(utf8);
        return false;
    }
    const bool match = cert.MatchRules(subject, utf8);
    std::free(utf8);
    return match;
}

// The output is cleared first, so it reads 0 after any failure. usage may be null when only the
// presence of the extension matters.
bool CertificateGetKeyUsage(const uint8_t* der, uint64_t length, uint8_t* usage)
{
    if (usage)
        *usage = 0;
    CDerCert cert;
    uint8_t first = 0;
    if (!CertificateDecode(cert, der, length) || cert.GetKeyUsage(&first) != kDerOk)
        return false;
    if (usage)
        *usage = first;
    return true;
}

bool CertificateHasKeyUsage(const uint8_t* der, uint64_t length, uint8_t mask)
{
    CDerCert cert;
    if (!CertificateDecode(cert, der, length))
        return false;
    const DerValue& bits = cert.KeyUsageBits();
    return !bits.Empty() && (bits.data[bits.length - 1] & mask) != 0;
}

// Works on the record's already decoded certificate, so nothing is parsed again here.
bool CertificateHasSmartCardLogon(CCertificate* record)
{
    return record && record->cert.HasSmartCardLogon();
}

bool CertificateGetThumbprint(const uint8_t* der, uint64_t length, uint8_t* out, uint64_t* size)
{
    CDerCert cert;
    // The room is checked before the costlier decoding; 20 bytes is the length of a SHA-1 digest.
    if (!out || !size || *size < 20 || !CertificateDecode(cert, der, length))
        return false;
    return cert.GetThumbprint(out, size) == kDerOk;
}

bool CertificateGetThumbprintText(const uint8_t* der, uint64_t length, char* buffer, size_t size)
{
    if (!buffer || size <= 40)
        return false;
    buffer[0] = 0;
    CDerCert cert;
    // 41 is 40 digits plus the terminator, passed instead of size so that a larger buffer makes no
    // difference. The text is emptied again on failure in case part of it was already written.
    if (!CertificateDecode(cert, der, length) || cert.GetThumbprintText(buffer, 41) != kDerOk)
    {
        buffer[0] = 0;
        return false;
    }
    return true;
}

bool CertificateIsThumbprint(const uint8_t* der, uint64_t length, const char* text)
{
    char own[41];
    if (!text || !CertificateGetThumbprintText(der, length, own, sizeof(own)))
        return false;
    const size_t n = std::strlen(text);
    // The length test must come first, as it keeps the comparison within the 40 digits of own. A
    // text of 8 digits is compared with the first 8 only.
    return n <= 40 && StrCompareNoCaseN(own, text, n) == 0;
}
