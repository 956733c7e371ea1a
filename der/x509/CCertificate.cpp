// Certificate records: creation from DER, base64 or PEM, duplication and
// release, and the validity of a record's certificate.
#include "der/x509/CCertificate.h"

#include "foundation/helper/Encoding.h"
#include "foundation/helper/TimeText.h"
#include "foundation/trace/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// Builds certificate records from DER, base64 or PEM bytes and answers time questions about them.
// CertificateCreate undoes the text encoding when the first byte calls for it, then has
// CertificateDecode fill the record's coder; CertificateDuplicate feeds an existing encoding
// through the same path. The validity queries read the time texts from that coder at each call,
// and IsTimeValid and GetTimeLeft measure them against CertificateNow. The clock below is state
// shared by all records, atomic so that it can be exchanged while other threads read it; null
// selects std::time.
std::atomic<CertificateClock> g_clock{nullptr};

// Room of a validity text read for the time checks.
constexpr size_t kTimeTextSize = 32;

// UTCTime forms: YYMMDDhhmmssZ and YYMMDDhhmmZ.
bool IsUtcTimeText(const char* text)
{
    const size_t n = std::strlen(text);
    // The lengths include the 'Z': 12 digits with seconds, 10 without. A GeneralizedTime has 15
    // characters and is turned away here.
    if ((n != 13 && n != 11) || text[n - 1] != 'Z')
        return false;
    for (size_t i = 0; i + 1 < n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The century of a UTCTime year (RFC 5280: 50-99 are 19xx).
const char* UtcCentury(const char* text)
{
    return text[0] >= '5' ? "19" : "20";
}

// A UTCTime text as seconds since 1970 (seconds 0 in the short form).
time_t UtcTimeValue(const char* text)
{
    std::tm t = {};
    const unsigned year = CertificateTwoDigits(text, 0);
    // tm_year counts from 1900, so a text starting with 99 gives 99 (1999) and one starting with
    // 26 gives 126 (2026).
    t.tm_year = static_cast<int>(text[0] >= '5' ? year : year + 100);
    t.tm_mon = static_cast<int>(CertificateTwoDigits(text, 2)) - 1;
    t.tm_mday = static_cast<int>(CertificateTwoDigits(text, 4));
    t.tm_hour = static_cast<int>(CertificateTwoDigits(text, 6));
    t.tm_min = static_cast<int>(CertificateTwoDigits(text, 8));
    t.tm_sec = std::strlen(text) == 13 ? static_cast<int>(CertificateTwoDigits(text, 10)) : 0;
    // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
    return timegm(&t);
}

// Seconds as the 32-bit counts of the time queries (never the unreadable
// mark itself).
uint32_t Seconds32(int64_t seconds)
{
    // A span that has already ended gives 0 instead of wrapping round to a huge unsigned count.
    if (seconds <= 0)
        return 0;
    if (seconds >= static_cast<int64_t>(kCertificateTimeUnreadable))
        return kCertificateTimeUnreadable - 1;
    return static_cast<uint32_t>(seconds);
}

} // namespace

// ---- Creation ----------------------------------------------------------

bool CertificateDecode(CDerCert& cert, const uint8_t* der, uint64_t length)
{
    if (!der || length < 4 || der[0] != kDerTagSequence)
        return false;
    const uint8_t* encoding = nullptr;
    uint64_t encodingLength = 0;
    // CDerCert::Decode also returns kDerOk for a value it turned away, leaving the coder empty, so
    // success is judged by the encoding as well.
    return cert.Decode(der, length) == kDerOk && cert.GetEncoding(&encoding, &encodingLength) == kDerOk &&
           encodingLength > 0;
}

CCertificate* CertificateCreate(const void* data, uint64_t length)
{
    if (!data || length == 0)
        return nullptr;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    char* decoded = nullptr;
    uint64_t decodedLength = 0;
    // Base64 of DER starts with 'M' because the SEQUENCE tag 0x30 has the top six bits 001100,
    // which is 12, the letter M.
    if (bytes[0] == 'M' || bytes[0] == '-')
    {
        decoded = static_cast<char*>(std::malloc(length + 1));
        const int64_t n =
            decoded ? Base64DecodeString(&decoded, reinterpret_cast<const char*>(bytes), length) : -1;
        // When nothing was decoded, bytes still points at the text; its first byte is no SEQUENCE
        // tag, so the check below ends in null.
        if (n > 0)
        {
            bytes = reinterpret_cast<const uint8_t*>(decoded);
            length = static_cast<uint64_t>(n);
            decodedLength = length;
        }
    }
    CCertificate* record = nullptr;
    if (bytes[0] == kDerTagSequence)
    {
        record = new (std::nothrow) CCertificate();
        if (record && !CertificateDecode(record->cert, bytes, length))
        {
            delete record;
            record = nullptr;
        }
    }
    if (decoded)
    {
        std::memset(decoded, 0, decodedLength);
        std::free(decoded);
    }
    return record;
}

CCertificate* CertificateDuplicate(CCertificate* record)
{
    const uint8_t* der = nullptr;
    uint64_t length = 0;
    if (!record || !record->GetEncoding(&der, &length))
        return nullptr;
    return CertificateCreate(der, length);
}

void CertificateFree(CCertificate* record)
{
    delete record;
}

bool CCertificate::GetEncoding(const uint8_t** der, uint64_t* length)
{
    return der && length && cert.GetEncoding(der, length) == kDerOk && *der && *length > 0;
}

bool CCertificate::SetKeyId(const uint8_t* id, uint64_t length)
{
    // Checked before anything is written, so a refused identifier leaves the previous one in
    // place. Length 0 is accepted with a null id and empties the identifier by its length alone.
    if (length > sizeof(keyId) || (length && !id))
        return false;
    if (length)
        std::memcpy(keyId, id, length);
    keyIdLength = length;
    return true;
}

// ---- Validity ----------------------------------------------------------

void CertificateSetClock(CertificateClock clock)
{
    g_clock.store(clock);
}

time_t CertificateNow()
{
    const CertificateClock clock = g_clock.load();
    return clock ? clock() : std::time(nullptr);
}

char* CertificateFormatTime(char* buffer, time_t time)
{
    if (!buffer)
        return buffer;
    // 0 stands for "now", so the first second of 1970 cannot be formatted.
    if (time == 0)
        time = CertificateNow();
    std::tm utc = {};
    gmtime_r(&time, &utc);
    // The remainder keeps the year at four digits: 14 digits, 'Z' and the terminator fill the 16
    // bytes exactly.
    std::snprintf(buffer, 16, "%.4u%.2u%.2u%.2u%.2u%.2uZ", unsigned(utc.tm_year + 1900) % 10000u,
                  unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour),
                  unsigned(utc.tm_min), unsigned(utc.tm_sec));
    return buffer;
}

unsigned CertificateTwoDigits(const char* text, size_t position)
{
    if (!text || std::strlen(text) < position + 2)
        return 0;
    unsigned value = 0;
    for (size_t i = position; i < position + 2; ++i)
        if (text[i] >= '0' && text[i] <= '9')
            value = value * 10 + unsigned(text[i] - '0');
    return value;
}

bool CCertificate::GetValidityText(char* notBefore, size_t beforeSize, char* notAfter, size_t afterSize,
                                   bool readable)
{
    if (!notBefore || !notAfter || beforeSize == 0 || afterSize == 0)
        return false;
    if (cert.GetValidity(notBefore, beforeSize, notAfter, afterSize) != 1)
    {
        notBefore[0] = 0;
        notAfter[0] = 0;
        return false;
    }
    if (readable)
    {
        HelperFormatTime(notBefore, true, notBefore, beforeSize);
        HelperFormatTime(notAfter, true, notAfter, afterSize);
    }
    return true;
}

bool CCertificate::IsTimeValid()
{
    char notBefore[kTimeTextSize];
    char notAfter[kTimeTextSize];
    if (cert.GetValidity(notBefore, sizeof(notBefore), notAfter, sizeof(notAfter)) != 1)
        return true;
    char current[kTimeTextSize];
    CertificateFormatTime(current, 0);
    const size_t length = std::strlen(notAfter);
    const bool utc = IsUtcTimeText(notBefore) && IsUtcTimeText(notAfter);
    // Compared: GeneralizedTime texts as they are; UTCTime texts with the
    // century of their year in front, against the current time without
    // seconds for the short form.  So a UTCTime of 1999 lies before 2026.
    char before[kTimeTextSize + 2];
    char after[kTimeTextSize + 2];
    char now[kTimeTextSize];
    std::snprintf(before, sizeof(before), "%s%s", utc ? UtcCentury(notBefore) : "", notBefore);
    std::snprintf(after, sizeof(after), "%s%s", utc ? UtcCentury(notAfter) : "", notAfter);
    std::memcpy(now, current, sizeof(current));
    // Example for the short form: current 20260304050607Z becomes 202603040506Z, 13 characters
    // like "20" in front of an 11-character UTCTime.
    if (utc && length == 11)
        std::snprintf(now, sizeof(now), "%.12sZ", current);
    // The traced time drops the century for UTCTime, so that it has the same form as the two
    // limits next to it.
    const char* shown = utc ? now + 2 : now;
    TraceWrite("Certificate - Current time %s: certificate validity %s > %s", shown, notBefore, notAfter);
    // Texts of different forms, such as a UTCTime start with a GeneralizedTime end, cannot be
    // compared character by character and count as valid.
    if (std::strlen(notBefore) != length || std::strlen(now) < std::strlen(after) ||
        std::strlen(before) != std::strlen(after))
        return true;
    const char* tail = now + std::strlen(now) - std::strlen(after);
    // With equal lengths and fixed digit positions, text order is time order. Both limits belong
    // to the validity period.
    return std::strcmp(tail, before) >= 0 && std::strcmp(tail, after) <= 0;
}

uint32_t CCertificate::GetTimeLeft(uint32_t* validitySeconds)
{
    // Cleared first, so the caller has a defined value on the early return too.
    if (validitySeconds)
        *validitySeconds = 0;
    char notBefore[kTimeTextSize];
    char notAfter[kTimeTextSize];
    if (cert.GetValidity(notBefore, sizeof(notBefore), notAfter, sizeof(notAfter)) != 1 ||
        !IsUtcTimeText(notAfter))
        return kCertificateTimeUnreadable;
    const int64_t end = static_cast<int64_t>(UtcTimeValue(notAfter));
    if (validitySeconds && IsUtcTimeText(notBefore))
        *validitySeconds = Seconds32(end - static_cast<int64_t>(UtcTimeValue(notBefore)));
    // Taken from CertificateNow, so a clock set with CertificateSetClock governs the result.
    return Seconds32(end - static_cast<int64_t>(CertificateNow()));
}

int CCertificate::CompareNotBefore(CCertificate& other)
{
    char mine[kTimeTextSize];
    char theirs[kTimeTextSize];
    char ignored[kTimeTextSize];
    // GetValidity fills both texts at once; the notAfter halves go to one scratch buffer and are
    // not used.
    if (cert.GetValidity(mine, sizeof(mine), ignored, sizeof(ignored)) != 1 ||
        other.cert.GetValidity(theirs, sizeof(theirs), ignored, sizeof(ignored)) != 1)
        return 0;
    return std::strcmp(mine, theirs);
}
