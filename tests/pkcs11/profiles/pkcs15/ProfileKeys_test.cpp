// Writing keys of the PKCS#15 profile on the simulated CardOS 4.3 card with
// the PKCS#15 image of tests/data/cardos-pkcs15/: a key pair generated on
// the card is listed by a profile built afresh, signs (OpenSSL verifies),
// and is deleted with its file; the image's keys, whose path is the
// application DF itself, are deleted without touching the DF; the rules of
// new key entries; a personality that refuses each card write of a
// generation or deletion in turn leaves the card's files as they were.
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "Pkcs15CardSupport.h"
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/cards/OpenSslOracle.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using cardsim::Bytes;
using profile_test::Asn1Parse;
using Snapshot = std::map<std::string, Bytes>;

void Collect(const cardsim::File& file, const std::string& prefix, Snapshot* out)
{
    char id[5];
    std::snprintf(id, sizeof id, "%04X", file.fid);
    const std::string path = prefix + id;
    (*out)[path] = file.IsDf() ? Bytes{} : file.content;
    for (const auto& child : file.Children())
        Collect(*child, path, out);
}

// The directory objects of a file (SEQUENCEs and context-tagged choices),
// up to the end mark.
Bytes Objects(const Bytes& file)
{
    size_t at = 0;
    while (at + 2 <= file.size() && (file[at] == 0x30 || (file[at] & 0xF0) == 0xA0))
    {
        size_t length = file[at + 1];
        size_t header = 2;
        if (length & 0x80)
        {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = length << 8 | file[at + 2 + i];
            header += count;
        }
        at += header + length;
    }
    return Bytes(file.begin(), file.begin() + static_cast<long>(std::min(at, file.size())));
}

// A view of a string literal (which outlives every call).
ProfileBytes View(const char* text)
{
    return ProfileBytes{std::strlen(text), reinterpret_cast<const uint8_t*>(text)};
}

struct ListedKey
{
    std::string label;
    Bytes id;
    CardPath path;
    uint64_t flags = 0;
};

EVP_PKEY* RsaPublic(const CardKeyRecord& key)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(key.modulus, static_cast<int>(key.modulusLength), nullptr);
    BIGNUM* e = BN_bin2bn(key.publicExponent, static_cast<int>(key.publicExponentLength), nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &out, EVP_PKEY_PUBLIC_KEY, params) != 1)
        out = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return out;
}

class KeysCard : public profile_test::RefusingPkcs15Card
{
protected:
    // The card writes: UPDATE BINARY, CREATE FILE, PUT DATA, DELETE FILE,
    // GENERATE KEY.
    void MakeCard()
    {
        MakeRefusingCard({0xD6, 0xE0, 0xDA, 0xE4, 0x46});
        if (HasFatalFailure())
            return;
        for (const uint16_t directory : {0x4402, 0x4403, 0x4404, 0x4405})
            App().Child(directory)->content.resize(1024, 0x00);
    }
    bool Open()
    {
        Close();
        if (!OpenProfile())
            return false;
        pin = Login(CARD_PIN_USER1, "123456");
        return pin.verified == 1;
    }
    PinRecord Login(uint8_t pinType, const char* value)
    {
        PinRecord record;
        record.pinType = pinType;
        record.SetValue(reinterpret_cast<const uint8_t*>(value), std::strlen(value));
        if (profile->VerifyPin(&record, true) == CKR_OK)
            record.verified = 1;
        return record;
    }
    Snapshot Files()
    {
        Snapshot out;
        Collect(card->Files().Mf(), "", &out);
        return out;
    }
    std::vector<ListedKey> PrivateKeys()
    {
        std::vector<ListedKey> out;
        uint64_t counter = 0;
        for (int guard = 0; guard < 200; ++guard)
        {
            ListedKey item;
            uint64_t type = 0;
            ProfileBytes id, label;
            if (profile->LoadPrivateKeys(&type, &item.path, &id, &label, &item.flags, &counter, &pin) !=
                CKR_OK)
                break;
            item.label.assign(reinterpret_cast<const char*>(label.data), label.length);
            item.id.assign(id.data, id.data + id.length);
            out.push_back(item);
        }
        return out;
    }
    std::vector<std::string> PublicKeyLabels()
    {
        std::vector<std::string> out;
        uint64_t counter = 0;
        for (int guard = 0; guard < 200; ++guard)
        {
            uint64_t type = 0, flags = 0;
            CardPath path;
            ProfileBytes id, label;
            if (profile->LoadPublicKeys(&type, &path, &id, &label, &flags, &counter) != CKR_OK)
                break;
            out.emplace_back(reinterpret_cast<const char*>(label.data), label.length);
        }
        return out;
    }
    std::vector<std::string> Labels(const std::vector<ListedKey>& keys)
    {
        std::vector<std::string> out;
        for (const ListedKey& key : keys)
            out.push_back(key.label);
        return out;
    }
    CK_RV Generate(CardKeyRecord* key, CardPath* publicPath, CardPath* privatePath, PinRecord* with,
                   uint64_t privateFlags = kObjectPrivate | kObjectSign | kObjectEncrypt | kObjectSensitive |
                                           HANDLER_CARD_KEY)
    {
        key->keyType = CARD_KEY_RSA;
        key->keySize = 1024;
        key->publicExponentLength = 3;
        key->publicExponent[0] = 0x01;
        key->publicExponent[2] = 0x01;
        const ProfileBytes i{sizeof kId, kId}, pub = View("Generated public"), pri = View("Generated key");
        return profile->GenerateKeyPair(CKK_RSA, &i, &pub, &pri, kObjectSign | kObjectEncrypt,
                                        privateFlags | with->pinType, with, key, publicPath, privatePath);
    }

    static constexpr uint64_t HANDLER_CARD_KEY = PKCS15_SPACE_KEY_ON_CARD;
    static constexpr uint8_t kId[2] = {0x47, 0x11};
    PinRecord pin;
};

uint16_t FidOf(const CardPath& path)
{
    return static_cast<uint16_t>(path.path[path.length - 2] << 8 | path.path[path.length - 1]);
}

TEST_F(KeysCard, GeneratedPairIsListedAfreshSignsAndIsDeleted)
{
    MakeCard();
    ASSERT_TRUE(Open());
    const std::vector<std::string> before = Labels(PrivateKeys());
    const Bytes prkdfBefore = Objects(App().Child(0x4402)->content);
    const Bytes publicBefore = Objects(App().Child(0x4404)->content);

    CardKeyRecord key;
    CardPath publicPath, privatePath;
    ASSERT_EQ(Generate(&key, &publicPath, &privatePath, &pin), CKR_OK);
    ASSERT_GT(privatePath.length, 4u);
    const uint16_t fid = FidOf(privatePath);
    ASSERT_NE(App().Child(fid), nullptr) << "the card's public-key file of the new key";
    ASSERT_EQ(key.modulusLength, 128u);
    const std::string parsed = Asn1Parse(Objects(App().Child(0x4402)->content));
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":Generated key"), std::string::npos) << parsed;
    const std::string publicKeys = Asn1Parse(Objects(App().Child(0x4404)->content));
    EXPECT_NE(publicKeys.find(":Generated public"), std::string::npos) << publicKeys;

    // A profile built afresh lists it with its iD; the key signs, and
    // OpenSSL verifies with the public key the card gave.
    ASSERT_TRUE(Open());
    std::vector<ListedKey> keys = PrivateKeys();
    std::vector<std::string> expected = before;
    expected.push_back("Generated key");
    ASSERT_EQ(Labels(keys), expected);
    EXPECT_EQ(keys.back().id, Bytes(kId, kId + sizeof kId));
    EXPECT_NE(keys.back().flags & kObjectSign, 0u);
    EXPECT_NE(keys.back().flags & kObjectLocal, 0u);
    const Bytes hash(32, 0x5A);
    const Bytes digestInfo =
        cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"), hash);
    uint8_t signature[256];
    CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    CardSpan out{sizeof signature, signature};
    CardPath signer = keys.back().path;
    ASSERT_EQ(profile->Sign(CKM_RSA_PKCS, &signer, &pin, &in, &out), CKR_OK);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> verifier(RsaPublic(key), &EVP_PKEY_free);
    ASSERT_NE(verifier, nullptr);
    EXPECT_TRUE(cardsim::oracle::RsaSha256Verifies(verifier.get(), signature, out.length, hash));

    // Deleted: the entry goes, the PrKDF is as before; the key's file (its
    // public part) stays while the public key's entry names it, and goes
    // with that.
    CardPath gone = keys.back().path;
    ASSERT_EQ(profile->DestroyPrivateKey(&gone, &pin), CKR_OK);
    EXPECT_EQ(Objects(App().Child(0x4402)->content), prkdfBefore);
    EXPECT_EQ(Labels(PrivateKeys()), before);
    EXPECT_NE(App().Child(fid), nullptr);
    CardPath publicGone = publicPath;
    ASSERT_EQ(profile->DestroyPublicKey(&publicGone, &pin), CKR_OK);
    EXPECT_EQ(App().Child(fid), nullptr);
    EXPECT_EQ(Objects(App().Child(0x4404)->content), publicBefore);
    EXPECT_EQ(profile->DestroyPrivateKey(&gone, &pin), CKR_OK) << "a key not there";
}

TEST_F(KeysCard, KeysOfTheApplicationDfGoWithoutTheDf)
{
    MakeCard();
    ASSERT_TRUE(Open());
    struct Row
    {
        const char* hex;
        bool own;
    } rows[] = {{"3F005015", false}, {"3F00", false},         {"5015", false}, {"3F0050154B01", true},
                {"4B01", true},      {"3F0050164B01", false}, {"3F", false}};
    for (const Row& row : rows)
    {
        const Bytes path = cardsim::FromHex(row.hex);
        EXPECT_EQ(profile->IsOwnKeyFile(path.data(), path.size()), row.own) << row.hex;
    }

    const Snapshot before = Files();
    std::vector<ListedKey> keys = PrivateKeys();
    ASSERT_EQ(Labels(keys), (std::vector<std::string>{"RSA key", "EC key"}));
    CardPath first = keys.front().path;
    ASSERT_EQ(first.length, 4u) << "the image's keys name the DF 3F005015";
    ASSERT_EQ(profile->DestroyPrivateKey(&first, &pin), CKR_OK);
    // The DF and every file in it stay; only the PrKDF changed.
    Snapshot after = Files();
    Snapshot expected = before;
    expected["3F0050154402"] = after["3F0050154402"];
    EXPECT_EQ(after, expected);
    ASSERT_TRUE(Open());
    EXPECT_EQ(Labels(PrivateKeys()), std::vector<std::string>{"EC key"});

    // A reset deletes the remaining key the same way: the DF stays.
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    so.SetValue(reinterpret_cast<const uint8_t*>("87654321"), 8);
    ASSERT_EQ(profile->ResetToken(&so), CKR_OK);
    ASSERT_NE(card->Files().FindPath(&card->Files().Mf(), Bytes{0x50, 0x15}), nullptr);
    ASSERT_NE(App().Child(0x4401), nullptr);
    EXPECT_TRUE(PrivateKeys().empty());
    // A key not on the card: 0 normally, 6 while a reset runs.
    profile->resetting = true;
    EXPECT_EQ(profile->DestroyPrivateKey(&first, &pin), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile->DestroyPublicKey(&first, &pin), CKR_FUNCTION_FAILED);
    profile->resetting = false;
    EXPECT_EQ(profile->DestroyPublicKey(&first, &pin), CKR_OK);
}

TEST_F(KeysCard, RulesOfNewKeyEntries)
{
    MakeCard();
    ASSERT_TRUE(Open());
    CardKeyRecord key;
    CardPath publicPath, privatePath;
    // Extractable: refused before any card access.
    const int sent = apdus;
    EXPECT_EQ(Generate(&key, &publicPath, &privatePath, &pin, kObjectExtractable | kObjectSign),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(apdus, sent);
    // The iD of the image's RSA private key is taken; that of its EC key
    // is not compared.
    const uint8_t rsaId[] = {0x45}, ecId[] = {0x46};
    CardKeyRecord other;
    other.keySize = 1024;
    uint64_t flags = kObjectSign | PKCS15_SPACE_KEY_ON_CARD;
    CardPath path;
    const ProfileBytes label = View("Taken"), taken{1, rsaId}, ec{1, ecId};
    EXPECT_EQ(profile->CreatePrivateKey(CKK_RSA, &label, &taken, &other, &flags, &pin, &path),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_FALSE(profile->IsKeyIdUsed(&ec, true));
    EXPECT_TRUE(profile->IsKeyIdUsed(&taken, true));

    // A sign-only key of the second user PIN: nonRepudiation only and
    // userConsent 1.  One of user PIN 1: as asked, no userConsent.
    PinRecord second = Login(CARD_PIN_USER2, "654321");
    ASSERT_EQ(second.verified, 1);
    ASSERT_EQ(Generate(&key, &publicPath, &privatePath, &second,
                       kObjectPrivate | kObjectSign | kObjectSensitive | HANDLER_CARD_KEY),
              CKR_OK);
    const uint8_t ownId[] = {0x48};
    const ProfileBytes own{1, ownId}, ownLabel = View("Own key");
    CardKeyRecord third;
    third.keyType = CARD_KEY_RSA;
    third.keySize = 1024;
    third.generateOnCard = 1;
    flags = kObjectPrivate | kObjectSign | kObjectEncrypt | PKCS15_SPACE_KEY_ON_CARD | CARD_PIN_USER1;
    CardPath ownPath;
    ASSERT_EQ(profile->CreatePrivateKey(CKK_RSA, &ownLabel, &own, &third, &flags, &pin, &ownPath), CKR_OK);

    ASSERT_TRUE(Open());
    ASSERT_EQ(PrivateKeys().size(), 4u);
    std::map<std::string, Pkcs15PrivateKeyObject> decoded;
    for (uint64_t i = 0; i < profile->RecordCount(PKCS15_KIND_PRIVATE_KEYS); ++i)
    {
        Pkcs15PrivateKeyObject object;
        if (profile->DecodePrivateKey(i, &object))
            decoded[std::string(reinterpret_cast<const char*>(object.common.label.data),
                                object.common.label.length)] = object;
    }
    ASSERT_EQ(decoded.count("Generated key"), 1u);
    const Pkcs15PrivateKeyObject& nonRepudiation = decoded["Generated key"];
    EXPECT_EQ(
        Bytes(nonRepudiation.key.usage.data, nonRepudiation.key.usage.data + nonRepudiation.key.usage.length),
        (Bytes{0x00, 0x40}));
    EXPECT_TRUE(nonRepudiation.common.userConsent.present);
    EXPECT_EQ(nonRepudiation.common.userConsent.value, 1u);
    EXPECT_TRUE(nonRepudiation.key.keyReference.present);
    ASSERT_EQ(decoded.count("Own key"), 1u);
    const Pkcs15PrivateKeyObject& plain = decoded["Own key"];
    // decrypt 0x40 and sign 0x20 of the first octet.
    EXPECT_EQ(Bytes(plain.key.usage.data, plain.key.usage.data + plain.key.usage.length), (Bytes{0x60}));
    EXPECT_FALSE(plain.common.userConsent.present);
    EXPECT_EQ(plain.rsa.modulusLength.value, 1024u);

    // The label and iD of a key change; an unknown key has none.
    CardPath renamed;
    for (const ListedKey& listed : PrivateKeys())
        if (listed.label == "Own key")
            renamed = listed.path;
    const ProfileBytes newLabel = View("Renamed key");
    const uint8_t newId[] = {0x49};
    const ProfileBytes newIdBytes{1, newId};
    ASSERT_EQ(profile->SetLabel(CKO_PRIVATE_KEY, &renamed, &newLabel, &pin), CKR_OK);
    ASSERT_EQ(profile->SetId(CKO_PRIVATE_KEY, &renamed, &newIdBytes, &pin), CKR_OK);
    CardPath nowhere;
    const uint8_t nowherePath[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x7F};
    nowhere.SetPath(nowherePath, sizeof nowherePath);
    EXPECT_EQ(profile->SetId(CKO_PRIVATE_KEY, &nowhere, &newIdBytes, &pin), CKR_ATTRIBUTE_READ_ONLY);
    ASSERT_TRUE(Open());
    bool found = false;
    for (const ListedKey& listed : PrivateKeys())
        if (listed.label == "Renamed key")
        {
            found = true;
            EXPECT_EQ(listed.id, Bytes{0x49});
        }
    EXPECT_TRUE(found);
}

TEST_F(KeysCard, RefusedCardWritesOfGenerationAndDeletionLeaveTheFilesAsBefore)
{
    MakeCard();
    ASSERT_TRUE(Open());
    const std::vector<std::string> labels = Labels(PrivateKeys());
    std::vector<std::string> withNew = labels;
    withNew.push_back("Generated key");
    int refusals = 0;
    for (int at = 1; at < 40; ++at)
    {
        MakeCard();
        ASSERT_TRUE(Open());
        const Snapshot before = Files();
        Arm(at);
        CardKeyRecord key;
        CardPath publicPath, privatePath;
        const CK_RV rv = Generate(&key, &publicPath, &privatePath, &pin);
        Disarm();
        if (writes < at)
        {
            EXPECT_EQ(rv, CKR_OK);
            break;
        }
        if (rv == CKR_OK)
        {
            EXPECT_EQ(Labels(PrivateKeys()), withNew) << "generate, write " << at;
            continue;
        }
        ++refusals;
        EXPECT_EQ(Files(), before) << "generate, write " << at;
        EXPECT_EQ(Labels(PrivateKeys()), labels) << "generate, write " << at;
        ASSERT_TRUE(Open());
        EXPECT_EQ(Labels(PrivateKeys()), labels) << "generate, write " << at << ", afresh";
    }
    EXPECT_GE(refusals, 3); // the key file, its key objects, the generation

    // The deletion of the pair, each card write refused in turn: the
    // private key's entry, then the public key's entry and the key's file.
    refusals = 0;
    for (int at = 1; at < 40; ++at)
    {
        MakeCard();
        ASSERT_TRUE(Open());
        CardKeyRecord key;
        CardPath publicPath, privatePath;
        ASSERT_EQ(Generate(&key, &publicPath, &privatePath, &pin), CKR_OK);
        ASSERT_TRUE(Open());
        const std::vector<ListedKey> keys = PrivateKeys();
        ASSERT_EQ(Labels(keys), withNew);
        const std::vector<std::string> publicLabels = PublicKeyLabels();
        const Snapshot before = Files();
        CardPath path = keys.back().path;
        Arm(at);
        CK_RV rv = profile->DestroyPrivateKey(&path, &pin);
        const bool privateGone = rv == CKR_OK;
        const Snapshot between = Files();
        if (privateGone)
            rv = profile->DestroyPublicKey(&publicPath, &pin);
        Disarm();
        if (writes < at)
        {
            EXPECT_EQ(rv, CKR_OK);
            EXPECT_EQ(App().Child(FidOf(privatePath)), nullptr);
            break;
        }
        if (rv == CKR_OK)
        {
            // A refusal the profile absorbs (the write tried again with the
            // PIN) ends in the deletion.
            EXPECT_EQ(Labels(PrivateKeys()), labels) << "delete, write " << at;
            continue;
        }
        ++refusals;
        EXPECT_EQ(Files(), privateGone ? between : before) << "delete, write " << at;
        ASSERT_TRUE(Open());
        EXPECT_EQ(Labels(PrivateKeys()), privateGone ? labels : withNew)
            << "delete, write " << at << ", afresh";
        EXPECT_EQ(PublicKeyLabels(), publicLabels) << "delete, write " << at << ", afresh";
    }
    // The directory writes are tried again with the PIN; the key's file
    // deletion is not.
    EXPECT_GE(refusals, 1);
}

// Three PrKDFs for the user PIN (the image's and two empty ones), written
// 32 bytes per UPDATE BINARY: each directory file takes several writes, so
// a refused piece after the first leaves the file half new.  The card
// refuses the first k pieces after the first of any file write, for each k
// in turn: the new key's entry is refused by one, two or all three PrKDFs
// (the profile tries each file without and then with the PIN).  Every PrKDF
// that does not hold the new key reads as before.
TEST_F(KeysCard, PrKdfsThatRefuseTheNewKeyInARowAreEachWrittenBack)
{
    const char* kPrKdfs[] = {"3F0050154402", "3F0050154406", "3F0050154407"};
    std::vector<std::string> labels;
    int refusedAll = 0, movedOn = 0;
    for (int k = 1; k <= 8; ++k)
    {
        SCOPED_TRACE("pieces refused: " + std::to_string(k));
        MakeCard();
        const cardsim::File& image = *App().Child(0x4402);
        for (const uint16_t fid : {0x4406, 0x4407})
        {
            cardsim::File& added = App().AddTransparent(fid, Bytes(1024, 0x00));
            added.readAccess = image.readAccess;
            added.updateAccess = image.updateAccess;
        }
        // The ODF: the public keys first, so that no PrKDF is its entry 0.
        App().Child(0x5031)->content = cardsim::FromHex("A10A300804063F0050154404"
                                                        "A00A300804063F0050154402"
                                                        "A00A300804063F0050154406"
                                                        "A00A300804063F0050154407"
                                                        "A40A300804063F0050154403"
                                                        "A70A300804063F0050154405"
                                                        "A80A300804063F0050154401");
        ASSERT_TRUE(Open());
        static_cast<CCardSiemens*>(driver.get())->writeChunk = 32;
        if (labels.empty())
            labels = Labels(PrivateKeys());
        // The PrKDFs by their objects (a rewrite ends them with the end
        // mark, whatever follows), every other file as a whole.
        auto files = [this, &kPrKdfs]
        {
            Snapshot out = Files();
            for (const char* prkdf : kPrKdfs)
                out[prkdf] = Objects(out[prkdf]);
            return out;
        };
        const Snapshot before = files();
        int refused = 0;
        ArmWhen([&refused, k](const cardsim::CommandApdu& apdu)
                { return apdu.ins == 0xD6 && apdu.Offset15() != 0 && refused++ < k; });
        CardKeyRecord key;
        CardPath publicPath, privatePath;
        const CK_RV rv = Generate(&key, &publicPath, &privatePath, &pin);
        Disarm();
        const Snapshot after = files();
        if (rv != CKR_OK)
        {
            ++refusedAll;
            EXPECT_EQ(after, before);
            ASSERT_TRUE(Open());
            EXPECT_EQ(Labels(PrivateKeys()), labels);
            continue;
        }
        // One PrKDF holds the new entry; the others are as they were.
        int holding = 0;
        for (const char* prkdf : kPrKdfs)
        {
            const bool changed = after.at(prkdf) != before.at(prkdf);
            if (changed)
                ++holding;
            if (changed && Asn1Parse(after.at(prkdf)).find(":Generated key") == std::string::npos)
                ADD_FAILURE() << prkdf << " changed without holding the new key";
        }
        EXPECT_EQ(holding, 1);
        if (after.at(kPrKdfs[0]) == before.at(kPrKdfs[0]))
            ++movedOn;
        ASSERT_TRUE(Open());
        std::vector<std::string> withNew = labels;
        withNew.push_back("Generated key");
        EXPECT_EQ(Labels(PrivateKeys()), withNew);
    }
    EXPECT_GE(movedOn, 1) << "a refused PrKDF passes the key to the next";
    EXPECT_GE(refusedAll, 1) << "all three PrKDFs refused";
}

TEST_F(KeysCard, AWrongSoPinEndsTheResetAtTheFirstRefusal)
{
    // Every further deletion would try the PIN again until the card locks
    // it; the first refusal ends the reset, and the card is as before.
    MakeCard();
    ASSERT_TRUE(Open());
    const Snapshot before = Files();
    const int soTries = card->PinState(0x83).tries, userTries = card->PinState(0x81).tries;
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    so.SetValue(reinterpret_cast<const uint8_t*>("11111111"), 8);
    EXPECT_EQ(profile->ResetToken(&so), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->PinState(0x83).tries, soTries - 1);
    EXPECT_EQ(card->PinState(0x81).tries, userTries);
    EXPECT_EQ(Files(), before);
    ASSERT_TRUE(Open());
    EXPECT_EQ(Labels(PrivateKeys()), (std::vector<std::string>{"RSA key", "EC key"}));
}

TEST_F(KeysCard, KeysStoredAsFilesReadBackThroughOpenSsl)
{
    // A key not made in the card: its encoding goes to a new file; the
    // public key's SubjectPublicKeyInfo is read back by OpenSSL.
    MakeCard();
    ASSERT_TRUE(Open());
    FILE* pem = std::fopen(cardsim::TestDataPath("cardos-pkcs15/rsa-key.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(
        PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::fclose(pem);
    ASSERT_NE(rsa, nullptr);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    const struct
    {
        const char* name;
        uint8_t* field;
        uint64_t* length;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, key.modulus, &key.modulusLength},
                 {OSSL_PKEY_PARAM_RSA_E, key.publicExponent, &key.publicExponentLength},
                 {OSSL_PKEY_PARAM_RSA_D, key.privateExponent, &key.privateExponentLength}};
    for (const auto& part : parts)
    {
        BIGNUM* bn = nullptr;
        ASSERT_GT(EVP_PKEY_get_bn_param(rsa.get(), part.name, &bn), 0);
        *part.length = static_cast<uint64_t>(BN_bn2bin(bn, part.field));
        BN_clear_free(bn);
    }
    ASSERT_TRUE(cardsim::oracle::RsaCrtParts(rsa.get(), &key));
    const uint8_t id[] = {0x51};
    const ProfileBytes i{1, id}, privateLabel = View("File key"), publicLabel = View("File public key");
    uint64_t flags = kObjectPrivate | kObjectSign | CARD_PIN_USER1;
    CardPath privatePath;
    ASSERT_EQ(profile->CreatePrivateKey(CKK_RSA, &privateLabel, &i, &key, &flags, &pin, &privatePath),
              CKR_OK);
    ASSERT_GE(privatePath.length, 2u);
    const cardsim::File* privateFile = App().Child(FidOf(privatePath));
    ASSERT_NE(privateFile, nullptr);
    EXPECT_NE(Asn1Parse(privateFile->content).find("rc=0"), std::string::npos);
    EXPECT_EQ(privatePath.size, privateFile->content.size());

    uint64_t publicFlags = kObjectSign | CARD_PIN_USER1;
    CardKeyRecord publicKey = key;
    publicKey.keyReference = 0;
    CardPath publicPath;
    ASSERT_EQ(
        profile->CreatePublicKey(CKK_RSA, &publicLabel, &i, &publicKey, &publicFlags, &pin, &publicPath),
        CKR_OK);
    EXPECT_NE(publicFlags & kObjectExtractable, 0u);
    const cardsim::File* publicFile = App().Child(FidOf(publicPath));
    ASSERT_NE(publicFile, nullptr);
    const unsigned char* der = publicFile->content.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read(
        d2i_PUBKEY(nullptr, &der, static_cast<long>(publicFile->content.size())), &EVP_PKEY_free);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), rsa.get()), 1);

    // Afresh: listed; deleted with their files.
    ASSERT_TRUE(Open());
    const std::vector<ListedKey> keys = PrivateKeys();
    ASSERT_EQ(keys.back().label, "File key");
    CardPath gone = keys.back().path;
    ASSERT_EQ(profile->DestroyPrivateKey(&gone, &pin), CKR_OK);
    EXPECT_EQ(App().Child(FidOf(privatePath)), nullptr);
    CardPath publicGone = publicPath;
    ASSERT_EQ(profile->DestroyPublicKey(&publicGone, &pin), CKR_OK);
    EXPECT_EQ(App().Child(FidOf(publicPath)), nullptr);
}

} // namespace
