// Conditional configuration values: "value|conditions||value|conditions||
// default".  Conditions name the calling program, the bitness of the
// operating system, sandboxed processes and named conditions defined in the
// section [Condition].
#include "foundation/config/CConfig.h"

#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProtectedMode.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/utsname.h>

namespace
{

// The named conditions: keys "1", "2" ... holding "{name}condition".
constexpr const char* kConditionSection = "Condition";

// True on a 64-bit operating system: always for a 64-bit program, for a
// 32-bit one when the kernel reports a 64-bit machine.
bool Is64BitSystem()
{
    if (sizeof(void*) == 8)
        return true;
    utsname name{};
    return uname(&name) == 0 && std::strstr(name.machine, "64") != nullptr;
}

size_t CountDigits(const char* text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n] >= '0' && text[n] <= '9')
        ++n;
    return n;
}

uint32_t DigitsValue(const char* text, size_t count)
{
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    return value;
}

} // namespace

bool ConfigParseVersionCondition(const char* text, uint32_t* major, uint32_t* minor, char* relation)
{
    if (!text)
        return false;
    const size_t majorDigits = CountDigits(text, 3);
    if (majorDigits == 0 || (text[majorDigits] >= '0' && text[majorDigits] <= '9'))
        return false;
    const char* p = text + majorDigits;
    uint32_t minorValue = 0;
    if (*p == '.')
    {
        const size_t minorDigits = CountDigits(p + 1, 3);
        if (p[1 + minorDigits] >= '0' && p[1 + minorDigits] <= '9')
            return false;
        minorValue = DigitsValue(p + 1, minorDigits);
        p += 1 + minorDigits;
    }
    char sign = 0;
    if (*p == '+' || *p == '-')
        sign = *p++;
    if (*p)
        return false;
    if (major)
        *major = DigitsValue(text, majorDigits);
    if (minor)
        *minor = minorValue;
    if (relation)
        *relation = sign;
    return true;
}

void CConfig::ResolveConditional(char* value, size_t size)
{
    if (!value || size == 0 || !std::strstr(value, "||"))
        return;
    try
    {
        // Alternatives are split at "||" itself, so a value may hold any
        // other character (TAB included).
        const std::string text(value);
        size_t at = 0;
        for (;;)
        {
            const size_t end = text.find("||", at);
            const std::string alternative =
                text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (alternative.empty())
                return;
            const size_t bar = alternative.rfind('|');
            if (bar == std::string::npos || CheckConditionList(alternative.c_str() + bar + 1))
            {
                const size_t length = bar == std::string::npos ? alternative.size() : bar;
                // An alternative is part of the value, so it always fits.
                std::memcpy(value, alternative.data(), length);
                value[length] = 0;
                return;
            }
            if (end == std::string::npos)
                return;
            at = end + 2;
        }
    }
    catch (...)
    {
    }
}

bool CConfig::CheckConditionList(const char* list)
{
    if (!list || !*list)
        return true;
    try
    {
        std::string_view rest(list);
        bool result = true;
        for (;;)
        {
            const size_t end = rest.find(',');
            const std::string element(rest.substr(0, end));
            if (element.empty())
                return result;
            result = CheckCondition(element.c_str());
            if (!result || end == std::string_view::npos)
                return result;
            rest.remove_prefix(end + 1);
        }
    }
    catch (...)
    {
        return false;
    }
}

bool CConfig::CheckCondition(const char* condition)
{
    if (!condition || !*condition || std::strcmp(condition, "*") == 0)
        return true;
    if (condition[0] >= '0' && condition[0] <= '9')
    {
        // A version condition: recognised, but there is no version it is
        // compared with, so it never holds.
        ConfigParseVersionCondition(condition, nullptr, nullptr, nullptr);
        return false;
    }
    if (condition[0] == '{')
        return CheckNamedCondition(condition);
    if (std::strncmp(condition, "mode:", 5) == 0)
        return CheckMode(condition + 5);
    return HelperMatchProgramList(condition);
}

// The active named conditions, from [Condition] 1, 2, 3 ... up to the first
// missing key.  The text exists (empty) before the first entry is evaluated:
// a condition that refers to a named condition, directly or through a
// conditional value of an entry, then sees the text built so far instead of
// starting the build again.
void CConfig::BuildNamedConditions()
{
    m_namedConditions = static_cast<char*>(std::calloc(CONFIG_CONDITIONS_MAX + 1, 1));
    if (!m_namedConditions)
        return;
    m_namedBuilding = 1;
    char value[CONFIG_CONDITIONS_MAX + 1];
    for (uint32_t n = 1;; ++n)
    {
        char key[16];
        std::snprintf(key, sizeof key, "%u", n);
        if (GetString(kConditionSection, key, value, sizeof value, false) != CKR_OK)
            break;
        const char* close = value[0] == '{' ? std::strchr(value, '}') : nullptr;
        if (!close)
            continue;
        const char* rest = close + 1;
        while (*rest == ' ' || *rest == '\t')
            ++rest;
        if (!CheckCondition(rest))
            continue;
        const size_t tokenLength = static_cast<size_t>(close - value) + 1;
        const size_t activeLength = std::strlen(m_namedConditions);
        if (activeLength + tokenLength <= CONFIG_CONDITIONS_MAX)
        {
            std::memcpy(m_namedConditions + activeLength, value, tokenLength);
            m_namedConditions[activeLength + tokenLength] = 0;
        }
    }
    m_namedBuilding = 0;
}

bool CConfig::CheckNamedCondition(const char* token)
{
    if (!token || !*token)
        return false;
    if (!m_namedConditions)
        BuildNamedConditions();
    if (!m_namedConditions)
        return false;
    if (m_namedConditions[0] && !m_namedTraced && !m_namedBuilding)
    {
        m_namedTraced = 1;
        TraceWrite("Config - Active named conditions: %s", static_cast<const char*>(m_namedConditions));
    }
    return std::strstr(m_namedConditions, token) != nullptr;
}

bool CConfig::CheckMode(const char* mode)
{
    if (!mode)
        return false;
    if (StrCompareNoCase(mode, "64-bit") == 0)
        return Is64BitSystem();
    if (StrCompareNoCase(mode, "32-bit") == 0)
        return !Is64BitSystem();
    if (StrCompareNoCase(mode, "sandbox") == 0)
        return HelperIsProtectedMode();
    // "clt", "srv", "ts" and every other word never hold.
    return false;
}
