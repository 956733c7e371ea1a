// Fuzz target of the certificate store's readers of its files, chosen by
// the first byte: 0 the name walk of a ".cer" file (serial, issuer and
// subject inside the input) and the finders of a memory store over it,
// 1 the ".prop" records (each inside the input; written back they give the
// input up to the first damaged record).
#include "platform/CertStore.h"
#include "tests/fuzz/FuzzTarget.h"

#include <vector>

namespace
{

bool Inside(const uint8_t* part, size_t length, const uint8_t* data, size_t size)
{
    return part >= data && length <= size && size_t(part - data) <= size - length;
}

void Number(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const uint8_t choice = data[0] % 2;
    ++data;
    --size;
    if (choice == 0)
    {
        CertNameFields fields;
        if (CertReadNameFields(data, size, fields))
        {
            FUZZ_CHECK(Inside(fields.serial, fields.serialLength, data, size));
            FUZZ_CHECK(Inside(fields.issuer, fields.issuerLength, data, size));
            FUZZ_CHECK(Inside(fields.subject, fields.subjectLength, data, size));
        }
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        PCCERT_CONTEXT added = nullptr;
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, data, DWORD(size), CERT_STORE_ADD_NEW,
                                             &added))
        {
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added, nullptr);
            FUZZ_CHECK(found != nullptr);
            CertFreeCertificateContext(found);
            CertFreeCertificateContext(
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_OF, added, nullptr));
            CertFreeCertificateContext(added);
        }
        CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
        return 0;
    }
    std::vector<uint8_t> written;
    for (const auto& [id, value] : CertParsePropertyFile(data, size))
    {
        Number(written, id);
        Number(written, uint32_t(value.size()));
        written.insert(written.end(), value.begin(), value.end());
    }
    FUZZ_CHECK(written.size() <= size && std::equal(written.begin(), written.end(), data));
    return 0;
}
