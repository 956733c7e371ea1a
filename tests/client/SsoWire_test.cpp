// The single-sign-on wire format: templates and mechanisms written into a
// block and rebuilt from it, as one table of cases, and the exchange
// time-outs.
#include "client/CWrapperPkcs11.h"
#include "client/SsoRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// The returned attributes point into block instead of owning their values, so block has to outlive
// them. size is the number of bytes that were written, which may be less than block.size().
std::vector<CK_ATTRIBUTE> Rebuild(std::vector<uint8_t>& block, size_t size, CK_RV* rv)
{
    // The decoder is given no capacity, so the array must already have room for the largest
    // template it can return.
    std::vector<CK_ATTRIBUTE> out(kSsoTemplateMost);
    CK_ULONG count = 0;
    *rv = CWrapperPkcs11::SsoTemplateFromBlock(block.data(), size, out.data(), &count);
    // A refused block gives an empty vector, so no half-filled entry reaches the caller, who reads
    // the reason from rv.
    out.resize(*rv == CKR_OK ? count : 0);
    return out;
}

} // namespace

TEST(SsoWire, TemplatesRoundTrip)
{
    CK_BYTE label[] = "token label";
    CK_ULONG keyType = CKK_RSA;
    struct Case
    {
        const char* what;
        std::vector<CK_ATTRIBUTE> attributes;
        size_t room;
        CK_RV toBlock;
        size_t expectCount; // after the round trip
    };
    std::vector<CK_ATTRIBUTE> many;
    // One attribute more than the 32 that are expected back. All share one value buffer but each
    // has its own type, so the type check below shows that the first 32 arrive in order.
    for (CK_ULONG i = 0; i < 33; ++i)
        many.push_back({CKA_VENDOR_DEFINED + i, &keyType, sizeof keyType});
    // An entry is a 16-byte head followed by its value. label has 12 bytes with its terminator, so
    // 16 + 12 - 1 = 27 is one byte short of the entry; 16 + 2 + 15 = 33 is one byte short of a
    // second head.
    const Case cases[] = {
        {"values",
         {{CKA_LABEL, label, sizeof label}, {CKA_KEY_TYPE, &keyType, sizeof keyType}},
         4096,
         CKR_OK,
         2},
        {"a null value buffer", {{CKA_VALUE, nullptr, 300}, {CKA_LABEL, label, 5}}, 4096, CKR_OK, 2},
        {"an empty value", {{CKA_ID, label, 0}}, 4096, CKR_OK, 1},
        {"33 attributes arrive as 32", many, 4096, CKR_OK, 32},
        {"a value that does not fit",
         {{CKA_LABEL, label, sizeof label}},
         16 + sizeof label - 1,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"an entry head that does not fit",
         {{CKA_LABEL, label, 2}, {CKA_ID, nullptr, 0}},
         16 + 2 + 15,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<CK_ATTRIBUTE> before = c.attributes;
        // With 0xEE everywhere, a byte the writer leaves out can't pass for a zero length or an
        // empty field.
        std::vector<uint8_t> block(c.room, 0xEE);
        size_t written = 0;
        ASSERT_EQ(CWrapperPkcs11::SsoTemplateToBlock(c.attributes.data(), c.attributes.size(), block.data(),
                                                     block.size(), &written),
                  c.toBlock);
        // The caller's template is never changed, also when writing failed.
        for (size_t i = 0; i < before.size(); ++i)
        {
            EXPECT_EQ(c.attributes[i].pValue, before[i].pValue);
            EXPECT_EQ(c.attributes[i].ulValueLen, before[i].ulValueLen);
        }
        if (c.toBlock != CKR_OK)
            continue;
        CK_RV rv;
        // The format stores no entry count, so written alone ends the template. Passing
        // block.size() would offer the 0xEE filler as further entries.
        const std::vector<CK_ATTRIBUTE> out = Rebuild(block, written, &rv);
        ASSERT_EQ(rv, CKR_OK);
        ASSERT_EQ(out.size(), c.expectCount);
        for (size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_EQ(out[i].type, c.attributes[i].type);
            if (!c.attributes[i].pValue)
            {
                // The asked length of 300 doesn't come back as a length: the entry returns as a
                // null pointer with length 0.
                EXPECT_EQ(out[i].pValue, nullptr);
                EXPECT_EQ(out[i].ulValueLen, 0u);
                // The length word keeps the asked length beside the mark.
                continue;
            }
            // The empty value takes this path as well. Its length is 0 but its pointer must lie in
            // the block, which keeps it distinct from a null buffer.
            ASSERT_EQ(out[i].ulValueLen, c.attributes[i].ulValueLen);
            // Values are used in place, inside the block.
            EXPECT_GE(static_cast<uint8_t*>(out[i].pValue), block.data());
            EXPECT_LE(static_cast<uint8_t*>(out[i].pValue) + out[i].ulValueLen, block.data() + written);
            EXPECT_EQ(std::memcmp(out[i].pValue, c.attributes[i].pValue, out[i].ulValueLen), 0);
        }
    }
}

// Writes one valid entry, then offers it to the decoder one byte short: the length word says 8
// while only 7 value bytes remain.
TEST(SsoWire, TemplateEntryRunningPastItsSizeIsRefused)
{
    CK_BYTE value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_ATTRIBUTE attribute{CKA_ID, value, sizeof value};
    std::vector<uint8_t> block(64);
    size_t written = 0;
    ASSERT_EQ(CWrapperPkcs11::SsoTemplateToBlock(&attribute, 1, block.data(), block.size(), &written),
              CKR_OK);
    ASSERT_EQ(written, 24u);
    EXPECT_EQ(SsoGetWord(block.data() + 8), 8u);
    CK_RV rv;
    Rebuild(block, written - 1, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
    // A length word with the no-buffer mark set carries no value.
    CK_ATTRIBUTE query{CKA_ID, nullptr, 8};
    ASSERT_EQ(CWrapperPkcs11::SsoTemplateToBlock(&query, 1, block.data(), block.size(), &written), CKR_OK);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(SsoGetWord(block.data() + 8), 8u | kSsoNoBuffer);
}

TEST(SsoWire, MechanismsRoundTrip)
{
    CK_BYTE label[8] = {'l', 'a', 'b', 'e', 'l', '-', '0', '1'};
    CK_RSA_PKCS_OAEP_PARAMS oaepPlain{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS oaepSource{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, sizeof label};
    CK_BYTE salt[16], prf[3] = {9, 8, 7}, password[] = {'s', 'e', 'c', 'r', 'e', 't'};
    for (size_t i = 0; i < sizeof salt; ++i)
        salt[i] = static_cast<CK_BYTE>(i * 7);
    // The structure declares its last field as a pointer; the password length 6 itself is stored
    // there, not the address of a length.
    CK_PKCS5_PBKD2_PARAMS pbkd2{CKZ_SALT_SPECIFIED,
                                salt,
                                sizeof salt,
                                2048,
                                CKP_PKCS5_PBKD2_HMAC_SHA1,
                                prf,
                                sizeof prf,
                                password,
                                reinterpret_cast<CK_ULONG_PTR>(sizeof password)};
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    struct Case
    {
        const char* what;
        CK_MECHANISM mechanism;
        CK_RV expect;
        size_t wireLength; // P
    };
    // ulParameterLen has to count the data behind the pointers as well as the structure. OAEP is
    // 40 bytes plus its 8-byte label, 48; PBKD2 is 72 + 16 + 3 + 6 = 97. The structure's size
    // alone is refused when such data exists, but is right for OAEP without a label.
    const Case cases[] = {
        {"no parameter", {CKM_SHA256_RSA_PKCS, nullptr, 0}, CKR_OK, 0},
        {"bytes copied as they are", {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, CKR_OK, sizeof pss},
        {"OAEP without source data", {CKM_RSA_PKCS_OAEP, &oaepPlain, 40}, CKR_OK, 40},
        {"OAEP with its source data counted", {CKM_RSA_PKCS_OAEP, &oaepSource, 48}, CKR_OK, 48},
        {"OAEP whose length leaves out its source data",
         {CKM_RSA_PKCS_OAEP, &oaepSource, 40},
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"PBKD2 with its three pieces", {CKM_PKCS5_PBKD2, &pbkd2, 72 + 16 + 3 + 6}, CKR_OK, 97},
        {"PBKD2 of the structure's size alone",
         {CKM_PKCS5_PBKD2, &pbkd2, 72},
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> block(512, 0);
        size_t written = 0;
        ASSERT_EQ(CWrapperPkcs11::SsoMechanismToBlock(&c.mechanism, block.data(), block.size(), &written),
                  c.expect);
        if (c.expect != CKR_OK)
            continue;
        // The head has three words: mechanism type, parameter length and a third word that is all
        // ones in these cases. The parameter follows at offset 24.
        ASSERT_EQ(written, 24 + c.wireLength);
        EXPECT_EQ(SsoGetWord(block.data()), c.mechanism.mechanism);
        EXPECT_EQ(SsoGetWord(block.data() + 8), c.wireLength);
        EXPECT_EQ(SsoGetWord(block.data() + 16), ~0ull);
        CK_MECHANISM out{};
        CWrapperPkcs11::SsoMechanismParams params{};
        size_t consumed = 0;
        ASSERT_EQ(CWrapperPkcs11::SsoMechanismFromBlock(block.data(), written, &out, &params, &consumed),
                  CKR_OK);
        EXPECT_EQ(consumed, written);
        EXPECT_EQ(out.mechanism, c.mechanism.mechanism);
        if (c.mechanism.mechanism == CKM_RSA_PKCS_OAEP)
        {
            const auto* got = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(out.pParameter);
            const auto* sent = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(c.mechanism.pParameter);
            // The rebuilt length is the plain structure size, 40, even when 48 bytes travelled;
            // the label is reached through pSourceData.
            EXPECT_EQ(out.ulParameterLen, sizeof(CK_RSA_PKCS_OAEP_PARAMS));
            EXPECT_EQ(got->hashAlg, sent->hashAlg);
            ASSERT_EQ(got->ulSourceDataLen, sent->ulSourceDataLen);
            if (sent->ulSourceDataLen)
                EXPECT_EQ(std::memcmp(got->pSourceData, sent->pSourceData, sent->ulSourceDataLen), 0);
            else
                EXPECT_EQ(got->pSourceData, nullptr);
        }
        else if (c.mechanism.mechanism == CKM_PKCS5_PBKD2)
        {
            const auto* got = static_cast<CK_PKCS5_PBKD2_PARAMS*>(out.pParameter);
            EXPECT_EQ(got->iterations, 2048u);
            ASSERT_EQ(got->ulSaltSourceDataLen, sizeof salt);
            EXPECT_EQ(std::memcmp(got->pSaltSourceData, salt, sizeof salt), 0);
            ASSERT_EQ(got->ulPrfDataLen, sizeof prf);
            EXPECT_EQ(std::memcmp(got->pPrfData, prf, sizeof prf), 0);
            // The layout: structure, salt, PRF data, password.
            EXPECT_EQ(static_cast<uint8_t*>(got->pPrfData), static_cast<uint8_t*>(got->pSaltSourceData) + 16);
            // The password starts right after the 3 bytes of PRF data, so the pieces are packed
            // without alignment.
            EXPECT_EQ(got->pPassword, static_cast<uint8_t*>(got->pPrfData) + 3);
            EXPECT_EQ(std::memcmp(got->pPassword, password, sizeof password), 0);
        }
        else
        {
            ASSERT_EQ(out.ulParameterLen, c.wireLength);
            if (c.wireLength)
                EXPECT_EQ(std::memcmp(out.pParameter, c.mechanism.pParameter, c.wireLength), 0);
            else
                EXPECT_EQ(out.pParameter, nullptr);
        }
    }
    // A block whose parameter length runs past its room is refused.
    std::vector<uint8_t> block(64, 0);
    // A 64-byte block has 64 - 24 = 40 bytes after the head, so a length of 41 is the smallest
    // that must be refused.
    SsoPutWord(block.data() + 8, 41);
    CK_MECHANISM out{};
    CWrapperPkcs11::SsoMechanismParams params{};
    EXPECT_EQ(CWrapperPkcs11::SsoMechanismFromBlock(block.data(), block.size(), &out, &params, nullptr),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

// Each expected value is a multiple of the base: key pair generation 30 times, session close 6,
// token initialisation 15, reset 5, sign 2, finalise 1. kSsoInitialize appears twice, as 3 times
// the base without the server flag and 6 times with it.
TEST(SsoWire, ExchangeTimeOuts)
{
    struct Case
    {
        uint64_t command, base;
        bool server;
        uint64_t expect;
    };
    const Case cases[] = {
        {kSsoGenerateKeyPair, 1000, false, 30000}, {kSsoCloseSession, 1000, false, 6000},
        {kSsoInitialize, 1000, false, 3000},       {kSsoInitialize, 10000, true, 60000},
        {kSsoFinalize, 10000, false, 10000},       {kSsoInitToken, 1000, false, 15000},
        {kSsoResetToken, 10000, false, 50000},     {kSsoSign, 10000, false, 20000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SsoExchangeTimeOut(c.command, c.base, c.server), c.expect) << c.command;
}
