// The X.509 certificate held in a certificate object's CKA_VALUE, decoded
// for the values the object model derives from it: names, serial number,
// key usage bytes and the notBefore time that orders and de-duplicates
// certificates in the object stores.
#pragma once

#include "der/x509/CDerCert.h"
#include "pkcs11/objects/CAttributes.h"

#include <cstddef>

class ObjectCertificate : public CDerCert
{
public:
    // Decodes the object's CKA_VALUE (under the object's lock, the decoder
    // keeps its own copy).  False when the value is absent or is not a
    // certificate.
    bool Load(const CAttributes& object)
    {
        object.Lock();
        const void* value = object.GetValue(CKA_VALUE);
        const CK_ULONG length = object.GetLength(CKA_VALUE);
        const bool loaded = value && length && Decode(static_cast<const uint8_t*>(value), length) == kDerOk &&
                            !m_info.Empty();
        object.Unlock();
        return loaded;
    }

    // The whole notBefore and notAfter time elements (tag and length
    // included); empty when the certificate has none.
    const DerValue& NotBefore() const { return m_notBefore; }
    const DerValue& NotAfter() const { return m_notAfter; }
    // The key usage bits (the BIT STRING after its unused-bits byte); empty
    // without a key usage extension.
    const DerValue& KeyUsageBits() const { return m_keyUsage; }

    // The notBefore time as text with a four-digit year, so that UTCTime
    // and GeneralizedTime compare correctly: a UTCTime gets the century of
    // RFC 5280 (years 50 to 99 are 19xx, 00 to 49 are 20xx).  At most
    // size - 1 characters; empty when there is no notBefore.
    void NotBeforeText(char* text, size_t size) const
    {
        if (!text || size == 0)
            return;
        text[0] = 0;
        if (m_notBefore.length < 2 || !m_notBefore.data)
            return;
        const uint8_t* content = m_notBefore.data + 2;
        const size_t length = m_notBefore.length - 2;
        size_t at = 0;
        auto put = [&](char c)
        {
            if (at + 1 < size)
                text[at++] = c;
        };
        if (m_notBefore.data[0] == kUtcTimeTag && length >= 2)
        {
            const bool lastCentury = content[0] >= '5';
            put(lastCentury ? '1' : '2');
            put(lastCentury ? '9' : '0');
        }
        for (size_t i = 0; i < length; ++i)
            put(static_cast<char>(content[i]));
        text[at] = 0;
    }

private:
    static constexpr uint8_t kUtcTimeTag = 0x17;
};
