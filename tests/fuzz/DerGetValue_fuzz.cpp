// Fuzz target of the DER element readers: lengths (definite and BER
// indefinite), contents, child walks, small integers, object identifiers,
// algorithm identifiers and segmented OCTET STRINGs.  Every reference a
// reader hands out must lie inside the input.
#include "der/asn1/Der.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>
#include <vector>

namespace
{

bool Inside(const uint8_t* p, uint64_t n, const uint8_t* begin, size_t size)
{
    // The pointer range is tested first, so the subtraction cannot go negative before the cast.
    // Comparing against the rest avoids forming p + n, which could overflow. With size 10 and p at
    // offset 4, n may be at most 6.
    return p >= begin && p <= begin + size && n <= static_cast<uint64_t>(begin + size - p);
}

// Walks the element tree below data like the composite readers do; depth
// is bounded as the readers bound theirs.
void Walk(const uint8_t* data, uint64_t size, const uint8_t* begin, size_t total, unsigned depth)
{
    // The top level is depth 0, so 17 levels are walked before deeper nesting is ignored.
    if (depth > 16)
        return;
    const uint8_t* p = data;
    uint64_t remaining = size;
    while (remaining >= 2)
    {
        const uint8_t* contents = nullptr;
        uint64_t length = 0;
        uint64_t header = 0;
        // Ends this level only; the caller carries on with the next sibling.
        if (DerGetValue(p, remaining, &contents, &length, &header) != kDerOk)
            return;
        FUZZ_CHECK(header >= 2 && header <= remaining);
        FUZZ_CHECK(contents == p + header);
        FUZZ_CHECK(Inside(contents, length, begin, total));
        // Tighter than the check above, which allows the whole input: a child must also end within
        // its parent. That earlier check bounds length, so this sum cannot wrap.
        FUZZ_CHECK(header + length <= remaining);
        // Bit 0x20 marks a constructed element, so 0x30 is descended into and 0x04 is not.
        if (p[0] & 0x20)
            Walk(contents, length, begin, total, depth + 1);
        if (p[0] == kDerTagOid)
        {
            char text[kDerOidTextSize];
            if (DerOidToText(p, header + length, text, sizeof(text)) == kDerOk)
            {
                FUZZ_CHECK(std::memchr(text, 0, sizeof(text)) != nullptr);
                uint8_t again[160];
                uint64_t againLength = sizeof(again);
                // The code is ignored, but the reported length must stay within the capacity even
                // on failure.
                DerOidFromText(text, again, &againLength);
                FUZZ_CHECK(againLength <= sizeof(again));
            }
        }
        if (p[0] == kDerTagSequence)
        {
            DerAlgorithm algorithm;
            // Gets all the remaining bytes rather than just this element, so the decoder must find
            // the end itself.
            if (DerDecodeAlgorithm(p, remaining, &algorithm) == kDerOk)
            {
                FUZZ_CHECK(Inside(algorithm.element.data, algorithm.element.length, begin, total));
                FUZZ_CHECK(Inside(algorithm.oid.data, algorithm.oid.length, begin, total));
                if (algorithm.parameters.data)
                    FUZZ_CHECK(Inside(algorithm.parameters.data, algorithm.parameters.length, begin, total));
                uint8_t out[512];
                uint64_t outLength = sizeof(out);
                if (DerEncodeAlgorithm(algorithm, out, &outLength) == kDerOk)
                    FUZZ_CHECK(outLength <= sizeof(out));
            }
        }
        // A copy, because DerSkipHead updates the count it is given and the loop still needs its
        // own.
        uint64_t skipRemaining = remaining;
        uint64_t skipLength = 0;
        const uint8_t* skipped = DerSkipHead(p, &skipRemaining, &skipLength);
        if (skipped)
        {
            FUZZ_CHECK(Inside(skipped, skipLength, begin, total));
            FUZZ_CHECK(skipRemaining < remaining);
        }
        DerValue tagged;
        if (DerGetTaggedValue(p, remaining, &tagged, p[0]) == kDerOk && tagged.data)
            FUZZ_CHECK(Inside(tagged.data, tagged.length, begin, total));
        DerInteger integer;
        DerGetSmallInteger(p, header + length, &integer, p[0]);
        // The header is at least 2, so each round makes progress and the loop ends. For 30 03 02
        // 01 05 this level advances 2 + 3 = 5 bytes, while the child level sees 02 01 05.
        p += header + length;
        remaining -= header + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t header = 0;
    const int32_t length = DerGetLength(data, size, &header);
    // A negative result is an error code, so the sign is tested before the cast to unsigned.
    if (length >= 0)
        FUZZ_CHECK(header + static_cast<uint64_t>(length) <= size);
    Walk(data, size, data, size, 0);

    DerInteger bare;
    DerGetSmallInteger(data, size, &bare, 0);

    std::vector<uint8_t> joined(size + 1);
    uint64_t joinedLength = size;
    if (DerJoinOctetStrings(data, size, joined.data(), &joinedLength) == kDerOk)
        FUZZ_CHECK(joinedLength <= size);
    return 0;
}
