// AES with the AES-NI instructions.  Only these functions are compiled for
// the AES and SSE4.1 instruction sets (target attribute), so the rest of the
// build needs no special flags; Aes.cpp calls them only after the cpuid test.
#include "der/crypto/AesNi.h"

#include "der/crypto/Aes.h"
#include "foundation/util/SecureWipe.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

// Each function that uses the intrinsics needs this, helpers included: the compiler rejects
// inlining an intrinsic into a function whose target lacks its instruction set.
#define AESNI_TARGET __attribute__((target("aes,sse4.1")))

namespace
{

using Block = __m128i;

// Round keys in order of use: slot 0 is XORed in before the first round and slot Rounds goes to
// the last one, for either direction. This lets CryptBlocks share one loop for both.
template <unsigned Rounds> struct RoundKeys
{
    Block key[Rounds + 1];

    // Runs on every way out of the owning function, so the stack copy of the expanded key is wiped
    // without explicit calls.
    ~RoundKeys() { SecureWipe(key, sizeof(key)); }
};

// The loads are unaligned because the schedule begins 2 bytes into AesContext and so has no
// 16-byte alignment to rely on.
template <unsigned Rounds>
AESNI_TARGET inline void LoadEncryptKeys(RoundKeys<Rounds>& keys, const uint8_t* schedule)
{
#pragma GCC unroll 15
    for (unsigned round = 0; round <= Rounds; ++round)
        keys.key[round] = _mm_loadu_si128(reinterpret_cast<const Block*>(schedule + 16 * round));
}

// Keys of the equivalent inverse cipher (FIPS 197 section 5.3.5): reversed,
// with InvMixColumns applied to the inner round keys.
template <unsigned Rounds>
AESNI_TARGET inline void LoadDecryptKeys(RoundKeys<Rounds>& keys, const uint8_t* schedule)
{
    keys.key[0] = _mm_loadu_si128(reinterpret_cast<const Block*>(schedule + 16 * Rounds));
#pragma GCC unroll 14
    // _mm_aesdec_si128 applies InvMixColumns before it adds the key, so the inner keys must be
    // transformed to match. With 10 rounds, slot 1 gets transformed key 9 and slot 9 transformed
    // key 1, while slots 0 and 10 hold keys 10 and 0 unchanged.
    for (unsigned round = 1; round < Rounds; ++round)
        keys.key[round] = _mm_aesimc_si128(
            _mm_loadu_si128(reinterpret_cast<const Block*>(schedule + 16 * (Rounds - round))));
    keys.key[Rounds] = _mm_loadu_si128(reinterpret_cast<const Block*>(schedule));
}

AESNI_TARGET inline Block Load(const uint8_t* data)
{
    return _mm_loadu_si128(reinterpret_cast<const Block*>(data));
}

AESNI_TARGET inline void Store(uint8_t* data, Block value)
{
    _mm_storeu_si128(reinterpret_cast<Block*>(data), value);
}

// Blocks handled side by side. An AES round instruction takes several cycles but a new one can
// start before the last has finished, so independent blocks fill the wait.
constexpr size_t kLanes = 8;

// Takes eight blocks at a time, then the rest singly: 20 blocks make two wide passes and four
// single ones. Decrypt must match the loader that filled keys, because the decryption keys differ
// in order and content.
template <unsigned Rounds, bool Decrypt>
AESNI_TARGET void CryptBlocks(const RoundKeys<Rounds>& keys, uint8_t* out, const uint8_t* in, size_t blocks)
{
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes)
    {
        Block lane[kLanes];
#pragma GCC unroll 8
        // All eight inputs are read before the first store, which keeps out equal to in correct.
        for (size_t j = 0; j < kLanes; ++j)
            lane[j] = _mm_xor_si128(Load(in + 16 * j), keys.key[0]);
#pragma GCC unroll 14
        for (unsigned round = 1; round < Rounds; ++round)
        {
#pragma GCC unroll 8
            // Each round visits every lane before the next round starts; running one lane to its
            // end first would make each instruction wait for the one before.
            for (size_t j = 0; j < kLanes; ++j)
                lane[j] = Decrypt ? _mm_aesdec_si128(lane[j], keys.key[round])
                                  : _mm_aesenc_si128(lane[j], keys.key[round]);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            Store(out + 16 * j, Decrypt ? _mm_aesdeclast_si128(lane[j], keys.key[Rounds])
                                        : _mm_aesenclast_si128(lane[j], keys.key[Rounds]));
    }
    for (; blocks; --blocks, in += 16, out += 16)
    {
        Block state = _mm_xor_si128(Load(in), keys.key[0]);
#pragma GCC unroll 14
        for (unsigned round = 1; round < Rounds; ++round)
            state =
                Decrypt ? _mm_aesdec_si128(state, keys.key[round]) : _mm_aesenc_si128(state, keys.key[round]);
        Store(out, Decrypt ? _mm_aesdeclast_si128(state, keys.key[Rounds])
                           : _mm_aesenclast_si128(state, keys.key[Rounds]));
    }
}

// One block straight from the schedule: the round keys stay in registers,
// so no copy of them is left on the stack to wipe.
template <unsigned Rounds>
AESNI_TARGET void EncryptOne(const uint8_t* schedule, uint8_t* out, const uint8_t* in)
{
    // Key 0 is only XORed in; the loop uses keys 1 to Rounds - 1 and the last instruction, which
    // skips MixColumns, takes key Rounds.
    Block state = _mm_xor_si128(Load(in), Load(schedule));
#pragma GCC unroll 14
    for (unsigned round = 1; round < Rounds; ++round)
        state = _mm_aesenc_si128(state, Load(schedule + 16 * round));
    Store(out, _mm_aesenclast_si128(state, Load(schedule + 16 * Rounds)));
}

template <unsigned Rounds>
AESNI_TARGET void DecryptOne(const uint8_t* schedule, uint8_t* out, const uint8_t* in)
{
    Block state = _mm_xor_si128(Load(in), Load(schedule + 16 * Rounds));
#pragma GCC unroll 14
    // Walks the schedule backwards and transforms each inner key as it is needed, in place of the
    // table from LoadDecryptKeys. The unsigned counter ends at 0, and key 0 is used untransformed
    // below.
    for (unsigned round = Rounds - 1; round >= 1; --round)
        state = _mm_aesdec_si128(state, _mm_aesimc_si128(Load(schedule + 16 * round)));
    Store(out, _mm_aesdeclast_si128(state, Load(schedule)));
}

template <unsigned Rounds>
AESNI_TARGET void EncryptBlocks(const uint8_t* schedule, uint8_t* out, const uint8_t* in, size_t blocks)
{
    // A single block skips the key table, and with it the copying and wiping. A count of 0 goes
    // the long way and writes nothing.
    if (blocks == 1)
        return EncryptOne<Rounds>(schedule, out, in);
    RoundKeys<Rounds> keys;
    LoadEncryptKeys(keys, schedule);
    CryptBlocks<Rounds, false>(keys, out, in, blocks);
}

template <unsigned Rounds>
AESNI_TARGET void DecryptBlocks(const uint8_t* schedule, uint8_t* out, const uint8_t* in, size_t blocks)
{
    if (blocks == 1)
        return DecryptOne<Rounds>(schedule, out, in);
    RoundKeys<Rounds> keys;
    LoadDecryptKeys(keys, schedule);
    CryptBlocks<Rounds, true>(keys, out, in, blocks);
}

// CBC encryption is serial: each block waits for the one before, so the
// chain runs on one register with the round keys held in registers.
template <unsigned Rounds>
AESNI_TARGET void CbcEncrypt(const uint8_t* schedule, uint8_t* iv, uint8_t* out, const uint8_t* in,
                             size_t blocks)
{
    RoundKeys<Rounds> keys;
    LoadEncryptKeys(keys, schedule);
    // chain always holds the block to mix into the next plain text: first the iv, then the cipher
    // block just made.
    Block chain = Load(iv);
    for (; blocks; --blocks, in += 16, out += 16)
    {
        // The plain text meets the first round key off the chain's path.
        chain = _mm_xor_si128(chain, _mm_xor_si128(Load(in), keys.key[0]));
#pragma GCC unroll 14
        for (unsigned round = 1; round < Rounds; ++round)
            chain = _mm_aesenc_si128(chain, keys.key[round]);
        chain = _mm_aesenclast_si128(chain, keys.key[Rounds]);
        Store(out, chain);
    }
    // Lets the next call continue the chain. With 0 blocks this writes the iv back unchanged.
    Store(iv, chain);
}

// Unlike encryption, this can run eight blocks at once: each plain block needs only its own cipher
// block and the one before, and both are already in the input.
template <unsigned Rounds>
AESNI_TARGET void CbcDecrypt(const uint8_t* schedule, uint8_t* iv, uint8_t* out, const uint8_t* in,
                             size_t blocks)
{
    RoundKeys<Rounds> keys;
    LoadDecryptKeys(keys, schedule);
    Block previous = Load(iv);
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes)
    {
        // The cipher blocks are kept because out may equal in: storing plain block 0 would
        // overwrite the cipher block that plain block 1 still needs.
        Block cipher[kLanes];
        Block lane[kLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
        {
            cipher[j] = Load(in + 16 * j);
            lane[j] = _mm_xor_si128(cipher[j], keys.key[0]);
        }
#pragma GCC unroll 14
        for (unsigned round = 1; round < Rounds; ++round)
        {
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j)
                lane[j] = _mm_aesdec_si128(lane[j], keys.key[round]);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
        {
            const Block plain = _mm_aesdeclast_si128(lane[j], keys.key[Rounds]);
            // Lane 0 takes the last cipher block of the previous pass, or the iv on the first one;
            // lane 3, for example, takes cipher[2].
            Store(out + 16 * j, _mm_xor_si128(plain, j ? cipher[j - 1] : previous));
        }
        // Carries the chain into the next wide pass or into the single-block loop; moved above the
        // stores, it would give lane 0 the wrong block.
        previous = cipher[kLanes - 1];
    }
    for (; blocks; --blocks, in += 16, out += 16)
    {
        // Read before the store below for the same in-place reason, then handed on as previous.
        const Block cipher = Load(in);
        Block state = _mm_xor_si128(cipher, keys.key[0]);
#pragma GCC unroll 14
        for (unsigned round = 1; round < Rounds; ++round)
            state = _mm_aesdec_si128(state, keys.key[round]);
        Store(out, _mm_xor_si128(_mm_aesdeclast_si128(state, keys.key[Rounds]), previous));
        previous = cipher;
    }
    // Here previous is the last cipher block read, not plain text, which is what the next call
    // must chain from.
    Store(iv, previous);
}

// Runs Call<10>, Call<12> or Call<14> for the context's round count.
#define AESNI_DISPATCH(call, ...)                                                                            \
    switch (context.rounds)                                                                                  \
    {                                                                                                        \
    case 10:                                                                                                 \
        call<10>(__VA_ARGS__);                                                                               \
        break;                                                                                               \
    case 12:                                                                                                 \
        call<12>(__VA_ARGS__);                                                                               \
        break;                                                                                               \
    case 14:                                                                                                 \
        call<14>(__VA_ARGS__);                                                                               \
        break;                                                                                               \
    default:                                                                                                 \
        break;                                                                                               \
    }

} // namespace

// __get_cpuid returns 0 when the processor does not offer leaf 1, and that counts as unsupported.
bool AesNiSupported()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    // Both bits are required because the target attribute lets the compiler use SSE4.1 as well as
    // AES instructions in these functions.
    return (ecx & bit_AES) && (ecx & bit_SSE4_1);
}

// The switch turns the run-time round count into a template argument, so the round loops have
// constant bounds and can be unrolled. Any other count falls through to default and leaves out
// unwritten, hence the key check in the callers.
void AesNiEncryptBlocks(const AesContext& context, uint8_t* out, const uint8_t* in, size_t blocks)
{
    AESNI_DISPATCH(EncryptBlocks, context.schedule, out, in, blocks)
}

void AesNiDecryptBlocks(const AesContext& context, uint8_t* out, const uint8_t* in, size_t blocks)
{
    AESNI_DISPATCH(DecryptBlocks, context.schedule, out, in, blocks)
}

void AesNiCbcEncrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in,
                     size_t blocks)
{
    AESNI_DISPATCH(CbcEncrypt, context.schedule, iv, out, in, blocks)
}

// On return iv holds the last cipher block of the input, even when the data was decrypted in
// place.
void AesNiCbcDecrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in,
                     size_t blocks)
{
    AESNI_DISPATCH(CbcDecrypt, context.schedule, iv, out, in, blocks)
}

#else // no x86: the portable code is the only one

// Keeps UseHardware in Aes.cpp false, which sends every cipher call down the portable path.
bool AesNiSupported()
{
    return false;
}

// These empty bodies only satisfy the linker: Aes.cpp calls them behind UseHardware, which is
// false in this build.
void AesNiEncryptBlocks(const AesContext&, uint8_t*, const uint8_t*, size_t) {}
void AesNiDecryptBlocks(const AesContext&, uint8_t*, const uint8_t*, size_t) {}
void AesNiCbcEncrypt(const AesContext&, uint8_t*, uint8_t*, const uint8_t*, size_t) {}
void AesNiCbcDecrypt(const AesContext&, uint8_t*, uint8_t*, const uint8_t*, size_t) {}

#endif
