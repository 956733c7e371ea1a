// The profile configuration that token initialisation replays: the section
// "SmartCardProfile <label>" of the global configuration, or, for an empty
// label, the items of the process variable <prefix>init held in memory.
// The PUK and the new label of a card may come from the user: the
// initialisation command writes them as "Puk" and "Label" of the same
// section of the local configuration for the time of C_InitToken, and a
// value there that is not empty comes before the global one.  No other
// key of the local section is read, so the user cannot change what the
// replay writes to the card.
#include "pkcs11/profiles/CProfile.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace
{

constexpr char kSectionPrefix[] = "SmartCardProfile ";
constexpr uint64_t kSectionPrefixLength = sizeof kSectionPrefix - 1;
// The keys the local configuration may give.
constexpr const char* kLocalKeys[] = {"Puk", "Label"};

// Puts the local configuration's non-empty values of the local keys of the
// section over those of the global view.  The view then holds a copy of
// the global text in memory, since a read-only file's reads come from the
// shared parse of the file and would not see a change.
CK_RV OverlayLocalValues(const char* section, CConfig* config)
{
    std::string values[std::size(kLocalKeys)];
    bool any = false;
    {
        CConfig local;
        if (local.OpenLocal(0, false) != CKR_OK)
            return CKR_OK;
        std::string value(CONFIG_VALUE_SIZE, '\0');
        for (size_t i = 0; i < std::size(kLocalKeys); ++i)
            if (local.GetValueFrom(true, section, kLocalKeys[i], value.data(), value.size(), false) ==
                    CKR_OK &&
                value[0])
            {
                values[i] = value.c_str();
                any = true;
            }
        SecureWipe(value.data(), value.size());
    }
    if (!any)
        return CKR_OK;
    size_t length = 0;
    config->GetContent(nullptr, &length);
    std::string text(length, '\0');
    CK_RV rv = config->GetContent(text.data(), &length);
    if (rv == CKR_OK)
        rv = config->OpenMemory(text.data(), length);
    for (size_t i = 0; rv == CKR_OK && i < std::size(kLocalKeys); ++i)
        if (!values[i].empty())
            rv = config->SetString(section, kLocalKeys[i], values[i].c_str(), false);
    for (std::string& value : values)
        SecureWipe(value.data(), value.size());
    SecureWipe(text.data(), text.size());
    return rv;
}

} // namespace

CK_RV CProfile::OpenProfileConfiguration(const ProfileBytes* label, char* section, uint64_t size,
                                         CConfig* config)
{
    if (section == nullptr || size == 0 || config == nullptr)
        return CKR_FUNCTION_FAILED;
    section[0] = '\0';
    if (label != nullptr && label->length != 0)
    {
        if (label->data == nullptr || kSectionPrefixLength + label->length >= size)
            return CKR_FUNCTION_FAILED;
        std::memcpy(section, kSectionPrefix, kSectionPrefixLength);
        std::memcpy(section + kSectionPrefixLength, label->data, label->length);
        section[kSectionPrefixLength + label->length] = '\0';
        const CK_RV rv = config->OpenGlobal(0);
        return rv == CKR_OK ? OverlayLocalValues(section, config) : rv;
    }

    // No label: the initialisation values of the process variable, one
    // "key=value" item after the other, separated by ';'.
    const std::string name = std::string(ProductIdentityPrefix()) + "init";
    if (name.size() >= size)
        return CKR_FUNCTION_FAILED;
    std::memcpy(section, name.c_str(), name.size() + 1);
    const char* variable = std::getenv(name.c_str());
    if (variable == nullptr || *variable == '\0')
        return CKR_FUNCTION_FAILED;
    CK_RV rv = config->OpenMemory("", 0);
    if (rv != CKR_OK)
        return rv;
    const std::string items = variable;
    size_t start = 0;
    while (start <= items.size())
    {
        size_t end = items.find(';', start);
        if (end == std::string::npos)
            end = items.size();
        const std::string item = items.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos && equals != 0)
        {
            rv = config->SetString(section, item.substr(0, equals).c_str(), item.substr(equals + 1).c_str(),
                                   false);
            if (rv != CKR_OK)
            {
                TraceWrite("Profile - Failed to store '%s'", item.substr(0, equals).c_str());
                return rv;
            }
        }
        start = end + 1;
    }
    return CKR_OK;
}
