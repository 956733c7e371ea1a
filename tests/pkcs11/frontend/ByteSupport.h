// Byte strings for the module tests and the benchmark: text as bytes,
// deterministic filler bytes, a DER OCTET STRING around bytes and the raw
// r || s of a PKCS#11 ECDSA signature as the DER SEQUENCE of OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace p11test
{

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Deterministic filler bytes: the same length and seed give the same bytes.
inline Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes)
    {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// The DER OCTET STRING around bytes (short or one-byte long form).
inline Bytes OctetString(const Bytes& contents)
{
    Bytes out{0x04};
    if (contents.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(contents.size()));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// r || s (half the bytes each) as a DER ECDSA-Sig-Value.
inline Bytes EcdsaToDer(const Bytes& rs)
{
    const int half = static_cast<int>(rs.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr), BN_bin2bn(rs.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

} // namespace p11test
