// A MAC computed part by part as its message comes: HMAC over SHA-1,
// SHA-224, SHA-256, SHA-384 and SHA-512, and AES-CMAC with 16-, 24- and
// 32-byte keys.  The multi-part sign and verify calls of the MAC engines
// feed it, so that their cost follows the data and not the number of parts;
// the result equals the one-shot MAC of all parts joined.  Every state
// derived from the key is wiped when the stream ends or goes.
#pragma once

#include "der/crypto/Aes.h"
#include "der/crypto/Sha1.h"
#include "der/crypto/Sha256.h"
#include "der/crypto/Sha512.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

class MacStream
{
public:
    MacStream() = default;
    ~MacStream();
    MacStream(const MacStream&) = delete;
    MacStream& operator=(const MacStream&) = delete;

    // Starts the MAC of a mechanism under a key; false (nothing started)
    // for a mechanism it does not serve or a key CMAC does not take.
    bool Start(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLength);
    bool Running() const { return m_mechanism != 0; }
    // Bytes of the MAC (0 while not running).
    size_t Length() const;
    void Update(const uint8_t* data, size_t length);
    // Writes the MAC (Length() bytes) and ends the stream.
    void Final(uint8_t* out);

private:
    void Wipe();
    void CmacUpdate(const uint8_t* data, size_t length);
    void CmacFinal(uint8_t* out);

    CK_MECHANISM_TYPE m_mechanism = 0;
    // HMAC: the inner hash runs over the message; the outer one waits,
    // primed with the outer pad block.
    Sha1Context m_inner1{}, m_outer1{};
    Sha256State m_inner256{}, m_outer256{};
    Sha512State m_inner512{}, m_outer512{};
    // CMAC: the chaining value, the subkeys and the last block seen, which
    // is held back until the final call tells whether it is the last.
    AesContext m_aes{};
    uint8_t m_chain[16] = {};
    uint8_t m_k1[16] = {};
    uint8_t m_k2[16] = {};
    uint8_t m_pending[16] = {};
    size_t m_pendingCount = 0;
};
