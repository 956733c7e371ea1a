// The enrolment part's state: its properties in their first-match order,
// the key and request-info positions, the result texts and Clear.
#include "plugin/CPlgRegUtil.h"

#include "der/asn1/Der.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Empties a secret string and zeroes its characters first. The wipe has to come before the clear:
// clear sets the size to 0, so a wipe after it would cover no bytes.
void RegWipe(std::string& text)
{
    SecureWipe(text.data(), text.size());
    text.clear();
}

// Reads a yes/no property: "1", "true" and "yes" count as on, the two words in any letter case.
// All other text, such as "on" or "2", is off and raises no error.
bool RegIsOn(const char* value)
{
    return std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
           StrCompareNoCase(value, "yes") == 0;
}

// Hex digits into bytes; false for text that is no whole hex number.
bool RegHexBytes(const char* text, std::vector<uint8_t>& bytes)
{
    const size_t length = std::strlen(text);
    // One byte more than the digits need, so the buffer has a valid address even for empty text.
    std::vector<uint8_t> decoded(length / 2 + 1);
    const int64_t count = HexDecodeStrict(text, length, decoded.data(), decoded.size());
    // An odd digit count is refused here as well as a decoder failure. bytes is assigned only
    // after this check, so a caller's old value survives bad input.
    if (count < 0 || (length % 2) != 0)
        return false;
    decoded.resize(static_cast<size_t>(count));
    bytes = std::move(decoded);
    return true;
}

// The short names of the curves a key may be made on, besides their
// dotted identifiers.
struct CurveName
{
    const char* name;
    const char* oid;
};
// SetKeyCurve searches this table without regard to letter case. Several names share one
// identifier, so "P-256" and "prime256v1" give the same curve bytes in the record.
const CurveName kRegCurveNames[] = {
    {"prime256v1", "1.2.840.10045.3.1.7"},
    {"secp256r1", "1.2.840.10045.3.1.7"},
    {"P-256", "1.2.840.10045.3.1.7"},
    {"secp384r1", "1.3.132.0.34"},
    {"P-384", "1.3.132.0.34"},
    {"secp521r1", "1.3.132.0.35"},
    {"P-521", "1.3.132.0.35"},
};

// The live table behind PlgRegCsp. These defaults report failure from each call: provider type 0,
// no key made, and 6 for the public key and the signature.
PlgRegCspCalls g_cspCalls = {
    [](const char*) -> uint32_t { return 0; },
    [](const char*, uint32_t, const char*, uint32_t, const char*) { return false; },
    [](const char*, uint32_t, uint32_t, const char*, std::vector<uint8_t>&) { return 6; },
    [](const char*, const char*, uint32_t, const char*, uint32_t, const uint8_t*, size_t,
       std::vector<uint8_t>&) { return 6; },
};
// A copy of the defaults, kept so that SetCspCallsForTests(nullptr) can restore them. It must stay
// below g_cspCalls, from which it is initialised.
const PlgRegCspCalls g_platformCspCalls = g_cspCalls;

} // namespace

// Hands out the live table itself, so a reference obtained earlier also sees a later
// SetCspCallsForTests.
const PlgRegCspCalls& PlgRegCsp()
{
    return g_cspCalls;
}

void CPlgRegUtil::SetCspCallsForTests(const PlgRegCspCalls* calls)
{
    // The table is copied, so the caller's struct need not outlive this call. The replacement
    // holds for the whole process and for all instances until it is set again; ClearRegUtil does
    // not undo it.
    g_cspCalls = calls ? *calls : g_platformCspCalls;
}

CPlgRegUtil::CPlgRegUtil() = default;

// The string destructors would free their memory without zeroing it, so the secrets are wiped here
// by hand. A new secret member needs a line here, in ClearRegUtil and before its assignment in
// SetProperty.
CPlgRegUtil::~CPlgRegUtil()
{
    WipePassword();
    RegWipe(m_importPassword);
    RegWipe(m_oneTimePassword);
    RegWipe(m_tokenData);
}

void CPlgRegUtil::WipePassword()
{
    RegWipe(m_regPassword);
}

// ---- Properties -----------------------------------------------------------------------

void CPlgRegUtil::SetProperty(const char* name, const char* value)
{
    if (!name || !value)
        return;
    // All position setters share this signature, which lets one table hold them. A call through
    // such a member pointer still dispatches virtually, so an override in a derived class is
    // reached.
    typedef void (CPlgRegUtil::*Setter)(const char* number, const char* value);
    auto is = [name](const char* text) { return StrCompareNoCase(name, text) == 0; };
    if (is("RequestType"))
    {
        // Text that names neither type leaves the earlier request type in force.
        if (StrCompareNoCase(value, "Pkcs10") == 0)
            m_requestType = kPlgRequestPkcs10;
        else if (StrCompareNoCase(value, "CMC") == 0)
            m_requestType = kPlgRequestCmc;
    }
    else if (is("Algorithm"))
        m_regAlgorithm = value;
    else if (is("OneTimePassword"))
    {
        // The old secret is wiped before the assignment, because a longer new value can make the
        // string move to a new buffer and free the old one with its contents. The other secrets
        // below follow the same order.
        RegWipe(m_oneTimePassword);
        m_oneTimePassword = value;
    }
    else if (is("TokenLabel"))
        SetLabel(m_tokenLabel, value);
    else if (is("TokenData") || is("Data") || is("Key"))
    {
        RegWipe(m_tokenData);
        m_tokenData = value;
    }
    else if (is("RenewMode"))
        m_renewMode = StrCompareNoCase(value, "add") == 0      ? 1
                      : StrCompareNoCase(value, "backup") == 0 ? 2
                      : StrCompareNoCase(value, "remove") == 0 ? 3
                                                               : StrToInt(value);
    else if (is("Label") || is("CertificateLabel"))
        SetLabel(m_certificateLabel, value);
    else if (is("Subject"))
        m_subject = value;
    else if (is("SubjectAltName"))
        m_subjectAltName = value;
    else if (is("User"))
        m_user = value;
    else if (is("Template"))
        m_template = value;
    else if (is("Password"))
    {
        WipePassword();
        m_regPassword = value;
    }
    else if (is("ImportPassword"))
    {
        RegWipe(m_importPassword);
        m_importPassword = value;
    }
    else if (is("Certificate"))
    {
        // Only the part after the last ';' is kept: "a;b;CERT" stores "CERT", and a value without
        // ';' is stored whole.
        const char* last = std::strrchr(value, ';');
        m_regCertificate = last ? last + 1 : value;
    }
    else if (is("FileName") || is("Location"))
        m_location = value;
    else if (is("FileType"))
        m_fileType = value;
    else if (is("Value"))
        m_resultText = value;
    else if (is("PasswordMinLen"))
        m_passwordMinLength = StrToInt(value);
    else if (is("PasswordMaxLen"))
        m_passwordMaxLength = StrToInt(value);
    else if (is("PasswordType"))
        m_passwordType = StrToInt(value);
    else
    {
        static const struct
        {
            const char* prefix;
            Setter setter;
        } kPositioned[] = {
            {"KeyId", &CPlgRegUtil::SetKeyId},           {"KeyLabel", &CPlgRegUtil::SetKeyLabel},
            {"KeySize", &CPlgRegUtil::SetKeySize},       {"KeyUsage", &CPlgRegUtil::SetKeyUsage},
            {"KeyReuse", &CPlgRegUtil::SetKeyReuse},     {"KeyCurve", &CPlgRegUtil::SetKeyCurve},
            {"PubKey", &CPlgRegUtil::SetPublicExponent}, {"RequestInfo", &CPlgRegUtil::SetRequestInfoText},
        };
        // A row matches on its prefix, and the rest of the name becomes the position text:
        // "KeySize2" calls SetKeySize with "2", plain "KeySize" with "". The bare name "Key" never
        // gets here, since the exact comparison above takes it as token data. A new prefix must
        // not be the start of a later row's prefix, or it would hide that row.
        for (const auto& row : kPositioned)
        {
            const size_t length = std::strlen(row.prefix);
            if (StrCompareNoCaseN(name, row.prefix, length) == 0)
            {
                (this->*row.setter)(name + length, value);
                return;
            }
        }
        if (is("CSP"))
        {
            m_csp = value;
            return;
        }
        uint32_t bit = 0;
        bool on = false;
        // The bit is widened to 64 bits before it is inverted; a 32-bit complement would have
        // zeros in its upper half and clear the upper flags too. Turning Base64 (0x2) off takes
        // the default word 0x82 to 0x80.
        if (GetFlagByName(name, value, &bit, &on))
            m_regFlags = on ? (m_regFlags | bit) : (m_regFlags & ~static_cast<uint64_t>(bit));
    }
}

// Text over the limit empties the label instead of keeping the former one. The blanking works in
// place, so it is done on a copy and the label receives the finished text.
void CPlgRegUtil::SetLabel(std::string& label, const char* value)
{
    if (std::strlen(value) > 255)
    {
        label.clear();
        return;
    }
    std::string text = value;
    BlankSemicolons(text.data());
    label = std::move(text);
}

// ---- Key positions -----------------------------------------------------------------------

CPlgRegUtil::KeyRecord* CPlgRegUtil::KeyPosition(const char* number)
{
    // Positions count from 1 and indexes from 0: "2" gives index 1, while "", "0" and negative
    // numbers give index 0. "256" is the last position accepted, and "257" is refused.
    const int32_t position = number && *number ? StrToInt(number) : 0;
    const uint32_t index = position <= 0 ? 0 : static_cast<uint32_t>(position) - 1;
    if (index >= kPlgRegMaxPositions)
    {
        TraceWrite("PlgRegUtil - Bad key position (%u)", index + 1);
        return nullptr;
    }
    // Growing the vector can move its records, so a pointer returned earlier must not be used
    // after another call. Naming position 3 in an empty list creates three records, the first two
    // with default values.
    if (index >= m_keys.size())
        m_keys.resize(index + 1);
    return &m_keys[index];
}

CPlgRegUtil::RequestInfo* CPlgRegUtil::RequestInfoPosition(const char* number)
{
    // Unlike in KeyPosition, an explicit "0" becomes -1 and is refused; only a missing or empty
    // number stands for the first entry.
    const int32_t index = number && *number ? StrToInt(number) - 1 : 0;
    if (index < 0 || index >= static_cast<int32_t>(kPlgRegMaxPositions))
    {
        TraceWrite("PlgRegUtil - Bad request info position (%d)", index);
        return nullptr;
    }
    if (static_cast<size_t>(index) >= m_requestInfos.size())
        m_requestInfos.resize(static_cast<size_t>(index) + 1);
    return &m_requestInfos[static_cast<size_t>(index)];
}

void CPlgRegUtil::SetKeyId(const char* number, const char* value)
{
    std::vector<uint8_t> id;
    // The value is decoded before KeyPosition is called, so bad hex neither extends the list nor
    // changes a record. SetPublicExponent and SetKeyCurve keep the same order.
    if (!RegHexBytes(value, id))
        return;
    if (KeyRecord* record = KeyPosition(number))
        record->id = std::move(id);
}

void CPlgRegUtil::SetKeyLabel(const char* number, const char* value)
{
    if (KeyRecord* record = KeyPosition(number))
        SetLabel(record->label, value);
}

void CPlgRegUtil::SetKeySize(const char* number, const char* value)
{
    if (KeyRecord* record = KeyPosition(number))
        record->size = static_cast<uint32_t>(StrToInt(value));
}

void CPlgRegUtil::SetKeyUsage(const char* number, const char* value)
{
    if (KeyRecord* record = KeyPosition(number))
        record->usage = static_cast<uint32_t>(StrToInt(value));
}

void CPlgRegUtil::SetKeyReuse(const char* number, const char* value)
{
    if (KeyRecord* record = KeyPosition(number))
        record->reuse = RegIsOn(value);
}

void CPlgRegUtil::SetPublicExponent(const char* number, const char* value)
{
    std::vector<uint8_t> exponent;
    if (!RegHexBytes(value, exponent))
        return;
    if (KeyRecord* record = KeyPosition(number))
        record->exponent = std::move(exponent);
}

void CPlgRegUtil::SetKeyCurve(const char* number, const char* value)
{
    // A value that matches no short name is tried as a dotted identifier. "P-384" becomes
    // 1.3.132.0.34, which encodes to the seven bytes 06 05 2B 81 04 00 22.
    const char* oid = value;
    for (const CurveName& curve : kRegCurveNames)
        if (StrCompareNoCase(value, curve.name) == 0)
            oid = curve.oid;
    uint8_t element[64];
    uint64_t length = sizeof element;
    // 06 00 is what the coder makes of text that names no OID.
    if (DerOidFromText(oid, element, &length) != kDerOk || length < 3)
    {
        TraceWrite("PlgRegUtil - Bad key curve (%s)", value);
        return;
    }
    // The complete element is stored, tag and length included. A non-empty curve is also what
    // marks the record as an EC key.
    if (KeyRecord* record = KeyPosition(number))
        record->curve.assign(element, element + length);
}

bool CPlgRegUtil::GetKeyData(const char* number, std::string& text)
{
    KeyRecord* record = KeyPosition(number);
    if (!record)
        return false;
    text.clear();
    // A record without public key info skips the encoding and gives "", yet the call still returns
    // true. False is returned only for a refused position.
    if (!record->publicKeyInfo.empty())
    {
        char* encoded = nullptr;
        const std::vector<uint8_t>& info = record->publicKeyInfo;
        const int64_t written = (m_regFlags & kPlgRegFlagBase64)
                                    ? Base64EncodeAlloc(&encoded, info.data(), info.size())
                                    : PercentEncode(&encoded, info.data(), info.size());
        if (written > 0 && encoded)
            text.assign(encoded, static_cast<size_t>(written));
        // encoded starts as null, and freeing null does nothing, so this line serves the failure
        // path too.
        std::free(encoded);
    }
    // This replaces whatever GetResultText would have returned, a finished request included, and
    // an empty key text empties it.
    m_resultText = text;
    return true;
}

// ---- Request infos -----------------------------------------------------------------------

void CPlgRegUtil::SetRequestInfoText(const char* number, const char* value)
{
    // The ANSI code page is UTF-8 here: the value is taken as it is.
    const char* separator = std::strchr(value, ';');
    // The split is at the first ';': "1.2.3;0403414243" gives the OID "1.2.3" and the five bytes
    // 04 03 41 42 43. Without a ';' nothing is set.
    if (!separator)
        return;
    std::vector<uint8_t> der;
    if (!RegHexBytes(separator + 1, der))
        return;
    SetRequestInfo(number, std::string(value, separator).c_str(), der);
}

bool CPlgRegUtil::SetRequestInfo(const char* number, const char* oid, const std::vector<uint8_t>& value)
{
    // The search covers all positions, the addressed one included, so an OID cannot be given a new
    // value until ClearRegUtil empties the list. It runs before RequestInfoPosition so that a
    // refused duplicate does not extend the list.
    for (const RequestInfo& info : m_requestInfos)
        if (!info.oid.empty() && info.oid == oid)
        {
            TraceWrite("PlgRegUtil - Request infor already present (%s)", oid);
            return false;
        }
    RequestInfo* info = RequestInfoPosition(number);
    if (!info)
        return false;
    info->oid = oid;
    info->value = value;
    return true;
}

// ---- Results and Clear ----------------------------------------------------------------------

bool CPlgRegUtil::GetResultText(std::string& text) const
{
    // An empty result counts as none, and text is then left as the caller passed it.
    if (m_resultText.empty())
        return false;
    text = m_resultText;
    return true;
}

void CPlgRegUtil::ClearRegUtil()
{
    TraceWrite("PlgRegUtil - Clear ...");
    // The dialog owner is dropped as well, so SetRegParentWnd has to be called again after a
    // Clear.
    m_regParent = 0;
    m_requestType = kPlgRequestPkcs10;
    // The active slot stays: the engine keeps its own through Clear, and
    // "ActiveSlot" reads this copy.
    m_regFlags = kPlgRegDefaultFlags;
    m_regAlgorithm.clear();
    RegWipe(m_oneTimePassword);
    m_tokenLabel.clear();
    m_certificateLabel.clear();
    m_user.clear();
    m_subject.clear();
    m_subjectAltName.clear();
    m_template.clear();
    WipePassword();
    RegWipe(m_importPassword);
    m_regCertificate.clear();
    m_location.clear();
    m_fileType.clear();
    m_keys.clear();
    m_requestInfos.clear();
    m_csp.clear();
    m_resultText.clear();
    RegWipe(m_tokenData);
    // These differ from the values of a new object, where all three are -1: after a Clear the
    // limits are 0 and 64 and the type is 0.
    m_passwordMinLength = 0;
    m_passwordMaxLength = 64;
    m_passwordType = 0;
    TraceWrite("PlgRegUtil - Clear ... done");
}

void CPlgRegUtil::RequestHook(KeyRecord&) {}
