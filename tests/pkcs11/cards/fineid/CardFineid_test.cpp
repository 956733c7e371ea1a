// The FINEID and MyEID drivers against the simulated cards in process:
// the class the ATR makes, version 3 signatures (PKCS#1, PSS, ECDSA) and
// OAEP decryption checked by OpenSSL, the SetCOS decipher in parts, key
// import and generation, PIN objects, the MyEID card information, applet
// initialisation and the key-state check, and the refusals that come
// before any command.
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/cards/fineid/CCardFineid.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/fineid/FineidCard.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fineid_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::Concat;
using cardsim::FromHex;
using cardsim::ToHex;

// The five bytes A000000063 followed by the ASCII text PKCS-15, twelve bytes in all, which is the
// 0C length in the ACTIVATE command checked at the end of the tests.
const Bytes kPkcs15Aid = FromHex("A000000063504B43532D3135");

// One simulated card with its reader and an initialised driver, ready for a test. The constructor
// checks with EXPECT because the ASSERT macros return from the function and cannot be used in a
// constructor.
struct Bench
{
    // kind: "myeid", "fineid" or "fineid3"; adjust changes the card's state
    // before the driver is made.
    explicit Bench(const std::string& kind,
                   const std::function<void(cardsim::fineid::State&)>& adjust = nullptr)
    {
        std::string error;
        card = cardsim::MakeFineidCard(kind, "", &error, &state);
        EXPECT_NE(card, nullptr) << error;
        if (adjust)
            adjust(*state);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        // The length goes in as the room of the buffer, 40 bytes, and comes back as the length of
        // the ATR, which the factory and Initialize then use.
        atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        made = CreateCardFineid(reader.get(), atr, atrLength);
        driver = dynamic_cast<CCardFineid*>(made.get());
        EXPECT_NE(driver, nullptr);
        EXPECT_EQ(driver->Initialize(atr, atrLength), CKR_OK);
        // The FINEID kinds start with the PKCS#15 application selected. MyEID is left as
        // Initialize leaves it, because its test sets up the master file and the application
        // itself.
        if (kind != "myeid")
        {
            EXPECT_EQ(driver->SelectAID(kPkcs15Aid.data(), kPkcs15Aid.size(), nullptr), CKR_OK);
        }
        // Drops the exchanges of the set-up, so that a test sees only the commands it causes. The
        // checks that Sent() is empty rest on this.
        card->ClearLog();
    }
    // Gives the commands logged since the last ClearLog, oldest first, as hex text. Tests use
    // back() on it for the newest command, and compare whole commands or their beginnings.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // starts-with test. One matching command anywhere in the log is enough; its place in the order
    // is not checked.
    bool SentPrefix(const std::string& prefix) const
    {
        for (const std::string& apdu : Sent())
            if (apdu.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Returns a new key that the caller must free, which the tests do by wrapping it in Pkey. The
    // reference must name a key the card holds, since the result of FindKey is used without a test
    // for null.
    EVP_PKEY* Public(uint8_t reference) const
    {
        const Bytes der = card->FindKey(reference)->PublicDer();
        // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a copy
        // and not the buffer's own pointer.
        const unsigned char* p = der.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    static PinRecord Pin(const std::string& value, uint8_t type = CARD_PIN_USER1, uint8_t reference = 0x01)
    {
        PinRecord pin;
        pin.pinType = type;
        pin.reference = reference;
        pin.local = 1;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    // The reference is the key number that version 3 sends in tag 84: 1 gives 840101 and 2 gives
    // 840102. Paths for files, and the MyEID key paths, leave it at 0.
    static CardPath Path(const std::string& hex, uint64_t reference = 0)
    {
        CardPath path;
        const Bytes bytes = FromHex(hex);
        path.SetPath(bytes.data(), bytes.size());
        path.reference = reference;
        return path;
    }
    // Members are destroyed in reverse order, so the driver goes before the reader it was made
    // with, and the reader before the card it points to. Keep this order when adding a member. The
    // state stays reachable here so that a test can inspect it after a command.
    std::shared_ptr<cardsim::fineid::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCard> made;
    // A typed view of the object that made owns; it must not be deleted.
    CCardFineid* driver = nullptr;
    uint8_t atr[40] = {};
    uint64_t atrLength = 0;
};

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The buffer is sized from the digest itself, 20 bytes for SHA-1 and 32 for SHA-256, so the length
// EVP_Digest reports is not needed.
Bytes Sha(const EVP_MD* md, const std::string& text)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
    return out;
}

// ---- The class of the ATR ---------------------------------------------------------------------

TEST(CardFineid, AtrChoosesClassModelAndVersion)
{
    // This bench only lends its reader. The ATRs under test go straight to the factory, and the
    // drivers made from them are not initialised.
    Bench bench("fineid3");
    struct Case
    {
        const char* atr;
        const char* model;
        uint8_t major;
    };
    const Case cases[] = {
        {cardsim::fineid::kAtrV3, "FINEID", 3},
        {cardsim::fineid::kAtrV2, "FINEID", 1},
        // "MyEID" as the last bytes: nothing follows it, so no MyEID.
        {"3B85800 14D79454944", "FINEID", 1},
        // Byte 12 is 03 but the ATR is shorter than 20 bytes.
        {"3B7F9600008031B865B08503", "FINEID", 1},
    };
    for (const Case& c : cases)
    {
        std::string hex = c.atr;
        // The spaces must go before the conversion, since the one in the MyEID case falls inside a
        // byte: 3B85800 14D7... has to become 3B 85 80 01 4D 79...
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const Bytes atr = FromHex(hex);
        std::unique_ptr<CCard> card = CreateCardFineid(bench.reader.get(), atr.data(), atr.size());
        ASSERT_NE(card, nullptr) << c.atr;
        EXPECT_STREQ(card->model, c.model) << c.atr;
        EXPECT_EQ(card->versionMajor, c.major) << c.atr;
        EXPECT_EQ(card->typeCode, CARD_TYPE_FINEID);
        EXPECT_EQ(dynamic_cast<CCardMyEID*>(card.get()), nullptr) << c.atr;
    }
    // The MyEID ATR builds MyEID, whose version comes from the card.
    Bench myeid("myeid");
    EXPECT_NE(dynamic_cast<CCardMyEID*>(myeid.driver), nullptr);
    EXPECT_STREQ(myeid.driver->model, "MyEID");
    EXPECT_STREQ(myeid.driver->manufacturer, "Aventra");
    EXPECT_EQ(myeid.driver->versionMajor, 4);
    EXPECT_EQ(myeid.driver->versionMinor, 10);
}

// Follows the PKCS#11 convention of two calls: the first with a null list to learn the room, the
// second to fill it.
TEST(CardFineid, MechanismsOfVersion3AndOthers)
{
    Bench v3("fineid3");
    CK_ULONG count = 0;
    EXPECT_EQ(v3.driver->GetMechanismList(nullptr, &count), CKR_OK);
    // The answer to a null list is an upper bound, which PKCS#11 allows. The filling call below
    // stores six entries and sets the count to 6.
    EXPECT_EQ(count, 7u);
    CK_MECHANISM_TYPE list[7] = {};
    count = 7;
    ASSERT_EQ(v3.driver->GetMechanismList(list, &count), CKR_OK);
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(list[5], static_cast<CK_MECHANISM_TYPE>(CKM_ECDSA));
    CK_MECHANISM_INFO info = {};
    ASSERT_EQ(v3.driver->GetMechanismInfo(CKM_RSA_PKCS_PSS, &info), CKR_OK);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    // In PKCS#11 flags, 0x7801 is hardware (0x1), sign (0x800), sign-recover (0x1000), verify
    // (0x2000) and verify-recover (0x4000).
    EXPECT_EQ(info.flags, 0x7801u);
    EXPECT_EQ(v3.driver->GetMechanismInfo(CKM_ECDH1_DERIVE, &info), CKR_MECHANISM_INVALID);
    CK_MECHANISM_TYPE shortList[3] = {};
    // Room for three is less than the six entries, so the call must fail rather than fill part of
    // the list.
    count = 3;
    EXPECT_EQ(v3.driver->GetMechanismList(shortList, &count), CKR_BUFFER_TOO_SMALL);

    // MyEID (even with a version of 4) and v2 keep the SetCOS list.
    Bench myeid("myeid");
    // The count is both input and output and still holds 3 from the refused call, so it is set to
    // the real size of the list again.
    count = 7;
    ASSERT_EQ(myeid.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_LE(count, 2u);
    EXPECT_EQ(myeid.driver->GetMechanismInfo(CKM_ECDSA, &info), CKR_MECHANISM_INVALID);
}

// ---- Version 3 ---------------------------------------------------------------------------------

TEST(CardFineid, Version3RsaSignaturesVerifyWithOpenSsl)
{
    Bench bench("fineid3");
    Pkey key(bench.Public(1));
    PinRecord pin = Bench::Pin("1234");
    CardPath path = Bench::Path("3F0050154B01", 1);
    const Bytes hash = Sha(EVP_sha1(), "FINEID v3");
    // The 15-byte SHA-1 header and the 20-byte hash make a DigestInfo of 35 bytes; its outer
    // length 0x21 is 33, the bytes after the first two.
    const Bytes digestInfo = Concat(FromHex("3021300906052B0E03021A05000414"), hash);

    Bytes out(256);
    CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS, &path, &pin, &in, &output), CKR_OK);
    // MANAGE SECURITY ENVIRONMENT for a digital signature: tag 80 carries the algorithm byte 12
    // and tag 84 the key reference 01. Of the algorithm bytes in these tests, 12 and 15 go with
    // SHA-1, and 44, 45 and 4D with SHA-256.
    EXPECT_TRUE(bench.SentPrefix("002241B606800112840101"));
    // The driver takes the hash out of the DigestInfo and sends only that: the length 16 is 22
    // bytes, namely tag 90, length 14 and the 20 hash bytes.
    EXPECT_TRUE(bench.SentPrefix("002A90A0169014" + ToHex(hash)));
    // Recovering with the public key gives back the complete DigestInfo, so the header that was
    // not sent is nevertheless inside the signature.
    EXPECT_EQ(cardsim::oracle::RsaRecover(key.get(), out.data(), output.length), digestInfo);

    bench.card->ClearLog();
    const Bytes hash256 = Sha(EVP_sha256(), "PSS");
    CardSpan pssIn{hash256.size(), const_cast<uint8_t*>(hash256.data())};
    // Sign uses the length as room on entry and as signature length on return, so it is reset
    // before each further call.
    output.length = out.size();
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_PKCS_PSS, &path, &pin, &pssIn, &output), CKR_OK);
    // PSS is given the bare 32-byte hash, and the hash length is what distinguishes SHA-256 here;
    // only the algorithm byte differs from the PKCS#1 command, 45 in place of 12.
    EXPECT_TRUE(bench.SentPrefix("002241B606800145840101"));
    EXPECT_TRUE(cardsim::oracle::RsaPssVerifies(key.get(), EVP_sha256(), out.data(), output.length, hash256));

    // PSS over the SHA-1 DigestInfo: the algorithm byte 15.
    bench.card->ClearLog();
    output.length = out.size();
    // Only the command matters here, so the result of Sign is not looked at.
    bench.driver->Sign(CKM_RSA_PKCS_PSS, &path, &pin, &in, &output);
    EXPECT_TRUE(bench.SentPrefix("002241B606800115840101"));
}

TEST(CardFineid, Version3EcdsaAndItsRefusals)
{
    Bench bench("fineid3");
    Pkey key(bench.Public(2));
    PinRecord pin = Bench::Pin("1234");
    CardPath path = Bench::Path("3F0050154B02", 2);
    const Bytes hash = Sha(EVP_sha256(), "ECDSA");
    // An ECDSA signature comes back as r followed by s, 32 bytes each, not as a DER sequence. The
    // verifier is therefore given 32 as the size of one half.
    Bytes out(64);
    CardSpan in{hash.size(), const_cast<uint8_t*>(hash.data())};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_ECDSA, &path, &pin, &in, &output), CKR_OK);
    EXPECT_TRUE(bench.SentPrefix("002241B606800144840102"));
    ASSERT_EQ(output.length, 64u);
    EXPECT_TRUE(cardsim::oracle::EcdsaVerifies(key.get(), out.data(), 32, hash));

    bench.card->ClearLog();
    // 33 bytes is one more than a SHA-256 hash and is refused as a bad argument, although the
    // output has room.
    const Bytes odd(33, 0x11);
    CardSpan oddIn{odd.size(), const_cast<uint8_t*>(odd.data())};
    output.length = out.size();
    EXPECT_EQ(bench.driver->Sign(CKM_ECDSA, &path, &pin, &oddIn, &output), CKR_ARGUMENTS_BAD);
    // A valid hash but room for only 16 of the 64 signature bytes.
    CardSpan small{16, out.data()};
    EXPECT_EQ(bench.driver->Sign(CKM_ECDSA, &path, &pin, &in, &small), CKR_BUFFER_TOO_SMALL);
    // Neither refusal may reach the card, not even with a PIN verification, so both checks have to
    // come before the first command.
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardFineid, Version3OaepDecryptionAndAShortOutput)
{
    Bench bench("fineid3");
    Pkey key(bench.Public(1));
    PinRecord pin = Bench::Pin("1234");
    CardPath path = Bench::Path("3F0050154B01", 1);
    const Bytes secret = FromHex("00112233445566778899AABBCCDDEEFF");
    Bytes cryptogram;
    ASSERT_TRUE(cardsim::oracle::RsaOaepEncrypt(key.get(), EVP_sha256(), secret, &cryptogram));
    CK_RSA_PKCS_OAEP_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // The driver receives the OAEP parameters as an address in a 64-bit word, so params must stay
    // alive through both Decrypt calls below.
    const uint64_t word = reinterpret_cast<uint64_t>(&params);
    EXPECT_TRUE(bench.driver->TakesOaepParameters());

    Bytes out(256, 0xEE);
    CardSpan in{cryptogram.size(), cryptogram.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS_OAEP, word, &path, &pin, &in, &output), CKR_OK);
    // The template is B8, for confidentiality, where signatures use B6; the algorithm byte is 4D
    // and the key reference 01.
    EXPECT_TRUE(bench.SentPrefix("002241B80680014D840101"));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(output.length)), secret);

    // A plaintext longer than the output: CKR_BUFFER_TOO_SMALL and nothing
    // written past it.
    Bytes shortOut(8, 0xEE);
    // Room for 8 bytes against a plaintext of 16. The fill value EE shows afterwards whether
    // anything was written.
    CardSpan tight{shortOut.size(), shortOut.data()};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS_OAEP, word, &path, &pin, &in, &tight), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortOut, Bytes(8, 0xEE));
    // Although the call fails, the length reports the 16 bytes needed, so a caller can retry with
    // a larger buffer.
    EXPECT_EQ(tight.length, secret.size());
}

// ---- The SetCOS way ----------------------------------------------------------------------------

TEST(CardFineid, Version2DeciphersInTwoParts)
{
    Bench bench("fineid");
    Pkey key(bench.Public(1));
    PinRecord pin = Bench::Pin("1234");
    CardPath path = Bench::Path("3F0050154B01", 1);
    const Bytes secret = FromHex("CAFEBABE0102030405");
    Bytes cryptogram;
    ASSERT_TRUE(cardsim::oracle::RsaEncrypt(key.get(), secret, &cryptogram));
    // The checks below cut the cryptogram at byte 128, which relies on this length.
    ASSERT_EQ(cryptogram.size(), 256u);
    Bytes out(256);
    CardSpan in{cryptogram.size(), cryptogram.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &path, &pin, &in, &output), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(output.length)), secret);
    // SetCOS names the key by its file: tag 81 holds the identifier 4B01, the last two bytes of
    // the path, where version 3 sends a key reference in tag 84.
    EXPECT_TRUE(bench.SentPrefix("002241B80780010281024B01"));
    EXPECT_TRUE(
        bench.SentPrefix("002A80868181" + ToHex(Bytes(cryptogram.begin(), cryptogram.begin() + 128))));
    // Each DECIPHER carries 0x81, or 129, data bytes: one marker and 128 bytes of cryptogram. The
    // marker is 81 for the first half and 82 for the second.
    EXPECT_TRUE(bench.SentPrefix("002A80868182" + ToHex(Bytes(cryptogram.begin() + 128, cryptogram.end()))));
}

TEST(CardFineid, RefusalsBeforeAnyCommandAndAMissingFile)
{
    Bench bench("fineid");
    CardKeyRecord key;
    key.generateOnCard = 1;
    // One bit over 2048. The size is put right before the next call, so that the exponent length
    // of 13 is then the value being tested.
    key.keySize = 2049;
    CardAccessList access;
    PinRecord pin = Bench::Pin("1234");
    CardPath path = Bench::Path("3F0050154B05");
    EXPECT_EQ(bench.driver->CreateKey(&key, &access, &pin, &path), CKR_ATTRIBUTE_VALUE_INVALID);
    key.keySize = 2048;
    key.publicExponentLength = 13;
    EXPECT_EQ(bench.driver->CreateKey(&key, &access, &pin, &path), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(bench.Sent().empty());

    CardPath missing = Bench::Path("3F0050157777");
    // A file that is not on the card counts as deleted: the call succeeds and no DELETE FILE
    // command, E4, is sent. Other commands may appear in the log.
    EXPECT_EQ(bench.driver->DeleteFile(&missing, &pin), CKR_OK);
    EXPECT_FALSE(bench.SentPrefix("00E4"));
}

// ---- Creation, keys and PINs -----------------------------------------------------------------------

CardAccessList Access(uint8_t read, uint8_t update, uint8_t use, uint8_t create, uint8_t remove)
{
    CardAccessList access;
    // The order of this list fixes the slots of the access array: read, update, use, create,
    // remove. Every caller passes its values in this order.
    const uint8_t values[] = {read, update, use, create, remove};
    std::copy(values, values + 5, access.access);
    return access;
}

TEST(CardFineid, FcpHeadersByteForByte)
{
    Bench bench("fineid");
    const CardAccessList access =
        Access(CARD_ACCESS_ALWAYS, CARD_PIN_USER1, CARD_PIN_USER2, CARD_ACCESS_ADMIN, CARD_ACCESS_NEVER);
    struct Case
    {
        uint8_t kind;
        uint16_t fid;
        uint64_t size;
        const char* name;
        const char* expected;
    };
    // In the first case, 62 opens the header and 17 is 23 bytes: size 4, type 3, identifier 4,
    // access 5, tag 85 4 and tag 8A 3. The directory has its size in tag 81, not 80, and adds its
    // name in tag 84, five more bytes, giving 1C. One access list serves all three cases, so the
    // differing bytes after 8603 come from the kind of file.
    const Case cases[] = {
        {CCardSetec::kFileElementary, 0x4401, 0x0020, "",
         "621780020020820101830244018603 01 FF FF 85020000 8A0100"},
        {CCardSetec::kFileDirectory, 0x5015, 0x0400, "A00102",
         "621C81020400820138830250158603 33 FF FF 85020000 8A0100 8403A00102"},
        {CCardSetec::kFileKey, 0x4B01, 0x0800, "", "62178102080082011183024B018603 22 22 FF 85020000 8A0100"},
    };
    for (const Case& c : cases)
    {
        const Bytes name = FromHex(c.name);
        uint8_t out[64];
        uint64_t length = sizeof out;
        ASSERT_EQ(bench.driver->FormatHeader(c.kind, c.fid, c.size, &access, name.data(), name.size(), out,
                                             &length),
                  CKR_OK);
        std::string expected = c.expected;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(ToHex(Bytes(out, out + length)), expected);
    }
    // The elementary header above took 25 bytes, yet 32 bytes of room are refused: FormatHeader
    // asks for more room than it fills. The 64 bytes used above are enough.
    uint8_t small[32];
    uint64_t smallLength = sizeof small;
    EXPECT_EQ(bench.driver->FormatHeader(CCardSetec::kFileElementary, 1, 1, &access, nullptr, 0, small,
                                         &smallLength),
              CKR_DEVICE_ERROR);
}

// The MyEID applet initialised as a profile does it: the MF, the
// application's name, a PIN object; then a key imported from OpenSSL and
// one made by the card, each signing what OpenSSL verifies.
TEST(CardFineid, MyEidInitialisedWithPinAndKeys)
{
    Bench bench("myeid");
    CCardMyEID* myeid = dynamic_cast<CCardMyEID*>(bench.driver);
    ASSERT_NE(myeid, nullptr);
    const CardAccessList mfAccess = Access(0, 0, 0, CARD_ACCESS_ALWAYS, CARD_ACCESS_ALWAYS);
    CardPath mf = Bench::Path("3F00");
    ASSERT_EQ(myeid->CreateDF(0x2000, nullptr, &mfAccess, nullptr, &mf), CKR_OK);
    // Creating the master file ends in a PUT DATA to object 01E0. Its eight data bytes begin with
    // the requested size, 2000.
    EXPECT_EQ(bench.Sent().back(), "00DA01E0082000000FFF000FFF");

    // 3F00 5015: no command, the name becomes the application.
    bench.card->ClearLog();
    CardPath application = Bench::Path("3F005015");
    CardSpan name{kPkcs15Aid.size(), const_cast<uint8_t*>(kPkcs15Aid.data())};
    ASSERT_EQ(myeid->CreateDF(0x1000, &name, &mfAccess, nullptr, &application), CKR_OK);
    EXPECT_TRUE(bench.Sent().empty());
    EXPECT_EQ(Bytes(myeid->currentAid.data, myeid->currentAid.data + myeid->currentAid.length), kPkcs15Aid);

    // The PIN object: 19 bytes, the PUK copied into an empty field.
    Bytes object = FromHex("31323334FFFFFFFF"
                           "FFFFFFFFFFFFFFFF"
                           "333300");
    // The 19 bytes are an 8-byte PIN field, 1234 padded with FF, an 8-byte PUK field left empty as
    // FF, and three closing bytes.
    CardSpan content{object.size(), object.data()};
    const CardAccessList forUser = Access(0, CARD_PIN_USER1, 0, 0, 0);
    ASSERT_EQ(myeid->CreateSecurityFile(0, &content, &forUser, nullptr, &application, "87654321"), CKR_OK);
    // The length 13 is 19 bytes. The PUK 87654321 appears as its ASCII digits in the second field,
    // while the PIN and the three closing bytes are unchanged.
    EXPECT_EQ(bench.Sent().back(), "00DA010113" + ToHex(FromHex("31323334FFFFFFFF3837363534333231333300")));
    // One byte short of the 19 the object needs.
    CardSpan shortObject{18, object.data()};
    EXPECT_EQ(myeid->CreateSecurityFile(0, &shortObject, &forUser, nullptr, &application, "87654321"),
              CKR_DEVICE_ERROR);
    // Four digits do not fill the 8-byte PUK field, so this is refused too.
    EXPECT_EQ(myeid->CreateSecurityFile(0, &content, &forUser, nullptr, &application, "8765"),
              CKR_DEVICE_ERROR);

    // Reference 0 of PIN type 1 becomes 1; the record keeps it.
    PinRecord pin = Bench::Pin("1234", CARD_PIN_USER1, 0);
    ASSERT_EQ(myeid->VerifyPin(&pin), CKR_OK);
    EXPECT_EQ(pin.reference, 1);

    const CardAccessList keyAccess = Access(0, 0, CARD_PIN_USER1, 0, 0);
    // Imported: PUT DATA of the components, then a signature.
    EVP_PKEY* pair = EVP_RSA_gen(2048);
    ASSERT_NE(pair, nullptr);
    // Takes ownership of the pair; the raw pointer stays in use below only to fill the record.
    Pkey imported(pair);
    CardKeyRecord record;
    ASSERT_TRUE(cardsim::oracle::RsaKeyRecord(pair, &record));
    CardPath importedPath = Bench::Path("3F0050154B01");
    bench.card->ClearLog();
    ASSERT_EQ(myeid->CreateKey(&record, &keyAccess, &pin, &importedPath), CKR_OK);
    EXPECT_TRUE(bench.SentPrefix("00DA0188"));
    EXPECT_TRUE(bench.SentPrefix("00DA0189"));
    EXPECT_FALSE(bench.SentPrefix("00DA0180"));

    // A 19-byte SHA-256 header and the 32-byte hash, 51 bytes in all. Both the imported and the
    // generated key sign this same input.
    const Bytes digestInfo =
        Concat(FromHex("3031300D060960864801650304020105000420"), Sha(EVP_sha256(), "MyEID"));
    Bytes out(256);
    CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(myeid->Sign(CKM_RSA_PKCS, &importedPath, &pin, &in, &output), CKR_OK);
    // The check uses the pair OpenSSL kept, so it proves that the card signs with the imported
    // private key.
    EXPECT_EQ(cardsim::oracle::RsaRecover(imported.get(), out.data(), output.length), digestInfo);

    // Made by the card: the modulus in the record is the card's key.
    CardKeyRecord generated;
    generated.generateOnCard = 1;
    generated.keySize = 2048;
    CardPath generatedPath = Bench::Path("3F0050154B02");
    bench.card->ClearLog();
    ASSERT_EQ(myeid->CreateKey(&generated, &keyAccess, &pin, &generatedPath), CKR_OK);
    // GENERATE KEY PAIR with seven data bytes: a DER sequence holding the integer 010001, which is
    // 65537. The test sets no exponent in the record, so this value comes from the driver.
    EXPECT_TRUE(bench.SentPrefix("004600000730050203010001"));
    ASSERT_EQ(generated.modulusLength, 256u);
    // Built only from what CreateKey wrote into the record. If the modulus or exponent were not
    // the card's, the recovery below would not give the DigestInfo.
    Pkey cardKey(cardsim::oracle::RsaPublicKey(generated.modulus, generated.modulusLength,
                                               generated.publicExponent, generated.publicExponentLength));
    output.length = out.size();
    ASSERT_EQ(myeid->Sign(CKM_RSA_PKCS, &generatedPath, &pin, &in, &output), CKR_OK);
    EXPECT_EQ(cardsim::oracle::RsaRecover(cardKey.get(), out.data(), output.length), digestInfo);

    // A key file left in another life-cycle state fails the signature.
    bench.card->Files().Mf().Child(0x5015)->Child(0x4B02)->lifeCycle = 0x05;
    output.length = out.size();
    // The same call succeeded just before, so the changed life-cycle state alone accounts for the
    // error.
    EXPECT_EQ(myeid->Sign(CKM_RSA_PKCS, &generatedPath, &pin, &in, &output), CKR_DEVICE_ERROR);

    // Re-initialisation: the applet again with the open MF.
    bench.card->ClearLog();
    ASSERT_EQ(myeid->DeleteAllFiles(nullptr), CKR_OK);
    // The same command as at creation, but the data begin with 0080 where the size 2000 stood.
    EXPECT_EQ(bench.Sent().back(), "00DA01E0080080000FFF000FFF");
}

// Each serial case needs a card of its own, because the number is planted before the driver is
// made.
TEST(CardFineid, MyEidSerialNumberAndActivation)
{
    struct Case
    {
        const char* serial;
        uint64_t room;
        const char* expected;
    };
    // The serial is ten bytes, or 20 digits. In the first two cases the five leading zero bytes go
    // and ten digits stay, even if some are zero: 4A5B6C gives 00004A5B6C. With room for only 4,
    // the end is kept, D4E5. A serial without leading zeros comes back whole.
    const Case cases[] = {
        {"000000000000004A5B6C", 20, "00004A5B6C"},
        {"0000000000A1B2C3D4E5", 20, "A1B2C3D4E5"},
        {"0000000000A1B2C3D4E5", 4, "D4E5"},
        {"0102030405060708090A", 20, "0102030405060708090A"},
    };
    for (const Case& c : cases)
    {
        Bench bench("myeid",
                    [&c](cardsim::fineid::State& state)
                    {
                        const Bytes serial = FromHex(c.serial);
                        // The ten serial bytes sit at offsets 8 to 17 of the card information.
                        std::copy(serial.begin(), serial.end(), state.info.begin() + 8);
                    });
        char text[32] = {};
        uint64_t length = c.room;
        ASSERT_EQ(bench.driver->GetSerialNumber(text, &length), CKR_OK);
        // The text is built from the returned length and so does not depend on a terminating zero.
        EXPECT_EQ(std::string(text, length), c.expected) << c.serial;
    }
    Bench bench("myeid");
    ASSERT_EQ(bench.driver->ActivateApplet(nullptr), CKR_OK);
    // ACTIVATE FILE, 44, selecting by name: the length 0C is followed by the twelve bytes of the
    // application identifier.
    EXPECT_EQ(bench.Sent().back(), "004404000C" + ToHex(kPkcs15Aid));
    // Looks into the simulated card itself, to show that the command took effect and was not
    // merely sent.
    EXPECT_TRUE(bench.state->appletActive);
}

} // namespace
} // namespace fineid_card_test
