#include "pkcs11/frontend/MechanismPolicy.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <cstring>

namespace
{

// Longest policy value read from the configuration.
constexpr size_t kPolicyValueSize = 256;

// Names of mechanisms without a standard name are formatted as "0x%.8X".
bool IsNamed(const char* name)
{
    return name && *name && std::strncmp(name, "0x", 2) != 0;
}

} // namespace

std::vector<std::string> MechanismPolicy::Split(const char* text)
{
    std::vector<std::string> patterns;
    if (!text)
        return patterns;
    const char* start = text;
    for (const char* p = text;; ++p)
    {
        if (*p == ';' || *p == 0)
        {
            if (p > start)
                patterns.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == 0)
                break;
            start = p + 1;
        }
    }
    return patterns;
}

bool MechanismPolicy::MatchesAny(const char* name, const std::vector<std::string>& patterns)
{
    for (const std::string& pattern : patterns)
        if (StrMatchWildcard(name, pattern.c_str()))
            return true;
    return false;
}

void MechanismPolicy::Set(const char* allow, const char* deny)
{
    m_allow = Split(allow);
    m_deny = Split(deny);
}

void MechanismPolicy::Read(CConfig& config)
{
    char allow[kPolicyValueSize];
    char deny[kPolicyValueSize];
    const CSettingsReader settings(&config);
    settings.Text(pkcs11_settings::kMechanismAllow, allow, sizeof allow);
    settings.Text(pkcs11_settings::kMechanismDeny, deny, sizeof deny);
    Set(allow, deny);
}

const char* MechanismPolicy::PolicyName(CK_MECHANISM_TYPE type)
{
    // A row of the mechanism table carries its own name (the name table shows
    // type 0 as "NONE", yet "CKM_RSA*" must deny RSA key-pair generation);
    // any other mechanism is matched by its standard name, if it has one.
    if (const MechanismRow* row = MechanismTable::Find(type))
        return row->name;
    return Pkcs11MechanismName(type);
}

bool MechanismPolicy::Allows(CK_MECHANISM_TYPE type) const
{
    const char* name = PolicyName(type);
    if (!IsNamed(name))
    {
        TraceWrite("CryptoKi - Unknown mechanism 0x%.8X", static_cast<uint32_t>(type));
        return false;
    }
    if ((!m_allow.empty() && !MatchesAny(name, m_allow)) || (!m_deny.empty() && MatchesAny(name, m_deny)))
    {
        TraceWrite("CryptoKi - Mechanism BLOCKED by policy: %s", name);
        return false;
    }
    return true;
}
