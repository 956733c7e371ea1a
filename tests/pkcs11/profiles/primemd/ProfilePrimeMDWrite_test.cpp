// The PrimeMD profile's writing side over the simulated IDPrime MD card in
// process, on the card with room (tests/data/gemplus/idprime-md-room.txt:
// six containers, container 0 protected): keys imported from OpenSSL and
// generated on the card, certificates, data records, labels and names read
// back by a fresh profile; signatures checked by OpenSSL; the refusals of
// the edge list; the reset around the protected container; and a card that
// refuses one write at a time, after which nothing is left half-made.
#include "pkcs11/cards/gemplus/CCardGemaltoIDPrimeMD.h"
#include "pkcs11/profiles/ModuleFileTools.h"
#include "pkcs11/profiles/ProfileFakes.h"
#include "pkcs11/profiles/ProfileFeatures.h"
#include "pkcs11/profiles/primemd/CProfilePrimeMD.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/gemplus/GemplusCards.h"
#include "pkcs11/cards/gemplus/GemplusBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace primemd_write_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;

// The references of the room card's free key map slots.
const uint8_t kFreeReferences[] = {0x03, 0x04, 0x05, 0x06, 0x07};

// The room card, its driver and profiles; refuse(n) makes the n-th card
// write (UPDATE BINARY, CREATE FILE, PUT DATA, key generation) from then on
// fail with 6581.
struct Card
{
    // The handlers installed here capture this, so a Card has to stay where it was built for as
    // long as its simulated card runs. The wrapping happens inside the personality callback, which
    // reaches the handler table through p.
    Card()
        : bench(cardsim::IdPrimeMdCard(),
                [this](cardsim::Personality& p)
                {
                    for (auto& [ins, handler] : p.handlers)
                    {
                        // Only instructions that add or change card content are counted. DELETE
                        // FILE (E4) is not in the list and passes uncounted, so a refusal never
                        // hits the deletions of a clean-up.
                        const bool write =
                            ins == 0xD6 || ins == 0xE0 || ins == 0xDB || ins == 0x46 || ins == 0x47;
                        // handler is a reference to the table entry that the next statement
                        // overwrites. The original has to be copied first, or the wrapper would
                        // call itself.
                        cardsim::Handler inner = handler;
                        handler = [this, inner, write](cardsim::Card& c, const cardsim::CommandApdu& apdu)
                        {
                            // refuseAt is tested before the increment, so writes stays 0 while
                            // refusing is off. With Refuse(3) the first two writes pass, the third
                            // makes writes equal 3 and fails, and the fourth passes again because
                            // the test is for equality. Writes that undo a failed operation can
                            // therefore succeed.
                            if (write && refuseAt != 0 && ++writes == refuseAt)
                            {
                                ++refused;
                                // The status is returned without calling inner, so the refused
                                // command leaves the simulated card untouched.
                                return cardsim::ResponseApdu(0x6581);
                            }
                            return inner(c, apdu);
                        };
                    }
                })
    {
        // card and driver are plain pointers into objects that bench owns; they are valid only
        // while bench lives.
        card = bench.card.get();
        driver = dynamic_cast<CCardGemaltoIDPrimeMD*>(bench.driver.get());
        EXPECT_NE(driver, nullptr);
        std::string error;
        EXPECT_TRUE(
            cardsim::LoadCardImage(*card, cardsim::TestDataPath("gemplus/idprime-md-room.txt"), &error))
            << error;
        // This record is a template: Pin() hands out copies of it, so formatting done by a profile
        // never reaches it.
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>("1234"), 4);
    }
    std::unique_ptr<CProfilePrimeMD> Profile()
    {
        // Profiles made here share one driver and one card, and only the profile's own state
        // starts afresh. Reading through a second profile therefore shows what reached the card
        // rather than what the first one remembered.
        auto profile = std::make_unique<CProfilePrimeMD>(driver, nullptr);
        EXPECT_EQ(profile->Initialize(), CKR_OK);
        return profile;
    }
    // A fresh PIN record (the profile formats the one it is given).
    PinRecord* Pin()
    {
        // The vector holds the records through unique_ptr, so a pointer returned earlier stays
        // valid when the vector grows. The records live until the Card is destroyed.
        pins.push_back(std::make_unique<PinRecord>(pin));
        return pins.back().get();
    }
    Bytes File(uint16_t fileId)
    {
        // A missing file and an empty one both give empty bytes. Tests that need to know a file is
        // gone ask Child() for nullptr instead.
        cardsim::File* f = card->Files().Mf().Child(fileId);
        return f != nullptr ? f->content : Bytes{};
    }
    // Every EF but the counters (cardcf, the card information).
    std::map<uint16_t, Bytes> Files()
    {
        // The snapshot copies the contents, so it can be compared after the card has changed. Only
        // direct children of the MF are looked at, and a changed counter alone does not make two
        // snapshots differ.
        std::map<uint16_t, Bytes> out;
        for (const auto& f : card->Files().Mf().Children())
            if (f->fid != 0x0202 && f->fid != 0x0001)
                out[f->fid] = f->content;
        return out;
    }
    // Reports which of the five free references hold a key. The protected key's reference 0x01 is
    // not among them, so an unused room card gives an empty set.
    std::set<uint8_t> Keys()
    {
        std::set<uint8_t> out;
        for (uint8_t r : kFreeReferences)
            if (card->FindKey(r) != nullptr)
                out.insert(r);
        return out;
    }
    // Counting starts at this call: writes made earlier, for instance while preparing the card, do
    // not count towards n. n is 1 for the next write, and 0 turns refusing off.
    void Refuse(int n)
    {
        refuseAt = n;
        writes = 0;
        refused = 0;
    }

    // These three counters are declared ahead of bench because members are initialised in
    // declaration order. The handlers that read them are installed during bench's construction.
    int refuseAt = 0;
    int writes = 0;
    int refused = 0;
    gemplus_bench::Bench bench;
    cardsim::Card* card;
    CCardGemaltoIDPrimeMD* driver;
    PinRecord pin;
    std::vector<std::unique_ptr<PinRecord>> pins;
};

// Makes a view, not a copy: bytes has to outlive the use of the result. Empty bytes become a null
// pointer with length 0.
ProfileBytes Of(const Bytes& bytes)
{
    return ProfileBytes{bytes.size(), bytes.empty() ? nullptr : bytes.data()};
}

// A literal (or a string that outlives the call).
ProfileBytes Of(const std::string& text)
{
    // The pointer goes into text itself. A temporary string dies at the end of the full
    // expression, which is why callers that store the view first put the text into a named or
    // static string.
    return ProfileBytes{text.size(), reinterpret_cast<const uint8_t*>(text.data())};
}

// Copies the viewed bytes so that the result no longer depends on who owns them. A null pointer
// with length 0 gives an empty vector.
Bytes BytesOf(const ProfileBytes& bytes)
{
    return Bytes(bytes.data, bytes.data + bytes.length);
}

// One listed key or certificate, with the id and label held as copies instead of views.
struct Listed
{
    CardPath path;
    Bytes id;
    std::string label;
    uint64_t flags = 0;
};

// Walks the profile's enumeration of certificates or private keys. counter carries the position
// from call to call: it starts at 0 here and is passed back unchanged by this loop.
std::vector<Listed> List(CProfile& profile, bool certificates)
{
    std::vector<Listed> out;
    uint64_t counter = 0;
    for (;;)
    {
        Listed l;
        uint64_t type = 0;
        ProfileBytes id, label;
        const CK_RV rv =
            certificates ? profile.LoadCertificates(&type, &l.path, &id, &label, &l.flags, &counter)
                         : profile.LoadPrivateKeys(&type, &l.path, &id, &label, &l.flags, &counter, nullptr);
        // The first answer other than CKR_OK ends the list, so an error looks the same as the end.
        // That is why the tests assert the size before they index an entry.
        if (rv != CKR_OK)
            return out;
        l.id = BytesOf(id);
        l.label = std::string(label.data, label.data + label.length);
        out.push_back(l);
    }
}

// One data object as read back; value is copied out of the path, where the profile puts the
// content.
struct Data
{
    CardPath path;
    std::string label;
    Bytes value;
};

// The data objects of the card's files (not the built-in ones).
std::vector<Data> DataObjects(CProfile& profile, PinRecord* pin)
{
    std::vector<Data> out;
    uint64_t counter = 0;
    for (;;)
    {
        Data d;
        uint64_t number = 0, flags = 0;
        ProfileBytes label, application, objectId;
        if (profile.LoadDataObjects(&number, &d.path, &label, &application, &objectId, &flags, &counter,
                                    pin) != CKR_OK)
            return out;
        // Built-in objects are recognised by their object number and skipped. WriteData uses the
        // number 7, so what the tests write is kept.
        if (number == PROFILE_DATA_OBJECT_ID)
            continue;
        d.label = std::string(label.data, label.data + label.length);
        // LoadDataObjects has no separate output for the content; it arrives in the value part of
        // the path.
        d.value = Bytes(d.path.value, d.path.value + d.path.valueLength);
        out.push_back(d);
    }
}

// An OpenSSL RSA key of 2048 bits, shared by the tests, and its
// self-signed certificate.
struct OpenSslKey
{
    OpenSslKey()
    {
        key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1111);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // The certificate is valid from now for 86400 seconds, one day, so it does not depend on a
        // fixed date.
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Written"), -1, -1, 0);
        // The subject is also set as issuer and the key signs its own certificate, so no second
        // key is needed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        // The first i2d_X509 call, with a null output, only returns the DER length. The second one
        // writes and moves its pointer past the end, so it gets the copy p rather than the
        // buffer's own pointer.
        const int n = i2d_X509(cert, nullptr);
        certificate.resize(static_cast<size_t>(n));
        unsigned char* p = certificate.data();
        i2d_X509(cert, &p);
        X509_free(cert);
    }
    ~OpenSslKey() { EVP_PKEY_free(key); }
    static OpenSslKey& Shared()
    {
        // The key is generated at the first call and kept until the program ends, so tests in one
        // process pay for a single RSA generation and compare against the same certificate.
        static OpenSslKey shared;
        return shared;
    }
    // The key as the token layer hands it to the profile for an import.
    std::unique_ptr<CardKeyRecord> Record() const
    {
        auto record = std::make_unique<CardKeyRecord>();
        record->valid = 1;
        record->keyType = CARD_KEY_RSA;
        record->keySize = 2048;
        // Each row ties an OpenSSL parameter to the record's field and its length. A 2048-bit
        // modulus takes 2048 / 8 = 256 bytes and each CRT part half of that, 128. Size 0 means the
        // number's own length, used for the public exponent: 65537 is stored as the 3 bytes 01 00
        // 01.
        struct Part
        {
            const char* name;
            uint8_t* field;
            uint64_t* length;
            int size;
        } parts[] = {
            {OSSL_PKEY_PARAM_RSA_N, record->modulus, &record->modulusLength, 256},
            {OSSL_PKEY_PARAM_RSA_E, record->publicExponent, &record->publicExponentLength, 0},
            {OSSL_PKEY_PARAM_RSA_D, record->privateExponent, &record->privateExponentLength, 256},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, record->primeP, &record->primePLength, 128},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, record->primeQ, &record->primeQLength, 128},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, record->exponentP, &record->exponentPLength, 128},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, record->exponentQ, &record->exponentQLength, 128},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, record->coefficient, &record->coefficientLength, 128}};
        for (const Part& part : parts)
        {
            // With a null pointer passed in, OpenSSL allocates the number, so each turn of the
            // loop has to free it.
            BIGNUM* bn = nullptr;
            EXPECT_EQ(EVP_PKEY_get_bn_param(key, part.name, &bn), 1);
            const int size = part.size != 0 ? part.size : BN_num_bytes(bn);
            // Values are padded with leading zeros to the fixed size. A private exponent or CRT
            // part may happen to be shorter; without padding the field length would vary from one
            // generated key to the next.
            BN_bn2binpad(bn, part.field, size);
            *part.length = static_cast<uint64_t>(size);
            BN_free(bn);
        }
        return record;
    }
    EVP_PKEY* key = nullptr;
    Bytes certificate;
};

// The ids of the files added, removed or changed.
std::string Changed(const std::map<uint16_t, Bytes>& before, const std::map<uint16_t, Bytes>& after)
{
    // Builds a readable difference: an id followed by "+" for an added file, "~" for changed
    // content and "-" for a removed one. An empty string means both snapshots are equal, and
    // otherwise a failing test prints which files differ.
    std::string out;
    for (const auto& [fid, content] : after)
        if (before.count(fid) == 0 || before.at(fid) != content)
            out += cardsim::ToHex(Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}) +
                   (before.count(fid) == 0 ? "+ " : "~ ");
    // The first loop walks only the files present afterwards, so removed ones need this second
    // pass.
    for (const auto& [fid, content] : before)
        if (after.count(fid) == 0)
            out += cardsim::ToHex(Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}) + "- ";
    return out;
}

// The card's PKCS#1 signature of SHA-256(data), made through the profile.
Bytes Sign(CProfile& profile, CardPath path, PinRecord* pin, const Bytes& data)
{
    // CKM_RSA_PKCS pads its input but neither hashes nor wraps it, so the DigestInfo is built
    // here. These 19 bytes are its SHA-256 header; with the 32 digest bytes appended the input is
    // 51 bytes long.
    Bytes info = FromHex("3031300d060960864801650304020105000420");
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    info.insert(info.end(), digest, digest + 32);
    // output.length goes in as the capacity, 512 bytes, and comes back as the signature's length,
    // 256 for a 2048-bit key. The buffer is then cut to it.
    Bytes signature(512);
    CardSpan input{info.size(), info.data()};
    CardSpan output{signature.size(), signature.data()};
    // A failure gives an empty signature, which no verification accepts, so callers need no
    // separate check of the return code.
    if (profile.Sign(CKM_RSA_PKCS, &path, pin, &input, &output) != CKR_OK)
        return {};
    signature.resize(static_cast<size_t>(output.length));
    return signature;
}

// The import of the shared key into the id.
CK_RV Import(Card& c, CProfile& profile, uint64_t flags, CardPath* path, const std::string& id = "imported")
{
    // flags is a by-value parameter, so changes the profile makes to it end here. A test that
    // wants to see the resulting flags has to call CreatePrivateKey itself. Importing twice with
    // the default id makes a duplicate CKA_ID.
    auto record = OpenSslKey::Shared().Record();
    static const std::string kKeyLabel = "Imported key";
    const ProfileBytes label = Of(kKeyLabel);
    const ProfileBytes idBytes = Of(id);
    return profile.CreatePrivateKey(CKK_RSA, &label, &idBytes, record.get(), &flags, c.Pin(), path);
}

// The certificate belongs to the shared key, and id selects the container: it has to be the CKA_ID
// of a key already on the card, or the profile refuses.
CK_RV WriteCertificate(Card& c, CProfile& profile, const std::string& id, CardPath* path)
{
    static const std::string kCertificateLabel = "Imported certificate";
    const ProfileBytes label = Of(kCertificateLabel);
    const ProfileBytes idBytes = Of(id);
    const ProfileBytes value = Of(OpenSslKey::Shared().certificate);
    return profile.CreateCertificate(0, &label, &idBytes, &value, 0, c.Pin(), path);
}

CK_RV WriteData(Card& c, CProfile& profile, const std::string& label, const std::string& value,
                uint64_t flags, CardPath* path)
{
    static const std::string kApplication = "notes";
    const ProfileBytes l = Of(label), v = Of(value), application = Of(kApplication);
    // An object id of length 0. It still takes a place in the stored record, as the empty field 83
    // 00.
    const ProfileBytes none{};
    return profile.CreateDataObject(7, &l, &application, &none, &v, flags, c.Pin(), path);
}

// Follows one imported key through its whole life: written, read back by a second profile, used to
// sign, then deleted and checked by a third profile.
TEST(ProfilePrimeMDWrite, ImportedKeyAndItsCertificateReadBackAndSignForOpenSsl)
{
    Card c;
    auto profile = c.Profile();
    CardPath keyPath;
    uint64_t flags = kObjectSign | kObjectEncrypt | kObjectPrivate;
    auto record = OpenSslKey::Shared().Record();
    static const std::string kKeyLabel = "Imported key";
    const ProfileBytes label = Of(kKeyLabel);
    const std::string idText = "imported";
    const ProfileBytes id = Of(idText);
    ASSERT_EQ(profile->CreatePrivateKey(CKK_RSA, &label, &id, record.get(), &flags, c.Pin(), &keyPath),
              CKR_OK);
    // flags is read and written by the profile: neither of these two bits was passed in, and both
    // are set on return.
    EXPECT_EQ(flags & (kObjectLocal | kObjectKeyRead), kObjectLocal | kObjectKeyRead);
    CardPath certificatePath;
    ASSERT_EQ(WriteCertificate(c, *profile, "imported", &certificatePath), CKR_OK);
    EXPECT_EQ(BytesOf(ProfileBytes{certificatePath.valueLength, certificatePath.value}),
              OpenSslKey::Shared().certificate);

    // A fresh profile: the key in the first free container with its name,
    // the certificate listed in the file list under the same id.
    auto fresh = c.Profile();
    std::vector<Listed> keys = List(*fresh, false);
    // Entry 0 is the key of the protected container that the room card starts with; the import is
    // entry 1 and sits in container 1.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(std::string(keys[1].id.begin(), keys[1].id.end()), "imported");
    EXPECT_EQ(keys[1].label, "Imported key");
    EXPECT_EQ(keys[1].path.reference, keyPath.reference);
    std::vector<Listed> certificates = List(*fresh, true);
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(std::string(certificates[1].id.begin(), certificates[1].id.end()), "imported");
    EXPECT_EQ(certificates[1].label, "Imported certificate");
    ASSERT_NE(fresh->FindFile("mscp", "kxc01"), nullptr);
    // The file name ends in the container index, 01 here. The file id is kept in a variable
    // because the directory entry is gone by the time the deletion is checked.
    const uint16_t certificateFile = fresh->FindFile("mscp", "kxc01")->fileId;
    EXPECT_EQ(c.File(certificateFile), OpenSslKey::Shared().certificate);
    // Key information: in use, imported (flags 0), PIN1's credential.
    EXPECT_EQ(fresh->keyInfo[1].inUse, 1);
    EXPECT_EQ(fresh->keyInfo[1].exchangeFlags, 0);
    EXPECT_EQ(fresh->keyInfo[1].exchangeBits, 2048);
    EXPECT_EQ(fresh->keyInfo[1].credentialMask, 1);

    const Bytes data = {'w', 'r', 'i', 't', 't', 'e', 'n'};
    const Bytes signature = Sign(*fresh, keys[1].path, c.Pin(), data);
    // The signature comes from the card's copy of the key and is checked with OpenSSL's
    // certificate, so a wrongly imported key part would show up here.
    EXPECT_TRUE(cardsim::test::VerifiesWithCertificate(OpenSslKey::Shared().certificate, data, signature));

    // Deleted again: the file, its list entry, the container and its slot.
    ASSERT_EQ(fresh->DestroyCertificate(&certificates[1].path, c.Pin()), CKR_OK);
    ASSERT_EQ(fresh->DestroyPrivateKey(&keys[1].path, c.Pin()), CKR_OK);
    auto after = c.Profile();
    EXPECT_EQ(List(*after, false).size(), 1u);
    EXPECT_EQ(List(*after, true).size(), 1u);
    EXPECT_EQ(after->FindFile("mscp", "kxc01"), nullptr);
    EXPECT_EQ(c.card->Files().Mf().Child(certificateFile), nullptr);
    EXPECT_EQ(after->keyInfo[1].inUse, 0);
    // Apart from the protected key's slot 0x01, each key map entry has to be back to kind 0, so
    // the reference is free for the next key.
    for (const PrimeMdKeyMapEntry& e : after->keyMap)
        EXPECT_TRUE(e.reference == 0x01 || e.kind == 0) << int(e.reference);
}

TEST(ProfilePrimeMDWrite, GeneratedKeyTakesTheSlotsContainerAndKeepsItsLabels)
{
    Card c;
    auto profile = c.Profile();
    auto record = std::make_unique<CardKeyRecord>();
    record->keyType = CARD_KEY_RSA;
    record->keySize = 2048;
    record->publicExponentLength = 3;
    // Sets the exponent 01 00 01 (65537). The middle byte is not written and relies on the record
    // being zeroed when it was created.
    record->publicExponent[0] = 1, record->publicExponent[2] = 1;
    const Bytes idBytes = FromHex("61");
    const ProfileBytes id = Of(idBytes);
    const std::string privateText = "private", publicText = "public";
    const ProfileBytes privateLabel = Of(privateText), publicLabel = Of(publicText);
    CardPath publicPath, privatePath;
    ASSERT_EQ(profile->GenerateKeyPair(CKK_RSA, &id, &publicLabel, &privateLabel, 0,
                                       kObjectSign | kObjectEncrypt, c.Pin(), record.get(), &publicPath,
                                       &privatePath),
              CKR_OK);
    // Both halves share one key reference on the card, so the two paths have to agree.
    EXPECT_EQ(publicPath.reference, privatePath.reference);
    auto fresh = c.Profile();
    std::vector<Listed> keys = List(*fresh, false);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].id, FromHex("61"));
    EXPECT_EQ(keys[1].label, "private");
    EXPECT_EQ(fresh->keyInfo[1].exchangeFlags, 1);
    // The key map slot of the reference names its container.
    bool named = false;
    // The slot is searched for by the reference the profile returned instead of by a fixed
    // position: reference, kind and container have to match in the same entry.
    for (const PrimeMdKeyMapEntry& e : fresh->keyMap)
        named = named || (e.reference == privatePath.reference && e.kind == 1 && e.container == 1);
    EXPECT_TRUE(named);
    ASSERT_NE(fresh->FindFile("Vexlo", "labels"), nullptr);
    // The container's name is the id's (printable: behind "Vexlo-0-").
    EXPECT_EQ(fresh->containers[1].NameText(), "Vexlo-0-a");
    // Renamed: the container map carries the new id.
    ASSERT_EQ(fresh->SetId(CKO_PRIVATE_KEY, &keys[1].path, &privateLabel, c.Pin()), CKR_OK);
    EXPECT_EQ(c.Profile()->containers[1].NameText(), "Vexlo-0-private");
}

TEST(ProfilePrimeMDWrite, DataObjectsTakeTheLowestFreeIndexAndChange)
{
    Card c;
    auto profile = c.Profile();
    CardPath first, second, secret;
    ASSERT_EQ(WriteData(c, *profile, "first", "one", kObjectModifiable, &first), CKR_OK);
    ASSERT_EQ(WriteData(c, *profile, "second", "two", 0, &second), CKR_OK);
    ASSERT_EQ(WriteData(c, *profile, "secret", "three", kObjectPrivate, &secret), CKR_OK);
    // The low byte is the object's index and the high byte tells public (D0) from private (D1).
    // The index is shared by both kinds: the private object written third gets D102, not D100.
    EXPECT_EQ(Bytes(first.path, first.path + first.length), FromHex("D000"));
    EXPECT_EQ(Bytes(second.path, second.path + second.length), FromHex("D001"));
    EXPECT_EQ(Bytes(secret.path, secret.path + secret.length), FromHex("D102"));
    EXPECT_EQ(std::string(first.value, first.value + first.valueLength), "one");
    // The file is the record: object number, flags, application, id, label
    // and value, read back by a fresh profile.
    // ("notes", "first", "one").
    EXPECT_EQ(c.File(0xD000), FromHex("301B 800107 810101 82056E6F746573 8300 84056669727374 85036F6E65"));
    ASSERT_EQ(profile->DestroyDataObject(&second, c.Pin()), CKR_OK);
    EXPECT_EQ(c.card->Files().Mf().Child(0xD001), nullptr);
    CardPath third;
    ASSERT_EQ(WriteData(c, *profile, "third", "four", 0, &third), CKR_OK);
    // Index 1 was freed by the deletion and is taken again, although index 2 is in use and 3 would
    // be the next higher one.
    EXPECT_EQ(Bytes(third.path, third.path + third.length), FromHex("D001"));
    const std::string changedText = "changed value";
    const ProfileBytes changed = Of(changedText);
    // The new value is 13 bytes where the old one was 3, so the record grows and its lengths
    // change with it.
    ASSERT_EQ(profile->SetValue(CKO_DATA, &first, &changed, c.Pin()), CKR_OK);
    const std::string renamedText = "renamed";
    const ProfileBytes relabel = Of(renamedText);
    ASSERT_EQ(profile->SetLabel(CKO_DATA, &third, &relabel, c.Pin()), CKR_OK);

    auto fresh = c.Profile();
    // Without a PIN record the private object is left out, giving two entries; with one it is
    // listed as the third.
    std::vector<Data> listed = DataObjects(*fresh, nullptr);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].label, "first");
    EXPECT_EQ(std::string(listed[0].value.begin(), listed[0].value.end()), "changed value");
    EXPECT_EQ(listed[1].label, "renamed");
    listed = DataObjects(*fresh, c.Pin());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Data& d) { return d.label == "secret"; }));
}

TEST(ProfilePrimeMDWrite, EdgeRefusalsAndAnswersWithoutWriting)
{
    Card c;
    auto profile = c.Profile();
    TraceCapture trace;
    // Taken before the first refusal, and compared after each group of refused calls to show that
    // no file was touched.
    const std::map<uint16_t, Bytes> before = c.Files();
    // An extractable key is refused before anything is written.
    CardPath path;
    EXPECT_EQ(Import(c, *profile, kObjectExtractable, &path), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Key may not be extractable"));
    EXPECT_EQ(c.Files(), before);
    EXPECT_TRUE(c.Keys().empty());
    // The protected key's container cannot be deleted; its public key
    // answers 0 and nothing changes.
    std::vector<Listed> keys = List(*profile, false);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(profile->DestroyPrivateKey(&keys[0].path, c.Pin()), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile->DestroyPublicKey(&keys[0].path, c.Pin()), CKR_OK);
    std::vector<Listed> certificates = List(*profile, true);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(profile->DestroyCertificate(&certificates[0].path, c.Pin()), CKR_FUNCTION_FAILED);
    EXPECT_EQ(c.Files(), before);
    // The "UpdateCount" object set to the card's own value.
    CardPath counter;
    // The path of this object is the file id of cardcf itself, 0202. c.Files() leaves that file
    // out, so the test reads it directly through c.File().
    const uint8_t cardcf[2] = {0x02, 0x02};
    counter.SetPath(cardcf, 2);
    const Bytes same = c.File(0x0202);
    const ProfileBytes sameValue = Of(same);
    EXPECT_EQ(profile->SetValue(CKO_DATA, &counter, &sameValue, c.Pin()), CKR_ATTRIBUTE_VALUE_INVALID);
    Bytes other = same;
    // Byte 5 is the high byte of the file counter, so flipping its lowest bit moves that counter
    // by 256. Any differing value would do, since only an equal one is refused.
    other[5] ^= 1;
    const ProfileBytes otherValue = Of(other);
    EXPECT_EQ(profile->SetValue(CKO_DATA, &counter, &otherValue, c.Pin()), CKR_OK);
    EXPECT_EQ(c.File(0x0202), other);
    EXPECT_EQ(profile->SetValue(CKO_CERTIFICATE, &certificates[0].path, &otherValue, c.Pin()),
              CKR_ATTRIBUTE_READ_ONLY);

    // The same CKA_ID twice; a second certificate for a container.
    ASSERT_EQ(Import(c, *profile, kObjectSign | kObjectEncrypt, &path), CKR_OK);
    EXPECT_EQ(Import(c, *profile, kObjectSign | kObjectEncrypt, &path), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - ID already used"));
    CardPath certificate;
    ASSERT_EQ(WriteCertificate(c, *profile, "imported", &certificate), CKR_OK);
    CardPath again;
    // The container already holds a certificate, so a second one is refused. Once the first is
    // deleted the same call succeeds, which shows that the refusal depends on the card's state.
    EXPECT_EQ(WriteCertificate(c, *profile, "imported", &again), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(profile->DestroyCertificate(&certificate, c.Pin()), CKR_OK);
    EXPECT_EQ(WriteCertificate(c, *profile, "imported", &again), CKR_OK);
    EXPECT_EQ(WriteCertificate(c, *profile, "no such key", &again), CKR_FUNCTION_FAILED);
}

TEST(ProfilePrimeMDWrite, LabelsStayOffTheCardWhenStoreLabelIsOff)
{
    Card c;
    auto profile = c.Profile();
    // The setting is changed on this profile object only. The profiles created further down for
    // reading are new ones.
    profile->storeLabel = false;
    profile->labelsRead = true;
    TraceCapture trace;
    std::vector<Listed> certificates = List(*profile, true);
    ASSERT_EQ(certificates.size(), 1u);
    const std::string notKept = "not kept";
    const ProfileBytes label = Of(notKept);
    // A blocked label still answers CKR_OK: the caller sees no error, and only the trace and the
    // absent labels file show that nothing was stored.
    EXPECT_EQ(profile->SetLabel(CKO_CERTIFICATE, &certificates[0].path, &label, c.Pin()), CKR_OK);
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Store label BLOCKED by configuration"));
    EXPECT_EQ(profile->FindFile("Vexlo", "labels"), nullptr);
    EXPECT_EQ(List(*c.Profile(), true)[0].label, "");
    // On, the label is kept in a new labels file.
    profile->storeLabel = true;
    EXPECT_EQ(profile->SetLabel(CKO_CERTIFICATE, &certificates[0].path, &label, c.Pin()), CKR_OK);
    EXPECT_EQ(List(*c.Profile(), true)[0].label, "not kept");
}

TEST(ProfilePrimeMDWrite, ResetKeepsTheProtectedContainerAndEmptiesTheOthers)
{
    Card c;
    auto profile = c.Profile();
    CardPath path, certificate, data;
    ASSERT_EQ(Import(c, *profile, kObjectSign | kObjectEncrypt, &path), CKR_OK);
    ASSERT_EQ(WriteCertificate(c, *profile, "imported", &certificate), CKR_OK);
    ASSERT_EQ(WriteData(c, *profile, "note", "kept?", 0, &data), CKR_OK);
    const Bytes mapBefore = c.File(0x0204), infoBefore = c.File(0x0002);
    // The container map has 86 bytes for each container and the key information 11, so these
    // slices are the records of container 0. They are saved to prove that the reset leaves them
    // byte for byte the same.
    const Bytes container0(mapBefore.begin(), mapBefore.begin() + 86);
    const Bytes keyInfo0(infoBefore.begin(), infoBefore.begin() + 11);
    ASSERT_EQ(c.Keys().size(), 1u);
    TraceCapture trace;
    ASSERT_EQ(profile->ResetToken(c.Pin()), CKR_OK);
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Private key 01h is read only"));
    EXPECT_TRUE(trace.Contains("ProfilePrimeMD - Certificate C000h is read only"));

    auto fresh = c.Profile();
    std::vector<Listed> keys = List(*fresh, false);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].path.reference, 0x01u);
    EXPECT_EQ(List(*fresh, true).size(), 1u);
    EXPECT_TRUE(DataObjects(*fresh, c.Pin()).empty());
    EXPECT_TRUE(c.Keys().empty());
    const Bytes map = c.File(0x0204), info = c.File(0x0002);
    // The map keeps its full size of 6 * 86 = 516 bytes: emptied containers are zeroed in place,
    // not cut off. The 5 * 86 = 430 bytes after container 0 have to be zero.
    ASSERT_EQ(map.size(), 6 * 86u);
    EXPECT_EQ(Bytes(map.begin(), map.begin() + 86), container0);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 11), keyInfo0);
    EXPECT_EQ(Bytes(map.begin() + 86, map.end()), Bytes(86 * 5, 0));
    EXPECT_EQ(c.card->Files().Mf().Child(0xD000), nullptr);
    EXPECT_NE(c.card->Files().Mf().Child(0xC000), nullptr);
    EXPECT_EQ(fresh->FindFile("Vexlo", "dat00"), nullptr);
    EXPECT_EQ(fresh->FindFile("mscp", "kxc01"), nullptr);
    EXPECT_NE(fresh->FindFile("mscp", "kxc00"), nullptr);
    // The imported key's label went with it: no labels file is left.
    EXPECT_EQ(fresh->FindFile("Vexlo", "labels"), nullptr);
    for (const auto& f : c.card->Files().Mf().Children())
        EXPECT_NE(f->fid >> 8, 0xA0) << f->fid;
}

// Which cardcf counters each operation raises (containers, files), read
// from the card after it.
TEST(ProfilePrimeMDWrite, EachOperationRaisesItsFreshnessCounters)
{
    Card c;
    auto profile = c.Profile();
    // Reads the live card on each call. Both counters are little-endian: bytes 2 and 3 count
    // container changes, 4 and 5 file changes. Bytes 05 01, for example, give 5 + 256 = 261.
    const auto counters = [&c]
    {
        const Bytes cf = c.File(0x0202);
        return std::pair<int, int>(cf[2] | cf[3] << 8, cf[4] | cf[5] << 8);
    };
    CardPath key, certificate, data;
    const std::string relabel = "relabelled";
    const ProfileBytes label = Of(relabel);
    // The steps depend on their order: each lambda captures by reference and works on the paths
    // that earlier steps filled in. The last two numbers are the expected increases, so 1, 1 for
    // the certificate means a container change and a file change.
    struct Step
    {
        const char* name;
        std::function<CK_RV()> run;
        int containers;
        int files;
    } steps[] = {
        {"import", [&] { return Import(c, *profile, kObjectSign | kObjectEncrypt, &key); }, 1, 0},
        {"certificate", [&] { return WriteCertificate(c, *profile, "imported", &certificate); }, 1, 1},
        {"label", [&] { return profile->SetLabel(CKO_CERTIFICATE, &certificate, &label, c.Pin()); }, 0, 1},
        {"data object", [&] { return WriteData(c, *profile, "note", "value", 0, &data); }, 0, 1},
        {"data deleted", [&] { return profile->DestroyDataObject(&data, c.Pin()); }, 0, 1},
        {"certificate deleted", [&] { return profile->DestroyCertificate(&certificate, c.Pin()); }, 1, 1},
        {"key deleted", [&] { return profile->DestroyPrivateKey(&key, c.Pin()); }, 1, 0},
    };
    for (const Step& step : steps)
    {
        // Only differences are compared, so the counters the card image starts with do not matter.
        const std::pair<int, int> before = counters();
        ASSERT_EQ(step.run(), CKR_OK) << step.name;
        const std::pair<int, int> after = counters();
        EXPECT_EQ(after.first - before.first, step.containers) << step.name;
        EXPECT_EQ(after.second - before.second, step.files) << step.name;
    }
}

// One refused card write at a time, for each write of an operation: a
// failed operation leaves the card's files and keys as they were.
TEST(ProfilePrimeMDWrite, ARefusedWriteLeavesNothingHalfMade)
{
    // prepare brings the card to the state the operation needs and is empty when a new card will
    // do. run is the operation whose writes are refused one by one.
    struct Case
    {
        const char* name;
        std::function<CK_RV(Card&, CProfile&)> prepare;
        std::function<CK_RV(Card&, CProfile&)> run;
    } cases[] = {
        {"import", nullptr,
         [](Card& c, CProfile& p)
         {
             CardPath path;
             return Import(c, p, kObjectSign | kObjectEncrypt, &path);
         }},
        {"certificate",
         [](Card& c, CProfile& p)
         {
             CardPath path;
             return Import(c, p, kObjectSign | kObjectEncrypt, &path);
         },
         [](Card& c, CProfile& p)
         {
             CardPath path;
             return WriteCertificate(c, p, "imported", &path);
         }},
        {"data object", nullptr,
         [](Card& c, CProfile& p)
         {
             CardPath path;
             return WriteData(c, p, "note", "value", 0, &path);
         }},
    };
    for (const Case& test : cases)
    {
        int failures = 0;
        // Each round uses a new card, so the damage of one refusal cannot carry over into the
        // next. n is the position of the write to refuse.
        for (int n = 1; n < 40; ++n)
        {
            Card c;
            auto profile = c.Profile();
            if (test.prepare)
            {
                ASSERT_EQ(test.prepare(c, *profile), CKR_OK) << test.name;
            }
            // The snapshots are taken after prepare and before Refuse, so they include the
            // prepared key, and prepare's own writes are neither counted nor refused.
            const std::map<uint16_t, Bytes> files = c.Files();
            const std::set<uint8_t> keys = c.Keys();
            c.Refuse(n);
            const CK_RV rv = test.run(c, *profile);
            // Nothing was refused, so the operation finished with fewer than n writes and each of
            // them has had its turn. An operation with 5 writes fails or copes for n = 1 to 5 and
            // ends the loop at n = 6, where it has to succeed.
            if (c.refused == 0)
            {
                EXPECT_EQ(rv, CKR_OK) << test.name;
                break;
            }
            // The operation may report success although a write was refused. Such a round is not a
            // failed operation, so the card is not compared with the state before.
            if (rv == CKR_OK)
                continue;
            ++failures;
            EXPECT_EQ(Changed(files, c.Files()), "") << test.name << ", write " << n << " refused";
            EXPECT_EQ(c.Keys(), keys) << test.name << ", write " << n << " refused";
        }
        // At least two rounds must have failed; otherwise the comparisons above would have run
        // hardly or not at all and the test would prove nothing.
        EXPECT_GT(failures, 1) << test.name;
    }
}

} // namespace
} // namespace primemd_write_test
