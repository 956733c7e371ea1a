// The bytes of one attribute of a token's object, read from its store.
#pragma once

#include "pkcs11/objects/MyObject.h"
#include "pkcs11/tokens/CToken.h"

#include <cstdint>
#include <vector>

// Empty when the handle names no object or the object lacks the attribute.
inline std::vector<uint8_t> TokenObjectValue(CToken& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    MyObject* object = token.ObjectStore().Get(handle);
    if (!object)
        return {};
    const auto* data = static_cast<const uint8_t*>(object->GetValue(type));
    std::vector<uint8_t> value(data, data + object->GetLength(type));
    token.ObjectStore().Release(handle);
    return value;
}
