// The known-answer test of the cipher primitives.
#include "pkcs11/frontend/CipherSelfTest.h"

#include "der/crypto/Aes.h"
#include "der/crypto/Des.h"
#include "der/crypto/Rc2.h"
#include "der/crypto/Rc4.h"
#include "foundation/trace/Trace.h"

#include <cstring>

const uint8_t kCipherSelfTestKey[8] = {0x75, 0x43, 0x74, 0x55, 0x09, 0x02, 0x85, 0x39};
const uint8_t kCipherSelfTestPlaintext[8] = {'t', 'e', 's', 't', 't', 'e', 's', 't'};

// What DES (FIPS 46-3), RC2 (RFC 2268, 64 effective bits), RC4 and AES-128
// (FIPS 197, the key and text each followed by 8 zero bytes) give for the
// key and text above.
const CipherKnownAnswers kCipherKnownAnswers = {
    {0x3A, 0x21, 0x27, 0x96, 0xE9, 0xB8, 0x48, 0xB6},
    {0x98, 0x5F, 0xFA, 0x47, 0x3D, 0x96, 0x92, 0xEC},
    {0xEC, 0x91, 0x2D, 0xEA, 0xDB, 0x73, 0x66, 0xD6},
    {0x8E, 0x81, 0xEC, 0x2A, 0x34, 0x02, 0x3C, 0xF2, 0x20, 0xB9, 0x74, 0x8F, 0xAF, 0x77, 0x26, 0x32},
};

namespace
{

// Traces the failure of one direction of one cipher; true when it passed.
bool Check(bool passed, const char* what)
{
    if (!passed)
        TraceWrite("EngineDigest - Test of %s implementation failed", what);
    return passed;
}

} // namespace

bool CipherSelfTest()
{
    return CipherSelfTestWith(kCipherKnownAnswers);
}

bool CipherSelfTestWith(const CipherKnownAnswers& expected)
{
    const uint8_t* key = kCipherSelfTestKey;
    const uint8_t* plain = kCipherSelfTestPlaintext;
    bool result = true;
    uint8_t out[16], back[16];

    {
        DesKeySchedule schedule;
        DesSetKey(schedule, key);
        DesCrypt(kDesFullBlock, out, plain, schedule);
        result &= Check(memcmp(out, expected.des, 8) == 0, "DES encrypt");
        DesCrypt(kDesFullBlock | kCipherDecrypt, back, expected.des, schedule);
        result &= Check(memcmp(back, plain, 8) == 0, "DES decrypt");
    }
    {
        // A zeroed context: effective bits 0, that is the key's 64 bits.
        Rc2Context context{};
        Rc2SetKey(context, key, 8);
        Rc2CryptBlock(context, 0, out, plain);
        result &= Check(memcmp(out, expected.rc2, 8) == 0, "RC2 encrypt");
        Rc2CryptBlock(context, kCipherDecrypt, back, expected.rc2);
        result &= Check(memcmp(back, plain, 8) == 0, "RC2 decrypt");
    }
    {
        Rc4Context context;
        Rc4SetKey(context, key, 8);
        Rc4Crypt(context, out, plain, 8);
        result &= Check(memcmp(out, expected.rc4, 8) == 0, "RC4 encrypt");
        Rc4SetKey(context, key, 8);
        Rc4Crypt(context, back, expected.rc4, 8);
        result &= Check(memcmp(back, plain, 8) == 0, "RC4 decrypt");
    }
    {
        uint8_t aesKey[16] = {}, aesPlain[16] = {};
        memcpy(aesKey, key, 8);
        memcpy(aesPlain, plain, 8);
        AesContext context;
        AesSetKey(context, aesKey, sizeof aesKey);
        AesCryptBlock(context, 0, out, aesPlain);
        if (!Check(memcmp(out, expected.aes, 16) == 0, "AES encrypt"))
            return false;
        AesCryptBlock(context, kCipherDecrypt, back, expected.aes);
        if (!Check(memcmp(back, aesPlain, 16) == 0, "AES decrypt"))
            return false;
    }
    return result;
}
