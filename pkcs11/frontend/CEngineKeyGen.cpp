// RSA key-pair generation, the parts both generators share, and the random
// helpers: random strings for paddings, challenges and PINs, the
// distribution trace and the RSA generation self-test.

#include "pkcs11/frontend/CEngineKeyGen.h"
#include "pkcs11/objects/KeyAttributes.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/KeyGenSupport.h"
#include "pkcs11/frontend/Session.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/types/Pkcs11.h"

namespace
{

// Both limits are inclusive and serve twice: KeyGenCheckRsaSize enforces them and kKeyGenInfo
// reports them, so a change here keeps the advertised and the accepted range equal.
constexpr uint64_t kMinModulusBits = 512;
constexpr uint64_t kMaxModulusBits = 4096;
// A failed generator call and a key that fails KeyPairWorks each use up one attempt.
constexpr int kProviderAttempts = 5;

// The initialisers are positional: the two class texts, the two type texts, then private before
// public creation. Reordering them would trace the wrong reason for a failure.
const KeyGenTexts kRsaTexts = {
    "EngineKeyGenRsa - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY",
    "EngineKeyGenRsa - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY",
    "EngineKeyGenRsa - Specified CKA_KEY_TYPE in public key template not CKK_RSA",
    "EngineKeyGenRsa - Specified CKA_KEY_TYPE in private key template not CKK_RSA",
    "EngineKeyGenRsa - Failed to create private key",
    "EngineKeyGenRsa - Failed to create public key",
};

// A block of modulus-length random bytes (first byte 0, so that it lies
// below the modulus) must come back unchanged from the private and then the
// public operation.
bool KeyPairWorks(const RsaKey& key)
{
    // Whole bytes of the modulus: 2048 bits give a block of 256 bytes. A size below 8 bits gives
    // 0, and such a key is refused before block[0] is touched.
    const size_t length = static_cast<size_t>(key.modulusBits / 8);
    if (length == 0)
        return false;
    std::vector<uint8_t> block(length), copy(length);
    bool ok = RandomGenerate(block.data(), static_cast<int64_t>(length)) == CKR_OK;
    block[0] = 0;
    // The copy is taken after the first byte is cleared, because both operations work in place and
    // block must stay as the reference for the comparison.
    copy = block;
    ok = ok && RsaPrivate(key, copy.data(), length) == CKR_OK;
    if (ok && RsaPublic(key, copy.data(), length) != CKR_OK)
        ok = false;
    ok = ok && copy == block;
    // Failures above only clear ok instead of returning, so that both buffers are wiped on every
    // path that filled them.
    SecureWipe(block.data(), length);
    SecureWipe(copy.data(), length);
    if (!ok)
        TraceWrite("Rsa - Bad rsa key");
    return ok;
}

} // namespace

// ---- Shared steps ---------------------------------------------------------------------

CK_RV KeyGenCheckTemplates(const KeyGenTexts& texts, const CAttributes& publicPattern,
                           const CAttributes& privatePattern, CK_KEY_TYPE keyType)
{
    // One variable serves all four checks. It is compared only when GetUlong reports a value, so
    // an attribute that is absent passes here and is filled in later by KeyGenSetClassAndType.
    CK_ULONG value = 0;
    if (publicPattern.GetUlong(CKA_CLASS, &value) && value != CKO_PUBLIC_KEY)
    {
        TraceWrite(texts.publicClass);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (privatePattern.GetUlong(CKA_CLASS, &value) && value != CKO_PRIVATE_KEY)
    {
        TraceWrite(texts.privateClass);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (publicPattern.GetUlong(CKA_KEY_TYPE, &value) && value != keyType)
    {
        TraceWrite(texts.publicType);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (privatePattern.GetUlong(CKA_KEY_TYPE, &value) && value != keyType)
    {
        TraceWrite(texts.privateType);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

CK_RV KeyGenCheckRsaSize(const char* component, const CAttributes& publicPattern, CK_ULONG* bits)
{
    // Checks what must be present before any key material is made. On success *bits holds a size
    // within the limits and the exponent is known to be readable, which GenerateKeyPair relies on
    // when it fetches the exponent again.
    const void* exponent = nullptr;
    CK_ULONG exponentLength = 0;
    // An attribute can be listed without a usable value: the pointer may be null, may itself hold
    // the kAttributeUnavailable marker, or the length may be 0. Each of these counts as missing,
    // so the marker is never followed as an address.
    if (publicPattern.GetValueRef(CKA_PUBLIC_EXPONENT, &exponent, &exponentLength) != CKR_OK || !exponent ||
        reinterpret_cast<uintptr_t>(exponent) == kAttributeUnavailable || !exponentLength)
    {
        TraceWrite("%s - CKA_PUBLIC_EXPONENT missing", component);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (!publicPattern.GetUlong(CKA_MODULUS_BITS, bits))
    {
        TraceWrite("%s - CKA_MODULUS_BITS missing", component);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // 512 and 4096 pass, 511 and 4097 are refused.
    if (*bits < kMinModulusBits || *bits > kMaxModulusBits)
    {
        TraceWrite("%s - CKA_MODULUS_BITS too big or too small", component);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Runs after KeyGenCheckTemplates, so it only adds values that were absent or rewrites equal ones.
// SetValue changes the templates in place, so references fetched from them earlier must not be
// used afterwards. The first failure stops the chain and may leave the templates partly completed.
CK_RV KeyGenSetClassAndType(CAttributes& publicPattern, CAttributes& privatePattern, CK_KEY_TYPE keyType)
{
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    CK_RV rv = publicPattern.SetValue(CKA_CLASS, &publicClass, sizeof publicClass);
    if (rv == CKR_OK)
        rv = publicPattern.SetValue(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (rv == CKR_OK)
        rv = privatePattern.SetValue(CKA_CLASS, &privateClass, sizeof privateClass);
    if (rv == CKR_OK)
        rv = privatePattern.SetValue(CKA_KEY_TYPE, &keyType, sizeof keyType);
    return rv;
}

CK_RV KeyGenCreateObjects(const KeyGenTexts& texts, Session* session, CAttributes& publicPattern,
                          CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey)
{
    // Local handles keep the caller's variables at their earlier 0 until both objects exist.
    CK_OBJECT_HANDLE privateHandle = 0, publicHandle = 0;
    // Made here: the token records the keys as local, and as protected from
    // the start as far as the private one's own flags say.
    CK_RV rv = session->CreateObject(privatePattern, &privateHandle, &kGeneratedKeyHistory);
    if (rv != CKR_OK)
    {
        TraceWrite(texts.createPrivate);
        return rv;
    }
    // The private object already exists at this point, so a failure has to remove it again before
    // returning.
    rv = session->CreateObject(publicPattern, &publicHandle, &kGeneratedKeyHistory);
    if (rv != CKR_OK)
    {
        // No half pair stays behind.
        session->DestroyObject(privateHandle);
        TraceWrite(texts.createPublic);
        return rv;
    }
    KeyGenHandOut(publicKey, privateKey, publicHandle, privateHandle);
    return CKR_OK;
}

// Either pointer may be null, and that handle is then simply not reported. The generators also
// call this with two zeros at the start, which clears the results before anything can fail.
void KeyGenHandOut(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE publicHandle,
                   CK_OBJECT_HANDLE privateHandle)
{
    if (publicKey)
        *publicKey = publicHandle;
    if (privateKey)
        *privateKey = privateHandle;
}

// An absent CKA_TOKEN counts the same as false. A mixed pair, with one token object and one
// session object, therefore gives false and is made in software.
bool KeyGenBothOnToken(const CAttributes& publicPattern, const CAttributes& privatePattern)
{
    const auto asksForToken = [](const CAttributes& pattern)
    {
        bool token = false;
        return pattern.GetFlag(CKA_TOKEN, &token) && token;
    };
    return asksForToken(publicPattern) && asksForToken(privatePattern);
}

// Expects templates that are already checked and completed. The two attributes are removed from
// the caller's private template itself and are not put back when the token fails.
CK_RV KeyGenOnToken(const char* component, CToken* token, CK_MECHANISM_TYPE mechanism,
                    CAttributes& publicPattern, CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                    CK_OBJECT_HANDLE* privateKey)
{
    privatePattern.Remove(CKA_EXTRACTABLE);
    privatePattern.Remove(CKA_SENSITIVE);
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    // The token writes into local handles, so whatever it leaves there on failure does not reach
    // the caller.
    const CK_RV rv =
        token->GenerateKeyPair(mechanism, publicPattern, privatePattern, &publicHandle, &privateHandle);
    if (rv != CKR_OK)
    {
        TraceWrite("%s - Failed to generate key pair on token", component);
        return rv;
    }
    KeyGenHandOut(publicKey, privateKey, publicHandle, privateHandle);
    return CKR_OK;
}

// The caller runs CEngine::InitOperation first and passes its result in as rootResult. The order
// of the checks decides the code returned: a root failure wins, then a wrong operation, then an
// unwanted parameter or key.
CK_RV KeyGenInitOperation(const char* component, uint32_t operation, const CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key, CK_RV rootResult)
{
    if (rootResult != CKR_OK)
    {
        TraceWrite("%s - Generic initialization failed", component);
        return rootResult;
    }
    if (operation != CEngine::kGenerate)
    {
        TraceWrite("%s - Key generation operation has no key parameter", component);
        return CKR_MECHANISM_INVALID;
    }
    // A null mechanism passes as having no parameter, while a key handle other than 0 is refused
    // in either case.
    if ((mechanism && mechanism->ulParameterLen != 0) || key != 0)
    {
        TraceWrite("%s - No parameters for mechanism", component);
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// ---- RSA -------------------------------------------------------------------------------

const CK_MECHANISM_INFO CEngineKeyGenRsa::kKeyGenInfo = {kMinModulusBits, kMaxModulusBits,
                                                         CKF_GENERATE_KEY_PAIR};

CEngineKeyGenRsa::CEngineKeyGenRsa(Session* session)
    : CEngineRsa(session, CKM_RSA_PKCS_KEY_PAIR_GEN, kPaddingNone)
{
    // Assigned in the body, after the base constructor has run, so that the key generation limits
    // and flag are the ones that stand.
    m_info = kKeyGenInfo;
}

CK_RV CEngineKeyGenRsa::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    // Calls the root class by name, not CEngineRsa, because generation starts without a key.
    const CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    return KeyGenInitOperation("EngineKeyGenRsa", operation, mechanism, key, rv);
}

CK_RV CEngineKeyGenRsa::GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    // Whatever happens below, no handle of an earlier pair goes out.
    KeyGenHandOut(publicKey, privateKey, 0, 0);
    // Done before the first check, so every early return below also leaves the engine idle.
    SetIdle();
    CK_RV rv = KeyGenCheckTemplates(kRsaTexts, publicPattern, privatePattern, CKK_RSA);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG bits = 0;
    rv = KeyGenCheckRsaSize("EngineKeyGenRsa", publicPattern, &bits);
    if (rv != CKR_OK)
        return rv;
    // The value moves when the template changes: keep a copy.
    const void* exponentRef = nullptr;
    CK_ULONG exponentLength = 0;
    // The result needs no check: KeyGenCheckRsaSize has just accepted this attribute and nothing
    // has changed the template since.
    publicPattern.GetValueRef(CKA_PUBLIC_EXPONENT, &exponentRef, &exponentLength);
    std::vector<uint8_t> exponent(static_cast<const uint8_t*>(exponentRef),
                                  static_cast<const uint8_t*>(exponentRef) + exponentLength);
    rv = KeyGenSetClassAndType(publicPattern, privatePattern, CKK_RSA);
    if (rv != CKR_OK)
        return rv;

    RsaKey key;
    RsaKeyInit(key);
    // Releases the key on every return below. It holds a reference, so it frees whatever key
    // contains at that time, including a key generated after the first one was discarded.
    struct Hold
    {
        RsaKey& key;
        ~Hold() { RsaKeyFree(key); }
    } hold{key};
    if (GenerateWithProvider(bits, exponent.data(), exponent.size(), key) != CKR_OK)
    {
        // The provider may fail with a finished key still in place, when only recording the
        // generator's name failed. Freeing and initialising again gives the module's own search an
        // empty key in each case.
        RsaKeyFree(key);
        RsaKeyInit(key);
        rv = RsaGenerateKey(bits, exponent.data(), exponent.size(), key);
        if (rv != CKR_OK)
        {
            TraceWrite("EngineKeyGenRsa - Failed to generate key pair");
            return rv;
        }
    }
    // The private template is filled while the key still counts as private; the flag is cleared
    // only afterwards for the public conversion.
    rv = RsaKeyToAttributes(key, privatePattern);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineKeyGenRsa - Failed to convert private key");
        return rv;
    }
    // Without a session there is nowhere to create objects, so the call ends successfully with
    // both handles still 0.
    if (!m_session)
        return CKR_OK;
    // From here on the same key is converted as a public one, which keeps the private parts out of
    // the public template.
    key.privateKey = false;
    rv = RsaKeyToAttributes(key, publicPattern);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineKeyGenRsa - Failed to convert public key");
        return rv;
    }
    return KeyGenCreateObjects(kRsaTexts, m_session, publicPattern, privatePattern, publicKey, privateKey);
}

CK_RV CEngineKeyGenRsa::GenerateWithProvider(uint64_t modulusBits, const uint8_t* exponent,
                                             size_t exponentLength, RsaKey& key)
{
    // The system's CryptoAPI key containers do not exist on this platform;
    // OpenSSL's libcrypto is the outside generator when it is installed.
    for (int attempt = 0; attempt < kProviderAttempts; ++attempt)
    {
        // Each attempt starts from an empty key, so a rejected key is released before the next one
        // is written. The caller must therefore pass a key that has been through RsaKeyInit.
        RsaKeyFree(key);
        RsaKeyInit(key);
        uint64_t version = 0;
        char name[64] = "";
        if (!OpenSslGenerateRsaKey(modulusBits, exponent, exponentLength, key, &version, name, sizeof name))
            continue;
        TraceWrite("EngineKeyGenRsa - OpenSSL used to generate key pair");
        // A key that fails the round trip is not handed out; the loop discards it and tries again.
        if (!KeyPairWorks(key))
        {
            TraceWrite("EngineKeyGenRsa - Test of key pair failed");
            continue;
        }
        // Not retried, since the key itself is good. GenerateKeyPair treats this like any other
        // provider failure and turns to RsaGenerateKey.
        if (!RsaKeySetGenerator(key, name, version))
            return CKR_HOST_MEMORY;
        return CKR_OK;
    }
    RsaKeyFree(key);
    RsaKeyInit(key);
    return CKR_FUNCTION_FAILED;
}

CK_RV CEngineKeyGenRsa::FindExistingKeyPair(CAttributes& publicPattern, CK_OBJECT_HANDLE* publicKey,
                                            CK_OBJECT_HANDLE* privateKey)
{
    *publicKey = 0;
    *privateKey = 0;
    // Session, slot and token are checked in turn, and a gap anywhere ends the search with both
    // handles 0.
    Slot* slot = m_session ? m_session->GetSlot() : nullptr;
    CToken* token = slot && slot->IsTokenPresent(false) ? slot->Token() : nullptr;
    if (!token)
        return CKR_FUNCTION_FAILED;
    // Changes the caller's template, so this attribute no longer narrows the search.
    publicPattern.Remove(CKA_VERIFY_RECOVER);
    CK_OBJECT_HANDLE found[2] = {};
    // On input this is the room in found, on return the number of matches. Two places are enough
    // to tell a single match from an ambiguous one.
    CK_ULONG count = 2;
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (publicPattern.Has(CKA_ID))
    {
        // The class of the template, when it names one, keeps the partner
        // (same CKA_ID) out of the search.
        CAttributes search;
        const CK_BBOOL onToken = CK_TRUE;
        // Three places: CKA_TOKEN, CKA_ID and, if the template has it, CKA_CLASS. If building the
        // search fails, rv keeps CKR_FUNCTION_FAILED and no search is made.
        if (search.Reset(3) == CKR_OK && search.SetValue(CKA_TOKEN, &onToken, 1) == CKR_OK &&
            search.CopyValue(CKA_ID, publicPattern) == CKR_OK &&
            (!publicPattern.Has(CKA_CLASS) || search.CopyValue(CKA_CLASS, publicPattern) == CKR_OK))
            rv = token->FindObjects(search, found, &count);
    }
    else
    {
        rv = token->FindObjects(publicPattern, found, &count);
        // Without a CKA_ID the search is widened step by step: first the full template, then
        // without CKA_MODIFIABLE, then without CKA_ENCRYPT as well. It stops as soon as exactly
        // one object matches, so at most three searches run.
        for (CK_ATTRIBUTE_TYPE drop : {CKA_MODIFIABLE, CKA_ENCRYPT})
        {
            if (rv == CKR_OK && count == 1)
                break;
            publicPattern.Remove(drop);
            // The previous search overwrote count, so the room in found has to be stated again.
            count = 2;
            rv = token->FindObjects(publicPattern, found, &count);
        }
    }
    CK_OBJECT_HANDLE partner = 0;
    // Zero or two matches are both refused, because a guess could return the wrong pair. A single
    // match without a counterpart is refused too.
    if (rv != CKR_OK || count != 1 || FindCounterpartKey(found[0], &partner) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    TraceWrite("EngineKeyGenRsa - A matching key pair found (0x%.4X 0x%.4X)", static_cast<unsigned>(found[0]),
               static_cast<unsigned>(partner));
    // found[0] is whichever object matched; report the public one first.
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE read{CKA_CLASS, &objectClass, sizeof objectClass};
    // If the class cannot be read, found[0] is reported as the public key.
    if (ReadAttributes(found[0], &read, 1) == CKR_OK && objectClass == CKO_PRIVATE_KEY)
    {
        *publicKey = partner;
        *privateKey = found[0];
    }
    else
    {
        *publicKey = found[0];
        *privateKey = partner;
    }
    return CKR_OK;
}

// ---- RSA on local tokens ------------------------------------------------------------------

namespace
{

// Only the template checks use texts here; the token creates the objects.
const KeyGenTexts kRsaLocalTexts = {
    "EngineKeyGenRsaLocal - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY",
    "EngineKeyGenRsaLocal - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY",
    "EngineKeyGenRsaLocal - Specified CKA_KEY_TYPE in public key template not CKK_RSA",
    "EngineKeyGenRsaLocal - Specified CKA_KEY_TYPE in private key template not CKK_RSA",
    nullptr,
    nullptr,
};

} // namespace

// The token pointer is only stored, not owned, and SetToken may replace it. A null token is
// allowed and sends every generation to the software path.
CEngineKeyGenRsaLocal::CEngineKeyGenRsaLocal(Session* session, CToken* token)
    : CEngineKeyGenRsa(session), m_token(token)
{
}

CK_RV CEngineKeyGenRsaLocal::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism,
                                           CK_OBJECT_HANDLE key)
{
    // A root failure is returned unchanged, before the mechanism's parameter is looked at.
    const CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineKeyGenRsaLocal - Generic initialization failed");
        return rv;
    }
    if (mechanism && mechanism->ulParameterLen != 0)
    {
        TraceWrite("EngineKeyGenRsaLocal - No parameters for mechanism");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

CK_RV CEngineKeyGenRsaLocal::GenerateKeyPair(CAttributes& publicPattern, CAttributes& privatePattern,
                                             CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    KeyGenHandOut(publicKey, privateKey, 0, 0);
    SetIdle();
    // The base class repeats the clearing of the handles and SetIdle, then does its own checks, so
    // nothing needs to be prepared for it here.
    if (!m_token || !KeyGenBothOnToken(publicPattern, privatePattern))
        return CEngineKeyGenRsa::GenerateKeyPair(publicPattern, privatePattern, publicKey, privateKey);

    CK_RV rv = KeyGenCheckTemplates(kRsaLocalTexts, publicPattern, privatePattern, CKK_RSA);
    if (rv != CKR_OK)
        return rv;
    // Needed only for the range check; the token is given the size through the public template.
    CK_ULONG bits = 0;
    rv = KeyGenCheckRsaSize("EngineKeyGenRsaLocal", publicPattern, &bits);
    if (rv == CKR_OK)
        rv = KeyGenSetClassAndType(publicPattern, privatePattern, CKK_RSA);
    if (rv != CKR_OK)
        return rv;
    return KeyGenOnToken("EngineKeyGenRsaLocal", m_token, m_mechanism, publicPattern, privatePattern,
                         publicKey, privateKey);
}

// ---- Random helpers ----------------------------------------------------------------------

namespace
{

// The two negative modes must be matched before the bit tests: as a bit pattern -2 has the digit,
// upper and lower bits all set and would pass as characters. With 0x60, '7' and 'Q' are allowed
// and 'q' is not.
bool Allowed(int mode, uint8_t byte)
{
    if (mode == kRandomAnyByte)
        return true;
    if (mode == kRandomNonZero)
        return byte != 0;
    return ((mode & kRandomDigits) && byte >= '0' && byte <= '9') ||
           ((mode & kRandomUpper) && byte >= 'A' && byte <= 'Z') ||
           ((mode & kRandomLower) && byte >= 'a' && byte <= 'z');
}

unsigned DigitValue(uint8_t c)
{
    return c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : 0;
}

// The Luhn sum over count characters as they stand before a check digit:
// from the last one towards the first, every other one doubled, starting
// with the last.
unsigned LuhnSum(const uint8_t* digits, size_t count)
{
    // For "18" the 8 is doubled to 16 and reduced to 7, the 1 is added as it is, and the sum is 8.
    // The check digit is then 2, giving "182". With count 0 the sum is 0.
    unsigned sum = 0;
    bool twice = true;
    for (size_t i = count; i-- > 0; twice = !twice)
    {
        unsigned v = DigitValue(digits[i]);
        if (twice)
        {
            v *= 2;
            // Subtracting 9 equals adding the two digits of the product: 16 becomes 7, as 1 + 6.
            if (v > 9)
                v -= 9;
        }
        sum += v;
    }
    return sum;
}

} // namespace

bool LuhnValid(const uint8_t* digits, size_t count)
{
    if (!digits || count == 0)
        return false;
    // Letters are refused here although LuhnSum would count them as 0. A string from
    // GenerateRandomString that contains letters therefore fails this check despite its check
    // digit.
    for (size_t i = 0; i < count; ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return false;
    // The last character is the check digit and is added undoubled: "182" gives 8 + 2 = 10 and
    // passes. A single character passes only when it is '0'.
    return (LuhnSum(digits, count - 1) + DigitValue(digits[count - 1])) % 10 == 0;
}

// Draws bytes and keeps those the mode allows, instead of mapping each byte into the range, so no
// allowed character is favoured. For digits alone 10 of 256 values are kept, about one byte in 26.
CK_RV GenerateRandomString(int mode, uint8_t* output, size_t count)
{
    if (count == 0)
        return CKR_OK;
    if (!output)
        return CKR_ARGUMENTS_BAD;
    const bool characters = mode != kRandomAnyByte && mode != kRandomNonZero;
    // A mode with none of the three range bits would allow no byte at all, and the loop below
    // would never end.
    if (characters && !(mode & (kRandomDigits | kRandomUpper | kRandomLower)))
        return CKR_ARGUMENTS_BAD;
    size_t stored = 0;
    uint8_t draw[8];
    while (stored < count)
    {
        const CK_RV rv = RandomGenerate(draw, sizeof draw);
        // Output may already be partly filled when this returns, so callers must not use it after
        // a failure.
        if (rv != CKR_OK)
        {
            SecureWipe(draw, sizeof draw);
            return rv;
        }
        // The inner test on stored stops in the middle of a draw, so output is not written past
        // count.
        for (size_t i = 0; i < sizeof draw && stored < count; ++i)
            if (Allowed(mode, draw[i]))
                output[stored++] = draw[i];
    }
    SecureWipe(draw, sizeof draw);
    // Replaces the last character drawn, whatever it was, so with the digit bit set the string
    // always ends in a digit. A sum of 8 gives '2'; a sum of 20 gives 10, which the outer
    // remainder turns into '0'.
    if (characters && (mode & kRandomDigits))
        output[count - 1] = static_cast<uint8_t>('0' + (10 - LuhnSum(output, count - 1) % 10) % 10);
    return CKR_OK;
}

bool RandomDistributionTrace()
{
    std::vector<unsigned> counts(256, 0);
    uint8_t block[256];
    // 1024 rounds of 256 bytes are 262,144 bytes, so an even spread puts 1024 in each of the 256
    // counters.
    for (int round = 0; round < 1024; ++round)
    {
        // A generator failure only ends the counting; the lines are still traced from what was
        // collected, with lower percentages.
        if (RandomGenerate(block, sizeof block) != CKR_OK)
            break;
        for (uint8_t b : block)
            ++counts[b];
    }
    for (int line = 0; line < 16; ++line)
    {
        std::string text;
        unsigned low = ~0u, high = 0;
        for (int i = 0; i < 16; ++i)
        {
            // 100 stands for exactly the expected count. The division rounds down: 1075 hits give
            // 107500 / 1024 = 104.
            const unsigned percent = counts[16 * line + i] * 100 / 1024;
            char number[16];
            std::snprintf(number, sizeof number, i ? " %.3u" : "%.3u", percent);
            text += number;
            low = percent < low ? percent : low;
            high = percent > high ? percent : high;
        }
        TraceWrite("Random - %s (%.3d > %.3d)", text.c_str(), static_cast<int>(low), static_cast<int>(high));
    }
    return true;
}

bool RsaKeyGenSelfTest()
{
    // The null session makes GenerateKeyPair stop before it creates objects, so the test leaves
    // nothing behind.
    CEngineKeyGenRsa engine(nullptr);
    CAttributes publicPattern, privatePattern;
    const CK_ULONG bits = 512;
    // 65537 as big-endian bytes.
    const uint8_t exponent[] = {0x01, 0x00, 0x01};
    if (publicPattern.Reset(4) != CKR_OK || privatePattern.Reset(4) != CKR_OK ||
        publicPattern.SetValue(CKA_MODULUS_BITS, &bits, sizeof bits) != CKR_OK ||
        publicPattern.SetValue(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    return engine.GenerateKeyPair(publicPattern, privatePattern, &publicKey, &privateKey) == CKR_OK;
}
