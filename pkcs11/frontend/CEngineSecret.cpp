// Block and stream ciphers as engines: the key and parameter checks, the
// multi-part buffering with exact output lengths, PKCS#5 padding, and the
// key wraps of RFC 3217 (triple DES) and RFC 3394 (AES).
#include "pkcs11/frontend/CEngineSecret.h"

#include "der/crypto/Random.h"
#include "der/crypto/Sha1.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Session.h"

#include <cstring>

namespace
{

// The mechanism parameters of RC2 in the module's layout.
struct Rc2CbcParameters
{
    CK_ULONG effectiveBits;
    CK_BYTE iv[8];
};
// Holds only where CK_ULONG has 8 bytes. SetParameter compares the caller's length with this size
// before it copies the structure.
static_assert(sizeof(Rc2CbcParameters) == 16, "CK_RC2_CBC_PARAMS layout");

constexpr uint64_t kMaxRc4Skip = 16;
constexpr uint8_t kDes3WrapIv[8] = {0x4A, 0xDD, 0xA2, 0x2C, 0x79, 0xE8, 0x21, 0x05};
// The initial value of RFC 3394. It also serves as the integrity check: UnwrapAes accepts a key
// only if these eight bytes come out in front.
constexpr uint8_t kAesWrapIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
// The sum of 8 bytes IV, 24 bytes key and 8 bytes checksum.
constexpr uint64_t kDes3WrappedLength = 40;
constexpr uint64_t kDes3KeyLength = 24;

// The first 8 bytes of the SHA-1 of a key: the checksum of RFC 3217.
void KeyChecksum(const uint8_t* key, size_t length, uint8_t out[8])
{
    Sha1Context hash;
    Sha1Init(hash);
    Sha1Update(hash, key, length);
    uint8_t digest[20];
    Sha1Final(hash, digest);
    std::memcpy(out, digest, 8);
    SecureWipe(digest, sizeof digest);
    SecureWipe(&hash, sizeof hash);
}

// length must be at least 1: with 0 the unsigned j would wrap and the loop would leave the buffer.
void Reverse(uint8_t* bytes, size_t length)
{
    for (size_t i = 0, j = length - 1; i < j; ++i, --j)
    {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

// The length of a valid PKCS#5 padding of the block, or 0.  Every padding
// byte is checked, in time that does not depend on where a bad byte is.
uint8_t PaddingLength(const uint8_t* block, uint8_t blockSize)
{
    // Example with 8-byte blocks: a block ending in 03 03 03 gives p = 3, bytes 5 to 7 are
    // compared and the result is 3. If it ends in 02 03 03, byte 5 differs and the result is 0.
    const uint8_t p = block[blockSize - 1];
    unsigned bad = (p == 0) | (p > blockSize);
    for (unsigned i = 0; i < blockSize; ++i)
    {
        // inPadding is all ones for the last p bytes of the block.
        const unsigned inPadding = 0u - static_cast<unsigned>(i >= static_cast<unsigned>(blockSize - p));
        // Differences are gathered in bad instead of leaving the loop. For p larger than the block
        // the mask is zero throughout, but the range test above has already set bad.
        bad |= (static_cast<unsigned>(block[i] ^ p) & inPadding) != 0;
    }
    return bad ? 0 : p;
}

} // namespace

CEngineSecret::CEngineSecret(Session* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType,
                             CK_ULONG minimumBits, CK_ULONG maximumBits, uint8_t blockSize, uint64_t mode)
    : CEngine(session, mechanism, CK_MECHANISM_INFO{minimumBits, maximumBits, 0x60300}), m_keyType(keyType),
      m_mode(mode), m_blockSize(blockSize)
{
}

CEngineSecret::~CEngineSecret()
{
    SecureWipe(m_chain, sizeof m_chain);
    SecureWipe(m_buffered, sizeof m_buffered);
    SecureWipe(m_rc4Skip, sizeof m_rc4Skip);
    // The schedules wipe themselves.
}

CK_RV CEngineSecret::NotInitialized()
{
    return NotInitializedFor("EngineSecret - Operation not initialized");
}

// Answers data and wrap calls when the key value stayed on its token: InitOperation accepts such a
// key without reaching SetKeyValue, so there is no schedule to run.
CK_RV CEngineSecret::KeyNotAvailable()
{
    TraceWrite("EngineSecret - Key value not available");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CEngineSecret::StreamData(bool encrypt, const uint8_t* input, uint64_t length, uint8_t* output,
                                uint64_t room, uint64_t* outputLength)
{
    // Output is as long as input, so the room is checked before any key stream is used and a
    // refused call can be repeated. Empty input succeeds without calling the cipher, so skip bytes
    // still pending stay pending.
    if (!output || room < length)
    {
        TraceWrite("EngineSecret - Buffer to small");
        *outputLength = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    *outputLength = length;
    return length ? CryptBlock(encrypt, input, output, length) : CKR_OK;
}

// ---- Initialisation -------------------------------------------------------------------

CK_RV CEngineSecret::InitOperation(uint32_t operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecret - Generic initialization failed");
        return rv;
    }
    if (operation != kEncrypt && operation != kDecrypt && operation != kWrap && operation != kUnwrap)
    {
        TraceWrite("EngineSecret - Operation not supported by mechanism");
        return CKR_MECHANISM_INVALID;
    }
    // The parameters go in before the key: for RC2 the effective bits must be in m_rc2 when
    // Rc2SetKey expands the key.
    rv = SetParameter(mechanism ? mechanism->pParameter : nullptr, mechanism ? mechanism->ulParameterLen : 0);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to set mechanism parameters");
        return rv;
    }

    // Starts as all ones, a value no key type handled here has, so a read that leaves it unset
    // cannot match by chance.
    CK_KEY_TYPE keyType = ~CK_KEY_TYPE{0};
    CK_ATTRIBUTE typeAttribute{CKA_KEY_TYPE, &keyType, sizeof keyType};
    if (!key || !m_session || m_session->GetAttributeValue(key, &typeAttribute, 1, true) != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to get secret key attributes");
        return CKR_KEY_HANDLE_INVALID;
    }
    // A two-key triple-DES key runs on the triple-DES engines only.
    if (keyType == CKK_DES2 && m_keyType == CKK_DES3)
    {
        // The engine becomes a two-key engine, and with both limits at 128 bits the length test
        // below takes exactly 16 bytes.
        m_keyType = CKK_DES2;
        m_info.ulMinKeySize = 128;
        m_info.ulMaxKeySize = 128;
    }
    else if (keyType != m_keyType)
    {
        TraceWrite("EngineSecret - Bad key");
        return CKR_KEY_TYPE_INCONSISTENT;
    }

    CAttributes attributes;
    if (m_session->GetObjectAttributes(key, attributes, true) != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to get secret key value");
        return CKR_KEY_HANDLE_INVALID;
    }
    // value points into the attribute list, so the list stays locked until SetKeyValue has used
    // it. Each return from here on has to unlock first.
    attributes.Lock();
    const void* value = nullptr;
    CK_ULONG length = 0;
    const bool readable = attributes.GetValueRef(CKA_VALUE, &value, &length) == CKR_OK && value &&
                          reinterpret_cast<uintptr_t>(value) != kAttributeUnavailable;
    if (!readable && m_keyOnToken && !m_keyExtractable)
    {
        // The value stays on its token; only a card engine can use the key.
        attributes.Unlock();
        return CKR_OK;
    }
    // This is only a range test: where the range is 128 to 256 bits, a 20-byte AES key (160 bits)
    // would pass here and be refused by SetKeyValue.
    if (!readable || length * 8 < m_info.ulMinKeySize || length * 8 > m_info.ulMaxKeySize)
    {
        attributes.Unlock();
        TraceWrite("EngineSecret - Bad key length");
        return CKR_KEY_SIZE_RANGE;
    }
    rv = SetKeyValue(static_cast<const uint8_t*>(value), length);
    attributes.Unlock();
    if (rv != CKR_OK)
        TraceWrite("EngineSecret - Failed to set secret key value");
    return rv;
}

// Starts an operation from key bytes in memory, without a key object or the base initialisation.
// The steps otherwise keep the order of InitOperation, parameters before key.
CK_RV CEngineSecret::InitWithKeyValue(uint32_t operation, const uint8_t* key, uint64_t keyLength,
                                      const void* parameter, uint64_t parameterLength)
{
    if (!IsIdle())
    {
        TraceWrite("EngineSecret - Operation active");
        return CKR_OPERATION_ACTIVE;
    }
    if (operation != kEncrypt && operation != kDecrypt && operation != kWrap && operation != kUnwrap)
    {
        TraceWrite("EngineSecret - Operation not supported by mechanism");
        return CKR_MECHANISM_INVALID;
    }
    CK_RV rv = SetParameter(parameter, parameterLength);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to set mechanism parameters");
        return rv;
    }
    // SetKeyValue accepts 24 bytes only for CKK_DES3, so a 16-byte key must change the type first.
    if (m_keyType == CKK_DES3 && keyLength == 16)
        m_keyType = CKK_DES2;
    rv = SetKeyValue(key, keyLength);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to set secret key value");
        return rv;
    }
    // Set last, so a parameter or key that is refused leaves the engine idle.
    m_operation = operation;
    return CKR_OK;
}

CK_RV CEngineSecret::SetParameter(const void* parameter, uint64_t length)
{
    // A length without a pointer counts as no parameter, so no branch below copies from null.
    if (!parameter)
        length = 0;
    const bool cbc = (m_mode & kModeCbc) != 0;
    // Must come before the general CBC case: RC2 brings its IV inside a structure together with
    // the effective bits, so its parameter is 16 bytes where the plain IV would be 8.
    if (cbc && m_keyType == CKK_RC2)
    {
        if (length != sizeof(Rc2CbcParameters))
        {
            TraceWrite("EngineSecret - Mechanism should have CK_RC2_CBC_PARAMS parameter");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        Rc2CbcParameters rc2;
        std::memcpy(&rc2, parameter, sizeof rc2);
        m_rc2.effectiveBits = static_cast<int32_t>(static_cast<uint32_t>(rc2.effectiveBits));
        std::memcpy(m_chain, rc2.iv, sizeof rc2.iv);
        TraceData("EngineSecret - IV", m_chain, sizeof rc2.iv);
        return CKR_OK;
    }
    if (cbc)
    {
        if (length != m_blockSize)
        {
            TraceWrite("EngineSecret - Mechanism should have %d bytes iv as parameter", m_blockSize);
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // The IV goes straight into m_chain, which every CBC block then replaces. The original IV
        // is not kept, so a new operation has to bring it again.
        std::memcpy(m_chain, parameter, length);
        TraceData("EngineSecret - IV", m_chain, length);
        return CKR_OK;
    }
    if (m_keyType == CKK_RC2)
    {
        if (length == sizeof(CK_ULONG))
        {
            CK_ULONG bits = 0;
            std::memcpy(&bits, parameter, sizeof bits);
            m_rc2.effectiveBits = static_cast<int32_t>(static_cast<uint32_t>(bits));
        }
        else
            TraceWrite("EngineSecret - Mechanism should have CK_RC2_PARAMS parameter");
        return CKR_OK;
    }
    // The bytes given to RC4 are not mixed into the key. They are only stored here, and the first
    // CryptBlock runs them through the cipher to move the key stream on by their number.
    if (m_mode & kModeStream)
    {
        if (length > kMaxRc4Skip)
        {
            TraceWrite("EngineSecret - Initialize vector too big (%d > %d)", static_cast<int>(length),
                       static_cast<int>(kMaxRc4Skip));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        if (length)
            std::memcpy(m_rc4Skip, parameter, length);
        m_rc4SkipCount = static_cast<uint8_t>(length);
        return CKR_OK;
    }
    if (length)
    {
        TraceWrite("EngineSecret - Mechanism have no parameter");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

CK_RV CEngineSecret::SetKeyValue(const uint8_t* key, uint64_t length)
{
    // Only values that give a real schedule: a cipher never runs on a
    // cleared one.
    bool fits;
    switch (m_keyType)
    {
    case CKK_RC2:
        fits = length >= 1 && length <= 128;
        break;
    case CKK_RC4:
        fits = length >= 1 && length <= 256;
        break;
    case CKK_DES:
        fits = length == 8;
        break;
    case CKK_DES2:
        fits = length == 16;
        break;
    case CKK_DES3:
        fits = length == 24;
        break;
    case CKK_AES:
        fits = length == 16 || length == 24 || length == 32;
        break;
    default:
        TraceWrite("EngineSecret - Unsupported key type");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // Lengths are matched exactly per type, so a schedule is built only from a key of a size its
    // cipher takes.
    if (!key || !fits)
    {
        TraceWrite("EngineSecret - Bad key length");
        return CKR_KEY_SIZE_RANGE;
    }
    switch (m_keyType)
    {
    case CKK_RC2:
        Rc2SetKey(m_rc2, key, length);
        break;
    case CKK_RC4:
        Rc4SetKey(m_rc4, key, length);
        break;
    case CKK_AES:
        AesSetKey(m_aes, key, length);
        break;
    // DES, two-key and three-key DES share this branch, and the length of 8, 16 or 24 bytes tells
    // Des3SetKey which it is. The switch above has already returned for unknown types.
    default:
        Des3SetKey(m_des[0], m_des[1], m_des[2], key, length);
        break;
    }
    m_keyLoaded = true;
    return CKR_OK;
}

// ---- Block work -----------------------------------------------------------------------

CK_RV CEngineSecret::CryptBlock(bool encrypt, const uint8_t* input, uint8_t* output, uint64_t length)
{
    // Only RC4 looks at length; the block ciphers handle exactly one block of their own size, so
    // callers must step through longer data themselves. No chaining happens here, and m_chain is
    // not touched.
    const unsigned flags = encrypt ? 0 : kCipherDecrypt;
    switch (m_keyType)
    {
    case CKK_RC2:
        Rc2CryptBlock(m_rc2, flags, output, input);
        return CKR_OK;
    case CKK_RC4:
        // With 4 skip bytes, the first data byte meets the fifth byte of the key stream. The
        // output of this step is discarded, and the count goes to 0 so that it happens once per
        // initialisation, not once per call.
        if (m_rc4SkipCount)
        {
            Rc4Crypt(m_rc4, m_rc4Skip, m_rc4Skip, m_rc4SkipCount);
            SecureWipe(m_rc4Skip, sizeof m_rc4Skip);
            m_rc4SkipCount = 0;
        }
        Rc4Crypt(m_rc4, output, input, length);
        return CKR_OK;
    case CKK_DES:
        DesCrypt(kDesFullBlock | flags, output, input, m_des[0]);
        return CKR_OK;
    case CKK_DES2:
    case CKK_DES3:
        Des3CryptBlock(m_des[0], m_des[1], m_des[2], flags, output, input);
        return CKR_OK;
    case CKK_AES:
        AesCryptBlock(m_aes, flags, output, input);
        return CKR_OK;
    default:
        TraceWrite("EngineSecret - Unsupported key type");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
}

// Runs whole blocks in the engine's mode. In CBC mode m_chain carries the last cipher block from
// one call to the next, so calls must follow the order of the data.
CK_RV CEngineSecret::CryptRun(bool encrypt, const uint8_t* input, uint8_t* output, uint64_t blocks)
{
    const uint64_t bs = m_blockSize;
    const uint64_t length = blocks * bs;
    const bool cbc = (m_mode & kModeCbc) != 0;
    // An AES run of 0 blocks does not enter this branch; it falls through to the loop, which then
    // does nothing, and the result is CKR_OK.
    if (m_keyType == CKK_AES && length)
    {
        // The AES chaining runs whole runs at once (AES-NI where present).
        const bool done = !cbc      ? AesEcbCrypt(m_aes, encrypt ? 0 : kCipherDecrypt, output, input, length)
                          : encrypt ? AesCbcEncrypt(m_aes, m_chain, output, input, length)
                                    : AesCbcDecrypt(m_aes, m_chain, output, input, length);
        return done ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    uint8_t cipher[16];
    for (uint64_t offset = 0; offset < length; offset += bs)
    {
        CK_RV rv;
        if (!cbc)
            rv = CryptBlock(encrypt, input + offset, output + offset, bs);
        else if (encrypt)
        {
            // The plain block is mixed into m_chain and encrypted there, so m_chain already is the
            // previous cipher block for the next round. The input is read before the output is
            // written, which lets both be the same bytes.
            for (uint64_t i = 0; i < bs; ++i)
                m_chain[i] ^= input[offset + i];
            rv = CryptBlock(true, m_chain, m_chain, bs);
            std::memcpy(output + offset, m_chain, bs);
        }
        else
        {
            // Keep the cipher block: in and out may be the same bytes.
            std::memcpy(cipher, input + offset, bs);
            rv = CryptBlock(false, cipher, output + offset, bs);
            for (uint64_t i = 0; i < bs; ++i)
                output[offset + i] ^= m_chain[i];
            std::memcpy(m_chain, cipher, bs);
        }
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Reads the buffered bytes and the new input as one sequence without consuming either. With 5
// bytes buffered, offset 3 and count 8 take buffered bytes 3 and 4, then input bytes 0 to 5.
void CEngineSecret::CopyJoined(const uint8_t* input, uint64_t offset, uint64_t count, uint8_t* out) const
{
    for (uint64_t i = 0; i < count; ++i)
    {
        const uint64_t at = offset + i;
        out[i] = at < m_bufferedCount ? m_buffered[at] : input[at - m_bufferedCount];
    }
}

// Processes emit bytes of the buffered and new data and buffers the rest. emit must be a multiple
// of the block size, and what remains must fit into one block. Example with 16-byte blocks, 10
// bytes buffered, 30 new and emit 32: 6 bytes complete the first block, the next 16 are processed
// directly and the last 8 are buffered.
CK_RV CEngineSecret::CryptBlocks(bool encrypt, const uint8_t* input, uint64_t length, uint64_t emit,
                                 uint8_t* output)
{
    const uint64_t bs = m_blockSize;
    uint64_t produced = 0;
    uint64_t used = 0;
    CK_RV rv = CKR_OK;
    // With emit 0 the buffer is only added to, below. After a padded decryption update it may hold
    // a full block; used is then 0 and the block is processed as it stands.
    if (emit && m_bufferedCount)
    {
        // Complete the buffered block first.
        used = bs - m_bufferedCount;
        std::memcpy(m_buffered + m_bufferedCount, input, used);
        rv = CryptRun(encrypt, m_buffered, output, 1);
        m_bufferedCount = 0;
        produced = bs;
    }
    if (rv == CKR_OK && emit > produced)
    {
        rv = CryptRun(encrypt, input + used, output + produced, (emit - produced) / bs);
        used += emit - produced;
    }
    if (rv != CKR_OK)
        return rv;
    // What is left (less than a block, or with padding on decryption up to
    // one block) waits for the next call.
    const uint64_t rest = length - used;
    if (rest)
        std::memcpy(m_buffered + m_bufferedCount, input + used, rest);
    // The sum is at most one block, so it fits the narrow counter.
    m_bufferedCount = static_cast<uint8_t>(m_bufferedCount + rest);
    return CKR_OK;
}

CK_RV CEngineSecret::EncryptData(bool final, const uint8_t* input, uint64_t length, uint8_t* output,
                                 uint64_t* outputLength)
{
    // outputLength works both ways: the room on entry, the length produced or needed on return.
    // Without an output pointer the room is taken as 0, whatever was passed.
    const uint64_t room = output ? *outputLength : 0;
    if (!m_keyLoaded)
        return KeyNotAvailable();
    if (m_mode & kModeStream)
        return StreamData(true, input, length, output, room, outputLength);
    const uint64_t bs = m_blockSize;
    const bool padding = (m_mode & kModePadding) != 0;
    const uint64_t total = length + m_bufferedCount;
    if (final && !padding && total % bs)
    {
        TraceWrite("EngineSecret - Indata must be allocated with %d byte blocks", static_cast<int>(bs));
        return CKR_DATA_INVALID;
    }
    // With padding, the final call always adds one block: for AES, 15 bytes become 16 and 16 bytes
    // become 32. An update returns whole blocks only and may return nothing.
    const uint64_t whole = bs * (total / bs);
    const uint64_t needed = final && padding ? whole + bs : whole;
    // Nothing has been buffered or encrypted yet, so after this answer the same input can be
    // passed again without being counted twice.
    if (!output || room < needed)
    {
        if (padding && output)
            TraceWrite("EngineSecret - Outdata buffer too small");
        *outputLength = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = CryptBlocks(true, input, length, whole, output);
    if (rv == CKR_OK && final && padding)
    {
        // Each padding byte holds the number of padding bytes: in a 16-byte block with 5 bytes
        // left over, eleven bytes of value 11 are added. With nothing left over, a full block of
        // sixteen 16s follows.
        const uint8_t fill = static_cast<uint8_t>(bs - m_bufferedCount);
        std::memset(m_buffered + m_bufferedCount, fill, fill);
        m_bufferedCount = 0;
        rv = CryptRun(true, m_buffered, output + whole, 1);
    }
    if (final)
    {
        SecureWipe(m_buffered, sizeof m_buffered);
        m_bufferedCount = 0;
    }
    *outputLength = rv == CKR_OK ? needed : 0;
    return rv;
}

CK_RV CEngineSecret::DecryptData(bool final, const uint8_t* input, uint64_t length, uint8_t* output,
                                 uint64_t* outputLength)
{
    const uint64_t room = output ? *outputLength : 0;
    if (!m_keyLoaded)
        return KeyNotAvailable();
    if (m_mode & kModeStream)
        return StreamData(false, input, length, output, room, outputLength);
    const uint64_t bs = m_blockSize;
    const bool padding = (m_mode & kModePadding) != 0;
    const uint64_t total = length + m_bufferedCount;
    // Padded data holds at least one block, even for an empty message, so a final call with no
    // data at all is an error only when padding is on.
    if (final && (total % bs || (padding && total == 0)))
    {
        TraceWrite("EngineSecret - Indata not multiple of %d bytes", static_cast<int>(bs));
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    // Example with 16-byte blocks and padding: a total of 32 gives out 16 and holds 16 back, a
    // total of 33 gives out 32 and holds 1. Without padding, a total of 32 gives out all 32.
    if (!(final && padding))
    {
        // With padding an update keeps the last complete block: it may be
        // the one that holds the padding.
        const uint64_t emit = padding ? (total ? bs * ((total - 1) / bs) : 0) : bs * (total / bs);
        if (!output || room < emit)
        {
            if (output)
                TraceWrite("EngineSecret - Outdata buffer may be too small");
            *outputLength = emit;
            return CKR_BUFFER_TOO_SMALL;
        }
        const CK_RV rv = CryptBlocks(false, input, length, emit, output);
        *outputLength = rv == CKR_OK ? emit : 0;
        return rv;
    }

    // Final call with padding: the last block is decrypted on the side
    // first, so that the exact result length is known before anything is
    // written or consumed.
    uint8_t last[16];
    uint8_t previous[16];
    CopyJoined(input, total - bs, bs, last);
    // CBC needs the cipher block before the last one. If the last is the only one, that is
    // m_chain: the IV, or the final cipher block of an earlier update. In ECB mode the value is
    // fetched but not used.
    if (total > bs)
        CopyJoined(input, total - 2 * bs, bs, previous);
    else
        std::memcpy(previous, m_chain, bs);
    // CryptBlock is used rather than CryptRun because it leaves m_chain alone; the chain must
    // still stand at the first unread block when CryptBlocks runs below.
    CK_RV rv = CryptBlock(false, last, last, bs);
    if (rv == CKR_OK && (m_mode & kModeCbc))
        for (uint64_t i = 0; i < bs; ++i)
            last[i] ^= previous[i];
    const uint8_t p = rv == CKR_OK ? PaddingLength(last, m_blockSize) : 0;
    if (rv == CKR_OK && p == 0)
    {
        TraceWrite("EngineSecret - Data not correct padded");
        rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    // Example: 32 bytes in all with a padding of 11 give 21 bytes.
    const uint64_t result = total - p;
    // Buffer and chain are as they were on entry, so the application can repeat the final call
    // with the same input. Only the decrypted copy of the last block is wiped.
    if (rv == CKR_OK && (!output || room < result))
    {
        if (output)
            TraceWrite("EngineSecret - Outdata buffer too small (%d < %d)", static_cast<int>(room),
                       static_cast<int>(result));
        SecureWipe(last, sizeof last);
        *outputLength = result;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (rv == CKR_OK)
    {
        TraceWrite("EngineSecret - Padded %d bytes", static_cast<int>(p));
        // Everything but the last block, which stays buffered and is
        // already decrypted in last.
        rv = CryptBlocks(false, input, length, total - bs, output);
        // Only the bytes before the padding are copied: none when p is a whole block, so output is
        // not written beyond result.
        if (rv == CKR_OK)
            std::memcpy(output + total - bs, last, bs - p);
    }
    SecureWipe(last, sizeof last);
    SecureWipe(m_buffered, sizeof m_buffered);
    m_bufferedCount = 0;
    *outputLength = rv == CKR_OK ? result : 0;
    return rv;
}

// ---- The operation calls -----------------------------------------------------------------

CK_RV CEngineSecret::RunData(bool encrypt, bool final, const CBuffer* input, CBuffer& output)
{
    // The common path of the six data calls: it checks the state, runs one step and turns the
    // outcome into the output's length and the operation's state. final is true for the
    // single-part calls as well as for the closing call of a multi-part operation.
    const uint32_t operation = encrypt ? kEncrypt : kDecrypt;
    if (m_operation != operation)
        return NotInitialized();
    if (final)
        SetIdle();
    uint64_t length = output.capacity;
    const uint8_t* in = input && input->length ? input->data : nullptr;
    const uint64_t inLength = in ? input->length : 0;
    // No output block: a length query, or a real call that offers no room
    // (which still takes its input when the result is empty).
    static uint8_t noRoom;
    // noRoom only supplies an address that is not null; the capacity is still 0, so nothing is
    // written to it. An AES update of 5 bytes produces nothing, passes the room test this way and
    // gets its bytes buffered.
    uint8_t* out = output.data ? output.data : (m_lengthQuery ? nullptr : &noRoom);
    CK_RV rv = encrypt ? EncryptData(final, in, inLength, out, &length)
                       : DecryptData(final, in, inLength, out, &length);
    if (rv == CKR_BUFFER_TOO_SMALL)
    {
        // Undoes the SetIdle above: asking for the length, or offering too little room, does not
        // end the operation. The data calls have changed neither buffer nor chain by then.
        m_operation = operation;
        return SetNeededLength(output, length);
    }
    if (rv != CKR_OK)
    {
        // Needed for updates, which have not gone idle yet: any failure other than a short buffer
        // ends the whole operation.
        SetIdle();
        TraceWrite(encrypt ? "EngineSecret - Failed to encrypt" : "EngineSecret - Failed to decrypt");
        output.Clear();
        return rv;
    }
    // The bytes behind the result stay zero, as in every CBuffer.
    if (output.capacity > length)
        std::memset(output.data + length, 0, output.capacity - length);
    output.length = length;
    return CKR_OK;
}

CK_RV CEngineSecret::Encrypt(const CBuffer& input, CBuffer& output)
{
    return RunData(true, true, &input, output);
}

CK_RV CEngineSecret::EncryptUpdate(const CBuffer& input, CBuffer& output)
{
    return RunData(true, false, &input, output);
}

// No new input: the call works on the bytes left in the buffer, plus the padding if the mode has
// it.
CK_RV CEngineSecret::EncryptFinal(CBuffer& output)
{
    return RunData(true, true, nullptr, output);
}

CK_RV CEngineSecret::Decrypt(const CBuffer& input, CBuffer& output)
{
    return RunData(false, true, &input, output);
}

CK_RV CEngineSecret::DecryptUpdate(const CBuffer& input, CBuffer& output)
{
    return RunData(false, false, &input, output);
}

CK_RV CEngineSecret::DecryptFinal(CBuffer& output)
{
    return RunData(false, true, nullptr, output);
}

// An upper bound, not the exact length: with 5 bytes buffered and 20 more for AES it gives 41,
// while the padded result has 32. The comparison is arranged so that the sum cannot overflow; a
// length too large for it gives kNoOutputBound.
uint64_t CEngineSecret::OutputRoom(uint64_t inputLength)
{
    if (m_operation != kEncrypt && m_operation != kDecrypt)
        return kNoOutputBound;
    const uint64_t extra = m_bufferedCount + static_cast<uint64_t>(m_blockSize);
    return inputLength <= kNoOutputBound - extra ? inputLength + extra : kNoOutputBound;
}

// ---- Key wrapping ------------------------------------------------------------------------

CK_RV CEngineSecret::WrapKey(CK_OBJECT_HANDLE key, CBuffer& output)
{
    if (m_operation != kWrap)
        return NotInitialized();
    SetIdle();
    if (!m_keyLoaded)
        return KeyNotAvailable();
    CAttributes attributes;
    CK_OBJECT_CLASS objectClass = 0;
    const CK_RV read = ReadKeyToWrap(key, attributes, "EngineSecret");
    // This code goes to the caller unchanged, while other read failures are reported as
    // CKR_KEY_NOT_WRAPPABLE.
    if (read == CKR_KEY_UNEXTRACTABLE)
        return read;
    if (read != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to get key value or key not extractable");
        return CKR_KEY_NOT_WRAPPABLE;
    }
    // value refers to memory of the list, which must stay locked until the key has been copied
    // into work; all exits before that point unlock it themselves.
    attributes.Lock();
    const void* value = nullptr;
    CK_ULONG length = 0;
    const bool hasValue = attributes.GetValueRef(CKA_VALUE, &value, &length) == CKR_OK && value &&
                          reinterpret_cast<uintptr_t>(value) != kAttributeUnavailable && length;
    if (!hasValue)
    {
        attributes.Unlock();
        TraceWrite("EngineSecret - Failed to get key value or key not extractable");
        return CKR_KEY_NOT_WRAPPABLE;
    }
    if (!attributes.GetUlong(CKA_CLASS, &objectClass) || objectClass != CKO_SECRET_KEY)
    {
        attributes.Unlock();
        TraceWrite("EngineSecret - Only wrapping of secret keys supported");
        return CKR_KEY_NOT_WRAPPABLE;
    }
    // The exact size of the result of each wrap.
    uint64_t needed;
    // For AES the key is rounded up to 8 bytes and gets 8 more in front: 16 bytes give 24, and 20
    // bytes give 32. Triple DES has one fixed size, as Wrap3Des accepts 24-byte keys only.
    if (m_keyType == CKK_AES)
        needed = (length + 7) / 8 * 8 + 8;
    else if (m_keyType == CKK_DES3)
        needed = kDes3WrappedLength;
    else if (m_blockSize)
        needed = (length + m_blockSize - 1) / m_blockSize * m_blockSize + 16;
    else
        needed = length;
    if (!output.data || output.capacity < needed)
    {
        attributes.Unlock();
        if (output.data)
            TraceWrite("EngineSecret - Buffer too small");
        return SetNeededLength(output, needed);
    }
    CBuffer work;
    // The wrap runs in place, so work needs room for the longer of the plain key and the wrapped
    // one.
    CK_RV rv = work.Reserve(needed > length ? needed : length);
    if (rv == CKR_OK)
        rv = work.Assign(value, length);
    attributes.Unlock();
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    uint64_t wrappedLength = work.length;
    rv = WrapValue(work.data, &wrappedLength, work.capacity);
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to wrap key value");
        return rv;
    }
    return output.Assign(work.data, wrappedLength);
}

CK_RV CEngineSecret::WrapValue(uint8_t* value, uint64_t* length, uint64_t capacity)
{
    if (m_keyType == CKK_DES3)
        return Wrap3Des(value, length, capacity);
    if (m_keyType == CKK_AES)
        return WrapAes(value, length, capacity);
    TraceWrite("EngineSecret - Failed to wrap key value (only AES/3DES supported)");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngineSecret::Wrap3Des(uint8_t* value, uint64_t* length, uint64_t capacity)
{
    if (*length != kDes3KeyLength)
    {
        TraceWrite("EngineSecret - Bad data (only allowed to wrap 3DES keys)");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (capacity < kDes3WrappedLength)
    {
        TraceWrite("EngineSecret - Buffer too small 40 bytes needed");
        return CKR_BUFFER_TOO_SMALL;
    }
    // value becomes IV || CBC(key || checksum), is reversed and encrypted
    // once more under the fixed IV.
    uint8_t work[kDes3WrappedLength];
    // Comes before the engine's state is touched, so a failure of the random generator can return
    // at once with nothing to restore.
    CK_RV rv = RandomGenerate(work, 8);
    if (rv != CKR_OK)
        return rv;
    // The key fills bytes 8 to 31 and its checksum bytes 32 to 39, behind the random IV in bytes 0
    // to 7.
    std::memcpy(work + 8, value, kDes3KeyLength);
    KeyChecksum(value, kDes3KeyLength, work + 32);
    // Both passes need CBC whatever mode the engine was built with, so the mode is borrowed and
    // put back below. Do not return between the two assignments.
    const uint64_t mode = m_mode;
    m_mode = kModeCbc;
    std::memcpy(m_chain, work, 8);
    // The first pass encrypts 4 blocks, key and checksum, and leaves the IV in front readable. The
    // second pass covers all 5 blocks, the IV included.
    rv = CryptRun(true, work + 8, work + 8, 4);
    Reverse(work, sizeof work);
    std::memcpy(m_chain, kDes3WrapIv, 8);
    if (rv == CKR_OK)
        rv = CryptRun(true, work, value, 5);
    m_mode = mode;
    SecureWipe(work, sizeof work);
    if (rv == CKR_OK)
        *length = kDes3WrappedLength;
    return rv;
}

CK_RV CEngineSecret::WrapAes(uint8_t* value, uint64_t* length, uint64_t capacity)
{
    // Keys are filled with zero bytes to a multiple of 8: 20 bytes become 24 and the wrapped
    // result has 32. The fill is wrapped like key bytes, and UnwrapAes returns it with them.
    const uint64_t padded = (*length + 7) / 8 * 8;
    if (capacity < padded + 8 || *length == 0)
    {
        TraceWrite("EngineSecret - Buffer too small %u bytes needed", static_cast<uint32_t>(padded + 8));
        return CKR_BUFFER_TOO_SMALL;
    }
    // R[1..n] at value + 8, A in front.
    std::memmove(value + 8, value, *length);
    std::memset(value + 8 + *length, 0, padded - *length);
    std::memcpy(value, kAesWrapIv, 8);
    const uint64_t n = padded / 8;
    uint8_t block[16];
    for (uint64_t j = 0; j < 6; ++j)
        for (uint64_t i = 1; i <= n; ++i)
        {
            std::memcpy(block, value, 8);
            std::memcpy(block + 8, value + 8 * i, 8);
            AesCryptBlock(m_aes, 0, block, block);
            // The step number runs from 1 to 6n without gaps; for n = 2 the first pass uses 1 and
            // 2, the last 11 and 12. It is mixed into the front half with its lowest byte at
            // block[7], that is in big-endian order.
            const uint64_t t = n * j + i;
            for (int k = 0; k < 8; ++k)
                block[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
            std::memcpy(value, block, 8);
            std::memcpy(value + 8 * i, block + 8, 8);
        }
    SecureWipe(block, sizeof block);
    *length = padded + 8;
    return CKR_OK;
}

CK_RV CEngineSecret::UnwrapKey(const CBuffer& wrapped, CAttributes& pattern, CK_OBJECT_HANDLE* key)
{
    if (m_operation != kUnwrap)
        return NotInitialized();
    SetIdle();
    if (!m_keyLoaded)
        return KeyNotAvailable();
    CBuffer work;
    // The unwrap works in place, so it gets a copy and the caller's wrapped bytes stay unchanged.
    if (work.Assign(wrapped.data, wrapped.length) != CKR_OK)
        return CKR_HOST_MEMORY;
    uint64_t length = work.length;
    CK_RV rv = work.length ? UnwrapValue(work.data, &length) : CKR_WRAPPED_KEY_LEN_RANGE;
    if (rv != CKR_OK)
    {
        TraceWrite("EngineSecret - Failed to unwrap key value");
        return rv;
    }
    // The recovered bytes join the caller's template as CKA_VALUE, and the session creates the key
    // object from it. Without a session there is nowhere to create it, hence CKR_SESSION_CLOSED.
    rv = pattern.SetValue(CKA_VALUE, work.data, length);
    if (rv == CKR_OK)
        rv = m_session ? m_session->CreateObject(pattern, key) : CKR_SESSION_CLOSED;
    if (rv != CKR_OK)
        TraceWrite("EngineSecret - Failed to create new key object");
    return rv;
}

CK_RV CEngineSecret::UnwrapValue(uint8_t* value, uint64_t* length)
{
    if (m_keyType == CKK_DES3)
        return Unwrap3Des(value, length);
    if (m_keyType == CKK_AES)
        return UnwrapAes(value, length);
    TraceWrite("EngineSecret - Failed to wrap key value (only AES/3DES supported)");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngineSecret::Unwrap3Des(uint8_t* value, uint64_t* length)
{
    if (*length != kDes3WrappedLength)
    {
        TraceWrite("EngineSecret - Bad wrapped key value length (40 bytes needed)");
        return CKR_WRAPPED_KEY_LEN_RANGE;
    }
    uint8_t work[kDes3WrappedLength];
    // Undoes Wrap3Des from the outside in and borrows the CBC mode in the same way, so the old
    // mode has to be restored before any return.
    const uint64_t mode = m_mode;
    m_mode = kModeCbc;
    std::memcpy(m_chain, kDes3WrapIv, 8);
    CK_RV rv = CryptRun(false, value, work, 5);
    Reverse(work, sizeof work);
    // After the reversal the first 8 bytes are the random IV of the inner pass, so they must be in
    // m_chain before the other 4 blocks are decrypted.
    std::memcpy(m_chain, work, 8);
    if (rv == CKR_OK)
        rv = CryptRun(false, work + 8, work + 8, 4);
    m_mode = mode;
    uint8_t checksum[8];
    KeyChecksum(work + 8, kDes3KeyLength, checksum);
    // The checksum is what tells a wrong wrapping key or altered data from a good key; value
    // receives the key only after it matches.
    if (rv == CKR_OK && !SecureEqual(checksum, work + 32, 8))
    {
        TraceWrite("EngineSecret - Bad wrapped key value (bad checksum)");
        rv = CKR_WRAPPED_KEY_INVALID;
    }
    if (rv == CKR_OK)
    {
        std::memcpy(value, work + 8, kDes3KeyLength);
        // The key takes 24 of the 40 bytes; the other 16 still hold wrapped data and are cleared.
        SecureWipe(value + kDes3KeyLength, kDes3WrappedLength - kDes3KeyLength);
        *length = kDes3KeyLength;
    }
    SecureWipe(work, sizeof work);
    SecureWipe(checksum, sizeof checksum);
    return rv;
}

CK_RV CEngineSecret::UnwrapAes(uint8_t* value, uint64_t* length)
{
    // The shortest input has one 8-byte block for the initial value and one for the key. For 24
    // bytes n is 2.
    if (*length % 8 || *length < 16)
    {
        TraceWrite("EngineSecret - Bad wrapped key value length");
        return CKR_WRAPPED_KEY_LEN_RANGE;
    }
    const uint64_t n = *length / 8 - 1;
    uint8_t block[16];
    // The steps run in exactly the opposite order of WrapAes: for n = 2 the step number goes from
    // 12 down to 1. Testing j before the decrement gives the passes 5 to 0 without the unsigned
    // counter wrapping in the body.
    for (uint64_t j = 6; j-- > 0;)
        for (uint64_t i = n; i >= 1; --i)
        {
            const uint64_t t = n * j + i;
            std::memcpy(block, value, 8);
            for (int k = 0; k < 8; ++k)
                block[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
            std::memcpy(block + 8, value + 8 * i, 8);
            AesCryptBlock(m_aes, kCipherDecrypt, block, block);
            std::memcpy(value, block, 8);
            std::memcpy(value + 8 * i, block + 8, 8);
        }
    SecureWipe(block, sizeof block);
    if (!SecureEqual(value, kAesWrapIv, 8))
    {
        TraceWrite("EngineSecret - Bad wrapped key value (initial vector not A6h)");
        // The bytes behind a wrong initial value are not a key, so the whole buffer is cleared
        // before the error is returned.
        SecureWipe(value, *length);
        return CKR_WRAPPED_KEY_INVALID;
    }
    // Source and target overlap, hence memmove. The last 8 bytes would remain as a second copy of
    // the key's end, so they are wiped before the length shrinks.
    std::memmove(value, value + 8, *length - 8);
    SecureWipe(value + *length - 8, 8);
    *length -= 8;
    return CKR_OK;
}
