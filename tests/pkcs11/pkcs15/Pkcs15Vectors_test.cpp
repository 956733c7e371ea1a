// The PKCS#15 coder over the vector files: every vector decodes with its
// expected result and re-encodes to the expected bytes, no encoder writes
// past a capacity one byte too small (or any smaller), and every truncation
// of every vector is refused or read within its bytes.
#include "pkcs11/pkcs15/Pkcs15Vectors.h"

#include <gtest/gtest.h>

#include <set>

using namespace pkcs15test;

namespace
{

// Decoders that take a whole element: any strict prefix of one is refused.
bool TakesWholeElement(const std::string& structure)
{
    static const std::set<std::string> kWhole = {"path", "prkdf", "pukdf", "skdf",      "cdf",
                                                 "dodf", "aodf",  "dir",   "tokeninfo", "unusedspace"};
    return kWhole.count(structure) != 0;
}

TEST(Pkcs15VectorFiles, EveryStructureHasGoodAndDamagedVectors)
{
    std::map<std::string, std::pair<int, int>> seen;
    for (const Vector& v : LoadVectors())
        (v.result == 0 ? seen[v.structure].first : seen[v.structure].second)++;
    ASSERT_EQ(seen.size(), 14u) << "a vector file is missing or empty";
    for (const auto& [structure, counts] : seen)
    {
        EXPECT_GT(counts.first, 0) << structure;
        EXPECT_GT(counts.second, 0) << structure;
    }
}

TEST(Pkcs15VectorFiles, DecodeWithTheExpectedResultAndEncodeBack)
{
    for (const Vector& v : LoadVectors())
    {
        Bytes input = v.data;
        const Decoded d = Decode(v.structure, input);
        EXPECT_EQ(d.result, v.result) << v.Id();
        if (d.result != kDerOk || v.reencoding == "-")
            continue;
        ASSERT_TRUE(d.encode) << v.Id() << ": structure without encoder marked for re-encoding";
        const Bytes expected = v.reencoding == "same" ? v.data : FromHex(v.reencoding);
        Bytes out;
        ASSERT_EQ(EncodeInto(d, 2 * expected.size() + 64, &out), kDerOk) << v.Id();
        EXPECT_EQ(ToHex(out), ToHex(expected)) << v.Id();
        // Exactly the needed capacity is enough; anything less fails, and
        // the sanitizer proves nothing is written past it.
        Bytes exact;
        EXPECT_EQ(EncodeInto(d, expected.size(), &exact), kDerOk) << v.Id();
        for (uint64_t capacity = 0; capacity < expected.size(); ++capacity)
        {
            Bytes shorter;
            EXPECT_LT(EncodeInto(d, capacity, &shorter), 0) << v.Id() << " capacity " << capacity;
        }
    }
}

TEST(Pkcs15VectorFiles, EveryTruncationStaysWithinItsBytes)
{
    for (const Vector& v : LoadVectors())
    {
        for (size_t cut = 0; cut < v.data.size(); ++cut)
        {
            // A buffer of exactly the cut size, so a read past it is caught.
            Bytes prefix(v.data.begin(), v.data.begin() + cut);
            const Decoded d = Decode(v.structure, prefix);
            if (TakesWholeElement(v.structure) && cut > 0)
            {
                EXPECT_NE(d.result, kDerOk) << v.Id() << " cut at " << cut;
            }
            if (d.result == kDerOk && d.encode)
            {
                Bytes out;
                EncodeInto(d, 4 * cut + 64, &out);
            }
        }
    }
}

// An ODF prefix yields at most the entries of the whole file.
TEST(Pkcs15VectorFiles, OdfPrefixesNeverGainEntries)
{
    for (const Vector& v : LoadVectors())
    {
        if (v.structure != "odf" || v.result != 0)
            continue;
        Bytes full = v.data;
        Pkcs15Odf whole;
        ASSERT_EQ(CDerPkcs15::DecodeOdfEntry(&whole, full.data(), full.size()), kDerOk) << v.Id();
        for (size_t cut = 0; cut < v.data.size(); ++cut)
        {
            Bytes prefix(v.data.begin(), v.data.begin() + cut);
            Pkcs15Odf part;
            CDerPkcs15::DecodeOdfEntry(&part, prefix.data(), prefix.size());
            EXPECT_LE(part.count, whole.count) << v.Id() << " cut at " << cut;
        }
    }
}

} // namespace
