// The mechanism policy of the module: an allow list and a deny list of
// mechanism name patterns ([PKCS11] MechanismAllow and MechanismDeny), read
// once by CryptoKi at initialisation and consulted by every token when it
// builds its mechanism table or creates an engine.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <string>
#include <vector>

class CConfig;

class MechanismPolicy
{
public:
    // Replaces both lists from ';'-separated pattern texts; a null or empty
    // text leaves that list absent.
    void Set(const char* allow, const char* deny);
    // Reads both lists from the configuration (values up to 255 characters).
    void Read(CConfig& config);
    // True when the mechanism has a name and passes both lists; a refused
    // mechanism is traced.  Without lists every named mechanism passes.
    bool Allows(CK_MECHANISM_TYPE type) const;
    bool HasAllowList() const { return !m_allow.empty(); }
    bool HasDenyList() const { return !m_deny.empty(); }
    // The name a mechanism is matched by.
    static const char* PolicyName(CK_MECHANISM_TYPE type);

private:
    static std::vector<std::string> Split(const char* text);
    static bool MatchesAny(const char* name, const std::vector<std::string>& patterns);

    std::vector<std::string> m_allow;
    std::vector<std::string> m_deny;
};
