// HMAC (RFC 2104) over any of our hashes, with the inner and outer hash
// states prepared once from the key, so that repeated MACs under one key
// (PBKDF2, the random generator) cost two compressions less each.  The
// states are as secret as the key and are wiped with the object.
#pragma once

#include "der/crypto/Sha1.h"
#include "der/crypto/Sha256.h"
#include "der/crypto/Sha512.h"
#include "foundation/util/SecureWipe.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct HmacHashSha1
{
    using Context = Sha1Context;
    static constexpr size_t kBlock = 64;
    static constexpr size_t kLength = 20;
    static void Init(Context& c) { Sha1Init(c); }
    static void Update(Context& c, const void* p, size_t n) { Sha1Update(c, p, n); }
    static void Final(Context& c, uint8_t* out) { Sha1Final(c, out); }
};

struct HmacHashSha224
{
    using Context = Sha256State;
    static constexpr size_t kBlock = 64;
    static constexpr size_t kLength = 28;
    static void Init(Context& c) { Sha224Init(c); }
    static void Update(Context& c, const void* p, size_t n) { Sha256Update(c, p, n); }
    static void Final(Context& c, uint8_t* out) { Sha224Final(c, out); }
};

struct HmacHashSha256
{
    using Context = Sha256State;
    static constexpr size_t kBlock = 64;
    static constexpr size_t kLength = 32;
    static void Init(Context& c) { Sha256Init(c); }
    static void Update(Context& c, const void* p, size_t n) { Sha256Update(c, p, n); }
    static void Final(Context& c, uint8_t* out) { Sha256Final(c, out); }
};

struct HmacHashSha384
{
    using Context = Sha512State;
    static constexpr size_t kBlock = 128;
    static constexpr size_t kLength = 48;
    static void Init(Context& c) { Sha384Init(c); }
    static void Update(Context& c, const void* p, size_t n) { Sha512Update(c, p, n); }
    static void Final(Context& c, uint8_t* out) { Sha384Final(c, out); }
};

struct HmacHashSha512
{
    using Context = Sha512State;
    static constexpr size_t kBlock = 128;
    static constexpr size_t kLength = 64;
    static void Init(Context& c) { Sha512Init(c); }
    static void Update(Context& c, const void* p, size_t n) { Sha512Update(c, p, n); }
    static void Final(Context& c, uint8_t* out) { Sha512Final(c, out); }
};

template <typename Hash> class HmacState
{
public:
    HmacState(const uint8_t* key, size_t keyLength) { SetKey(key, keyLength); }
    ~HmacState() { SecureWipe(this, sizeof(*this)); }
    HmacState(const HmacState&) = delete;
    HmacState& operator=(const HmacState&) = delete;

    // A key longer than the block is replaced by its digest; the key padded
    // with zeros to the block is XORed with 0x36 (inner) and 0x5C (outer).
    void SetKey(const uint8_t* key, size_t keyLength)
    {
        uint8_t pad[Hash::kBlock] = {};
        if (keyLength > Hash::kBlock)
        {
            typename Hash::Context c;
            Hash::Init(c);
            Hash::Update(c, key, keyLength);
            Hash::Final(c, pad);
        }
        else if (keyLength)
        {
            std::memcpy(pad, key, keyLength);
        }
        for (size_t i = 0; i < Hash::kBlock; ++i)
            pad[i] ^= 0x36;
        Hash::Init(m_inner);
        Hash::Update(m_inner, pad, Hash::kBlock);
        for (size_t i = 0; i < Hash::kBlock; ++i)
            pad[i] ^= 0x36 ^ 0x5C;
        Hash::Init(m_outer);
        Hash::Update(m_outer, pad, Hash::kBlock);
        SecureWipe(pad, sizeof(pad));
    }

    // MAC of the concatenation of up to two pieces (the second may be empty).
    void Compute(const void* data, size_t length, uint8_t* out, const void* data2 = nullptr,
                 size_t length2 = 0) const
    {
        uint8_t inner[Hash::kLength];
        typename Hash::Context c = m_inner;
        Hash::Update(c, data, length);
        Hash::Update(c, data2, length2);
        Hash::Final(c, inner);
        c = m_outer;
        Hash::Update(c, inner, Hash::kLength);
        Hash::Final(c, out);
        SecureWipe(inner, sizeof(inner));
    }

    // The states after the inner and the outer pad block.
    const typename Hash::Context& Inner() const { return m_inner; }
    const typename Hash::Context& Outer() const { return m_outer; }

private:
    typename Hash::Context m_inner;
    typename Hash::Context m_outer;
};
