// The ActivIdentity driver against the simulated ActivIdentity card in
// process: the CPLC serial and the mechanisms, the object store of the tag
// and value buffers (length forms, replacement in order, removal of all,
// compressed values, entries that run past the buffers), the user PIN and
// the SO key (challenge and UNBLOCK, the factory values from the settings,
// PUT KEY), keys made on the card or imported, and raw RSA in one command
// or two halves, checked with OpenSSL.
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/activid/CCardActivId.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/activid/ActivIdCard.h"
#include "pkcs11/cards/OpenSslOracle.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace activid_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;
namespace activid = cardsim::activid;

// One simulated card with a reader and a driver on top. Tests name the applet in each path, run
// the driver, and then look at the logged commands or directly into the card's state, which is
// shared with the test.
struct Bench
{
    // With factory set the card comes with a user PIN that is not initialized yet; by default it
    // has the PIN and SO key that the tests use.
    explicit Bench(bool factory = false)
    {
        // The call also fills state, so a test can read and change the card's buffers, counters
        // and keys behind the driver's back.
        card = cardsim::MakeActivIdCard(&state, factory);
        reader = std::make_unique<cardsim::SimReader>(card.get());
        EXPECT_TRUE(reader->Initialize());
        uint8_t atr[40];
        uint64_t atrLength = sizeof atr;
        EXPECT_EQ(reader->Open(atr, &atrLength, nullptr, 0), CKR_OK);
        std::unique_ptr<CCard> made = CreateCardActivId(reader.get(), atr, atrLength);
        // The cast opens the driver's own helpers, such as AppendObject and EnumObjects, to the
        // tests; ownership moves to driver.
        driver.reset(static_cast<CCardActivId*>(made.release()));
        // Commands sent while the driver was made are dropped, so a test's log starts with its
        // own.
        card->ClearLog();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const cardsim::Exchange& e : card->Log())
            sent.push_back(ToHex(e.command));
        return sent;
    }
    static PinRecord Pin(const std::string& value, uint8_t type = CARD_PIN_USER1)
    {
        PinRecord pin;
        pin.pinType = type;
        pin.SetValue(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        return pin;
    }
    // The SO value is a key of raw bytes, not text as for the user PIN.
    static PinRecord So(const Bytes& key)
    {
        PinRecord pin;
        pin.pinType = CARD_PIN_SO;
        pin.SetValue(key.data(), key.size());
        return pin;
    }
    // The path holds the applet's AID. The reference selects what is meant inside it: an object
    // id, a key slot, or 0 for the whole applet or both of its buffers.
    static CardPath Applet(const Bytes& aid, uint64_t reference = 0)
    {
        CardPath path;
        path.SetPath(aid.data(), aid.size());
        path.reference = reference;
        return path;
    }
    // Returns a reference to the live applet, so a test sees what later commands change and can
    // plant its own bytes.
    activid::Applet& Container() { return state->applets[activid::kContainer]; }
    // Destruction runs from the last member up: the driver before the reader it uses, the reader
    // before the card it points to.
    std::shared_ptr<activid::State> state;
    std::unique_ptr<cardsim::Card> card;
    std::unique_ptr<cardsim::SimReader> reader;
    std::unique_ptr<CCardActivId> driver;
};

// The raw RSA public operation of the card key's public half.
Bytes PublicOperation(const cardsim::Key& key, const Bytes& block)
{
    // OpenSSL's raw operation needs a block as long as the modulus and smaller than it as a
    // number. Any failing step, including a key that cannot be parsed, gives an empty result,
    // which callers have to check.
    const Bytes der = key.PublicDer();
    const unsigned char* p = der.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    Bytes out(block.size());
    size_t length = out.size();
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &length, block.data(), block.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    return ok ? out : Bytes{};
}

TEST(CardActivId, SerialFromTheCplcAndMechanisms)
{
    Bench bench;
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_ACTIVID);
    EXPECT_STREQ(bench.driver->manufacturer, "ActivIdentity");
    EXPECT_STREQ(bench.driver->model, "ActivCard");
    // Twenty characters of serial plus a zero; the length passed in leaves the last byte out.
    char serial[21] = {};
    uint64_t length = 20;
    ASSERT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_OK);
    // IC fabricator and type, batch, serial number of the CPLC.
    EXPECT_EQ(std::string(serial, length), "479051670A0B12345678");
    EXPECT_EQ(bench.Sent()[1], "80CA9F7F00");
    // One character less than the serial needs is refused as too small.
    length = 19;
    EXPECT_EQ(bench.driver->GetSerialNumber(serial, &length), CKR_BUFFER_TOO_SMALL);

    CK_MECHANISM_TYPE list[1] = {};
    // No room at all: the call fails but sets count to 1, which then serves as the room for the
    // second call.
    CK_ULONG count = 0;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_RSA_X_509);
    CK_MECHANISM_INFO info{};
    // Key pair generation is described although the list names raw RSA alone; CKM_RSA_PKCS is
    // neither listed nor described.
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x10001u);
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x67B01u);
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

TEST(CardActivId, ObjectIdsAndTheStoreInMemory)
{
    Bench bench;
    CCardActivId& d = *bench.driver;
    uint32_t id = 0;
    // The top byte of an id is the container. With a key size the next byte holds its code, 15 for
    // 2048 bits, and the low 16 bits the tag, which gives 02 15 0101.
    ASSERT_TRUE(d.MakeObjectId(0x02, 0x0101, 2048, &id));
    EXPECT_EQ(id, 0x02150101u);
    uint8_t container = 0;
    uint32_t tag = 0;
    uint64_t size = 0;
    ASSERT_TRUE(d.SplitObjectId(id, &container, &tag, &size));
    EXPECT_EQ(container, 0x02);
    EXPECT_EQ(tag, 0x0101u);
    EXPECT_EQ(size, 2048u);
    // AB is no key size code, so the lower three bytes all belong to the tag and the size comes
    // back as 0.
    ASSERT_TRUE(d.SplitObjectId(0x01ABCDEF, &container, &tag, &size));
    EXPECT_EQ(tag, 0xABCDEFu);
    EXPECT_EQ(size, 0u) << "no key size byte";
    EXPECT_FALSE(d.SplitObjectId(0x05000000, &container, &tag, &size)) << "tag 0 is no usable id";
    EXPECT_FALSE(d.MakeObjectId(0, 0, 0, &id));

    Bytes tagRoom(64), valueRoom(1024);
    // A length of 2 is an empty store: each buffer starts with a two-byte little-endian content
    // length, and that header counts in the span's length. The room behind the span is passed
    // separately as its capacity.
    CardSpan tags{2, tagRoom.data()};
    CardSpan values{2, valueRoom.data()};
    // 254 is the longest value with a one-byte length and 255 the shortest with the long form. The
    // third value shows that the walk finds its place again after a long entry.
    const Bytes small(254, 0x11), exact(255, 0x22), last(3, 0x33);
    for (const auto& [object, value] :
         {std::pair{0x01000001u, &small}, std::pair{0x01000002u, &exact}, std::pair{0x01000003u, &last}})
    {
        CardSpan v{value->size(), const_cast<uint8_t*>(value->data())};
        // An entry is the byte 01, the four bytes of the id and the length, so the three take 6 +
        // 8 + 6 = 20 bytes and the header reads 1400. In the second, FF marks the long form and
        // FF00 is 255 with its low byte first.
        ASSERT_TRUE(d.AppendObject(object, &v, &tags, tagRoom.size(), &values, valueRoom.size()));
    }
    // 254: one length byte; 255: FF and two bytes little-endian.
    EXPECT_EQ(ToHex(Bytes(tagRoom.begin(), tagRoom.begin() + static_cast<long>(tags.length))),
              "1400"
              "0101000001FE"
              "0101000002FFFF00"
              "010100000303");
    EXPECT_EQ(values.length, 2u + 254 + 255 + 3);
    uint32_t second = 0;
    // The index counts from 0, so 1 is the second object and 3 is past the last of three.
    ASSERT_TRUE(d.EnumObjects(1, &tags, &second));
    EXPECT_EQ(second, 0x01000002u);
    EXPECT_FALSE(d.EnumObjects(3, &tags, &second));
    EXPECT_TRUE(d.CheckObjectId(0x01000003, &tags));
    // The same tag in another container is another object: the whole id has to match.
    EXPECT_FALSE(d.CheckObjectId(0x02000003, &tags));
    // Without room given the value points into the value buffer.
    CardSpan found;
    ASSERT_TRUE(d.FindObject(0x01000002, &tags, &values, &found));
    // Values have no marks of their own; a value's place is the header plus the lengths of those
    // before it, here 2 + 254. The two buffers must therefore keep the same order.
    EXPECT_EQ(found.data, valueRoom.data() + 2 + 254);
    EXPECT_EQ(found.length, 255u);
    uint8_t copy[4] = {};
    // With a buffer given, the value is copied and the length goes from the room, 4, to the size,
    // 3.
    CardSpan some{sizeof copy, copy};
    ASSERT_TRUE(d.FindObject(0x01000003, &tags, &values, &some));
    EXPECT_EQ(some.length, 3u);
    EXPECT_EQ(Bytes(copy, copy + 3), last);
    // No room left: refused, the buffers as they were.
    CardSpan big{exact.size(), const_cast<uint8_t*>(exact.data())};
    const uint64_t before = values.length;
    // The capacity leaves 254 free bytes for a value of 255, one too few.
    EXPECT_FALSE(d.AppendObject(0x01000004, &big, &tags, tagRoom.size(), &values, before + 254));
    EXPECT_EQ(values.length, before);

    // Removal closes the gap in both buffers: the tag content shrinks by the 8 bytes of the long
    // entry, from 20 to 12 (0C), and the values by 255.
    d.RemoveObject(0x01000002, &tags, &values);
    EXPECT_EQ(ToHex(Bytes(tagRoom.begin(), tagRoom.begin() + static_cast<long>(tags.length))),
              "0C00"
              "0101000001FE"
              "010100000303");
    EXPECT_EQ(values.length, 2u + 254 + 3);
    ASSERT_TRUE(d.FindObject(0x01000003, &tags, &values, &some));
    EXPECT_EQ(Bytes(copy, copy + 3), last);

    // Compressed candidates: one DER element 30 82 of more than 259 bytes.
    struct Case
    {
        Bytes value;
        bool compressed;
    };
    // The decision rests on the DER header and the total size: 4 + 260 = 264 bytes qualify, 4 +
    // 255 = 259 do not. A trailing byte makes the declared length disagree with the value, and the
    // tag 31 is not a SEQUENCE.
    Bytes element = cardsim::Concat(FromHex("30820104"), Bytes(0x104, 0x41));
    Bytes shortElement = cardsim::Concat(FromHex("308200FF"), Bytes(0xFF, 0x41));
    Bytes notWhole = element;
    notWhole.push_back(0x00);
    Bytes otherTag = element;
    otherTag[0] = 0x31;
    for (const Case& c :
         {Case{element, true}, Case{shortElement, false}, Case{notWhole, false}, Case{otherTag, false}})
    {
        CardSpan v{c.value.size(), const_cast<uint8_t*>(c.value.data())};
        EXPECT_EQ(d.IsValueCompressed(&v), c.compressed) << c.value.size();
    }
}

TEST(CardActivId, EntriesRunningPastTheBuffersEndTheWalk)
{
    TraceCapture trace;
    Bench bench;
    // The second entry claims 200 bytes; the value buffer holds 10 after
    // the first object's 4.
    Bytes tags = FromHex("0C00"
                         "0101000001"
                         "04"
                         "0101000002"
                         "C8");
    Bytes values = FromHex("0E00"
                           "AABBCCDD"
                           "00112233445566778899");
    // The headers themselves are right: 0C is two entries of 6 bytes, and 0E is 4 + 10 value
    // bytes. Just the length C8, 200, in the second entry does not fit.
    CardSpan t{tags.size(), tags.data()};
    CardSpan v{values.size(), values.data()};
    CardSpan found;
    EXPECT_FALSE(bench.driver->FindObject(0x01000002, &t, &v, &found));
    EXPECT_TRUE(bench.driver->badBuffers);
    EXPECT_TRUE(trace.Contains("CardActivId - Bad tag and/or value buffer"));
    // The walk stops at the object it looks for, so a bad entry behind it does no harm.
    EXPECT_TRUE(bench.driver->FindObject(0x01000001, &t, &v, &found)) << "the entries before it are read";
    // A header claiming more than the buffer holds is cut to it.
    Bytes claiming = FromHex("FF00"
                             "0101000001"
                             "04");
    // The header claims 255 bytes but 6 follow. The one whole entry is found, and index 1 ends the
    // walk instead of reading on past the buffer.
    CardSpan c{claiming.size(), claiming.data()};
    uint32_t id = 0;
    EXPECT_TRUE(bench.driver->EnumObjects(0, &c, &id));
    EXPECT_FALSE(bench.driver->EnumObjects(1, &c, &id));

    // Through the card: the read of such an object ends with 0x30.
    PinRecord pin = Bench::Pin(activid::kUserPin);
    // The bad store is written straight into the card's buffers, since the driver itself would not
    // produce it; the driver then meets it as content read from the card.
    std::copy(tags.begin(), tags.end(), bench.Container().tags.begin());
    std::copy(values.begin(), values.end(), bench.Container().values.begin());
    CardPath path = Bench::Applet(activid::kContainer, 0x01000002);
    uint8_t out[512];
    CardSpan span{sizeof out, out};
    EXPECT_EQ(bench.driver->ReadFile(&path, &span, &pin, 0), CKR_DEVICE_ERROR);
    // Nor is such a store edited further.
    const Bytes before = bench.Container().tags;
    // Both a new object and a deletion need the store to be taken apart and written back. Working
    // from a walk that ended early would lose what lies behind the bad entry, so both are refused
    // and the card's tags stay as they were.
    const uint8_t value[] = {1, 2, 3};
    const CardSpan data{sizeof value, const_cast<uint8_t*>(value)};
    CardPath another = Bench::Applet(activid::kContainer, 0x01000005);
    EXPECT_EQ(bench.driver->WriteFile(&another, &data, &pin), CKR_DEVICE_ERROR);
    EXPECT_EQ(bench.driver->DeleteFile(&path, &pin), CKR_DEVICE_ERROR);
    EXPECT_EQ(bench.Container().tags, before);
}

TEST(CardActivId, ObjectsWrittenReplacedReadAndRemoved)
{
    Bench bench;
    PinRecord pin = Bench::Pin(activid::kUserPin);
    // The value of 300 bytes needs the long length form in its entry, so the store mixes both
    // forms.
    const std::vector<std::pair<uint32_t, Bytes>> objects = {
        {0x01000001, Bytes(10, 0x01)}, {0x01000002, Bytes(300, 0x02)}, {0x01000003, Bytes(5, 0x03)}};
    for (const auto& [id, value] : objects)
    {
        CardPath path = Bench::Applet(activid::kContainer, id);
        const CardSpan data{value.size(), const_cast<uint8_t*>(value.data())};
        ASSERT_EQ(bench.driver->WriteFile(&path, &data, &pin), CKR_OK);
    }
    // A new value for the first object: the others keep their order, the
    // replaced one comes last.
    const Bytes replaced(20, 0x0A);
    CardPath first = Bench::Applet(activid::kContainer, 0x01000001);
    const CardSpan data{replaced.size(), const_cast<uint8_t*>(replaced.data())};
    ASSERT_EQ(bench.driver->WriteFile(&first, &data, &pin), CKR_OK);
    // This is the card's live buffer, not a copy, so the checks after the deletion further down
    // see the new content through the same reference.
    const Bytes& tags = bench.Container().tags;
    // The span covers the whole card buffer, used or not; the content length in the header is what
    // ends the walk.
    const CardSpan tagSpan{tags.size(), const_cast<uint8_t*>(tags.data())};
    std::vector<uint32_t> order;
    // EnumObjects returns false for the first index past the end, which ends the loop.
    for (uint32_t id = 0, n = 0; bench.driver->EnumObjects(n, &tagSpan, &id); ++n)
        order.push_back(id);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x01000002, 0x01000003, 0x01000001}));
    for (const auto& [id, value] :
         {std::pair{0x01000001u, replaced}, std::pair{0x01000003u, objects[2].second}})
    {
        CardPath path = Bench::Applet(activid::kContainer, id);
        uint8_t out[512];
        CardSpan span{sizeof out, out};
        ASSERT_EQ(bench.driver->ReadFile(&path, &span, &pin, 0), CKR_OK);
        EXPECT_EQ(Bytes(out, out + span.length), value);
    }
    // Object id 0: the two buffers with their headers.
    CardPath whole = Bench::Applet(activid::kContainer);
    Bytes all(4096);
    CardSpan span{all.size(), all.data()};
    ASSERT_EQ(bench.driver->ReadFile(&whole, &span, &pin, 0), CKR_OK);
    // Tags: header 2, the 300-byte object's entry 8 and two short entries of 6. Values: header 2,
    // then 300, 5 and 20. Together 22 + 329 = 351 bytes.
    EXPECT_EQ(span.length, (2u + 8 + 6 + 6) + (2u + 300 + 5 + 20));
    CardSpan tooSmall{10, all.data()};
    EXPECT_EQ(bench.driver->ReadFile(&whole, &tooSmall, &pin, 0), CKR_BUFFER_TOO_SMALL);

    // A missing object is no device error.
    CardPath missing = Bench::Applet(activid::kContainer, 0x01000009);
    // The read before changed the span, so it gets the full room back.
    span = {all.size(), all.data()};
    EXPECT_EQ(bench.driver->ReadFile(&missing, &span, &pin, 0), CKR_FUNCTION_FAILED);

    // Every object: both buffers back to content length 0.
    CardPath every = Bench::Applet(activid::kContainer, ACTIVID_ALL_OBJECTS);
    ASSERT_EQ(bench.driver->DeleteFile(&every, &pin), CKR_OK);
    // Deleting all objects is seen in the header: a content length of 0 makes the store empty,
    // whatever bytes follow it.
    EXPECT_EQ(Bytes(tags.begin(), tags.begin() + 2), FromHex("0000"));
    EXPECT_EQ(Bytes(bench.Container().values.begin(), bench.Container().values.begin() + 2), FromHex("0000"));
    EXPECT_EQ(bench.driver->ReadFile(&first, &span, &pin, 0), CKR_FUNCTION_FAILED);

    // A card that answers 6A89 to a write.
    bench.state->refuseWrites = 0x6A89;
    EXPECT_EQ(bench.driver->WriteFile(&first, &data, &pin), CARD_RV_OBJECT_EXISTS);
    // The value lies in the range that PKCS#11 leaves to vendors, from 0x80000000 up, so it cannot
    // be taken for a standard return code.
    EXPECT_EQ(CARD_RV_OBJECT_EXISTS, 0x80006661u);
}

TEST(CardActivId, CompressedValueIsStoredSmallerAndReadWhole)
{
    Bench bench;
    PinRecord pin = Bench::Pin(activid::kUserPin);
    // A DER element of 4 + 508 = 512 bytes, long enough to be compressed, and with one repeated
    // byte as content it shrinks well.
    const Bytes certificate = cardsim::Concat(FromHex("308201FC"), Bytes(0x1FC, 0x41));
    CardPath path = Bench::Applet(activid::kContainer, 0x02000001);
    const CardSpan data{certificate.size(), const_cast<uint8_t*>(certificate.data())};
    ASSERT_EQ(bench.driver->WriteFile(&path, &data, &pin), CKR_OK);
    const Bytes& values = bench.Container().values;
    // The first two bytes are the content length, low byte first. With a single object in the
    // store it is the size of the stored value.
    const uint64_t stored = values[0] | values[1] << 8;
    EXPECT_LT(stored, certificate.size());
    uint8_t out[1024];
    CardSpan span{sizeof out, out};
    ASSERT_EQ(bench.driver->ReadFile(&path, &span, &pin, 0), CKR_OK);
    EXPECT_EQ(Bytes(out, out + span.length), certificate);
}

TEST(CardActivId, UserPinAndTheSoKey)
{
    // The detailed trace is on before the bench is made, so every exchange of the session falls
    // under the check for secrets at the end.
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    Bench bench;
    PinRecord wrong = Bench::Pin("0000");
    // The third wrong PIN is already reported as locked, not as incorrect: its answer says that no
    // tries are left.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bench.driver->VerifyPin(&wrong), i < 2 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED);
    EXPECT_EQ(bench.driver->GetPinStatus(&wrong, false), 0u);

    // An SO value other than the factory's: UNBLOCK with an empty new PIN,
    // which resets the counter and keeps the PIN.
    PinRecord so = Bench::So(activid::DefaultSoKey());
    // Proving the SO key also unblocks the user PIN, so a PIN locked by the loop above has its
    // three tries again. The 08 in the command is the length of its data, with nothing added for a
    // new PIN.
    ASSERT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
    EXPECT_EQ(bench.state->tries, 3);
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "8042000008");
    PinRecord user = Bench::Pin(activid::kUserPin);
    EXPECT_EQ(bench.driver->VerifyPin(&user), CKR_OK);
    // The length is right and the bytes are not, so it is the card that refuses this key.
    PinRecord otherSo = Bench::So(Bytes(16, 0x77));
    EXPECT_EQ(bench.driver->VerifyPin(&otherSo), CKR_PIN_INCORRECT);

    // A new SO key: PUT KEY after the SO is proven.
    const Bytes newKey = FromHex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8");
    PinRecord fresh = Bench::So(newKey);
    ASSERT_EQ(bench.driver->ChangePin(&so, &fresh), CKR_OK);
    EXPECT_EQ(bench.state->soKey, newKey);
    // The old key given here is the valid one, so the refusal is due to the new value: 8 bytes
    // where the SO key has 16.
    PinRecord notAKey = Bench::So(Bytes(8, 1));
    EXPECT_EQ(bench.driver->ChangePin(&fresh, &notAKey), CKR_FUNCTION_FAILED);

    // The user PIN changed, the old one then refused.
    PinRecord next = Bench::Pin("5678");
    ASSERT_EQ(bench.driver->ChangePin(&user, &next), CKR_OK);
    // The user PIN is back at its first value after the unlock that follows, which is authorised
    // with the new SO key.
    EXPECT_EQ(bench.driver->VerifyPin(&user), CKR_PIN_INCORRECT);
    // Unblocked to a new PIN.
    ASSERT_EQ(bench.driver->UnlockPin(&fresh, &user), CKR_OK);
    EXPECT_EQ(bench.driver->VerifyPin(&user), CKR_OK);
    CardGlobalSettings().traceApduData.store(false);
    // PINs are searched as the hex of their characters, and the SO key by its first bytes, written
    // with spaces between the bytes.
    for (const std::string& secret :
         {std::string("31 32 33 34"), std::string("35 36 37 38"), std::string("A1 A2 A3")})
        EXPECT_EQ(trace.All().find(secret), std::string::npos) << secret;
}

TEST(CardActivId, FactoryValuesComeFromTheSettings)
{
    // The secrets are process-wide, so these two checks need the defaults to be in force when the
    // test starts; loading an empty reader below restores them.
    EXPECT_EQ(CardActivIdInitialPin(), "58203917") << "the default of the setting";
    EXPECT_EQ(CardActivIdFactorySoKey(), "") << "no built-in SO value";
    {
        const char text[] = "[SmartCard]\nActivIdInitialPin=11223344\n"
                            "ActivIdFactorySoKey=00112233445566778899AABBCCDDEEFF\n";
        CConfig config;
        ASSERT_EQ(config.OpenMemory(text, std::strlen(text)), CKR_OK);
        CardReadSettings(CSettingsReader(&config));
        EXPECT_EQ(CardActivIdInitialPin(), "11223344");
        EXPECT_EQ(CardActivIdFactorySoKey(), "00112233445566778899AABBCCDDEEFF");
        CardReadSettings(CSettingsReader(nullptr));
        EXPECT_EQ(CardActivIdInitialPin(), "58203917");
        EXPECT_EQ(CardActivIdFactorySoKey(), "");
    }
    const Bytes factorySo = FromHex("F0E0D0C0B0A090807060504030201000");
    // Sets both values directly, without a configuration. The factory SO value has to be in place
    // before the driver compares an SO login with it.
    CardSetActivIdSecrets("58203917", ToHex(factorySo));
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    {
        Bench bench(true);
        PinRecord status;
        status.pinType = CARD_PIN_USER1;
        // Asking with true goes to the card, where the driver finds the uninitialized PIN and sets
        // the initial one. The SO login below depends on this step.
        bench.driver->GetPinStatus(&status, true);
        EXPECT_TRUE(trace.Contains("CardActivId - Pin not initialized, change initial pin value"));
        // The factory SO value logs in with the initial PIN, which then lets
        // the SO key be set.
        PinRecord so = Bench::So(factorySo);
        ASSERT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
        EXPECT_TRUE(
            trace.Contains("CardActivId - Initial pin verified, will be able to initialize so pin/puk"));
        // The factory value serves as the old SO and the card gets its real key; from here on the
        // SO is proven with that key.
        PinRecord key = Bench::So(activid::DefaultSoKey());
        ASSERT_EQ(bench.driver->ChangePin(&so, &key), CKR_OK);
        // Unblocked to the initial PIN: the card is told to ask for a new
        // PIN.
        PinRecord initial = Bench::Pin("58203917");
        // The flag is cleared first, so finding it set afterwards shows that the last command of
        // the unlock did it.
        bench.state->mustChange = false;
        PinRecord proven = Bench::So(activid::DefaultSoKey());
        ASSERT_EQ(bench.driver->UnlockPin(&proven, &initial), CKR_OK);
        EXPECT_EQ(bench.Sent().back(), "802600000100");
        EXPECT_TRUE(bench.state->mustChange);
    }
    // Both global settings go back to their defaults. The searches come after the bench is gone,
    // so they also cover anything traced while it was closed.
    CardGlobalSettings().traceApduData.store(false);
    CardSetActivIdSecrets("58203917", "");
    EXPECT_EQ(trace.All().find("35 38 32 30 33 39 31 37"), std::string::npos)
        << "the initial PIN is not traced";
    EXPECT_EQ(trace.All().find("F0 E0 D0 C0"), std::string::npos) << "nor the factory SO value";
}

TEST(CardActivId, KeysAndRawRsaInOneCommandOrTwoHalves)
{
    Bench bench;
    PinRecord pin = Bench::Pin(activid::kUserPin);
    struct Case
    {
        uint8_t slot;
        uint64_t bits;
        size_t commands;
    };
    // A 2048-bit block of 256 bytes needs two commands, a 1024-bit block of 128 bytes fits into
    // one.
    for (const Case& c : {Case{0, 2048, 2}, Case{1, 1024, 1}})
    {
        SCOPED_TRACE(c.bits);
        Bytes aid = activid::kPkiApplet;
        // Each key slot has an applet of its own, and the last byte of its AID is the slot number.
        aid.back() = c.slot;
        CardKeyRecord key;
        key.keyType = CARD_KEY_RSA;
        key.generateOnCard = 1;
        key.keySize = c.bits;
        key.publicExponentLength = 3;
        // The exponent 65537 as the three bytes 01 00 01. Only the outer two are set, so the
        // record has to start out zeroed.
        key.publicExponent[0] = 0x01;
        key.publicExponent[2] = 0x01;
        CardPath keyPath = Bench::Applet(aid, c.slot);
        ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyPath), CKR_OK);
        // CreateKey writes the modulus made on the card back into the same record; reading the
        // public key has to return the same bytes.
        ASSERT_EQ(key.modulusLength, c.bits / 8);
        CardKeyRecord read;
        ASSERT_EQ(bench.driver->ReadPublicKey(&keyPath, &read), CKR_OK);
        EXPECT_EQ(Bytes(read.modulus, read.modulus + read.modulusLength),
                  Bytes(key.modulus, key.modulus + key.modulusLength));

        Bytes plain(c.bits / 8, 0x42);
        // A leading zero byte keeps the block smaller than the modulus, without which the raw
        // operation would not give it back.
        plain[0] = 0x00;
        const Bytes cryptogram = PublicOperation(*bench.state->applets[aid].key, plain);
        ASSERT_FALSE(cryptogram.empty());
        // The log is cleared so that the count below covers the decryption alone and not the key
        // generation.
        bench.card->ClearLog();
        uint8_t out[256];
        CardSpan in{cryptogram.size(), const_cast<uint8_t*>(cryptogram.data())};
        CardSpan output{sizeof out, out};
        ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &in, &output), CKR_OK);
        EXPECT_EQ(Bytes(out, out + output.length), plain);
        size_t computes = 0;
        for (const std::string& command : bench.Sent())
            if (command.rfind("8042", 0) == 0)
                ++computes;
        EXPECT_EQ(computes, c.commands);
        if (c.commands == 2)
        {
            // The last two commands are the halves. The first of them has P1 80 and carries 128
            // bytes (80).
            EXPECT_EQ(bench.Sent()[bench.Sent().size() - 2].substr(0, 10), "8042800080");
        }
    }
    Bytes aid = activid::kPkiApplet;
    CardPath keyPath = Bench::Applet(aid, 0);
    uint8_t out[256];
    Bytes block(256, 1);
    CardSpan in{block.size(), block.data()};
    // One byte less than the 256 of the plain block is refused.
    CardSpan small{255, out};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &in, &small), CKR_BUFFER_TOO_SMALL);
    CardSpan output{sizeof out, out};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_PKCS, 0, &keyPath, &pin, &in, &output), CKR_FUNCTION_FAILED);
    // A key slot without a key of this session.
    CardPath empty = Bench::Applet(aid, 5);
    CardKeyRecord none;
    EXPECT_EQ(bench.driver->ReadPublicKey(&empty, &none), CKR_FUNCTION_FAILED);
}

TEST(CardActivId, ImportedKeyDecryptsAndDeletingTheAppletClearsIt)
{
    Bench bench;
    PinRecord pin = Bench::Pin(activid::kUserPin);
    EVP_PKEY* pair = EVP_RSA_gen(2048);
    ASSERT_NE(pair, nullptr);
    CardKeyRecord key;
    key.keyType = CARD_KEY_RSA;
    key.keySize = 2048;
    // Takes the two primes, the two exponents and the coefficient out of the OpenSSL key, in the
    // record's form.
    ASSERT_TRUE(cardsim::oracle::RsaCrtParts(pair, &key));
    // Each component at the key's half size, leading zeros kept.
    for (auto [field, length] :
         {std::pair{key.exponentP, &key.exponentPLength}, std::pair{key.exponentQ, &key.exponentQLength},
          std::pair{key.coefficient, &key.coefficientLength}})
    {
        // The value is moved to the end of a 128-byte field and the front is filled with zeros:
        // with 127 bytes it moves by 1 and gets one zero. Source and target overlap, hence
        // memmove. The pairs hold pointers, so the record itself changes. The primes need no such
        // step, as those of a 2048-bit key fill their 128 bytes.
        std::memmove(field + (128 - *length), field, *length);
        std::memset(field, 0, 128 - *length);
        *length = 128;
    }
    key.publicExponentLength = 3;
    key.publicExponent[0] = 0x01;
    key.publicExponent[2] = 0x01;
    CardPath keyPath = Bench::Applet(activid::kPkiApplet, 0);
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyPath), CKR_OK);
    const std::vector<std::string> sent = bench.Sent();
    size_t puts = 0;
    for (const std::string& command : sent)
        if (command.rfind("80D8", 0) == 0)
            ++puts;
    // One command for each CRT component: two primes, two exponents and the coefficient.
    EXPECT_EQ(puts, 5u);

    // The block starts with 07, well below the modulus, whose highest bit is set for a 2048-bit
    // key.
    const Bytes plain(256, 0x07);
    Bytes cryptogram;
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair, nullptr);
        size_t length = 256;
        cryptogram.resize(length);
        ASSERT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                    EVP_PKEY_encrypt(ctx, cryptogram.data(), &length, plain.data(), plain.size()) > 0);
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(pair);
    uint8_t out[256];
    CardSpan in{cryptogram.size(), cryptogram.data()};
    CardSpan output{sizeof out, out};
    ASSERT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &in, &output), CKR_OK);
    EXPECT_EQ(Bytes(out, out + output.length), plain);

    // A component of another size is refused before a command.
    key.primePLength = 127;
    // The prime is now declared as 127 bytes while a 2048-bit key calls for 128; the cleared log
    // shows that nothing was sent before the refusal.
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->WriteKeyComponents(&key), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(bench.Sent().empty());

    // A path with reference 0 on a key applet means the applet as a whole, and deleting it removes
    // the key.
    CardPath applet = Bench::Applet(activid::kPkiApplet);
    ASSERT_EQ(bench.driver->DeleteFile(&applet, &pin), CKR_OK);
    EXPECT_EQ(bench.state->applets[activid::kPkiApplet].key, nullptr);
    EXPECT_EQ(bench.Sent().back(), "80D80000"
                                   "0400A30000");
}

TEST(CardActivId, StatusWords)
{
    Bench bench;
    struct Case
    {
        uint16_t word;
        CK_RV result;
    };
    // 63C0 has no tries left and counts as locked, while 63C1 is just a wrong PIN. 61xx, 9Fxx and
    // 6Cxx carry a length to go on with, so they pass as success. 6A82 and 9404 end as a plain
    // device error.
    const Case cases[] = {
        {0x9000, CKR_OK},
        {0x6110, CKR_OK},
        {0x6C2D, CKR_OK},
        {0x9F20, CKR_OK},
        {0x63C0, CKR_PIN_LOCKED},
        {0x9880, CKR_PIN_LOCKED},
        {0x63C1, CKR_PIN_INCORRECT},
        {0x6A84, CKR_DEVICE_MEMORY},
        {0x9850, CKR_DEVICE_MEMORY},
        {0x6A89, CARD_RV_OBJECT_EXISTS},
        {0x6A82, CKR_DEVICE_ERROR},
        {0x9404, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bench.driver->CheckStatusWord(c.word), c.result) << std::hex << c.word;
}

} // namespace
} // namespace activid_card_test
