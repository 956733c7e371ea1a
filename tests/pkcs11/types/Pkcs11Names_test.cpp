#include "pkcs11/types/Pkcs11Names.h"

#include "support/P11KitConstants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

namespace
{

// The standard numbers come from p11-kit's header, the names from the
// constants' own spelling there: our tables must give the same pairs.
TEST(Pkcs11NamesTest, StandardValuesHaveTheirStandardNames)
{
    if (!P11KitAvailable())
        GTEST_SKIP() << "p11-kit development header not installed";

    const OracleTable codes = P11KitReturnCodes();
    ASSERT_GT(codes.count, 80u);
    for (size_t i = 0; i < codes.count; ++i)
        EXPECT_STREQ(Pkcs11ReturnCodeName(codes.rows[i].value), codes.rows[i].name)
            << "value 0x" << std::hex << codes.rows[i].value;

    const OracleTable mechanisms = P11KitMechanisms();
    ASSERT_GT(mechanisms.count, 50u);
    for (size_t i = 0; i < mechanisms.count; ++i)
        EXPECT_STREQ(Pkcs11MechanismName(mechanisms.rows[i].value), mechanisms.rows[i].name)
            << "value 0x" << std::hex << mechanisms.rows[i].value;

    const OracleTable attributes = P11KitAttributes();
    ASSERT_GT(attributes.count, 50u);
    for (size_t i = 0; i < attributes.count; ++i)
    {
        const OracleConstant& row = attributes.rows[i];
        EXPECT_EQ(Pkcs11AttributeFromName(row.name), row.value) << row.name;
        EXPECT_STREQ(Pkcs11AttributeName(row.value), row.name) << "value 0x" << std::hex << row.value;
    }
}

// Names are unique in each direction, so a trace line that prints an
// attribute name can be read back into the same type.
TEST(Pkcs11NamesTest, AttributeNamesRoundTrip)
{
    std::set<std::string> seen;
    for (CK_ATTRIBUTE_TYPE type = 0; type < 0x400; ++type)
    {
        const std::string name = Pkcs11AttributeName(type);
        if (name.rfind("0x", 0) == 0)
            continue;
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(Pkcs11AttributeFromName(name.c_str()), type) << name;
    }
    EXPECT_EQ(seen.size(), 59u);
}

struct ValueText
{
    CK_ULONG value;
    const char* text;
};

TEST(Pkcs11NamesTest, ReturnCodesOutsideTheTablePrintInHex)
{
    const ValueText cases[] = {
        {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x80000002, "CKR_PINS_NOT_EQUAL"},
        {0x80000003, "CKR_INVALID_VERSION"},
        {0x80000000, "0x80000000"}, // CKR_VENDOR_DEFINED has no name
        {0x80000001, "0x80000001"},
        {0x200, "0x00000200"}, // CKR_FUNCTION_REJECTED came after v2.11
        {0x4, "0x00000004"},   // gap in the standard's numbering
        {0x1B, "0x0000001B"},
        // Only the low 32 bits are printed, and a value with high bits set
        // is not the name of its low half.
        {0x100000000UL, "0x00000000"},
        {0xFFFFFFFF80000003UL, "0x80000003"},
    };
    for (const ValueText& c : cases)
        EXPECT_STREQ(Pkcs11ReturnCodeName(c.value), c.text) << std::hex << c.value;
}

TEST(Pkcs11NamesTest, MechanismsOutsideTheTablePrintInHex)
{
    const ValueText cases[] = {
        {0, "NONE"},
        {0x1087, "0x00001087"},
        {0x1, "CKM_RSA_PKCS"},
        {0x2, "0x00000002"}, // CKM_RSA_9796 is not in the list
        {0x1041, "CKM_ECDSA"},
        {0x1047, "0x00001047"}, // after CKM_ECDSA_SHA512
        {0x108B, "0x0000108B"}, // CKM_AES_CMAC_GENERAL is not in the list
        {0x1000001060UL, "0x00001060"},
    };
    for (const ValueText& c : cases)
        EXPECT_STREQ(Pkcs11MechanismName(c.value), c.text) << std::hex << c.value;
}

TEST(Pkcs11NamesTest, AttributeNameLookupIsExact)
{
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_LABEL"), 3u);
    EXPECT_EQ(Pkcs11AttributeFromName("cka_label"), 0xFFFFFFFFu);
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_LABEL "), 0xFFFFFFFFu);
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_LABE"), 0xFFFFFFFFu);
    EXPECT_EQ(Pkcs11AttributeFromName(""), 0xFFFFFFFFu);
    EXPECT_EQ(Pkcs11AttributeFromName(nullptr), 0xFFFFFFFFu);
    // Aliases and later names are not taken.
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_ECDSA_PARAMS"), 0xFFFFFFFFu);
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_SUBPRIME_BITS"), 0xFFFFFFFFu);
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_SUB_PRIME_BITS"), 0x134u);
    EXPECT_EQ(Pkcs11AttributeFromName("CKA_ALWAYS_AUTHENTICATE"), 0x202u);

    // Vendor attributes and the later standard ones have no name here.
    EXPECT_STREQ(Pkcs11AttributeName(CKA_VENDOR_PKCS12_PASSWORD), "0xFFFF0005");
    EXPECT_STREQ(Pkcs11AttributeName(0x40000211), "0x40000211");
    EXPECT_STREQ(Pkcs11AttributeName(0x90), "0x00000090");
}

// The fallback text lives in one buffer per function and thread: the next
// fallback of the same function on the same thread replaces it, other
// functions keep their own.
TEST(Pkcs11NamesTest, FallbackBuffersArePerFunction)
{
    const char* rv = Pkcs11ReturnCodeName(0x80000001);
    const char* mechanism = Pkcs11MechanismName(0x1087);
    const char* attribute = Pkcs11AttributeName(0x90);
    EXPECT_STREQ(rv, "0x80000001");
    EXPECT_STREQ(mechanism, "0x00001087");
    EXPECT_STREQ(attribute, "0x00000090");
    EXPECT_EQ(Pkcs11ReturnCodeName(0x200), rv);
    EXPECT_STREQ(rv, "0x00000200");
    EXPECT_STREQ(mechanism, "0x00001087");
    EXPECT_STREQ(attribute, "0x00000090");
}

// Two threads turning unknown values into text at the same time: each
// thread's text keeps its own value however the other thread's calls
// interleave, and the threads are handed different buffers.
TEST(Pkcs11NamesTest, FallbackTextsOfTwoThreadsStayApart)
{
    using NameFunction = const char* (*)(CK_ULONG);
    const struct
    {
        const char* what;
        NameFunction function;
    } functions[] = {
        {"return code", [](CK_ULONG v) { return Pkcs11ReturnCodeName(v); }},
        {"mechanism", [](CK_ULONG v) { return Pkcs11MechanismName(v); }},
        {"attribute", [](CK_ULONG v) { return Pkcs11AttributeName(v); }},
    };
    constexpr int kRounds = 20000;
    for (const auto& f : functions)
    {
        SCOPED_TRACE(f.what);
        std::atomic<int> ready{0};
        const char* buffers[2] = {};
        int mismatches[2] = {};
        auto run = [&](int index)
        {
            // Values no table names: 0xA00000xx and 0xB00000xx.
            const CK_ULONG base = index ? 0xB0000000UL : 0xA0000000UL;
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
            {
                const CK_ULONG value = base + static_cast<CK_ULONG>(round % 0x100);
                char expected[16];
                std::snprintf(expected, sizeof expected, "0x%.8lX", value);
                const char* text = f.function(value);
                buffers[index] = text;
                // Read the text twice with a pause between, giving the
                // other thread time to write its own value.
                if (std::strcmp(text, expected) != 0)
                    ++mismatches[index];
                std::this_thread::yield();
                if (std::strcmp(text, expected) != 0)
                    ++mismatches[index];
            }
        };
        std::thread first(run, 0);
        std::thread second(run, 1);
        first.join();
        second.join();
        EXPECT_EQ(mismatches[0], 0);
        EXPECT_EQ(mismatches[1], 0);
        EXPECT_NE(buffers[0], buffers[1]);
    }
}

} // namespace
