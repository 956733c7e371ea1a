// The signer's certificate among the certificates of a signedData message:
// the one whose issuer and serial number, or subject key identifier, the
// SignerInfo names.
#include "der/cms/CDerPkcs7.h"
#include "der/cms/DerPkcs7Support.h"
#include "der/x509/CDerCert.h"

#include <cstring>

namespace
{

constexpr const char* kOidSubjectKeyId = "2.5.29.14";
constexpr uint8_t kTagKeyIdentifier = 0x80; // [0] IMPLICIT SubjectKeyIdentifier

// The keyIdentifier of the certificate's subjectKeyIdentifier extension.
DerValue SubjectKeyId(CDerCert& cert)
{
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    DerValue outer, inner;
    if (cert.GetExtension(kOidSubjectKeyId, &value, &length) != kDerOk || !value || length < 2 ||
        value[0] != kDerTagOctetString || pkcs7::ReadElement(value, length, nullptr, &outer) != kDerOk ||
        outer.length < 2 || outer.data[0] != kDerTagOctetString ||
        pkcs7::ReadElement(outer.data, outer.length, nullptr, &inner) != kDerOk)
        return {};
    return inner;
}

bool SameBytes(const DerValue& a, const DerValue& b)
{
    return a.length == b.length && a.length != 0 && std::memcmp(a.data, b.data, a.length) == 0;
}

// True when the SignerInfo's identifier names the certificate.
bool NamesCertificate(const DerValue& sid, CDerCert& cert)
{
    if (sid.Empty())
        return false;
    if (sid.data[0] == kDerTagSequence)
    {
        DerValue contents, issuer, serial;
        if (pkcs7::ReadElement(sid.data, sid.length, nullptr, &contents) != kDerOk)
            return false;
        pkcs7::Walk walk{contents.data, contents.length};
        if (walk.Next(&issuer) != kDerOk || walk.Next(&serial) != kDerOk)
            return false;
        return SameBytes(issuer, cert.Issuer()) && SameBytes(serial, cert.SerialNumber());
    }
    if (sid.data[0] == kTagKeyIdentifier)
    {
        DerValue keyId;
        return pkcs7::ReadElement(sid.data, sid.length, nullptr, &keyId) == kDerOk &&
               SameBytes(keyId, SubjectKeyId(cert));
    }
    return false;
}

} // namespace

CDerCert* CDerPkcs7::FindSignerCertificate() const
{
    for (uint64_t i = 0; i < CertificateCount(); ++i)
        if (CDerCert* cert = Certificate(i); cert && NamesCertificate(SignerIdentifier(), *cert))
            return cert;
    return nullptr;
}
