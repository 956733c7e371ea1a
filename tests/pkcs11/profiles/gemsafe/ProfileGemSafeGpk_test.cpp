// The GemSAFE profile in process over the Gemplus driver and the simulated
// GPK card of GET INFO variant 09 (card type 13) with the GPK layout of
// tests/data/gemsafe/image-gpk.txt: SELECT 3F00 and then the six-key AID,
// the tables read in 4-byte words from byte 0, PIN reference 0 in format 4
// (zero-terminated, padded with FF), the private table after the
// verification, and a SHA-1 signature of key 3 that OpenSSL verifies with
// the certificate the image script wrote.
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "pkcs11/profiles/ModulePeerFiles.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/gemsafe/CProfileGemSafe.h"

#include "cardsim/CardImage.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace gemsafe_gpk_test
{
namespace
{

using cardsim::Bytes;

std::vector<std::string> CertificateLabels(CProfile& profile, uint64_t* privateFlags)
{
    std::vector<std::string> labels;
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath path;
    ProfileBytes id, label;
    while (profile.LoadCertificates(&type, &path, &id, &label, &flags, &counter) == CKR_OK)
    {
        labels.emplace_back(reinterpret_cast<const char*>(label.data), label.length);
        *privateFlags |= flags & kObjectPrivate;
    }
    return labels;
}

TEST(GemSafeGpkTest, SixKeyLayoutReadsSignsAndVerifies)
{
    gemplus_bench::Bench bench(cardsim::GpkCard(0x09), nullptr, false);
    ASSERT_NE(bench.driver, nullptr);
    ASSERT_EQ(bench.driver->typeCode, 13u);
    std::string error;
    ASSERT_TRUE(cardsim::LoadCardImage(*bench.card, cardsim::TestDataPath("gemsafe/image-gpk.txt"), &error))
        << error;
    // PIN 0 as format 4 stores it: the digits, a zero byte, FF up to 8.
    cardsim::Pin& stored = bench.card->AddPin(0x00, "1234", 3);
    stored.value = {'1', '2', '3', '4', 0x00, 0xFF, 0xFF, 0xFF};
    stored.padLength = 8;

    profile_test::FakeCache cache;
    std::unique_ptr<CProfileGemSafe> profile(
        static_cast<CProfileGemSafe*>(CreateProfileGemSafe(bench.driver.get(), &cache)));
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->variant, 1u);
    EXPECT_EQ(profile->capacity, 16u);
    ASSERT_EQ(profile->Initialize(), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 14), "00A4000002"
                                     "3F00");
    EXPECT_EQ(sent[2].substr(0, 36), "00A404000D"
                                     "A0000000180F00000163000104");

    char label[33] = {};
    ASSERT_EQ(profile->GetTokenLabel(CARD_PIN_USER1, label, 32, false), CKR_OK);
    EXPECT_EQ(std::string(label, 7), "GemSAFE") << "no card information on this layout";
    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(CARD_PIN_USER1, &info), CKR_OK);
    EXPECT_EQ(info.padByte, 0xFF);
    EXPECT_EQ(info.terminate, 1);
    uint8_t reference = 9;
    ASSERT_EQ(profile->GetPinReference(CARD_PIN_USER1, &reference), CKR_OK);
    EXPECT_EQ(reference, 0);

    uint64_t privateFlags = 0;
    EXPECT_EQ(CertificateLabels(*profile, &privateFlags),
              (std::vector<std::string>{"Signing key", "Deciphering key"}));
    EXPECT_EQ(privateFlags, 0u);

    PinRecord pin = gemplus_bench::Pin(0, "1234");
    bench.card->ClearLog();
    ASSERT_EQ(profile->VerifyPin(&pin, true), CKR_OK);
    bool verified = false;
    for (const cardsim::Exchange& e : bench.card->Log())
        verified |= cardsim::ToHex(e.command) == "0020000008"
                                                 "31323334"
                                                 "00FFFFFF" &&
                    cardsim::ToHex(e.response) == "9000";
    EXPECT_TRUE(verified) << "the card took the PIN in format 4";
    EXPECT_EQ(CertificateLabels(*profile, &privateFlags),
              (std::vector<std::string>{"Signing key", "Deciphering key", "Private certificate"}));
    EXPECT_EQ(privateFlags, kObjectPrivate);

    // Key 3 signs the SHA-1 DigestInfo of the data.
    uint64_t type = 0, flags = 0, counter = 0;
    CardPath key;
    ProfileBytes id, keyLabel;
    ASSERT_EQ(profile->LoadPrivateKeys(&type, &key, &id, &keyLabel, &flags, &counter, &pin), CKR_OK);
    EXPECT_EQ(key.reference, 3u);
    const Bytes data = {'g', 'p', 'k'};
    Bytes digestInfo = cardsim::FromHex("3021300906052B0E03021A05000414");
    uint8_t hash[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), hash);
    digestInfo.insert(digestInfo.end(), hash, hash + sizeof hash);
    Bytes signature(256);
    const CardSpan input{digestInfo.size(), digestInfo.data()};
    CardSpan output{signature.size(), signature.data()};
    ASSERT_EQ(profile->Sign(CKM_RSA_PKCS, &key, &pin, &input, &output), CKR_OK);
    signature.resize(output.length);
    EXPECT_TRUE(module_peer_files::VerifiesWithCertificate(
        module_peer_files::ReadFileBytes(cardsim::TestDataPath("gemsafe/key-3.der")), data, signature,
        EVP_sha1()));
}

} // namespace
} // namespace gemsafe_gpk_test
