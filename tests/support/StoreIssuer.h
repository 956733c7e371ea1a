// A user certificate store for the tests: for every certificate but a CA
// its one issuer is the record given, installed as the stores' issuer
// chain while the object lives (the stores are empty again afterwards).
#pragma once

#include "client/CertificateStores.h"
#include "der/x509/CCertificate.h"

#include <cstddef>
#include <cstdint>

class ScopedStoreIssuer
{
public:
    explicit ScopedStoreIssuer(CCertificate* issuer)
    {
        Issuer() = issuer;
        m_access.issuerChain = &Chain;
        CertificateSetStoreAccess(&m_access);
    }
    ~ScopedStoreIssuer()
    {
        CertificateSetStoreAccess(nullptr);
        Issuer() = nullptr;
    }
    ScopedStoreIssuer(const ScopedStoreIssuer&) = delete;
    ScopedStoreIssuer& operator=(const ScopedStoreIssuer&) = delete;
    // Another issuer (null: none) from now on.
    void Set(CCertificate* issuer) { Issuer() = issuer; }

private:
    static CCertificate*& Issuer()
    {
        static CCertificate* issuer = nullptr;
        return issuer;
    }
    static size_t Chain(CCertificate* certificate, uint32_t, CCertificate** out, size_t capacity)
    {
        if (capacity == 0 || !Issuer() || certificate->cert.IsCa(true))
            return 0;
        out[0] = CertificateDuplicate(Issuer());
        return out[0] ? 1 : 0;
    }

    CertificateStoreAccess m_access{};
};
