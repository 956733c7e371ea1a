// The eGate driver against the simulated eGate card in process (the card of
// tests/data/egate/image.txt): the CREATE FILE header and its access
// nibbles, files created rounded to words, PIN files, key import and
// generation into the key record files (the raw RSA of both checked by
// OpenSSL's arithmetic), the two-part RSA of 2048-bit blocks, deleting the
// tree with its protected files, and key files whose records pass the end.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/CardTypes.h"
#include "pkcs11/cards/egate/CCardEgate.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/egate/EgateCard.h"
#include "pkcs11/cards/cryptoflex/FlexBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace egate_card_test
{
namespace
{

using cardsim::Bytes;
using cardsim::FromHex;
using cardsim::ToHex;

// These eight bytes travel as the data of VERIFY KEY (F02A000108), and the PIN test searches the
// trace for their hex form, so a changed value has to be changed in that list too.
const Bytes kTransportKey = FromHex("0011223344556677");

// The eGate card maker and the driver's factory are fixed here, so a test that needs a card with
// other behaviour builds FlexBench directly with its own maker, as the last test does.
struct Bench : FlexBench<CCardEgate>
{
    // The limit is the most data bytes the reader carries in one command. The import test passes
    // 100 so that its writes have to be split.
    explicit Bench(uint64_t maxTransfer = 255)
        : FlexBench(cardsim::MakeEgateCard, CreateCardEgate, maxTransfer)
    {
    }

    // The security officer's record carries the transport key as its PIN value. VerifyPin with it
    // has to come before files are created with CARD_ACCESS_ADMIN; a power cycle of the card
    // undoes it.
    PinRecord So() const
    {
        PinRecord so;
        so.pinType = CARD_PIN_SO;
        so.SetValue(kTransportKey.data(), kTransportKey.size());
        return so;
    }
    // The pointer leads into the card's own file tree, so tests see and change what the card holds
    // without sending a command. Child gives null for an id that is not there, which the tests use
    // to show that a file was not made or is gone.
    cardsim::File* Application() { return card->Files().Mf().Child(0x5015); }
    // The commands of one instruction, as hex.
    std::vector<std::string> SentWith(const std::string& claIns) const
    {
        // The first four hex digits of a command are its class and instruction, so "F0E0" does not
        // match the same instruction sent with another class. The order of sending is kept, and
        // commands from before the last ClearLog are not in the log.
        std::vector<std::string> found;
        for (const std::string& s : Sent())
            if (s.substr(0, 4) == claIns)
                found.push_back(s);
        return found;
    }
};

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The bytes are read most significant first, the reverse of the order in which the card takes
// them. The returned pointer owns the number and frees it.
Number Big(const uint8_t* bytes, size_t length)
{
    return Number(BN_bin2bn(bytes, static_cast<int>(length), nullptr), BN_free);
}

// s^e mod n, as many bytes as the modulus: what OpenSSL makes of a raw RSA
// result.
Bytes Recover(const Bytes& s, const Bytes& modulus, const Bytes& exponent)
{
    // Raising to the public exponent undoes the private operation: with s = m^d mod n, s^e mod n
    // gives m again, provided m is smaller than n. Block sees to that with its leading zero byte.
    Number n = Big(modulus.data(), modulus.size()), e = Big(exponent.data(), exponent.size()),
           value = Big(s.data(), s.size()), out(BN_new(), BN_free);
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_mod_exp(out.get(), value.get(), e.get(), n.get(), ctx), 1);
    BN_CTX_free(ctx);
    Bytes result(modulus.size());
    // The padded form keeps leading zeros. A block that starts with 00 would otherwise come back
    // as 127 bytes instead of 128 and never equal the input.
    BN_bn2binpad(out.get(), result.data(), static_cast<int>(result.size()));
    return result;
}

// OpenSSL allocates the number because the pointer starts as null, and it is freed here after the
// copy. The result has no leading zero bytes, so a public exponent of 65537 gives the three bytes
// 010001, and a prime or CRT exponent may now and then be shorter than half the modulus.
Bytes Param(const EVP_PKEY* pair, const char* name)
{
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pair, name, &number), 1);
    Bytes out(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    BN_free(number);
    return out;
}

// The field must have room for the whole value. The length stored is the value's own, with no
// padding to the field's size, so the driver has to align shorter numbers itself.
void Put(const Bytes& value, uint8_t* field, uint64_t* length)
{
    std::memcpy(field, value.data(), value.size());
    *length = value.size();
}

// An OpenSSL key pair of the size as a key record.
void KeyRecordOf(int bits, CardKeyRecord* key, Bytes* modulus, Bytes* exponent)
{
    EVP_PKEY* pair = EVP_RSA_gen(static_cast<unsigned>(bits));
    // A fatal assertion can only stand in a function returning void, which is why the results
    // leave through pointers. It ends this helper and not the calling test, and the outputs then
    // stay as they were.
    ASSERT_NE(pair, nullptr);
    key->keySize = static_cast<uint64_t>(bits);
    key->keyType = CARD_KEY_RSA;
    *modulus = Param(pair, OSSL_PKEY_PARAM_RSA_N);
    *exponent = Param(pair, OSSL_PKEY_PARAM_RSA_E);
    Put(*modulus, key->modulus, &key->modulusLength);
    Put(*exponent, key->publicExponent, &key->publicExponentLength);
    // The five private numbers are the CRT form: both primes, d mod p-1, d mod q-1 and the inverse
    // of q mod p. Each is about half the modulus long, so 64 bytes for 1024 bits, and all are
    // stored most significant byte first.
    Put(Param(pair, OSSL_PKEY_PARAM_RSA_FACTOR1), key->primeP, &key->primePLength);
    Put(Param(pair, OSSL_PKEY_PARAM_RSA_FACTOR2), key->primeQ, &key->primeQLength);
    Put(Param(pair, OSSL_PKEY_PARAM_RSA_EXPONENT1), key->exponentP, &key->exponentPLength);
    Put(Param(pair, OSSL_PKEY_PARAM_RSA_EXPONENT2), key->exponentQ, &key->exponentQLength);
    Put(Param(pair, OSSL_PKEY_PARAM_RSA_COEFFICIENT1), key->coefficient, &key->coefficientLength);
    EVP_PKEY_free(pair);
}

// The bytes run 00, 0A, 11, 18 and so on, so a block sent in the wrong byte order or with its
// halves exchanged gives another number. The zero in front keeps the value below a modulus of the
// same length, which raw RSA requires.
Bytes Block(size_t size)
{
    Bytes block(size);
    for (size_t i = 0; i < size; ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    block[0] = 0x00;
    return block;
}

// The raw RSA of the block by key number `number` of the application's key
// directory.
Bytes RawRsa(Bench& bench, uint64_t number, const Bytes& block)
{
    PinRecord pin = Bench::Pin("1234");
    // For Decrypt, Sign and ReadPublicKey the second argument of Path is the number of the key, 0
    // for the first. For CreateKey with an imported key it is the byte offset of the new record,
    // such as 323.
    CardPath keyPath = Bench::Path("3F0050150012", number);
    Bytes in = block;
    Bytes out(block.size());
    CardSpan input{in.size(), in.data()};
    CardSpan output{out.size(), out.data()};
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &input, &output), CKR_OK);
    // The driver sets output.length to the bytes it produced, so the size checks of the callers
    // see the real length and not the room that was offered.
    out.resize(output.length);
    // The card takes the block reversed, so a driver that turned it round in place would hand the
    // caller back a changed buffer.
    EXPECT_EQ(in, block) << "the caller's input is left as it came";
    return out;
}

TEST(CardEgate, IdentityMechanismsMasksAndKeyFileSizes)
{
    Bench bench;
    EXPECT_EQ(bench.driver->typeCode, CARD_TYPE_EGATE);
    EXPECT_STREQ(bench.driver->model, "eGate");
    EXPECT_STREQ(bench.driver->manufacturer, "Axalto");
    CK_MECHANISM_TYPE list[2] = {};
    // Room for one of the two mechanisms is refused, but the count is still set to 2. The second
    // call succeeds because it reuses that count.
    CK_ULONG count = 1;
    EXPECT_EQ(bench.driver->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(bench.driver->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[0], static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS_KEY_PAIR_GEN));
    EXPECT_EQ(list[1], static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X_509));
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(bench.driver->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(bench.driver->SelectAID(nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);

    uint64_t size = 0;
    ASSERT_EQ(CardEgateGetAtrMasks(nullptr, &size), CKR_OK);
    // The mask has 21 characters and a terminating zero, so 22 bytes are needed and 21 are one too
    // few. A null buffer only asks for the size.
    EXPECT_EQ(size, 22u);
    char masks[22];
    uint64_t small = 21;
    EXPECT_EQ(CardEgateGetAtrMasks(masks, &small), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(CardEgateGetAtrMasks(masks, &size), CKR_OK);
    EXPECT_STREQ(masks, "3B951840FF620-0-0-0-;");

    struct Case
    {
        uint64_t bits, privateRecord, publicRecord;
        CK_RV rv;
    };
    // With 1024 bits the private record is 3 bytes of header and five numbers of 64 bytes, 3 + 320
    // = 323. The public one is 3 bytes of header, the modulus and an exponent field of 4 bytes, 3
    // + 128 + 4 = 135. 1536 bits is refused although it lies between the smallest and the largest
    // size.
    for (const Case c :
         {Case{512, 163, 71, CKR_OK}, Case{768, 243, 103, CKR_OK}, Case{1024, 323, 135, CKR_OK},
          Case{2048, 643, 263, CKR_OK}, Case{4096, 0, 0, CKR_ATTRIBUTE_VALUE_INVALID},
          Case{1536, 0, 0, CKR_ATTRIBUTE_VALUE_INVALID}})
    {
        // The 99s show that the driver writes both sizes even when it refuses: the refused key
        // sizes must come back as 0 and not as they were.
        uint64_t sizes[2] = {99, 99};
        EXPECT_EQ(bench.driver->GetKeyFileSizes(c.bits, sizes, 0), c.rv) << c.bits;
        EXPECT_EQ(sizes[0], c.privateRecord) << c.bits;
        EXPECT_EQ(sizes[1], c.publicRecord) << c.bits;
    }
}

TEST(CardEgate, HeadersCarryTheAccessNibbles)
{
    Bench bench;
    struct Case
    {
        unsigned type;
        CardAccessList access;
        const char* header;
    };
    // A header is 16 bytes: FFFF, the size, the file id, the type byte and 00, three bytes of
    // access nibbles, 0103, and three bytes of key nibbles. A key nibble is 1 where the access
    // nibble is 4, so F4F444 goes with 010111. In the DF row 33 and 44 do not show up because a DF
    // uses entries 0, 3 and 4. The unknown type 7 gets F in all its access nibbles, although its
    // list says always.
    const Case cases[] = {
        // An EF read always, updated with PIN 1: c0 c1 | c0 c1 | c1 c1.
        {EGATE_FILE_EF,
         {{CARD_ACCESS_ALWAYS, CARD_PIN_USER1, 0, 0, 0}},
         "FFFF000C4701 0100 010111 0103 000000"},
        // The security officer's key sets its key bit; never is F.
        {EGATE_FILE_SECURITY,
         {{CARD_ACCESS_NEVER, CARD_ACCESS_ADMIN, 0, 0, 0}},
         "FFFF000C4701 0100 F4F444 0103 010111"},
        // A DF: c0 c0 | c3 c4 | always always.
        {EGATE_FILE_DF,
         {{CARD_PIN_USER2, 0x33, 0x44, CARD_ACCESS_ADMIN, CARD_PIN_USER1}},
         "FFFF000C4701 3800 224100 0103 001000"},
        {7, {{CARD_ACCESS_ALWAYS, CARD_ACCESS_ALWAYS, 0, 0, 0}}, "FFFF000C4701 0100 FFFFFF 0103 000000"},
    };
    for (const Case& c : cases)
    {
        uint8_t header[16];
        uint64_t length = sizeof header;
        ASSERT_EQ(bench.driver->FormatHeader(c.type, 0x4701, 12, &c.access, header, &length), CKR_OK);
        std::string expected = c.header;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(ToHex(Bytes(header, header + length)), expected) << c.type;
    }
    // One byte less than the 16 a header takes.
    uint8_t header[15];
    uint64_t length = sizeof header;
    TraceCapture trace;
    EXPECT_EQ(bench.driver->FormatHeader(EGATE_FILE_EF, 0x4701, 12, &cases[0].access, header, &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(trace.Contains("CardEgate - Buffer too small"));
}

TEST(CardEgate, FilesAreCreatedInWholeWordsBelowTheirParent)
{
    Bench bench;
    PinRecord so = bench.So();
    ASSERT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
    // The transport key file was selected first, then VERIFY KEY.
    const std::vector<std::string> sent = bench.Sent();
    // The size is checked first because sent[0] is read next, and an empty log would make that
    // read invalid.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 14), "C0A40000023F00");
    EXPECT_EQ(bench.SentWith("F02A"), std::vector<std::string>{"F02A000108" + ToHex(kTransportKey)});

    // Read always, updated with the transport key (verified above): the
    // content goes in at once.
    const CardAccessList access{{CARD_ACCESS_ALWAYS, CARD_ACCESS_ADMIN, 0, 0, 0}};
    Bytes ten = FromHex("00112233445566778899");
    CardSpan data{ten.size(), ten.data()};
    PinRecord none;
    CardPath path = Bench::Path("3F0050154710");
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->CreateEF(10, &data, &access, &none, &path), CKR_OK);
    EXPECT_EQ(path.length, 6u) << "the path comes back whole";
    const std::vector<std::string> created = bench.SentWith("F0E0");
    ASSERT_EQ(created.size(), 1u);
    // The compared part is the five bytes of the command header and the first six of the file
    // header. The size asked for was 10, and 000C is 12, the next multiple of four.
    EXPECT_EQ(created[0].substr(0, 10 + 12), "F0E0000010FFFF000C4710");
    const cardsim::File* made = bench.Application()->Child(0x4710);
    ASSERT_NE(made, nullptr);
    // The two bytes that rounding added read as zero, so the content is longer than the data the
    // caller gave.
    EXPECT_EQ(made->content, cardsim::Concat(ten, Bytes(2, 0x00)));

    // A size below the data, and an id that is there already.
    CardPath other = Bench::Path("3F0050154711");
    // Four bytes cannot take ten. The refusal has to come before CREATE FILE has an effect, as the
    // next line finds no file left behind.
    EXPECT_EQ(bench.driver->CreateEF(4, &data, &access, &none, &other), CKR_DEVICE_ERROR);
    EXPECT_EQ(bench.Application()->Child(0x4711), nullptr);
    EXPECT_EQ(bench.driver->CreateEF(10, &data, &access, &none, &path), CARD_RV_OBJECT_EXISTS);

    // A DF of size 0 takes the free space of its parent; one that exists is
    // no error.
    CardPath df = Bench::Path("3F0050154800");
    bench.card->ClearLog();
    ASSERT_EQ(bench.driver->CreateDF(0, nullptr, &access, &none, &df), CKR_OK);
    ASSERT_EQ(bench.SentWith("F0E0").size(), 1u);
    // 1FC0 is 8128 bytes, the size the driver chose in place of 0. P1 is FF here, where the file
    // created above had 00.
    EXPECT_EQ(bench.SentWith("F0E0")[0].substr(0, 22), "F0E0FF0010FFFF1FC04800");
    ASSERT_NE(bench.Application()->Child(0x4800), nullptr);
    EXPECT_TRUE(bench.Application()->Child(0x4800)->IsDf());
    EXPECT_EQ(bench.driver->CreateDF(0x100, nullptr, &access, &none, &df), CKR_OK);

    // Without the transport key the card refuses.
    bench.card->PowerOff();
    // The power cycle drops what the card had verified, and the empty PIN record gives the driver
    // no key to present again.
    bench.card->PowerOn();
    CardPath refused = Bench::Path("3F0050154712");
    EXPECT_NE(bench.driver->CreateEF(8, &data, &access, &none, &refused), CKR_OK);
}

TEST(CardEgate, PinFilesNameTheirPinAndPinsAreHidden)
{
    // APDU data must be traced from the start, before the bench is made. With it off, the search
    // at the end would find no PIN whether or not the driver hides them.
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    Bench bench;
    PinRecord wrong = Bench::Pin("9999");
    EXPECT_EQ(bench.driver->VerifyPin(&wrong), CKR_PIN_INCORRECT);
    PinRecord right = Bench::Pin("1234");
    EXPECT_EQ(bench.driver->VerifyPin(&right), CKR_OK);
    // P2 is the number of the PIN, and the length 04 shows that the four digits go out without
    // padding.
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "C020000104");
    PinRecord none;
    EXPECT_EQ(bench.driver->VerifyPin(&none), CKR_OK);
    PinRecord fresh = Bench::Pin("5678");
    EXPECT_EQ(bench.driver->ChangePin(&right, &fresh), CKR_OK);
    // Eight bytes of data are the old and the new PIN, four each. Unblocking below sends 0C, which
    // is 12: eight of the unblocking key and four of the new PIN.
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "F024000108");
    // Blocked by three wrong tries, unblocked by the unblocking key.
    for (int i = 0; i < 3; ++i)
        bench.driver->VerifyPin(&wrong);
    // The PIN given here is the right one, so the answer shows that the card is blocked and not
    // that the value is wrong.
    EXPECT_EQ(bench.driver->VerifyPin(&fresh), CKR_PIN_LOCKED);
    PinRecord unblock = Bench::Pin("87654321", CARD_PIN_USER1 | CARD_PIN_UNBLOCK);
    PinRecord again = Bench::Pin("2468");
    ASSERT_EQ(bench.driver->UnlockPin(&unblock, &again), CKR_OK);
    EXPECT_EQ(bench.Sent().back().substr(0, 10), "F02C00010C");
    EXPECT_EQ(bench.driver->VerifyPin(&again), CKR_OK);

    // A PIN file of CHV 2: the record becomes PIN 2 with the file's value.
    PinRecord so = bench.So();
    ASSERT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
    // The content has 23 bytes: the PIN lies at 3 to 10 and the unblocking key at 13 to 20. The
    // caller leaves the second field as FF, and the driver fills it from the last argument of
    // CreateSecurityFile.
    Bytes file(23, 0xFF);
    const Bytes secret = FromHex("3131313131313131");
    std::copy(secret.begin(), secret.end(), file.begin() + 3);
    CardSpan content{file.size(), file.data()};
    const CardAccessList access{{CARD_ACCESS_NEVER, CARD_ACCESS_ADMIN, 0, 0, 0}};
    CardPath path = Bench::Path("3F0050150100");
    // This value is there to be replaced: afterwards the record holds the eight bytes from the
    // file's content, its type is PIN 2 and its reference is 2.
    PinRecord pin = Bench::Pin("00000000");
    ASSERT_EQ(bench.driver->CreateSecurityFile(0, &content, &access, &pin, &path, "unblock!"), CKR_OK);
    EXPECT_EQ(pin.pinType, CARD_PIN_USER2);
    EXPECT_EQ(pin.reference, 2);
    EXPECT_EQ(Bytes(pin.value, pin.value + pin.length), secret);
    const cardsim::File* made = bench.Application()->Child(0x0100);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Bytes(made->content.begin() + 13, made->content.begin() + 21), FromHex("756E626C6F636B21"));
    // The new PIN is already verified when the call returns, so the caller need not present it.
    EXPECT_TRUE(bench.card->PinState(2).verified);
    Bytes shorter(22, 0xFF);
    CardSpan bad{shorter.size(), shorter.data()};
    CardPath other = Bench::Path("3F0050150000");
    EXPECT_EQ(bench.driver->CreateSecurityFile(0, &bad, &access, &pin, &other, nullptr), CKR_DEVICE_ERROR);

    CardGlobalSettings().traceApduData.store(false);
    // These are the hex forms of the PINs and keys as they would stand in traced commands, for
    // example 31323334 for "1234".
    for (const char* value : {"31323334", "35363738", "39393939", "3837363534333231", "32343638",
                              "3131313131313131", "0011223344556677"})
        EXPECT_FALSE(trace.Contains(value)) << value;
}

TEST(CardEgate, RawRsaOfTheImageKeyOnTheReversedBlock)
{
    Bench bench;
    std::FILE* pem = std::fopen(cardsim::TestDataPath("egate/rsa-key.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(key, nullptr);
    const Bytes modulus = Param(key, OSSL_PKEY_PARAM_RSA_N);
    const Bytes exponent = Param(key, OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_free(key);

    const Bytes block = Block(128);
    const Bytes signature = RawRsa(bench, 0, block);
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_EQ(Recover(signature, modulus, exponent), block);
    const std::vector<std::string> rsa = bench.SentWith("C088");
    ASSERT_EQ(rsa.size(), 1u);
    // The card wants the least significant byte first, so the whole block of 128 bytes (80) is
    // turned round and sent in a single command.
    EXPECT_EQ(rsa[0], "C088000080" + ToHex(Bytes(block.rbegin(), block.rend())));

    // The public key from 1012; key 1 is not there.
    CardKeyRecord read;
    CardPath keyPath = Bench::Path("3F0050150012", 0);
    ASSERT_EQ(bench.driver->ReadPublicKey(&keyPath, &read), CKR_OK);
    EXPECT_EQ(Bytes(read.modulus, read.modulus + read.modulusLength), modulus);
    EXPECT_EQ(Bytes(read.publicExponent, read.publicExponent + read.publicExponentLength), exponent);
    EXPECT_EQ(read.keySize, 1024u);
    EXPECT_EQ(read.generateOnCard, 1);
    CardPath second = Bench::Path("3F0050150012", 1);
    EXPECT_EQ(bench.driver->ReadPublicKey(&second, &read), CKR_FUNCTION_FAILED);
    // The path has to end in the private key file 0012, from which the driver finds the public
    // file 1012. Another file is refused even if it exists.
    CardPath notKeys = Bench::Path("3F0050155031");
    EXPECT_EQ(bench.driver->ReadPublicKey(&notKeys, &read), CKR_FUNCTION_FAILED);

    // One byte less than the result needs. The empty log shows that the room is checked before
    // anything is sent, so not even the PIN is presented.
    Bytes small(127);
    Bytes in = block;
    CardSpan input{in.size(), in.data()};
    CardSpan tooSmall{small.size(), small.data()};
    PinRecord pin = Bench::Pin("1234");
    bench.card->ClearLog();
    EXPECT_EQ(bench.driver->Decrypt(CKM_RSA_X_509, 0, &keyPath, &pin, &input, &tooSmall),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(bench.Sent().empty());
}

TEST(CardEgate, ImportedKeyIsTheNextRecordOfBothKeyFiles)
{
    Bench bench(100);
    CardKeyRecord key;
    Bytes modulus, exponent;
    KeyRecordOf(1024, &key, &modulus, &exponent);
    PinRecord pin = Bench::Pin("1234");
    // The second private record lies behind the first (323 bytes).
    CardPath keyPath = Bench::Path("3F0050150012", 323);
    // The size has to be the private record size of the key's length, 323 for 1024 bits. The end
    // of this test gives a 512-bit key the same size and is refused.
    keyPath.size = 323;
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyPath), CKR_OK);
    EXPECT_EQ(key.keyReference, 1u);
    const Bytes& privateKeys = bench.Application()->Child(0x0012)->content;
    const Bytes& publicKeys = bench.Application()->Child(0x1012)->content;
    // A record starts with its length, high byte first, and the key number plus one: 0143 is 323,
    // and 02 stands for key 1.
    EXPECT_EQ(ToHex(Bytes(privateKeys.begin() + 323, privateKeys.begin() + 326)), "014302");
    // Three zero bytes where the next header would stand end the list: 2 * 323 = 646 in the
    // private file and 2 * 135 = 270 in the public one. They are written along with the record.
    EXPECT_EQ(Bytes(privateKeys.begin() + 646, privateKeys.begin() + 649), Bytes(3, 0x00));
    EXPECT_EQ(ToHex(Bytes(publicKeys.begin() + 135, publicKeys.begin() + 138)), "008702");
    EXPECT_EQ(Bytes(publicKeys.begin() + 270, publicKeys.begin() + 273), Bytes(3, 0x00));
    // The modulus least significant byte first, then the exponent.
    EXPECT_EQ(Bytes(publicKeys.begin() + 138, publicKeys.begin() + 266),
              Bytes(modulus.rbegin(), modulus.rend()));
    // Two writes of 326 and 138 bytes, in pieces of the reader's 100.
    std::vector<std::string> writes;
    for (const std::string& s : bench.SentWith("C0D6"))
        writes.push_back(s.substr(4, 6));
    // Each entry is the offset and the length of one UPDATE BINARY. The private record starts at
    // 0143 (323) and goes out as 100 + 100 + 100 + 26 = 326 bytes; the public one starts at 0087
    // (135) and goes out as 100 + 38 = 138.
    EXPECT_EQ(writes, (std::vector<std::string>{"014364", "01A764", "020B64", "026F1A", "008764", "00EB26"}));

    const Bytes block = Block(128);
    EXPECT_EQ(Recover(RawRsa(bench, 1, block), modulus, exponent), block);
    CardKeyRecord read;
    CardPath readPath = Bench::Path("3F0050150012", 1);
    ASSERT_EQ(bench.driver->ReadPublicKey(&readPath, &read), CKR_OK);
    EXPECT_EQ(Bytes(read.modulus, read.modulus + read.modulusLength), modulus);

    // A record size that is not the key's, and an exponent of 5 bytes.
    CardKeyRecord other;
    // This overwrites modulus and exponent, so the checks of the imported key have to come before
    // it.
    KeyRecordOf(512, &other, &modulus, &exponent);
    CardPath wrongSize = Bench::Path("3F0050150012", 649);
    wrongSize.size = 323;
    EXPECT_EQ(bench.driver->CreateKey(&other, nullptr, &pin, &wrongSize), CKR_FUNCTION_FAILED);
    wrongSize.size = 163;
    // The exponent field of a public record has four bytes. The size is right this time, so it is
    // the exponent that is refused.
    other.publicExponentLength = 5;
    EXPECT_EQ(bench.driver->CreateKey(&other, nullptr, &pin, &wrongSize), CKR_DEVICE_ERROR);
}

TEST(CardEgate, KeyFileRecordsPastTheEndAreRefusedBeforeAnyWrite)
{
    Bench bench;
    // The reference changes the card's file directly. Its first two bytes are the record's length,
    // so 0087 becomes 7F87, or 32647 bytes, and a driver that steps from record to record by these
    // lengths would leave the file.
    Bytes& publicKeys = bench.Application()->Child(0x1012)->content;
    // The first record claims more bytes than the file holds.
    publicKeys[0] = 0x7F;
    CardKeyRecord key;
    Bytes modulus, exponent;
    KeyRecordOf(1024, &key, &modulus, &exponent);
    PinRecord pin = Bench::Pin("1234");
    CardPath keyPath = Bench::Path("3F0050150012", 323);
    keyPath.size = 323;
    EXPECT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyPath), CKR_DEVICE_ERROR);
    // The private file is sound here, but it must not be written either: a private record without
    // its public one would leave the two files out of step.
    EXPECT_TRUE(bench.SentWith("C0D6").empty());
    CardKeyRecord read;
    CardPath readPath = Bench::Path("3F0050150012", 0);
    EXPECT_EQ(bench.driver->ReadPublicKey(&readPath, &read), CKR_DEVICE_ERROR);
}

TEST(CardEgate, GeneratedKeyOf2048BitsSignsInTwoHalves)
{
    Bench bench;
    // Room for the new key: a key directory of its own.
    cardsim::File& dir = bench.Application()->AddDf(0x4B00);
    // The files must hold a 2048-bit record and the three closing zeros: 643 + 3 = 646 of 700
    // bytes, and 263 + 3 = 266 of 300. The private file can never be read, so the driver has to
    // manage without its content.
    dir.AddTransparent(0x0012, Bytes(700, 0x00)).readAccess = cardsim::kNever;
    dir.AddTransparent(0x1012, Bytes(300, 0x00));
    CardKeyRecord key;
    key.generateOnCard = 1;
    key.keySize = 2048;
    const Bytes exponent = FromHex("010001");
    Put(exponent, key.publicExponent, &key.publicExponentLength);
    PinRecord pin = Bench::Pin("1234");
    CardPath keyPath = Bench::Path("3F0050154B000012", 0);
    keyPath.size = 643;
    ASSERT_EQ(bench.driver->CreateKey(&key, nullptr, &pin, &keyPath), CKR_OK);
    const std::vector<std::string> generated = bench.SentWith("F046");
    ASSERT_EQ(generated.size(), 1u);
    // The exponent is sent least significant byte first and filled up to four bytes, so 010001
    // becomes 01000100.
    EXPECT_EQ(generated[0], "F046C0000401000100");
    // The caller gave no modulus. CreateKey puts the one the card generated into the record, and
    // the signature below is checked against it.
    ASSERT_EQ(key.modulusLength, 256u);
    const Bytes modulus(key.modulus, key.modulus + key.modulusLength);
    // 0107 is 263, the public record size for 2048 bits, and 01 stands for key 0.
    EXPECT_EQ(ToHex(Bytes(dir.Child(0x1012)->content.begin(), dir.Child(0x1012)->content.begin() + 3)),
              "010701");

    bench.card->ClearLog();
    const Bytes block = Block(256);
    PinRecord again = Bench::Pin("1234");
    Bytes in = block;
    Bytes out(256);
    CardSpan input{in.size(), in.data()};
    CardSpan output{out.size(), out.data()};
    ASSERT_EQ(bench.driver->Sign(CKM_RSA_X_509, &keyPath, &again, &input, &output), CKR_OK);
    EXPECT_EQ(Recover(out, modulus, exponent), block);
    std::vector<std::string> halves;
    // The instruction alone is compared because the two halves differ in their class: 10 announces
    // that more data follows, and 00 ends the chain. Each carries 80, or 128 bytes, of the 256.
    for (const std::string& s : bench.Sent())
        if (s.substr(2, 2) == "88")
            halves.push_back(s.substr(0, 10));
    EXPECT_EQ(halves, (std::vector<std::string>{"1088000080", "0088000080"}));

    // A path that does not end in the private key file makes nothing.
    CardPath notKeys = Bench::Path("3F0050154B00");
    EXPECT_EQ(bench.driver->GenerateKeyPair(&key, nullptr, &pin, &notKeys), CKR_FUNCTION_FAILED);
    // Generating refuses a five-byte exponent with another code than importing does, which gives
    // CKR_DEVICE_ERROR.
    key.publicExponentLength = 5;
    EXPECT_EQ(bench.driver->GenerateKeyPair(&key, nullptr, &pin, &keyPath), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(CardEgate, DeletingEverythingLeavesTheProtectedFiles)
{
    Bench bench;
    PinRecord so = bench.So();
    PinRecord none;
    ASSERT_EQ(bench.driver->VerifyPin(&so), CKR_OK);
    const CardAccessList access{{CARD_ACCESS_ALWAYS, CARD_ACCESS_ADMIN, 0, 0, 0}};
    // Both files are among those DeleteAllFiles keeps. They are created here so that their
    // survival can be seen.
    for (const char* id : {"3F000002", "3F002F01"})
    {
        CardPath path = Bench::Path(id);
        ASSERT_EQ(bench.driver->CreateEF(8, nullptr, &access, &none, &path), CKR_OK) << id;
    }
    // The MF's entries as DIRECTORY gives them.
    ASSERT_EQ(bench.driver->SelectFileId(0x3F00), CKR_OK);
    std::vector<EgateEntry> entries;
    ASSERT_EQ(bench.driver->ListDirectory(&entries), CKR_OK);
    std::vector<std::string> listed;
    for (const EgateEntry& e : entries)
        listed.push_back(ToHex(Bytes{static_cast<uint8_t>(e.fid >> 8), static_cast<uint8_t>(e.fid)}) + ":" +
                         std::to_string(e.size) + (e.directory ? "/" : ""));
    // Sorting makes the comparison independent of the order in which the card lists its files.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"0002:8", "0011:13", "2F00:63", "2F01:8", "5015:8192/"}));

    // One file alone: the key files stay unless everything goes.
    CardPath keys = Bench::Path("3F0050150012");
    // The call reports success although the key file stays, so a caller cannot tell from the
    // result that nothing was deleted.
    ASSERT_EQ(bench.driver->DeleteFile(&keys, &none), CKR_OK);
    EXPECT_NE(bench.Application()->Child(0x0012), nullptr);
    CardPath odf = Bench::Path("3F0050155031");
    ASSERT_EQ(bench.driver->DeleteFile(&odf, &none), CKR_OK);
    EXPECT_EQ(bench.Application()->Child(0x5031), nullptr);

    ASSERT_EQ(bench.driver->DeleteAllFiles(&so), CKR_OK);
    std::vector<uint16_t> left;
    for (const auto& child : bench.card->Files().Mf().Children())
        left.push_back(child->fid);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<uint16_t>{0x0002, 0x0011, 0x2F01}));
    // The flag must be down again afterwards, or a later DeleteFile would be taken for part of
    // deleting everything.
    EXPECT_FALSE(bench.driver->deletingAll);
    // The file id follows the five header bytes, so it starts at hex digit 10. The kept files must
    // not even be tried; a refusal by the card would not be enough.
    for (const std::string& s : bench.SentWith("F0E4"))
        for (const char* kept : {"3F00", "0011", "0002", "2F01"})
            EXPECT_NE(s.substr(10), kept);
}

// A card whose DIRECTORY answers 3 bytes and 9000, too few for an entry
// (under T=1, which carries a short answer as it stands).
std::unique_ptr<cardsim::Card> MakeShortDirectoryCard(const std::string&, std::string* error)
{
    // The personality is changed before the card is made from it. The rest is the usual eGate card
    // with the same image, so the short DIRECTORY answer is what sets this test apart.
    cardsim::Personality personality = cardsim::EgateCard();
    personality.protocol = 1;
    personality.handlers[0xA8] = [](cardsim::Card&, const cardsim::CommandApdu&)
    { return cardsim::ResponseApdu(FromHex("0010 50")); };
    auto card = std::make_unique<cardsim::Card>(personality);
    if (!cardsim::LoadCardImage(*card, cardsim::TestDataPath("egate/image.txt"), error))
        return nullptr;
    return card;
}

TEST(CardEgate, ADirectoryAnswerTooShortForAnEntryDeletesNothingBelow)
{
    FlexBench<CCardEgate> bench(MakeShortDirectoryCard, CreateCardEgate, 255);
    ASSERT_EQ(bench.driver->SelectFileId(0x3F00), CKR_OK);
    std::vector<EgateEntry> entries;
    EXPECT_EQ(bench.driver->ListDirectory(&entries), CKR_DEVICE_ERROR);
    // No half-read entry may come out, since its bytes could be taken for the id of a file to
    // delete.
    EXPECT_TRUE(entries.empty());
    PinRecord none;
    bench.card->ClearLog();
    // Deleting still reports success when the directory cannot be read, so the log and the card's
    // tree have to show that nothing was removed.
    EXPECT_EQ(bench.driver->DeleteAllFiles(&none), CKR_OK);
    for (const std::string& s : bench.Sent())
        EXPECT_NE(s.substr(0, 4), "F0E4") << s;
    EXPECT_NE(bench.card->Files().Mf().Child(0x5015), nullptr);
}

} // namespace
} // namespace egate_card_test
