// A PKCS#11 attribute template that owns its values, for the module tests
// that build C_CreateObject and key-generation templates.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace p11test
{

class Template
{
public:
    using Bytes = std::vector<uint8_t>;

    // Sets a value, replacing an earlier one of the same type.
    Template& Set(CK_ATTRIBUTE_TYPE type, Bytes value)
    {
        Remove(type);
        m_entries.emplace_back(type, std::move(value));
        return *this;
    }
    Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& text)
    {
        return Set(type, Bytes(text.begin(), text.end()));
    }
    Template& Bool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        return Set(type, Bytes{value ? CK_BYTE(1) : CK_BYTE(0)});
    }
    Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        Bytes bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return Set(type, bytes);
    }
    Template& Remove(CK_ATTRIBUTE_TYPE type)
    {
        std::erase_if(m_entries, [type](const auto& entry) { return entry.first == type; });
        return *this;
    }
    // The PKCS#11 array; it points into this template.
    std::vector<CK_ATTRIBUTE> Attributes()
    {
        std::vector<CK_ATTRIBUTE> list;
        for (auto& [type, value] : m_entries)
            list.push_back({type, value.data(), static_cast<CK_ULONG>(value.size())});
        return list;
    }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> m_entries;
};

} // namespace p11test
