// What the engine does to every value on its way: the conversion of
// written values and results, secret names, the results it owns and hands
// out, long results in pieces, the field selection of enumeration items,
// and the trace of property values.
#include "plugin/CPlg.h"

#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Values longer than this are traced cut.
constexpr int kTracedValue = 256;

bool HasPrefixNoCase(const char* name, const char* start)
{
    return StrCompareNoCaseN(name, start, std::strlen(start)) == 0;
}

bool HasControlBytes(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20)
            return true;
    return false;
}

} // namespace

bool CPlg::IsSecretName(const char* name, bool forWrite)
{
    static const char* const kSecretNames[] = {
        "Password", "NewPassword", "ConfirmPassword", "UnlockPassword", "ImportPassword", "OneTimePassword",
        "Seed",     "Key",         "DeviceID"};
    for (const char* secret : kSecretNames)
        if (StrCompareNoCase(name, secret) == 0)
            return true;
    if (HasPrefixNoCase(name, "Cache") || HasPrefixNoCase(name, "PrivateData") ||
        HasPrefixNoCase(name, "Protected"))
        return true;
    return !forWrite && StrCompareNoCase(name, "Data") == 0;
}

const char* CPlg::ConvertValue(const char* text, bool incoming)
{
    if (!text)
        return nullptr;
    if (incoming)
    {
        if (!std::strchr(text, '%'))
            return text;
        char* decoded = nullptr;
        // Only the escapes: a '+' of the value (Base64 has them) is kept.
        const int64_t length = PercentDecodeEscapes(&decoded, text);
        if (length <= 0 || !decoded)
        {
            std::free(decoded);
            return text;
        }
        // The decoded copy may be a PIN: it is wiped as soon as it is copied.
        std::string copy(decoded, static_cast<size_t>(length));
        SecureWipe(decoded, static_cast<size_t>(length));
        std::free(decoded);
        return KeepResult(std::move(copy));
    }
    if (StrCompareNoCaseN(m_mimeType.c_str(), "application/x-", 14) != 0)
        return text;
    char* encoded = nullptr;
    const int64_t length = PercentEncodeHigh(&encoded, text, std::strlen(text));
    if (length < 0 || !encoded)
        return text;
    std::string copy(encoded, static_cast<size_t>(length));
    SecureWipe(encoded, static_cast<size_t>(length));
    std::free(encoded);
    return KeepResult(std::move(copy));
}

const char* CPlg::BoolText(bool flag)
{
    return KeepResult(flag ? "true" : "false");
}

const char* CPlg::KeepResult(std::string&& text)
{
    // The new text is moved in before the old one goes, since the new one
    // may have been made from it.
    std::string old = std::move(m_lastResult);
    m_lastResult = std::move(text);
    m_hasLastResult = true;
    SecureWipe(old.data(), old.size());
    return m_lastResult.c_str();
}

void CPlg::ForgetResult()
{
    SecureWipe(m_lastResult.data(), m_lastResult.size());
    m_lastResult.clear();
    m_hasLastResult = false;
}

void CPlg::CutLongResult(std::string& text)
{
    if (m_maxResponse <= 0 || text.size() <= static_cast<size_t>(m_maxResponse))
        return;
    SecureWipe(m_remainder.data(), m_remainder.size());
    m_remainder.assign(text, static_cast<size_t>(m_maxResponse));
    m_hasRemainder = true;
    SecureWipe(text.data() + m_maxResponse, text.size() - static_cast<size_t>(m_maxResponse));
    text.resize(static_cast<size_t>(m_maxResponse));
}

std::string CPlg::SelectFields(const std::string& item, uint32_t mask)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t end = item.find(';', start);
        fields.push_back(item.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string selected;
    for (uint32_t j = 0; j < 32; ++j)
        if (mask & (1u << j))
        {
            if (j < fields.size())
                selected += fields[j];
            selected += ';';
        }
    while (!selected.empty() && selected.back() == ';')
        selected.pop_back();
    return selected;
}

void CPlg::TraceSetProperty(const char* name, const char* value)
{
    // A value with line breaks or other control bytes could forge trace
    // lines: such values are stored but not traced.
    if (!TraceIsOn() || HasControlBytes(value))
        return;
    const size_t length = std::strlen(value);
    if (StrCompareNoCase(name, "TraceInfo") == 0)
        TraceWrite("%s", value);
    else if (IsSecretName(name, true))
        TraceWrite("Plg - SetProperty '%s'='********'", name);
    else if (length > static_cast<size_t>(kTracedValue))
        TraceWrite("Plg - SetProperty '%s'='%.*s...' (%d bytes)", name, kTracedValue, value, length);
    else
        TraceWrite("Plg - SetProperty '%s'='%s'", name, value);
}

void CPlg::TraceGetProperty(const char* name, const char* result)
{
    if (result && IsSecretName(name, false))
        TraceWrite("Plg - GetProperty '%s'='********'", name);
    else if (result && std::strlen(result) > static_cast<size_t>(kTracedValue))
        TraceWrite("Plg - GetProperty '%s'='%.*s...'", name, kTracedValue, result);
    else
        TraceWrite("Plg - GetProperty '%s'='%s'", name, result);
}
