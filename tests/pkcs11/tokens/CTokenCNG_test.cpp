// The virtual-card token in process: readers and cards of the fake PC/SC
// library, virtual cards of the test minidriver registered in a private
// registry.  The reader found by the card's friendly name, the token
// information and serial number, the container map and its objects (the
// certificates compared with OpenSSL's DER), compression checked with zlib,
// the cache file and its counters, and the TPM virtual-card commands.
#include "pkcs11/tokens/CTokenCNG.h"
#include "pkcs11/tokens/TpmVirtualCard.h"
#include "pkcs11/tokens/VirtualCardTokenFixture.h"

#include "foundation/helper/Folders.h"
#include "foundation/trace/ChannelServerSupport.h"
#include "pkcs11/frontend/HelperModule.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/readers/FakePcscLibrary.h"
#include "pkcs11/readers/PcscService.h"
#include "pkcs11/tokens/TokenObjectValue.h"
#include "platform/Registry.h"
#include "platform/minidriver/VirtualCard.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using vsc::Bytes;

// The DER INTEGER of a certificate's serial number, as OpenSSL encodes it.
Bytes OpenSslSerial(const Bytes& der)
{
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy and der
    // itself stays usable.
    const unsigned char* at = der.data();
    X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    // Bytes that do not parse give an empty result, which then fails the comparison in the calling
    // test instead of crashing here.
    if (!cert)
        return {};
    // With a null output i2d_ASN1_INTEGER only reports the length. The second call writes the
    // bytes and advances its pointer, which is why it gets "to" and not the vector's own pointer.
    // The result is the whole INTEGER, tag and length included: the serial F00D becomes 02 03 00
    // F0 0D, with a zero in front because its top bit is set.
    const int length = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), nullptr);
    Bytes out(static_cast<size_t>(length > 0 ? length : 0));
    unsigned char* to = out.data();
    i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &to);
    X509_free(cert);
    return out;
}

} // namespace

TEST_F(VirtualCardToken, TakesTheReaderWhoseDeviceHasTheTokenNameExactly)
{
    const std::string sixty(60, 'R');
    const std::string fiftyNine(59, 'S');
    const struct
    {
        // The readers are added in this order. The flag lastRegistered concerns the last of them
        // only, and an empty "taken" means that no reader may be chosen.
        std::vector<std::pair<std::string, std::string>> readers; // reader, friendly name
        bool lastRegistered;
        std::string taken;
    } cases[] = {
        // Names that differ, also only by case, are passed over.
        {{{"Reader A", "alice VSC"}, {"Reader B", "Bob VSC"}, {"Reader C", kFriendly}}, true, "Reader C"},
        // A 60-character reader name is never taken, one of 59 is.
        {{{sixty, kFriendly}}, true, ""},
        {{{sixty, kFriendly}, {fiftyNine, kFriendly}}, true, fiftyNine},
        // The right name, but no minidriver registered for the card's ATR.
        {{{"Reader D", kFriendly}}, false, ""},
    };
    // The number runs on through all cases, so no two cards share one: 1 to 3 in the first case, 4
    // in the second, 5 and 6 in the third, 7 in the fourth.
    uint16_t number = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.taken);
        m_fake.reset();
        // Every card before the last is registered whatever the case says, because i + 1 is then
        // below the number of readers. In the last case there is one reader, 1 < 1 is false, and
        // lastRegistered alone decides.
        for (size_t i = 0; i < c.readers.size(); ++i)
            AddCard(c.readers[i].first, c.readers[i].second, number++, {},
                    i + 1 < c.readers.size() || c.lastRegistered);
        // Opening succeeds even where no reader fits. The missing card shows only in the empty
        // reader name, the default slot description and the serial number checked below.
        ASSERT_EQ(Open(), CKR_OK);
        EXPECT_EQ(m_token->ReaderName(), c.taken);
        EXPECT_EQ(m_token->GetSlotDescription(),
                  c.taken.empty() ? std::string("Virtual Smart Card") : c.taken);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(m_token->GetTokenInfo(&info), CKR_OK);
        // No card: the serial number "0" and blanks, the token all the same.
        if (c.taken.empty())
        {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "0               ");
        }
        // The token is released before the PC/SC state is reset, so it never outlives the state it
        // was opened with, and the next case starts from the beginning.
        m_token.reset();
        PcscResetForTests();
    }
}

TEST_F(VirtualCardToken, TokenInformationFromTheReaderAndTheCardIdentifier)
{
    vsc::CardSpec spec;
    spec.identifierHex = "00112233445566778899AABBCCDDEEFF";
    AddCard("Reader A", kFriendly, 7, spec);
    const char vendor[] = "Virtual Reader Maker";
    // The length leaves out the terminating zero, since the attribute is a counted run of bytes.
    // The text is expected back as the manufacturer of the token.
    m_fake.setAttribute("Reader A", 0x10100, reinterpret_cast<const uint8_t*>(vendor), sizeof vendor - 1);
    // The version is read from the end of the four bytes: the last one, 02, is the major number
    // and the third, 05, the minor one. The first two have no part in the expected values.
    const uint8_t version[4] = {0x34, 0x12, 0x05, 0x02};
    m_fake.setAttribute("Reader A", 0x10102, version, sizeof version);
    ASSERT_EQ(Open(), CKR_OK);
    EXPECT_EQ(m_token->InstanceId(), "ROOT\\SMARTCARDREADER\\1007");
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_token->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Padded(info.label, sizeof info.label), kFriendly);
    EXPECT_EQ(Padded(info.manufacturerID, sizeof info.manufacturerID), vendor);
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 5);
    EXPECT_EQ(info.ulMinPinLen, 8u);
    EXPECT_EQ(info.ulMaxPinLen, 64u);
    // The GUID's first three fields big-endian: 33221100-5544-7766-8899...
    const std::string text = "33221100554477668899AABBCCDDEEFF";
    // The field in CK_TOKEN_INFO has room for 16 characters, so it carries only the second half of
    // the 32 digits, "8899AABBCCDDEEFF". The full text is found in the data object "Card Serial
    // Number", which is looked up after LoadObjects.
    EXPECT_EQ(Padded(info.serialNumber, sizeof info.serialNumber), text.substr(16));
    m_token->LoadObjects();
    const Bytes serial = DataValue("Card Serial Number");
    EXPECT_EQ(std::string(serial.begin(), serial.end()), text);
}

TEST(VirtualCardSerial, IdentifierTextDropsLeadingZerosOnlyDownToNineteenDigits)
{
    const struct
    {
        const char* text; // the identifier's fields in big-endian order
        const char* serial;
    } cases[] = {
        {"33221100554477668899AABBCCDDEEFF", "33221100554477668899AABBCCDDEEFF"},
        // 13 zeros leave 19 digits: dropped; 12 leave 20: kept.
        {"0000000000000123456789ABCDEF0123", "123456789ABCDEF0123"},
        {"000000000000123456789ABCDEF01234", "000000000000123456789ABCDEF01234"},
        // At most 28 zeros go.
        {"00000000000000000000000000000000", "0000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        uint8_t identifier[16];
        // Each case goes round in full: text to 16 bytes, bytes to the serial number, and that
        // serial number to bytes again. A shortened serial such as the 19-digit one must be filled
        // up with zeros on the left, or the final comparison of all 16 bytes would fail.
        ASSERT_TRUE(CTokenCNG::SerialToCardIdentifier(c.text, 32, identifier));
        EXPECT_EQ(CTokenCNG::CardIdentifierToSerial(identifier), c.serial);
        uint8_t back[16];
        const std::string serial = c.serial;
        ASSERT_TRUE(CTokenCNG::SerialToCardIdentifier(serial.c_str(), serial.size(), back));
        EXPECT_EQ(0, std::memcmp(identifier, back, 16));
    }
    uint8_t identifier[16];
    // Texts of 4 and 19 digits are accepted above, so a short length alone is no reason for
    // refusal; this text differs from them by its lower-case letters. The next one has 33 digits,
    // one more than 16 bytes can hold.
    EXPECT_FALSE(CTokenCNG::SerialToCardIdentifier("abcdef", 6, identifier));
    EXPECT_FALSE(CTokenCNG::SerialToCardIdentifier(std::string(33, '1').c_str(), 33, identifier));
}

TEST(VirtualCardMap, EntriesKeyExchangeFirstAndFreeRecordsYieldNothing)
{
    Bytes map;
    // The map starts empty and record 1 is written first, so the call has to grow the map over
    // record 0 as well. A record takes 86 bytes: 80 for the name, the flags at offset 80, then the
    // signature key size at 82 and the key exchange size at 84.
    ASSERT_TRUE(CTokenCNG::SetContainerRecord(map, 1, "both", 1, 2048));
    // Record 0 stays free (both sizes 0); record 1 gets a signature key too.
    map[86 + 82] = 0x00;
    // The sizes are little-endian, so 00 04 is 0x0400, a signature key of 1024 bits. Record 1 now
    // has both sizes and must give two entries.
    map[86 + 83] = 0x04;
    map[86 + 80] = CONTAINER_MAP_VALID_CONTAINER;
    // The 80 bytes of the name hold 40 UTF-16 units including the terminator. A name of 39
    // characters therefore just fits and one of 40 is refused. The refused record must not grow
    // the map either, which the size of 3 * 86 = 258 bytes confirms.
    ASSERT_TRUE(CTokenCNG::SetContainerRecord(map, 2, std::string(39, 'n').c_str(), 2, 1024));
    EXPECT_FALSE(CTokenCNG::SetContainerRecord(map, 3, std::string(40, 'n').c_str(), 2, 1024));
    ASSERT_EQ(map.size(), 3 * 86u);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, bool, std::string>> entries;
    CTokenCNG::ContainerEntry entry;
    // NextContainerEntry keeps its place in position, so the loop only supplies the start value 0
    // and stops at the first false. The index reported is that of the record, not a running count:
    // the first entry already has index 1, because record 0 is free.
    for (uint32_t position = 0; CTokenCNG::NextContainerEntry(map, &entry, &position);)
        entries.emplace_back(entry.index, entry.keySpec, entry.bits, entry.valid, entry.name);
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, bool, std::string>> expected = {
        {1, 1, 2048, true, "both"}, {1, 2, 1024, true, "both"}, {2, 2, 1024, false, std::string(39, 'n')}};
    EXPECT_EQ(entries, expected);
    // A map cut inside a record ends the entries there.
    map.resize(2 * 86 + 40);
    uint32_t position = 4;
    // Of the 212 bytes left, records 0 and 1 take 172, and record 2 has only 40 of its 86. Its
    // name would still be partly readable, but its flags and sizes lie beyond the end.
    EXPECT_FALSE(CTokenCNG::NextContainerEntry(map, &entry, &position));
}

TEST(VirtualCardMap, TheDefaultFlagMovesToOneRecord)
{
    Bytes map;
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(CTokenCNG::SetContainerRecord(map, i, "c", 1, 1024));
    // The lambda holds the map by reference, so each call shows the flag bytes of the three
    // records as they are at that moment. Bit 1 marks a valid record and bit 2 the default one.
    auto flags = [&] { return std::vector<uint8_t>{map[80], map[86 + 80], map[2 * 86 + 80]}; };
    CTokenCNG::ApplyContainerFlags(map, 0, 3);
    CTokenCNG::ApplyContainerFlags(map, 2, 1);
    EXPECT_EQ(flags(), (std::vector<uint8_t>{3, 0, 1}));
    // Record 2 takes over the default. Record 0 loses only bit 2 and stays valid, so its flags go
    // from 3 to 1. Without this step two records would claim to be the default.
    CTokenCNG::ApplyContainerFlags(map, 2, 3);
    EXPECT_EQ(flags(), (std::vector<uint8_t>{1, 0, 3}));
    // Clearing the default record's flags moves the default to the first
    // valid record.
    CTokenCNG::ApplyContainerFlags(map, 2, 0);
    // Record 0 is the first valid record left and goes from 1 back to 3. Record 1 was never made
    // valid and is not considered.
    EXPECT_EQ(flags(), (std::vector<uint8_t>{3, 0, 0}));
}

TEST_F(VirtualCardToken, ContainersBecomeKeysAndCertificatesWithDerSerials)
{
    vsc::CardSpec spec;
    spec.containers = {Container("exchange", 1, "01AB"), Container("signature", 2, "00F00D", true),
                       // Not valid: the key is shown, its certificate file not read.
                       Container("unused", 1, "77", false, 0)};
    AddCard("Reader A", kFriendly, 3, spec);
    ASSERT_EQ(Open(), CKR_OK);
    ASSERT_EQ(m_token->LoadObjects(), CKR_OK);
    std::vector<std::string> keys;
    for (CK_OBJECT_HANDLE handle : Find(CKO_PUBLIC_KEY))
    {
        const Bytes id = Value(*m_token, handle, CKA_ID);
        keys.emplace_back(id.begin(), id.end());
    }
    // The order in which the objects are found is not part of the check, so the names are sorted
    // before they are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"exchange", "signature", "unused"}));
    // Nobody has logged in during this test, and no private key object may be visible.
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
    const std::vector<CK_OBJECT_HANDLE> certificates = Find(CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 2u);
    for (CK_OBJECT_HANDLE handle : certificates)
    {
        const Bytes id = Value(*m_token, handle, CKA_ID);
        // CKA_ID holds the container name and links a certificate to its container. Since "unused"
        // contributes no certificate, whatever is not "exchange" must be "signature", the second
        // one.
        const size_t index = std::string(id.begin(), id.end()) == "exchange" ? 0 : 1;
        EXPECT_EQ(Value(*m_token, handle, CKA_VALUE), m_certificates[index]);
        EXPECT_EQ(Value(*m_token, handle, CKA_SERIAL_NUMBER), OpenSslSerial(m_certificates[index]));
    }
}

TEST_F(VirtualCardToken, MapAndDataFilesWrittenThroughTheMinidriver)
{
    vsc::CardSpec spec;
    spec.containers = {Container("first", 1, ""), Container("second", 2, "")};
    AddCard("Reader A", kFriendly, 4, spec);
    ASSERT_EQ(Open(), CKR_OK);
    // The value 9 is none of the expected results, so a call that reports success without setting
    // its outputs is noticed.
    uint32_t index = 9, keySpec = 9;
    ASSERT_TRUE(m_token->FindContainer("second", &index, &keySpec));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(keySpec, 2u);
    // Container names are compared with regard to case.
    EXPECT_FALSE(m_token->FindContainer("Second", &index, &keySpec));
    // Record 0 cleared on the card: free again, and the next one taken.
    ASSERT_TRUE(m_token->ClearContainerRecord(0));
    EXPECT_FALSE(m_token->FindContainer("first", &index, &keySpec));
    std::vector<uint8_t> map;
    // FindFreeContainer searches the copy of the map it is handed, so the map has to be read again
    // after the record was cleared on the card.
    ASSERT_TRUE(m_token->ReadContainerMap(map));
    ASSERT_TRUE(m_token->FindFreeContainer(map, &index));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(m_token->SetContainerFlags(1, 3));
    ASSERT_TRUE(m_token->ReadContainerMap(map));
    EXPECT_EQ(map[86 + 80], 3);

    // No data directory yet: the mask reads 0 and directory and file are
    // made; the mask written is read back.
    const vsc::VirtualCardStore store(m_folders[0]);
    EXPECT_FALSE(store.DirectoryExists("vexlo"));
    // This read is also what creates the directory and the mask file. The check for the directory
    // must therefore come before it and the one for the file after it.
    EXPECT_EQ(m_token->ReadDataMask(), 0u);
    EXPECT_TRUE(store.FileExists("vexlo", "datamask"));
    // A public data file 03 and a private one 16, which stays on the card
    // while nobody is logged in.
    std::vector<uint8_t> encoded;
    const std::string label = "note", value = "public value";
    ASSERT_TRUE(
        CTokenCSP::EncodeDataObject(reinterpret_cast<const uint8_t*>(kFriendly), std::strlen(kFriendly),
                                    reinterpret_cast<const uint8_t*>(label.data()), label.size(), nullptr, 0,
                                    reinterpret_cast<const uint8_t*>(value.data()), value.size(), encoded));
    ASSERT_TRUE(store.WriteFile("vexlo", "dat03", encoded));
    ASSERT_TRUE(store.WriteFile("vexlo", "dat16", encoded));
    // The bit number is the number in the file name: bit 3 stands for dat03 and bit 16 for dat16,
    // together 0x10008. The return value 0 means success here.
    EXPECT_EQ(m_token->WriteDataMask((1u << 3) | (1u << 16)), 0u);
    EXPECT_EQ(m_token->ReadDataMask(), (1u << 3) | (1u << 16));
    ASSERT_EQ(m_token->LoadObjects(), CKR_OK);
    const Bytes note = DataValue("note");
    EXPECT_EQ(std::string(note.begin(), note.end()), value);
    // Both files have the same content, so finding one "note" does not show which was loaded.
    // Counting the matches does: a second one would mean that the private file had been read
    // without a login.
    size_t notes = 0;
    for (CK_OBJECT_HANDLE handle : Find(CKO_DATA))
        notes += Value(*m_token, handle, CKA_LABEL) == Bytes(label.begin(), label.end());
    EXPECT_EQ(notes, 1u);
}

TEST_F(VirtualCardToken, AMinidriverWithoutCardContextLeavesTheTokenUnloaded)
{
    AddCard("Reader A", kFriendly, 6);
    // A module that is no minidriver: its path is given up.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            (std::string(kSmartCardsKey) + "\\Test Virtual Card 6").c_str(), 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The fake PC/SC library serves as a module that exists but does not offer what a minidriver
    // must. The length stored for it counts the terminating zero, as REG_SZ requires.
    const std::string other = m_fake.Path();
    RegSetValueExA(key, kCardModuleValue, 0, REG_SZ, reinterpret_cast<const uint8_t*>(other.c_str()),
                   static_cast<uint32_t>(other.size() + 1));
    RegCloseKey(key);
    TraceCapture trace;
    // Having no suitable card is no error when a token is opened, but a chosen card whose module
    // cannot be used is one. The token also stays unusable afterwards, as the failing Connect
    // shows.
    EXPECT_EQ(Open(), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(trace.Contains("TokenCNG - Unable to acquire the card context")) << trace.All();
    EXPECT_FALSE(m_token->Connect());
}

TEST(VirtualCardCompression, LargeCertificatesCompressWhenShorterAndInflateWithinTheCapacity)
{
    CTokenCNG token;
    // 255 equal bytes would shrink a great deal, so it is the size alone that makes CompressData
    // refuse them. The data must be left as it was.
    Bytes small(255, 'a');
    EXPECT_FALSE(token.CompressData(small));
    EXPECT_EQ(small, Bytes(255, 'a'));

    const Bytes plain(1000, 'b');
    Bytes packed = plain;
    ASSERT_TRUE(token.CompressData(packed));
    ASSERT_GT(packed.size(), 4u);
    // The packed form starts with 01 00 and the original length as a little-endian 16-bit number:
    // E8 03 is 0x03E8, or 1000. The zlib stream follows from byte 4, which is why uncompress is
    // given the data from there.
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0x01, 0x00, 0xE8, 0x03}));
    // zlib reads the stream back.
    Bytes inflated(1000);
    uLongf length = 1000;
    ASSERT_EQ(uncompress(inflated.data(), &length, packed.data() + 4, static_cast<uLong>(packed.size() - 4)),
              Z_OK);
    EXPECT_EQ(inflated, plain);
    Bytes back = packed;
    ASSERT_TRUE(token.DecompressData(back, 0x4000));
    EXPECT_EQ(back, plain);
    // A stated length above the capacity is not inflated.
    back = packed;
    // The stated length of 1000 is one more than the capacity. The refusal leaves the packed bytes
    // untouched, so the caller still has its input.
    EXPECT_FALSE(token.DecompressData(back, 999));
    EXPECT_EQ(back, packed);

    // Bytes that do not shrink stay as they are.
    Bytes noise(300);
    ASSERT_EQ(RAND_bytes(noise.data(), static_cast<int>(noise.size())), 1);
    const Bytes before = noise;
    EXPECT_FALSE(token.CompressData(noise));
    EXPECT_EQ(noise, before);

    // Bare zlib and gzip content are read too, gzip in memory, both only
    // within the capacity.
    for (int windowBits : {15, 31})
    {
        SCOPED_TRACE(windowBits);
        z_stream stream{};
        ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
        Bytes out(2000);
        stream.next_in = const_cast<Bytef*>(plain.data());
        stream.avail_in = static_cast<uInt>(plain.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        // The 2000 bytes of output are ample for this input, so a single call with Z_FINISH
        // reaches the end of the stream. The vector is then cut to the bytes actually written.
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        Bytes data = out;
        // A capacity of exactly the inflated size is enough; one byte less makes the call fail.
        ASSERT_TRUE(token.DecompressData(data, 1000));
        EXPECT_EQ(data, plain);
        data = out;
        EXPECT_FALSE(token.DecompressData(data, 999));
    }
    // A DER certificate (30 82 ...) is no compressed form.
    Bytes der = {0x30, 0x82, 0x01, 0x00, 0x00};
    EXPECT_FALSE(token.DecompressData(der, 0x4000));
}

TEST_F(VirtualCardToken, CacheFileChangesAreSeenAndCountersRaised)
{
    vsc::CardSpec spec;
    // Byte 1 counts PIN changes, bytes 2 and 3 container changes, and bytes 4 and 5 file changes,
    // the lower byte first. The first two counters start at their highest value, so their next
    // increase has to wrap.
    spec.cacheFile = {0, 0xFF, 0xFF, 0xFF, 0x10, 0x00};
    AddCard("Reader A", kFriendly, 5, spec);
    ASSERT_EQ(Open(), CKR_OK);
    // The open recorded the file and the "UpdateCount" object.
    EXPECT_EQ(Bytes(m_token->CacheCopy(), m_token->CacheCopy() + 6), spec.cacheFile);
    EXPECT_FALSE(m_token->CheckCacheFile());
    m_token->LoadObjects();
    EXPECT_EQ(DataValue("UpdateCount"), spec.cacheFile);

    // Another process changes the card.
    const vsc::VirtualCardStore store(m_folders[0]);
    const Bytes changed = {0, 0xFF, 0xFF, 0xFF, 0x11, 0x00};
    ASSERT_TRUE(store.WriteFile(nullptr, "cardcf", changed));
    // CheckCacheFile reports a change once. It records the new content and refreshes the
    // "UpdateCount" object, so the second call finds nothing new.
    EXPECT_TRUE(m_token->CheckCacheFile());
    EXPECT_FALSE(m_token->CheckCacheFile());
    EXPECT_EQ(DataValue("UpdateCount"), changed);

    const struct
    {
        bool pins, containers, files;
        Bytes after;
    } steps[] = {
        // A certificate or data file written.
        {false, false, true, {0, 0xFF, 0xFF, 0xFF, 0x12, 0x00}},
        // A container made: both counters, the 16-bit one wrapping.
        {false, true, true, {0, 0xFF, 0x00, 0x00, 0x13, 0x00}},
        // The user PIN changed, wrapping at 256.
        {true, false, false, {0, 0x00, 0x00, 0x00, 0x13, 0x00}},
    };
    // The steps build on each other and on the file written above: the file counter goes from 0x11
    // to 0x12 and 0x13 and stays there in the last step, where only the PIN counter moves.
    for (const auto& step : steps)
    {
        m_token->UpdateCacheFile(step.pins, step.containers, step.files);
        Bytes file;
        ASSERT_TRUE(store.ReadFile(nullptr, "cardcf", file));
        EXPECT_EQ(file, step.after);
        EXPECT_EQ(DataValue("UpdateCount"), step.after);
        // The token's own update is not taken for a change by another process, so UpdateCacheFile
        // must also renew the copy it compares with.
        EXPECT_FALSE(m_token->CheckCacheFile());
    }
    // A file of another size is ignored.
    ASSERT_TRUE(store.WriteFile(nullptr, "cardcf", Bytes{1, 2, 3}));
    EXPECT_FALSE(m_token->CheckCacheFile());
}

TEST(VirtualCardErrors, MinidriverStatusToPkcs11)
{
    // The token is never opened: mapping a status needs neither reader nor card.
    CTokenCNG token;
    EXPECT_EQ(token.MapCardError(0), CKR_OK);
    EXPECT_EQ(token.MapCardError(0x8010006B), CKR_PIN_INCORRECT);
    EXPECT_EQ(token.MapCardError(0x8010006C), CKR_PIN_LOCKED);
    EXPECT_EQ(token.MapCardError(0x80100024), CKR_FUNCTION_FAILED);
}

// ---- TPM virtual smart card commands --------------------------------------------

namespace
{

// The manager behind CreateElevatedInstance: records its calls.
class RecordingManager : public ITpmVirtualSmartCardManager2
{
public:
    HRESULT CreateVirtualSmartCard(const char16_t* name, uint8_t algorithm, const uint8_t* key,
                                   uint32_t keyLength, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                   const uint8_t* pin, uint32_t pinLength, int32_t, void*, char16_t** id,
                                   int32_t*) override
    {
        // A null policy of length 0 is passed on, which empties the recorded policy. After each
        // creation the field thus describes that call alone and not an earlier one.
        return Create("create", name, algorithm, key, keyLength, pin, pinLength, nullptr, 0, id);
    }
    HRESULT DestroyVirtualSmartCard(const char16_t* id, void*, int32_t*) override
    {
        // Deletions go into the same list as creations, so a test can also check the order of the
        // two.
        calls.push_back("destroy " + Narrow(id));
        return S_OK;
    }
    HRESULT CreateVirtualSmartCardWithPinPolicy(const char16_t* name, uint8_t algorithm, const uint8_t* key,
                                                uint32_t keyLength, const uint8_t*, uint32_t, const uint8_t*,
                                                uint32_t, const uint8_t* pin, uint32_t pinLength,
                                                const uint8_t* policy, uint32_t policyLength, int32_t, void*,
                                                char16_t** id, int32_t*) override
    {
        return Create("policy", name, algorithm, key, keyLength, pin, pinLength, policy, policyLength, id);
    }
    // Releases are only counted and nothing is deleted, since the manager is a member of the test
    // fixture.
    void Release() override { ++releases; }

    static std::string Narrow(const char16_t* text)
    {
        // A null text gives an empty string. Each UTF-16 unit is cut to one char, which is enough
        // for the ASCII names and ids used here.
        std::string out;
        for (; text && *text; ++text)
            out += static_cast<char>(*text);
        return out;
    }

    std::vector<std::string> calls;
    Bytes key, pin, policy;
    int releases = 0;

private:
    HRESULT Create(const char* kind, const char16_t* name, uint8_t algorithm, const uint8_t* k, uint32_t kl,
                   const uint8_t* p, uint32_t pl, const uint8_t* r, uint32_t rl, char16_t** id)
    {
        calls.push_back(std::string(kind) + " " + Narrow(name) + " " + std::to_string(algorithm));
        key.assign(k, k + kl);
        pin.assign(p, p + pl);
        policy.assign(r, r + rl);
        // The id is copied into memory from malloc because a static array could not be freed by
        // whoever receives it. sizeof counts bytes, so it covers the two-byte units and the
        // terminator.
        static const char16_t kId[] = u"ROOT\\SMARTCARDREADER\\0007";
        *id = static_cast<char16_t*>(std::malloc(sizeof kId));
        std::memcpy(*id, kId, sizeof kId);
        return S_OK;
    }
};

RecordingManager* g_manager = nullptr;

// The factory is a plain function without a context argument, so it reaches the manager of the
// running test through the global pointer. The cast to the interface matters, because the caller
// gets a void pointer and will treat it as exactly that type.
HRESULT MakeManager(void** instance)
{
    *instance = static_cast<ITpmVirtualSmartCardManager2*>(g_manager);
    return S_OK;
}

class TpmCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pointer is set before the factory that reads it, and TearDown goes the other way
        // round, so the factory is never installed while the pointer is null.
        g_manager = &m_manager;
        SetElevatedInstanceFactory(&MakeManager);
    }
    void TearDown() override
    {
        SetElevatedInstanceFactory(nullptr);
        g_manager = nullptr;
    }
    // Settings, registry and folders of the test alone.
    PrivateConfiguration m_config;
    RecordingManager m_manager;
};

const Bytes kAdminKey(24, 0x5A);
const Bytes kPin = {'1', '2', '3', '4', '5', '6', '7', '8'};

} // namespace

TEST_F(TpmCommands, CommandTextForDeleteAndCreate)
{
    const Bytes policy(32, 0x01);
    std::string text;
    ASSERT_TRUE(TpmVirtualCardCommandText("ROOT\\SMARTCARDREADER\\0001", kFriendly, kAdminKey.data(),
                                          kAdminKey.size(), kPin.data(), kPin.size(), policy.data(),
                                          policy.size(), text));
    // Names and ids are quoted as they are, while key, PIN and policy are written in base64: 24
    // bytes become 32 characters, 8 become 12 and 32 become 44.
    EXPECT_EQ(text, "-tpm -delete \"ROOT\\SMARTCARDREADER\\0001\" -name \"Alice VSC\""
                    " -sokey WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa -pin MTIzNDU2Nzg="
                    " -policy AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
    // Each part is left out when its argument is null. The call still succeeds and replaces the
    // earlier text instead of adding to it.
    ASSERT_TRUE(TpmVirtualCardCommandText(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, text));
    EXPECT_EQ(text, "-tpm");
}

TEST_F(TpmCommands, CarriedOutInProcessWithoutTheServiceFlagAndNeverTraced)
{
    TraceCapture trace;
    // Delete and create: the manager gets the values decoded again.
    char* answer = TpmVirtualCardCommand(false, "ROOT\\SMARTCARDREADER\\0001", kFriendly, kAdminKey.data(),
                                         kAdminKey.size(), kPin.data(), kPin.size(), nullptr, 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "ROOT\\SMARTCARDREADER\\0007");
    std::free(answer);
    // One command does both jobs, and the old card is destroyed before the new one is created. The
    // manager is fetched once and released once for the two calls.
    EXPECT_EQ(m_manager.calls,
              (std::vector<std::string>{"destroy ROOT\\SMARTCARDREADER\\0001", "create Alice VSC 130"}));
    EXPECT_EQ(m_manager.key, kAdminKey);
    EXPECT_EQ(m_manager.pin, kPin);
    EXPECT_EQ(m_manager.releases, 1);
    EXPECT_TRUE(trace.Contains("TokenCNG - Created instance 'ROOT\\SMARTCARDREADER\\0007'"));
    // The PIN and the key are searched for in their base64 form, as they stand in the command
    // text.
    EXPECT_FALSE(trace.Contains("MTIzNDU2Nzg=")) << trace.All();
    EXPECT_FALSE(trace.Contains("WlpaWlpa")) << trace.All();

    // A delete alone creates nothing: no instance id.
    m_manager.calls.clear();
    answer = TpmVirtualCardCommand(false, "ROOT\\SMARTCARDREADER\\0007", nullptr, nullptr, 0, nullptr, 0,
                                   nullptr, 0);
    EXPECT_TRUE(answer == nullptr || answer[0] == 0);
    std::free(answer);
    EXPECT_EQ(m_manager.calls, (std::vector<std::string>{"destroy ROOT\\SMARTCARDREADER\\0007"}));
}

TEST_F(TpmCommands, OnlyAPolicyOfThirtyTwoBytesIsPassed)
{
    // The sizes lie on both sides of the accepted one. A policy of 31 or 33 bytes is not an error:
    // the card is created by the call that takes no policy.
    for (size_t size : {31u, 32u, 33u})
    {
        SCOPED_TRACE(size);
        m_manager.calls.clear();
        const Bytes policy(size, 0x22);
        char* answer = TpmVirtualCardCommand(false, nullptr, kFriendly, kAdminKey.data(), kAdminKey.size(),
                                             kPin.data(), kPin.size(), policy.data(), policy.size());
        std::free(answer);
        ASSERT_EQ(m_manager.calls.size(), 1u);
        EXPECT_EQ(m_manager.calls[0], std::string(size == 32 ? "policy" : "create") + " Alice VSC 130");
        EXPECT_EQ(m_manager.policy, size == 32 ? policy : Bytes());
    }
}

// This is a plain TEST without the TpmCommands fixture, so no factory is installed; the fixture's
// TearDown removes its own.
TEST(TpmCommandsWithoutManager, NothingIsCreatedWhereTheManagerIsMissing)
{
    // No factory: CreateElevatedInstance answers "class not registered".
    char answer[64] = "unchanged";
    EXPECT_FALSE(TpmVirtualCardExecute("-tpm -name \"Alice VSC\" -pin MTIzNDU2Nzg=", answer, sizeof answer));
    EXPECT_EQ(TpmVirtualCardManage(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), nullptr);
}

namespace
{

// The trace server's side of a command: records it, answers "ROOT\\SMARTCARDREADER\\0009"
// or, for a delete alone, "OK".
std::vector<std::string> g_serverCommands;

long ServeCommand(void*, const char* message, size_t length, char* reply, size_t size)
{
    // The message comes with its length and is stored by it. The reply likewise goes back as
    // counted bytes without a terminator, at most as many as the buffer holds.
    g_serverCommands.emplace_back(message, length);
    const std::string text =
        g_serverCommands.back().find("-name") == std::string::npos ? "OK" : "ROOT\\SMARTCARDREADER\\0009";
    std::memcpy(reply, text.data(), std::min(text.size(), size));
    return static_cast<long>(text.size());
}

} // namespace

TEST_F(TpmCommands, WithTheServiceFlagTheTraceServerCarriesTheCommandOut)
{
    // The trace server's library in the install directory, a server on a
    // channel of this test.
    char scratch[] = "/tmp/uvn-tpm-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    setenv("UVN_FOLDER_PROGRAM_FILES", scratch, 1);
    // Folder paths are cached, so the new value of the variable takes effect only after this
    // reset.
    HelperResetFolderCaches();
    char install[512] = {};
    // The buffer's content chooses the folder: empty gives Program Files.
    ASSERT_TRUE(GetInstallDirectory(install, sizeof install));
    // The directory must lie below the scratch folder before anything is created in it; rfind with
    // position 0 tests for that prefix.
    ASSERT_EQ(std::string(install).rfind(scratch, 0), 0u) << install;
    std::filesystem::create_directories(install);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the command is sent.
    std::ofstream(std::string(install) + "/" + ProductIdentityPrefix() + "xtrace.so") << "library";
    // The process id keeps test runs going on at the same time from sharing a channel.
    const std::string channel = "Test-" + std::to_string(getpid()) + "-tpm";
    TraceServerSetChannelName(channel.c_str());
    g_serverCommands.clear();
    {
        // The server lives only in this block. It is gone before the recorded commands are
        // compared and before the channel's objects are removed.
        ChannelServerThread server(channel, ServeCommand, nullptr);
        ASSERT_TRUE(server.Ok());
        char* answer = TpmVirtualCardCommand(true, nullptr, kFriendly, kAdminKey.data(), kAdminKey.size(),
                                             kPin.data(), kPin.size(), nullptr, 0);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer, "ROOT\\SMARTCARDREADER\\0009");
        std::free(answer);
        // "OK" is an answer without an instance id.
        EXPECT_EQ(TpmVirtualCardCommand(true, "ROOT\\SMARTCARDREADER\\0009", nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0),
                  nullptr);
    }
    ASSERT_EQ(g_serverCommands.size(), 2u);
    EXPECT_EQ(g_serverCommands[0],
              "-tpm -name \"Alice VSC\" -sokey WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa -pin MTIzNDU2Nzg=");
    EXPECT_EQ(g_serverCommands[1], "-tpm -delete \"ROOT\\SMARTCARDREADER\\0009\"");
    // The server did the work: the manager of this process was not asked.
    EXPECT_TRUE(m_manager.calls.empty());
    TraceServerSetChannelName(nullptr);
    RemoveChannelObjects(channel);
    // The variable goes first and the caches after it; otherwise later tests could still be given
    // paths in the scratch folder removed below.
    unsetenv("UVN_FOLDER_PROGRAM_FILES");
    HelperResetFolderCaches();
    std::filesystem::remove_all(scratch);
}
