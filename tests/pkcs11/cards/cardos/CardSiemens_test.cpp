// The CardOS drivers against the CardOS personality in process: the driver
// the ATR gives, the commands of file access, PINs and key operations as
// the card receives them, and the key operations' results checked with
// OpenSSL.
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/SimCardDriver.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
using cardsim::oracle::EcdhSecret;
using cardsim::oracle::EcdsaVerifies;
using cardsim::oracle::RsaEncrypt;
using cardsim::oracle::RsaSha256Verifies;

// VERIFY carries this value as P2. UserPin() arrives at the same reference from reference 1 and
// local 1, so the two have to change together.
constexpr uint8_t kUserPin = 0x81; // local PIN 1

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// d2i_PUBKEY moves the pointer it is given past what it read, hence the local copy of der.data().
// Bytes that do not parse give a null PkeyPtr, which the caller has to test before using it.
PkeyPtr PublicKey(const Bytes& der)
{
    const uint8_t* p = der.data();
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
}

// The bytes are big-endian without leading zeros, as BN_bn2bin writes them: a 1024-bit modulus
// gives 128 bytes, the exponent 65537 gives 010001.
Bytes BigNumber(const EVP_PKEY* key, const char* name)
{
    // It has to start as null: EVP_PKEY_get_bn_param then allocates the number, and the caller
    // owns it and frees it.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The card's key pairs, made once: 1024-bit RSA keys are within the card's
// range and quick to make.
struct TestKeys
{
    static EVP_PKEY* Rsa()
    {
        // The static local makes the pair on the first call and keeps it for the rest of the
        // process, so every setup and every check sees the same key. Whoever hands it to an owner
        // must first take a reference of its own.
        static EVP_PKEY* pair = EVP_RSA_gen(1024);
        return pair;
    }
    static EVP_PKEY* Ec()
    {
        static EVP_PKEY* pair = EVP_EC_gen("prime256v1");
        return pair;
    }
};

// The native public-key form: a two-byte tag and length around a modulus
// object and an exponent object.
Bytes NativePublicKey(const Bytes& modulus, const Bytes& exponent)
{
    // For the 1024-bit test key the modulus object takes 3 + 128 = 131 bytes and the exponent
    // object 2 + 3 = 5. The 136 bytes inside get the header 7F49 81 88, which makes 140 bytes in
    // all.
    const Bytes inner = cardsim::Concat(cardsim::Tlv(0x81, modulus), cardsim::Tlv(0x82, exponent));
    return cardsim::Tlv(0x7F49, inner);
}

// A CardOS card with an application DF 5015 holding files, a local user PIN
// and keys 01 (RSA) and 02 (EC), and the driver CreateCardSiemens gives.
struct CardOsSetup
{
    // rsaUsage is a parameter so that a test can give key 01 decipher rights alone and make the
    // card refuse to sign with it, which drives the CardOS 4 fallbacks.
    explicit CardOsSetup(int version, unsigned rsaUsage = cardsim::kUsageSign | cardsim::kUsageDecipher)
        : card(cardsim::CardOsCard(version)), reader(&card)
    {
        cardsim::File& app = card.Files().Mf().AddDf(0x5015, FromHex("A000000063504B43532D3135"));
        // One object of 4 + 300 = 304 bytes followed by 296 filler bytes up to 600. The different
        // filler byte and the extra length show whether a read with a TLV count stops at the
        // object's end.
        Bytes tlvFile = cardsim::Tlv(0x30, Bytes(300, 0x11));
        tlvFile.resize(600, 0x22);
        app.AddTransparent(0x4401, tlvFile);
        app.AddTransparent(0x4402, {});
        app.AddTransparent(0x4403, FromHex("0102030405060708"));
        // Forty bytes of FF look like erased memory: no TLV object starts there.
        app.AddTransparent(0x4404, Bytes(40, 0xFF));
        // Files 1181 and 2289 occupy the first ids that FindFreeFileId probes, so that a probe has
        // to step on to 1182 or 228A.
        app.AddTransparent(0x1181, FromHex("00"));
        app.AddTransparent(0x2289, FromHex("00"));
        // Updating needs the user PIN. A delete without a login is therefore refused by the card,
        // which one of the file rows relies on.
        app.AddTransparent(0x4405, FromHex("AA")).updateAccess = kUserPin;
        EVP_PKEY* rsa = TestKeys::Rsa();
        const Bytes native =
            NativePublicKey(BigNumber(rsa, OSSL_PKEY_PARAM_RSA_N), BigNumber(rsa, OSSL_PKEY_PARAM_RSA_E));
        // The native form has 140 bytes and the SubjectPublicKeyInfo of the same key 162, so the
        // file needs at least 22 spare bytes for the rewrite; 64 gives a file of 204.
        Bytes keyFile = native;
        keyFile.resize(native.size() + 64, 0x00); // room for the DER form
        app.AddTransparent(0x2201, keyFile);
        card.AddPin(kUserPin, "123456");
        // The pair is shared by all setups, so the card's key object gets a reference of its own.
        // Without it, the end of one setup could free the pair that the next one uses.
        EVP_PKEY_up_ref(rsa);
        card.AddKey(std::make_unique<cardsim::Key>(0x01, rsa, rsaUsage, kUserPin));
        EVP_PKEY_up_ref(TestKeys::Ec());
        card.AddKey(std::make_unique<cardsim::Key>(0x02, TestKeys::Ec(),
                                                   cardsim::kUsageSign | cardsim::kUsageAgree, kUserPin));
        driver = OpenCardOsDriver(reader);
        // An EXPECT and not an ASSERT, because the fatal assertions of GoogleTest return from the
        // function and cannot be used in a constructor.
        EXPECT_NE(driver, nullptr);
        // Drops the commands sent while the driver was opened, so that index 0 of Headers() and
        // Commands() is the first command of the test itself.
        card.ClearLog();
    }
    // Gives the tests what they use from CCardSiemens itself, such as fileSize and DeleteFileById.
    // The cast is unchecked and relies on the constructor having made a CardOS driver.
    CCardSiemens& Driver() { return *static_cast<CCardSiemens*>(driver.get()); }
    // The command headers (CLA INS P1 P2) the card received.
    std::vector<std::string> Headers() const
    {
        // Suits key operations, where the order of commands matters and the data is long or
        // varies. It takes four bytes of each command without a length check, so a logged command
        // must have a full header.
        std::vector<std::string> out;
        for (const cardsim::Exchange& e : card.Log())
            out.push_back(ToHex(Bytes(e.command.begin(), e.command.begin() + 4)));
        return out;
    }
    // The whole commands with length, data and Le, for tests that fix every byte sent.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const cardsim::Exchange& e : card.Log())
            out.push_back(ToHex(e.command));
        return out;
    }

    // The order of these three members matters: the reader is built with the card's address and
    // the driver works through the reader. Destruction runs in reverse, so the driver goes first
    // and the card last.
    cardsim::Card card;
    cardsim::SimReader reader;
    std::unique_ptr<CCard> driver;
};

// The reference has two uses in these tests: with a file path it is the byte offset to read or
// write at, with the path of a DF it is the number of the key.
CardPath PathOf(const std::string& hex, uint64_t reference = 0)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    path.reference = reference;
    return path;
}

// Reference 1 with the local flag becomes P2 81 in the commands, which is kUserPin. Tests change
// the value or the reference to get a wrong PIN, a new PIN or a PUK.
PinRecord UserPin(const std::string& value = "123456")
{
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x01;
    pin.local = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    return pin;
}

// Follows the two-call pattern of PKCS#11: a null list asks for the count, the second call fills
// the list. The count of the first call may be larger than what is filled in, so the list is cut
// to the second count.
std::vector<CK_MECHANISM_TYPE> Mechanisms(CCard& driver)
{
    CK_ULONG count = 0;
    EXPECT_EQ(driver.GetMechanismList(nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    EXPECT_EQ(driver.GetMechanismList(list.data(), &count), CKR_OK);
    list.resize(count);
    return list;
}

TEST(CardSiemensDriver, AtrRowsGiveTheDriverVersionAndMechanisms)
{
    const std::vector<CK_MECHANISM_TYPE> v4{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X_509};
    // CardOS 5 pads PKCS#1 v1.5 itself and has no raw RSA: no OAEP.
    const std::vector<CK_MECHANISM_TYPE> v5{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_EC_KEY_PAIR_GEN,
                                            CKM_ECDSA, CKM_ECDH1_DERIVE};
    struct Row
    {
        const char* atr;
        const char* manufacturer;
        int major;
        int minor;
        bool v5;
    };
    const Row rows[] = {
        {"3BF29800FFC11031FE55C80412", "Siemens", 4, 10, false},
        {"3BF21800FFC10A31FE55C8068A", "Siemens", 4, 20, false},
        {"3BF2180002C10A31FE55C80776", "Siemens", 4, 30, false},
        {"3BF2180002C10A31FE58C80874", "Siemens", 4, 30, false},
        {"3BD218008131FE58C90114", "Atos", 5, 0, true},
    };
    // One CardOS 5 card serves all the rows, because CreateCardSiemens is handed the ATR as an
    // argument. The row's ATR decides the version, not the card in the reader.
    cardsim::Card card(cardsim::CardOsCard(5));
    cardsim::SimReader reader(&card);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.atr);
        const Bytes atr = FromHex(row.atr);
        std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr.data(), atr.size()));
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->typeCode, CARD_TYPE_CARDOS);
        EXPECT_STREQ(driver->manufacturer, row.manufacturer);
        EXPECT_STREQ(driver->model, "CardOS");
        EXPECT_EQ(driver->versionMajor, row.major);
        EXPECT_EQ(driver->versionMinor, row.minor);
        // The cast succeeds only for the CardOS 5 class, so a null result in the 4.x rows proves
        // that the base driver was built.
        EXPECT_EQ(dynamic_cast<CCardSiemens50*>(driver.get()) != nullptr, row.v5);
        EXPECT_EQ(static_cast<CCardSiemens*>(driver.get())->blockSize, row.v5 ? 16u : 8u);
        EXPECT_EQ(Mechanisms(*driver), row.v5 ? v5 : v4);
        CK_MECHANISM_INFO info{};
        // GetMechanismInfo has to agree with the list checked above: ECDSA is known to version 5
        // and refused by the 4.x drivers.
        EXPECT_EQ(driver->GetMechanismInfo(CKM_ECDSA, &info), row.v5 ? CKR_OK : CKR_MECHANISM_INVALID);
    }
    // Another card's ATR and a table mask with one byte
    // changed give no driver.
    for (const char* other : {"3B8180018080", "3BD218008131FE58C90115"})
    {
        // The second ATR is the CardOS 5 row with its last byte 14 changed to 15, so a match on
        // the leading bytes alone would be caught here.
        const Bytes atr = FromHex(other);
        EXPECT_EQ(CreateCardSiemens(&reader, atr.data(), atr.size()), nullptr) << other;
    }
    CK_ULONG small = 2;
    CK_MECHANISM_TYPE list[2];
    // Index 4 is the CardOS 5 row, whose list is longer than two entries. A row inserted before it
    // changes which driver is tested here.
    const Bytes atr = FromHex(rows[4].atr);
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr.data(), atr.size()));
    EXPECT_EQ(driver->GetMechanismList(list, &small), CKR_BUFFER_TOO_SMALL);
    // The count that comes with CKR_BUFFER_TOO_SMALL is 7, although the filled list has five
    // entries: it is room to reserve, not the number of mechanisms.
    EXPECT_EQ(small, 7u);
}

// The card factory builds the CardOS drivers for the CardOS ATRs, and the
// configured names give them whatever the ATR ("Siemens CardOS 50" is
// tested before the shorter name).
TEST(CardSiemensDriver, TheFactoryBuildsTheDriverByAtrAndByConfiguredName)
{
    PrivateConfiguration config;
    for (int version : {5, 4})
    {
        SCOPED_TRACE(version);
        cardsim::Card card(cardsim::CardOsCard(version));
        cardsim::SimReader reader(&card);
        // CreateCard gets the reader and no ATR, so the choice of driver has to follow from the
        // card that is in the reader.
        std::unique_ptr<CCard> driver(CreateCard(&reader));
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->typeCode, CARD_TYPE_CARDOS);
        ASSERT_NE(dynamic_cast<CCardSiemens*>(driver.get()), nullptr);
        EXPECT_EQ(dynamic_cast<CCardSiemens50*>(driver.get()) != nullptr, version == 5);
    }
    struct Row
    {
        const char* name;
        const char* atr;
        bool v5;
    };
    // Each name is paired with an ATR that would lead elsewhere: a 4.30 ATR under the CardOS 50
    // name, an ATR that CreateCardSiemens refuses, and a CardOS 5 ATR under the plain name. The
    // second row also shows that case is ignored and that text after the name is accepted.
    const Row rows[] = {
        {"Siemens CardOS 50", "3BF2180002C10A31FE55C80776", true},
        {"SIEMENS CARDOS 50 V2", "3B8180018080", true},
        {"Siemens CardOS", "3BD218008131FE58C90114", false},
    };
    size_t count = 0;
    const CardConfiguredType* types = CardConfiguredTypes(&count);
    cardsim::Card card(cardsim::CardOsCard(5));
    cardsim::SimReader reader(&card);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const int index = CardConfiguredTypeIndex(row.name);
        // A negative index means that no configured name matched; it must be ruled out before it
        // is used in the table.
        ASSERT_GE(index, 0);
        ASSERT_NE(types[index].create, nullptr);
        const Bytes atr = FromHex(row.atr);
        std::unique_ptr<CCard> driver(types[index].create(&reader, atr.data(), atr.size()));
        ASSERT_NE(dynamic_cast<CCardSiemens*>(driver.get()), nullptr);
        EXPECT_EQ(dynamic_cast<CCardSiemens50*>(driver.get()) != nullptr, row.v5);
        EXPECT_EQ(driver->typeCode, CARD_TYPE_CARDOS);
    }
}

// The commands of file operations as the card receives them and their
// results.
TEST(CardSiemensDriver, FileCommandsAsTheCardReceivesThem)
{
    // Each row runs one operation on a fresh setup. The return value and the complete list of
    // commands must match, and check, where it is not null, then looks at the state of the card or
    // the driver.
    struct Row
    {
        const char* name;
        std::function<CK_RV(CardOsSetup&)> run;
        CK_RV expected;
        std::vector<std::string> commands;
        std::function<void(CardOsSetup&)> check;
    };
    const std::vector<Row> rows = {
        {"a 0-byte file is read without READ BINARY",
         [](CardOsSetup& s)
         {
             // SELECT leaves out 3F00 and sends the rest of the path with P1 08, from the MF. The
             // size 0 in its answer already settles the read, so no READ BINARY follows and
             // out.length drops from 64 to 0.
             CardPath path = PathOf("3F0050154402");
             uint8_t buffer[64];
             CardSpan out{sizeof buffer, buffer};
             PinRecord none;
             const CK_RV rv = s.driver->ReadFile(&path, &out, &none, 0);
             EXPECT_EQ(out.length, 0u);
             return rv;
         },
         CKR_OK,
         {"00A40800045015440200"},
         nullptr},
        {"a DF's control information with 81 02 only gives the size",
         [](CardOsSetup& s)
         {
             CardPath path = PathOf("3F005015");
             return s.driver->SelectFile(&path, nullptr, nullptr);
         },
         CKR_OK,
         {"00A4080002501500"},
         [](CardOsSetup& s)
         {
             // The expected size is summed from the files and not written as a number, so it stays
             // right when CardOsSetup gets another file.
             size_t used = 0;
             for (const auto& child : s.card.Files().Mf().Child(0x5015)->Children())
                 used += child->content.size();
             EXPECT_EQ(s.Driver().fileSize, used);
         }},
        {"a file id alone is selected from the current DF, 3F00 by an empty path",
         [](CardOsSetup& s)
         {
             // The order counts. 3F00 is selected with no data, which makes the MF current, and
             // only then can 5015 be found with P1 00, which looks under the current DF.
             CardPath mf = PathOf("3F00");
             CardPath app = PathOf("5015");
             const CK_RV rv = s.driver->SelectFile(&mf, nullptr, nullptr);
             return rv != CKR_OK ? rv : s.driver->SelectFile(&app, nullptr, nullptr);
         },
         CKR_OK,
         {"00A4080000", "00A40000025015"
                        "00"},
         nullptr},
        {"a TLV count reads up to the end of the first object only",
         [](CardOsSetup& s)
         {
             // The first 255 bytes contain the header 30 82 01 2C, which gives 4 + 300 = 304
             // bytes. A second READ BINARY at offset 00FF covers the missing 49; it asks for FF
             // again, and the surplus is cut off.
             CardPath path = PathOf("3F0050154401");
             uint8_t buffer[1024];
             CardSpan out{sizeof buffer, buffer};
             PinRecord none;
             const CK_RV rv = s.driver->ReadFile(&path, &out, &none, 1);
             EXPECT_EQ(out.length, 304u);
             EXPECT_EQ(ToHex(Bytes(buffer, buffer + 4)), "3082012C");
             return rv;
         },
         CKR_OK,
         {"00A40800045015440100", "00B00000FF", "00B000FFFF"},
         nullptr},
        {"erased memory under a TLV count reads as empty",
         [](CardOsSetup& s)
         {
             // The file has 40 bytes, so a single READ BINARY with Le 28 fetches it all. FF starts
             // no object, and the result is CKR_OK with length 0 instead of an error.
             CardPath path = PathOf("3F0050154404");
             uint8_t buffer[64];
             CardSpan out{sizeof buffer, buffer};
             PinRecord none;
             const CK_RV rv = s.driver->ReadFile(&path, &out, &none, 1);
             EXPECT_EQ(out.length, 0u);
             return rv;
         },
         CKR_OK,
         {"00A40800045015440400", "00B0000028"},
         nullptr},
        {"a read from an offset stops at the end of the file",
         [](CardOsSetup& s)
         {
             // Offset 6 in a file of 8 bytes leaves two, so Le is 02 although the buffer has room
             // for 64. The offset travels in P1 P2 as 0006.
             CardPath path = PathOf("3F0050154403", 6);
             uint8_t buffer[64];
             CardSpan out{sizeof buffer, buffer};
             PinRecord none;
             const CK_RV rv = s.driver->ReadFile(&path, &out, &none, 0);
             EXPECT_EQ(ToHex(Bytes(buffer, buffer + out.length)), "0708");
             return rv;
         },
         CKR_OK,
         {"00A40800045015440300", "00B0000602"},
         nullptr},
        {"a write past the end fails with 49 before any write",
         [](CardOsSetup& s)
         {
             // Offset 4 plus 5 bytes is 9, one more than the file holds. The size known from
             // SELECT is enough to refuse the write, so the file is not left half changed. The 49
             // in the row's name is CKR_DEVICE_MEMORY in decimal.
             CardPath path = PathOf("3F0050154403", 4);
             const Bytes data = FromHex("AABBCCDDEE");
             const CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
             return s.driver->WriteFile(&path, &span, nullptr);
         },
         CKR_DEVICE_MEMORY,
         {"00A40800045015440300"},
         nullptr},
        {"a write within the file at the path's offset",
         [](CardOsSetup& s)
         {
             // The boundary case to the row above: 4 + 4 = 8 ends exactly at the end of the file
             // and is allowed.
             CardPath path = PathOf("3F0050154403", 4);
             const Bytes data = FromHex("AABBCCDD");
             const CardSpan span{data.size(), const_cast<uint8_t*>(data.data())};
             return s.driver->WriteFile(&path, &span, nullptr);
         },
         CKR_OK,
         {"00A40800045015440300", "00D6000404AABBCCDD"},
         [](CardOsSetup& s) {
             // The first four bytes must be unchanged, which shows that the offset was used and
             // the file was not written from its start.
             EXPECT_EQ(ToHex(s.card.Files().Mf().Child(0x5015)->Child(0x4403)->content), "01020304AABBCCDD");
         }},
        {"the free-id probe of a data file starts at 1181",
         [](CardOsSetup& s)
         {
             // The probe builds its candidates under the root path, so that has to be set first.
             // 1181 exists in the setup and 1182 does not; the first id that SELECT does not find
             // is the answer, returned as a full path.
             const Bytes root = FromHex("3F005015");
             s.driver->SetRootPath(root.data(), root.size());
             CardPath found;
             const CK_RV rv = s.driver->FindFreeFileId(0, &found);
             EXPECT_EQ(ToHex(Bytes(found.path, found.path + found.length)), "3F0050151182");
             return rv;
         },
         CKR_OK,
         {"00A4080002501500", "00CA01871E", "00A40800045015118100", "00A40800045015118200"},
         nullptr},
        {"the free-id probe of a key file starts at 2289",
         [](CardOsSetup& s)
         {
             // The flag 0x40000 asks for a key file, which moves the start of the probe. Ids count
             // in hexadecimal, so 228A follows 2289.
             const Bytes root = FromHex("3F005015");
             s.driver->SetRootPath(root.data(), root.size());
             CardPath found;
             const CK_RV rv = s.driver->FindFreeFileId(0x40000, &found);
             EXPECT_EQ(ToHex(Bytes(found.path, found.path + found.length)), "3F005015228A");
             return rv;
         },
         CKR_OK,
         {"00A4080002501500", "00CA01871E", "00A40800045015228900", "00A40800045015228A00"},
         nullptr},
        {"3F00 and 2F01 are never deleted",
         [](CardOsSetup& s)
         {
             // The last id of the path decides. Both calls return CKR_OK without sending a
             // command, so the return value does not tell a caller that nothing was deleted.
             CardPath mf = PathOf("3F003F00");
             CardPath dir = PathOf("3F002F01");
             const CK_RV rv = s.Driver().DeleteFileById(&mf);
             return rv != CKR_OK ? rv : s.Driver().DeleteFileById(&dir);
         },
         CKR_OK,
         {},
         nullptr},
        {"a file is deleted from its parent",
         [](CardOsSetup& s)
         {
             // DELETE FILE names the file by its two-byte id, relative to the current DF, so the
             // parent has to be selected first. The empty PIN record causes no VERIFY.
             CardPath path = PathOf("3F0050154403");
             PinRecord none;
             return s.driver->DeleteFile(&path, &none);
         },
         CKR_OK,
         {"00A4080002501500", "00E40000024403"},
         [](CardOsSetup& s) { EXPECT_EQ(s.card.Files().Mf().Child(0x5015)->Child(0x4403), nullptr); }},
        {"a directory the card does not have leaves nothing to delete",
         [](CardOsSetup& s)
         {
             // This setup has no DF 5016. Since the card itself reports the parent as absent, the
             // file cannot exist either, and the result is success without a DELETE FILE.
             CardPath path = PathOf("3F0050164403");
             return s.Driver().DeleteFileById(&path);
         },
         CKR_OK,
         {"00A4080002501600"},
         nullptr},
        {"a file the card refuses to delete is an error",
         [](CardOsSetup& s)
         {
             // File 4405 needs the user PIN, which nobody has presented. After the refused DELETE
             // the driver selects the file; it is still there, so the refusal is reported as an
             // error.
             CardPath path = PathOf("3F0050154405");
             return s.Driver().DeleteFileById(&path);
         },
         CKR_DEVICE_ERROR,
         {"00A4080002501500", "00E40000024405", "00A40800045015440500"},
         [](CardOsSetup& s) { EXPECT_NE(s.card.Files().Mf().Child(0x5015)->Child(0x4405), nullptr); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new card for each row, because some rows write to files or delete them and each list
        // of commands has to start from the same state.
        CardOsSetup setup(5);
        EXPECT_EQ(row.run(setup), row.expected);
        EXPECT_EQ(setup.Commands(), row.commands);
        if (row.check)
            row.check(setup);
    }
}

// The file size is the value of the size field of the control
// information, found by walking its fields: bytes 80 02 or 81 02 inside
// another field's value are no size.
TEST(CardSiemensDriver, TheFileSizeIsTheSizeFieldOfTheControlInformation)
{
    // A DF named with the bytes 80 02 12 34 after its 81 02 field.
    {
        CardOsSetup setup(5);
        // The name contains both 80 02 12 34 and 81 02 12 34. A plain search for either pair of
        // bytes could return 0x1234 = 4660 instead of the 48 bytes that the DF really holds.
        cardsim::File& df = setup.card.Files().Mf().AddDf(0x5016, FromHex("A000008002123481021234"));
        df.AddTransparent(0x4401, Bytes(48, 0x33));
        CardPath path = PathOf("3F005016");
        ASSERT_EQ(setup.driver->SelectFile(&path, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(setup.Driver().fileSize, 48u);
    }

    // Answers the card gives to SELECT.
    struct Row
    {
        const char* name;
        const char* answer;
        uint64_t size;
    };
    // In the first row field 83 has the value 80 02, and a byte search there would read the size
    // as 0x8002; walking the fields gives 0x40. In the fourth, field 80 has one byte and is passed
    // over in favour of 81, which gives 0x22. The last template announces 16 bytes with four
    // present, so the size is 0.
    const Row rows[] = {
        {"an earlier field's value holds 80 02", "62 0B 8302 8002 8002 0040 8201 01", 0x40},
        {"81 02 only, a later value holds 81 02", "6F 0E 8102 0030 8405 A081021234 8201 38", 0x30},
        {"80 02 only inside a value", "6F 0E 8102 0200 8408 A000800212340000", 0x200},
        {"a size field of another length is no size", "62 07 8001 05 8102 0022", 0x22},
        {"a template that runs past the answer", "62 10 8002 0040", 0},
    };
    for (const Row& row : rows)
    {
        const Bytes answer = FromHex(row.answer);
        cardsim::Personality personality = cardsim::CardOsCard(5);
        // Replaces the card's SELECT, so that every path gets the row's answer. The lambda holds
        // its own copy of the answer and does not depend on the loop's variable.
        personality.handlers[0xA4] = [answer](cardsim::Card&, const cardsim::CommandApdu&)
        { return cardsim::ResponseApdu(answer); };
        cardsim::Card card(personality);
        cardsim::SimReader reader(&card);
        uint8_t atr[40];
        // Goes in as the room in the buffer and comes back as the length of the ATR, which
        // CreateCardSiemens then needs to choose the driver.
        uint64_t atrLength = sizeof atr;
        ASSERT_TRUE(OpenSimReader(reader, atr, &atrLength));
        std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
        ASSERT_NE(driver, nullptr);
        CardPath path = PathOf("3F0050154401");
        uint8_t copy[64];
        CardSpan response{sizeof copy, copy};
        ASSERT_EQ(driver->SelectFile(&path, &response, nullptr), CKR_OK) << row.name;
        EXPECT_EQ(static_cast<CCardSiemens&>(*driver).fileSize, row.size) << row.name;
        // The caller's copy must be the raw answer: looking for the size may not change or shorten
        // it.
        EXPECT_EQ(Bytes(copy, copy + response.length), answer)
            << row.name << ": the answer as the card gave it";
    }
}

// The card is gone: neither a failed SELECT of the parent nor one of a
// probed file id is the card saying the file is absent.
TEST(CardSiemensDriver, ATransportFailureIsNeverTakenForAnAbsentFile)
{
    CardOsSetup setup(5);
    // The card is removed after the setup has opened the driver, so that the commands fail in
    // transport and no status word comes back.
    setup.reader.Remove();
    CardPath path = PathOf("3F0050154403");
    // An absent parent gives CKR_OK in the file rows above. The same result here would report a
    // file as deleted that is still on the card.
    EXPECT_NE(setup.Driver().DeleteFileById(&path), CKR_OK);
    CardPath found;
    EXPECT_NE(setup.driver->FindFreeFileId(0, &found), CKR_OK);
    // The path stays empty on failure, so a caller cannot go on with a file id that was never
    // confirmed as free.
    EXPECT_EQ(found.length, 0u);
}

// ReadPublicKey accepts two forms of the key file. It returns the same key from both, and rewrites
// the native form as DER as a side effect, which must not turn a successful read into a failure.
TEST(CardSiemensDriver, NativePublicKeyIsRewrittenAsDerAfterTheRead)
{
    CardOsSetup setup(5);
    EVP_PKEY* rsa = TestKeys::Rsa();
    const Bytes modulus = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_N);
    const Bytes exponent = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_E);
    const cardsim::File* file = setup.card.Files().Mf().Child(0x5015)->Child(0x2201);
    // The first pass finds the native form and converts it; the second finds the DER left by the
    // first and must not write again.
    for (int read = 0; read < 2; ++read)
    {
        SCOPED_TRACE(read == 0 ? "native" : "DER");
        // The path names the DF and the reference names key 01; the public key itself comes from
        // file 2201.
        CardPath keyPath = PathOf("3F005015", 0x01);
        CardKeyRecord key;
        ASSERT_EQ(setup.driver->ReadPublicKey(&keyPath, &key), CKR_OK);
        EXPECT_EQ(key.valid, 1);
        EXPECT_EQ(key.keyType, CARD_KEY_RSA);
        EXPECT_EQ(key.keySize, 1024u);
        EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), modulus);
        EXPECT_EQ(Bytes(key.publicExponent, key.publicExponent + key.publicExponentLength), exponent);
        // The file now holds the SubjectPublicKeyInfo that OpenSSL reads.
        Bytes der = file->content;
        // The file stays longer than the 162-byte key, so the content is cut to the length of its
        // first TLV object before it is decoded.
        der.resize(CardTlvTotalLength(der.data(), der.size(), 1));
        PkeyPtr decoded = PublicKey(der);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(decoded.get(), rsa), 1);
        const auto headers = setup.Headers();
        // The DER form fits into one UPDATE BINARY at offset 0, so counting that header counts the
        // rewrites.
        const size_t writes = static_cast<size_t>(std::count(headers.begin(), headers.end(), "00D60000"));
        EXPECT_EQ(writes, read == 0 ? 1u : 0u) << "rewritten once, after the last READ BINARY";
        if (read == 0)
        {
            // The last command has to be the write: the key is read completely before the file it
            // came from is overwritten.
            EXPECT_EQ(headers.back().substr(0, 4), "00D6");
        }
        setup.card.ClearLog();
    }

    // A native file without room for the DER form: the rewrite fails, is
    // traced, and the key read is still returned; the file keeps its bytes.
    {
        // Exactly 140 bytes, with no room for the 162 of the DER form.
        const Bytes native = NativePublicKey(modulus, exponent);
        setup.card.Files().Mf().Child(0x5015)->Child(0x2201)->content = native;
        TraceCapture trace;
        CardPath keyPath = PathOf("3F005015", 0x01);
        CardKeyRecord key;
        ASSERT_EQ(setup.driver->ReadPublicKey(&keyPath, &key), CKR_OK);
        EXPECT_EQ(Bytes(key.modulus, key.modulus + key.modulusLength), modulus);
        EXPECT_TRUE(trace.Contains("CardSiemens - Failed to update public key file")) << trace.All();
        // A failed rewrite must leave no partial result, since the native form is then the only
        // public key in the file.
        EXPECT_EQ(file->content, native);
    }

    // A native file cut short is refused and not rewritten.
    setup.card.Files().Mf().Child(0x5015)->Child(0x2201)->content = FromHex("7F4903810180");
    // The file now holds a template with one 81 object of a single byte and no 82 object for the
    // exponent.
    CardPath keyPath = PathOf("3F005015", 0x01);
    CardKeyRecord key;
    EXPECT_EQ(setup.driver->ReadPublicKey(&keyPath, &key), CKR_DEVICE_ERROR);
    // The record is not marked valid, so callers can rely on the flag as well as on the return
    // value.
    EXPECT_EQ(key.valid, 0);
    EXPECT_EQ(setup.Headers().back(), "00B00000");
}

TEST(CardSiemensDriver, SerialNumberAndCardInformation)
{
    CardOsSetup setup(5);
    char serial[32];
    uint64_t length = sizeof serial;
    ASSERT_EQ(setup.driver->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), "12340012345678");
    EXPECT_EQ(setup.Commands(), std::vector<std::string>{"00CA018120"});
    // The serial number has 14 characters, yet room for 15 is refused: the driver asks for more
    // space than the text needs. Callers should pass a buffer with some reserve, such as the 32
    // bytes above.
    length = 15;
    EXPECT_EQ(setup.driver->GetSerialNumber(serial, &length), CKR_DEVICE_ERROR);

    // A card that answers 6D00 to SELECT: the card information is traced
    // once.
    cardsim::Personality personality = cardsim::CardOsCard(5);
    // Without a handler for A4 the card does not know SELECT, while it still answers the commands
    // that fetch the card information.
    personality.handlers.erase(0xA4);
    cardsim::Card card(personality);
    cardsim::SimReader reader(&card);
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
    TraceCapture trace;
    CardPath path = PathOf("3F005015");
    card.ClearLog();
    EXPECT_EQ(driver->SelectFile(&path, nullptr, nullptr), CKR_DEVICE_ERROR);
    EXPECT_TRUE(trace.Contains("CardSiemens - Info: 'CardOS V5.0 simulated card'")) << trace.All();
    EXPECT_TRUE(trace.Contains("CardSiemens - Life-cycle: 0x10"));
    EXPECT_TRUE(trace.Contains("CardSiemens - Free memory: 31250 bytes"));
    // The SELECT that fails, and three more commands for the card information.
    EXPECT_EQ(card.Log().size(), 4u);
    card.ClearLog();
    EXPECT_EQ(driver->SelectFile(&path, nullptr, nullptr), CKR_DEVICE_ERROR);
    EXPECT_EQ(card.Log().size(), 1u) << "the second 6D00 traces nothing more";
}

TEST(CardSiemensDriver, PinCommandsWithLocalReferences)
{
    CardOsSetup setup(5);
    PinRecord wrong = UserPin("654321");
    EXPECT_EQ(setup.driver->VerifyPinWithStatus(&wrong), CKR_PIN_INCORRECT);
    // Three tries less the wrong one leaves two. The list of commands below has no entry for this
    // call, so the number comes from what the driver already knows and costs no try.
    EXPECT_EQ(setup.driver->GetPinStatus(&wrong, false), 2u);
    PinRecord right = UserPin();
    EXPECT_EQ(setup.driver->VerifyPin(&right), CKR_OK);
    EXPECT_EQ(setup.Commands(),
              (std::vector<std::string>{"0020008106" + ToHex(Bytes{'6', '5', '4', '3', '2', '1'}),
                                        "0020008106" + ToHex(Bytes{'1', '2', '3', '4', '5', '6'})}));

    setup.card.ClearLog();
    PinRecord changed = UserPin("111111");
    // The data is the old PIN followed directly by the new one, 6 + 6 = 12 bytes, hence Lc 0C.
    EXPECT_EQ(setup.driver->ChangePin(&right, &changed), CKR_OK);
    EXPECT_EQ(setup.Commands(),
              std::vector<std::string>{"002400810C" + ToHex(Bytes{'1', '2', '3', '4', '5', '6'}) +
                                       ToHex(Bytes{'1', '1', '1', '1', '1', '1'})});
    EXPECT_EQ(setup.card.PinState(kUserPin).value, (Bytes{'1', '1', '1', '1', '1', '1'}));

    // Three wrong tries lock the PIN; the PUK resets it.
    for (int i = 0; i < 3; ++i)
        setup.driver->VerifyPin(&wrong);
    // The value is the correct one at this point, so the refusal can only come from the lock.
    EXPECT_EQ(setup.driver->VerifyPin(&changed), CKR_PIN_LOCKED);
    setup.card.AddPin(0x82, "87654321");
    // Tells the card which PIN may reset the user PIN; puk reaches it with reference 2, and local
    // again adds 0x80.
    setup.card.FindPin(kUserPin)->unblockReference = 0x82;
    setup.card.ClearLog();
    PinRecord puk = UserPin("87654321");
    puk.reference = 0x02;
    EXPECT_EQ(setup.driver->UnlockPin(&puk, &right), CKR_OK);
    // P2 names the PIN to be reset, 81, and not the PUK. The PUK and the new value are in the
    // data.
    ASSERT_EQ(setup.Headers(), std::vector<std::string>{"002C0081"});
    // UnlockPin has set the value of right, so 123456 is valid again in place of 111111.
    EXPECT_EQ(setup.driver->VerifyPin(&right), CKR_OK);
}

// A signature after login: SELECT, VERIFY, MSE and PSO.
TEST(CardSiemensDriver, CardOs5SignaturesDecryptionAndEcdhCheckedWithOpenSsl)
{
    CardOsSetup setup(5);
    EVP_PKEY* rsa = TestKeys::Rsa();
    EVP_PKEY* ec = TestKeys::Ec();
    const Bytes hash(32, 0x5C);
    CardPath rsaKey = PathOf("3F005015", 0x01);
    CardPath ecKey = PathOf("3F005015", 0x02);
    PinRecord pin = UserPin();

    // RSA PKCS#1 v1.5 of a SHA-256 DigestInfo.
    const Bytes digestInfo = cardsim::Concat(FromHex("3031300D060960864801650304020105000420"), hash);
    uint8_t signature[256];
    CardSpan in{digestInfo.size(), const_cast<uint8_t*>(digestInfo.data())};
    CardSpan out{sizeof signature, signature};
    ASSERT_EQ(setup.driver->Sign(CKM_RSA_PKCS, &rsaKey, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(setup.Headers(), (std::vector<std::string>{"00A40800", "00200081", "002241B6", "002A9E9A"}));
    // In the data of MSE, 84 01 01 names key 01 and 80 01 10 is the algorithm reference used for
    // RSA. The ECDSA case below differs in just these two values, 02 and 44.
    EXPECT_EQ(setup.Commands()[2], "002241B606840101800110");
    EXPECT_TRUE(RsaSha256Verifies(rsa, signature, out.length, hash));

    // ECDSA P-256: r || s, verified after DER encoding.
    setup.card.ClearLog();
    in = {hash.size(), const_cast<uint8_t*>(hash.data())};
    // The length of a span is room on the way in and result size on the way out. It is set anew
    // before each call, because otherwise the previous result would limit the next.
    out = {sizeof signature, signature};
    ASSERT_EQ(setup.driver->Sign(CKM_ECDSA, &ecKey, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(setup.Commands()[2], "002241B606840102800144");
    // For P-256 r and s have 32 bytes each, padded to that width, so the length does not vary as
    // it does with a DER signature.
    ASSERT_EQ(out.length, 64u);
    EXPECT_TRUE(EcdsaVerifies(ec, signature, 32, hash));

    // A 40-byte digest: 48 before any command.
    setup.card.ClearLog();
    // Forty bytes is not the length of a SHA-1 or SHA-2 digest. The refusal is CKR_DEVICE_ERROR,
    // 48 in decimal, and comes before VERIFY, so no PIN is sent for an operation that cannot
    // succeed.
    const Bytes odd(40, 0x01);
    in = {odd.size(), const_cast<uint8_t*>(odd.data())};
    out = {sizeof signature, signature};
    EXPECT_EQ(setup.driver->Sign(CKM_ECDSA, &ecKey, &pin, &in, &out), CKR_DEVICE_ERROR);
    EXPECT_TRUE(setup.card.Log().empty());

    // The card's RSA signature pads PKCS#1 v1.5, its DECIPHER removes it:
    // a raw or OAEP operation is refused before any command, never answered
    // with a PKCS#1 result.
    for (CK_MECHANISM_TYPE other : {CKM_RSA_X_509, CKM_RSA_PKCS_OAEP})
    {
        SCOPED_TRACE(other);
        // As long as the modulus, so the length gives no reason to refuse it and the mechanism
        // alone must be the cause.
        const Bytes block(128, 0x11);
        in = {block.size(), const_cast<uint8_t*>(block.data())};
        out = {sizeof signature, signature};
        EXPECT_EQ(setup.driver->Sign(other, &rsaKey, &pin, &in, &out), CKR_MECHANISM_INVALID);
        out = {sizeof signature, signature};
        EXPECT_EQ(setup.driver->Decrypt(other, 0, &rsaKey, &pin, &in, &out), CKR_MECHANISM_INVALID);
        EXPECT_TRUE(setup.card.Log().empty());
    }

    // Deciphering of an OpenSSL PKCS#1 cryptogram.
    const Bytes secret = FromHex("00112233445566778899AABBCCDDEEFF");
    Bytes cryptogram;
    ASSERT_TRUE(RsaEncrypt(rsa, secret, &cryptogram));
    ASSERT_EQ(cryptogram.size(), 128u);
    setup.card.ClearLog();
    uint8_t plain[256];
    in = {cryptogram.size(), cryptogram.data()};
    out = {sizeof plain, plain};
    ASSERT_EQ(setup.driver->Decrypt(CKM_RSA_PKCS, 0, &rsaKey, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + out.length), secret);
    EXPECT_EQ(setup.Headers(), (std::vector<std::string>{"00A40800", "00200081", "002241B8", "002A8086"}));

    // ECDH with a peer key made by OpenSSL: both sides get the same secret.
    PkeyPtr peer(EVP_EC_gen("prime256v1"), &EVP_PKEY_free);
    // An uncompressed P-256 point is the byte 04 followed by X and Y: 1 + 32 + 32 = 65 bytes.
    uint8_t point[65];
    size_t pointLength = sizeof point;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                              &pointLength),
              1);
    ASSERT_EQ(pointLength, 65u);
    Bytes expected;
    // Computed from the other side, with the peer's private key and the card's public key, so
    // agreement does not rest on the driver's own arithmetic.
    ASSERT_TRUE(EcdhSecret(peer.get(), ec, &expected));
    setup.card.ClearLog();
    uint8_t derived[64];
    // DeriveKey gets X and Y without the leading 04, hence the start at point + 1 and 64 bytes.
    CardSpan peerValue{64, point + 1};
    out = {sizeof derived, derived};
    ASSERT_EQ(setup.driver->DeriveKey(CKM_ECDH1_DERIVE, &ecKey, &pin, &peerValue, &out), CKR_OK);
    EXPECT_EQ(Bytes(derived, derived + out.length), expected);
    // Here MSE is the second command, while a signature sends it third, after VERIFY. The
    // algorithm also stands before the key in the data, so the bytes cannot be compared with those
    // of the signature cases.
    EXPECT_EQ(setup.Commands()[1], "002241B80680010B840102");
}

// CardOS 4.x: the raw private-key operation first, then the fallbacks when
// the card refuses COMPUTE DIGITAL SIGNATURE for the key.
TEST(CardSiemensDriver, CardOs4FallbackChains)
{
    EVP_PKEY* rsa = TestKeys::Rsa();
    // A PKCS#1 type 1 block of a DigestInfo, as a profile hands it for
    // CKM_RSA_X_509.
    const Bytes digestInfo = cardsim::Concat(FromHex("3021300906052B0E03021A05000414"), Bytes(20, 0x3A));
    Bytes block{0x00, 0x01};
    // The block is 00 01, then 90 bytes of FF, then 00 and the DigestInfo of 35 bytes: 2 + 90 + 1
    // + 35 = 128. The resize goes to 92, which counts the two bytes already there.
    block.resize(128 - digestInfo.size() - 1, 0xFF);
    block.push_back(0x00);
    block = cardsim::Concat(block, digestInfo);
    struct Row
    {
        const char* name;
        unsigned usage;
        std::vector<std::string> headers;
    };
    // With a decipher-only key the card refuses the whole block and then the payload. DECIPHER
    // finally works because RSA applies the same private-key operation to a block whether it signs
    // or deciphers. The PIN is presented again before each new attempt, so VERIFY appears three
    // times.
    const Row rows[] = {
        {"the card computes the raw block",
         cardsim::kUsageSign | cardsim::kUsageDecipher,
         {"00A40800", "00200081", "002241B6", "002A9E9A"}},
        {"a decipher-only key: the payload, then DECIPHER",
         cardsim::kUsageDecipher,
         {"00A40800", "00200081", "002241B6", "002A9E9A", "00200081", "002A9E9A", "002201B8", "00200081",
          "002A8086"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CardOsSetup setup(4, row.usage);
        CardPath key = PathOf("3F005015", 0x01);
        PinRecord pin = UserPin();
        uint8_t signature[256];
        CardSpan in{block.size(), block.data()};
        CardSpan out{sizeof signature, signature};
        ASSERT_EQ(setup.driver->Sign(CKM_RSA_X_509, &key, &pin, &in, &out), CKR_OK);
        EXPECT_EQ(setup.Headers(), row.headers);
        // OpenSSL recovers the block from the signature.
        CtxPtr ctx(EVP_PKEY_CTX_new(rsa, nullptr), &EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
        // Without padding, verify_recover returns the complete block raised from the signature, so
        // the comparison covers the padding as well. The padding can be set only after the init
        // call.
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
        Bytes recovered(128);
        size_t n = recovered.size();
        ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, signature, out.length), 1);
        recovered.resize(n);
        EXPECT_EQ(recovered, block);
        if (row.usage == cardsim::kUsageDecipher)
        {
            // Index 5 is the second signature command. Its length 23 is the 35 bytes of the
            // DigestInfo: the driver has removed the padding and leaves it to the card to add it.
            EXPECT_EQ(setup.Commands()[5], "002A9E9A23" + ToHex(digestInfo) + "00") << "the payload alone";
        }

        // Deciphering: the raw block either way.
        const Bytes secret = FromHex("0102030405060708");
        Bytes cryptogram;
        ASSERT_TRUE(RsaEncrypt(rsa, secret, &cryptogram));
        ASSERT_EQ(cryptogram.size(), 128u);
        setup.card.ClearLog();
        uint8_t plain[256];
        in = {cryptogram.size(), cryptogram.data()};
        out = {sizeof plain, plain};
        ASSERT_EQ(setup.driver->Decrypt(CKM_RSA_X_509, 0, &key, &pin, &in, &out), CKR_OK);
        // For CKM_RSA_X_509 the driver hands back the full 128 bytes with the padding still on;
        // removing it is the caller's task.
        ASSERT_EQ(out.length, 128u);
        // Byte 1 is the PKCS#1 block type: 02 for encryption, where the signature block above has
        // 01. The 8 bytes of the secret stand at the end, at 120 to 127.
        EXPECT_EQ(plain[1], 0x02);
        EXPECT_EQ(Bytes(plain + 128 - secret.size(), plain + 128), secret);
        // A key that may sign deciphers through the signature command, since the raw operation is
        // the same. The decipher-only key is refused there and goes on to DECIPHER, this time
        // without a second VERIFY.
        const std::vector<std::string> decryptHeaders =
            row.usage == cardsim::kUsageDecipher
                ? std::vector<std::string>{"00A40800", "00200081", "002201B6",
                                           "002A9E9A", "002201B8", "002A8086"}
                : std::vector<std::string>{"00A40800", "00200081", "002201B6", "002A9E9A"};
        EXPECT_EQ(setup.Headers(), decryptHeaders);
    }
}

// The PKCS#15 image of tests/data through the driver: the directory files
// read as the image holds them, and each key signs so that the public key of
// its certificate, read from the card, verifies.
TEST(CardSiemensDriver, Pkcs15ImageReadsAndSignsThroughTheDriver)
{
    cardsim::Card card(cardsim::CardOsCard(5));
    std::string error;
    ASSERT_TRUE(cardsim::LoadCardImage(card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
        << error;
    cardsim::SimReader reader(&card);
    ASSERT_TRUE(reader.Initialize());
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(reader.Open(atr, &atrLength, nullptr, 0), CKR_OK);
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
    ASSERT_NE(driver, nullptr);
    PinRecord none;
    // A TLV count of 0 returns the whole file, 1 just its first object. The buffer starts with
    // room for 4096 bytes and is cut to the length that ReadFile reports.
    auto read = [&](const std::string& path, uint8_t tlvCount)
    {
        CardPath file = PathOf(path);
        Bytes buffer(4096);
        CardSpan out{buffer.size(), buffer.data()};
        EXPECT_EQ(driver->ReadFile(&file, &out, &none, tlvCount), CKR_OK) << path;
        buffer.resize(out.length);
        return buffer;
    };
    const cardsim::File* app = card.Files().Mf().Child(0x5015);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(read("3F002F00", 1), card.Files().Mf().Child(0x2F00)->content);
    // Each id is split into its high and low byte to form the last two bytes of the path, so
    // 0x5031 gives 3F0050155031.
    for (uint16_t fid : {0x5031, 0x5032, 0x4401, 0x4402, 0x4403})
        EXPECT_EQ(
            read("3F005015" + ToHex(Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}), 0),
            app->Child(fid)->content);

    PinRecord pin = UserPin();
    const Bytes hash(32, 0x77);
    const Bytes digestInfo = cardsim::Concat(FromHex("3031300D060960864801650304020105000420"), hash);
    struct Row
    {
        const char* certificate;
        uint8_t key;
        CK_MECHANISM_TYPE mechanism;
        // Points to a buffer of the test: the RSA key gets the DigestInfo, the EC key the bare
        // hash, as their mechanisms expect.
        const Bytes* input;
    };
    for (const Row& row :
         {Row{"3F0050154301", 0x01, CKM_RSA_PKCS, &digestInfo}, Row{"3F0050154302", 0x02, CKM_ECDSA, &hash}})
    {
        SCOPED_TRACE(row.certificate);
        // The count of 1 stops at the end of the certificate, so bytes after it in the file are
        // not handed to d2i_X509.
        const Bytes certificate = read(row.certificate, 1);
        const uint8_t* p = certificate.data();
        std::unique_ptr<X509, decltype(&X509_free)> x509(
            d2i_X509(nullptr, &p, static_cast<long>(certificate.size())), &X509_free);
        ASSERT_NE(x509, nullptr);
        // The key still belongs to x509 and must not be freed here; it is valid as long as the
        // certificate.
        EVP_PKEY* publicKey = X509_get0_pubkey(x509.get());
        CardPath key = PathOf("3F005015", row.key);
        uint8_t signature[512];
        CardSpan in{row.input->size(), const_cast<uint8_t*>(row.input->data())};
        CardSpan out{sizeof signature, signature};
        ASSERT_EQ(driver->Sign(row.mechanism, &key, &pin, &in, &out), CKR_OK);
        if (row.mechanism == CKM_RSA_PKCS)
            EXPECT_TRUE(RsaSha256Verifies(publicKey, signature, out.length, hash));
        else
        {
            // Guards the next line, which takes the signature as two halves of 32 bytes.
            ASSERT_EQ(out.length, 64u);
            EXPECT_TRUE(EcdsaVerifies(publicKey, signature, 32, hash));
        }
    }
}

} // namespace
