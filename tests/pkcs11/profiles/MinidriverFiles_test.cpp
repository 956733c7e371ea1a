// The minidriver card files as bytes: cardcf counters, container map
// records and their flag rules, both CKA_ID schemes of container names, and
// the custom data info file.
#include "pkcs11/profiles/MinidriverFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace minidriver_files_test
{
namespace
{

// Pins the byte layout and the limits of the minidriver card files by encoding, parsing back and
// comparing with fixed bytes. The tests are independent of each other and share only this helper,
// which turns text into bytes. Most expectations sit on an edge, such as a counter at its maximum,
// a name of 40 or 41 characters, or a buffer one byte short. Name and id conversions run in both
// directions, so a change to one side alone shows up.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(MinidriverFiles, CardCacheCountersWrapWithoutTouchingTheVersion)
{
    // Version 7 with every counter at its maximum: raising all of them must give zeros, with no
    // carry into a neighbour or the version byte.
    const uint8_t file[] = {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    CardCacheFile cf;
    ASSERT_TRUE(cf.Parse(file, sizeof file));
    cf.Raise(true, true, true);
    uint8_t out[6];
    cf.Encode(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x07, 0, 0, 0, 0, 0}));
    // Little-endian 16-bit counters, each raised alone.
    const uint8_t counted[] = {0x01, 0x10, 0x34, 0x12, 0xFF, 0x00};
    ASSERT_TRUE(cf.Parse(counted, sizeof counted));
    // The third argument raises the files counter. Its bytes FF 00 read as 0x00FF, so adding one
    // must carry into the high byte and give 0x0100.
    cf.Raise(false, false, true);
    EXPECT_EQ(cf.containersFreshness, 0x1234);
    EXPECT_EQ(cf.filesFreshness, 0x0100);
    EXPECT_EQ(cf.pinFreshness, 0x10);
    // Only a file of exactly 6 bytes is one.
    EXPECT_FALSE(cf.Parse(counted, 5));
    const uint8_t longer[7] = {};
    EXPECT_FALSE(cf.Parse(longer, sizeof longer));
}

TEST(MinidriverFiles, ContainerMapTakesTheWholeRecordsAndTheFlagRules)
{
    std::vector<ContainerMapRecord> records(3);
    // The bool chooses the key type: false stores the size as exchange key bits, true as signature
    // key bits. Record 1 stays free, so the file has a gap that must survive the round trip.
    ASSERT_TRUE(ContainerSetKey(records, 0, "Vexlo-0-first", false, 2048));
    ASSERT_TRUE(ContainerSetKey(records, 2, std::string(40, 'x'), true, 1024));
    // 41 characters are one more than a record's name holds, and index 3 is past the three
    // records: both are refused, and the vector does not grow.
    EXPECT_FALSE(ContainerSetKey(records, 1, std::string(41, 'x'), true, 1024));
    EXPECT_FALSE(ContainerSetKey(records, 3, "past", true, 1024));
    ASSERT_TRUE(ContainerSetCertificate(records, 0));
    // The certificate of container 2 takes the default from container 0.
    ASSERT_TRUE(ContainerSetCertificate(records, 2));
    EXPECT_EQ(records[0].flags, kContainerValid);
    EXPECT_EQ(records[2].flags, kContainerValid | kContainerDefault);

    std::vector<uint8_t> file = EncodeContainerMap(records);
    ASSERT_EQ(file.size(), 3 * kContainerRecordSize);
    // Names are stored as two bytes per character, low byte first, so 'V' is followed by 0.
    EXPECT_EQ(file[0], 'V');
    EXPECT_EQ(file[1], 0x00);
    // The name takes 80 bytes, so the signature size sits at offset 82 and the exchange size at
    // 84. Record 2 starts at 172; its bytes 254 and 255 are 00 04, which is 0x0400 or 1024.
    EXPECT_EQ(file[2 * kContainerRecordSize + 84], 0x00);
    EXPECT_EQ(file[2 * kContainerRecordSize + 82], 0x00);
    EXPECT_EQ(file[2 * kContainerRecordSize + 83], 0x04);
    // 86 × n bytes plus a remainder: the n whole records.
    file.resize(file.size() + 40, 0xEE);
    const std::vector<ContainerMapRecord> back = ParseContainerMap(file.data(), file.size());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].NameText(), "Vexlo-0-first");
    EXPECT_EQ(back[0].exchangeBits, 2048);
    EXPECT_TRUE(back[1].IsFree());
    // A name of 40 characters has no terminator and reads back whole.
    EXPECT_EQ(back[2].NameText(), std::string(40, 'x'));
    EXPECT_EQ(back[2].signatureBits, 1024);
    EXPECT_TRUE(ParseContainerMap(file.data(), kContainerRecordSize - 1).empty());

    records = back;
    // Removing the certificate clears both the valid and the default flag but keeps the key size.
    // Removing the key, below, frees the whole record, name included.
    ASSERT_TRUE(ContainerRemoveCertificate(records, 2));
    EXPECT_EQ(records[2].flags, 0);
    EXPECT_EQ(records[2].signatureBits, 1024);
    ASSERT_TRUE(ContainerRemoveKey(records, 0));
    EXPECT_TRUE(records[0].IsFree());
    EXPECT_EQ(records[0].NameText(), "");
}

TEST(MinidriverFiles, PrimeMdContainerNamesKeepTheId)
{
    // The limit behind these cases is 40 characters. The prefix takes 8, so a printable id of 33
    // would need 41 and is stored without it, while one of 41 fits neither way. Binary ids are
    // written in Base64: 24 bytes give 32 characters and exactly 40 in all, 25 bytes give 36 and
    // so 44.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> id;
        CK_RV rv;
        std::string name;
    } cases[] = {
        {"printable", Bytes("sign"), CKR_OK, "Vexlo-0-sign"},
        {"empty", {}, CKR_OK, "Vexlo-0-"},
        {"printable of 33, without prefix", Bytes(std::string(33, 'k')), CKR_OK, std::string(33, 'k')},
        {"printable of 41", Bytes(std::string(41, 'k')), CKR_FUNCTION_FAILED, ""},
        {"binary of 24: exactly 40", std::vector<uint8_t>(24, 0xA5), CKR_OK,
         "Vexlo-1-paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl"},
        {"binary of 25", std::vector<uint8_t>(25, 0xA5), CKR_FUNCTION_FAILED, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string name;
        ASSERT_EQ(PrimeMdNameFromId(c.id.data(), c.id.size(), &name), c.rv);
        // After an expected failure there is no name to compare or read back.
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(name, c.name);
        ContainerMapRecord record;
        // The name goes through a record before it is turned back, so it must also survive the
        // record's own storage.
        ASSERT_TRUE(record.SetName(name));
        std::vector<uint8_t> back;
        ASSERT_TRUE(PrimeMdIdFromName(record.NameText(), &back));
        EXPECT_EQ(back, c.id);
    }
    // A name of another scheme is the id as it stands.
    std::vector<uint8_t> id;
    ASSERT_TRUE(PrimeMdIdFromName("{1234-abcd}", &id));
    EXPECT_EQ(id, Bytes("{1234-abcd}"));
}

TEST(MinidriverFiles, TaglioContainerNamesKeepTheId)
{
    std::string name;
    // 0x80 is not printable, so the whole id is written as hex, the printable 0x41 included.
    const uint8_t binary[] = {0x41, 0x80};
    ASSERT_EQ(TaglioNameFromId(binary, sizeof binary, &name), CKR_OK);
    EXPECT_EQ(name, "0x4180");
    std::vector<uint8_t> id;
    ASSERT_EQ(TaglioIdFromName(name, 16, &id), CKR_OK);
    EXPECT_EQ(id, (std::vector<uint8_t>{0x41, 0x80}));
    ASSERT_EQ(TaglioNameFromId(reinterpret_cast<const uint8_t*>("key"), 3, &name), CKR_OK);
    EXPECT_EQ(name, "key");
    // Text that itself begins 0x and hex digits reads back decoded.
    ASSERT_EQ(TaglioIdFromName("0x41", 16, &id), CKR_OK);
    EXPECT_EQ(id, (std::vector<uint8_t>{0x41}));
    // The second argument is the largest id the caller accepts: "0x4142" decodes to two bytes, one
    // too many here.
    EXPECT_EQ(TaglioIdFromName("0x4142", 1, &id), CKR_BUFFER_TOO_SMALL);
    // 20 bytes need 2 + 40 = 42 characters, more than the 40 a container name holds.
    const std::vector<uint8_t> wide(20, 0x90);
    EXPECT_EQ(TaglioNameFromId(wide.data(), wide.size(), &name), CKR_FUNCTION_FAILED);
}

TEST(MinidriverFiles, CustomDataInfoEntries)
{
    CustomDataInfo info;
    info.pinTime = 0x5F000000;
    info.second = 7;
    CustomDataEntry note;
    note.objectNumber = 0x80000001;
    note.fileName = "mscp\\uvn00";
    note.label = "note";
    note.flags = 0x10081;
    note.size = 5;
    CustomDataEntry longLabel;
    longLabel.fileName = "mscp\\uvn01";
    // The entry also has an application text, which shows that the parser still finds the other
    // items when the label is left out.
    longLabel.label = std::string(255, 'L');
    longLabel.application = "app";
    info.entries = {note, longLabel};
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeCustomDataInfo(info, &file), CKR_OK);
    // The file starts with a version byte of 0, and numbers are stored high byte first, so 0x5F
    // leads the PIN time.
    EXPECT_EQ(file[0], 0);
    EXPECT_EQ(file[1], 0x5F);

    CustomDataInfo back;
    ASSERT_TRUE(ParseCustomDataInfo(file.data(), file.size(), &back));
    EXPECT_EQ(back.pinTime, 0x5F000000u);
    EXPECT_EQ(back.second, 7u);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].objectNumber, 0x80000001u);
    EXPECT_EQ(back.entries[0].fileName, "mscp\\uvn00");
    EXPECT_EQ(back.entries[0].label, "note");
    EXPECT_EQ(back.entries[0].flags, 0x10081u);
    EXPECT_EQ(back.entries[0].size, 5u);
    // A label of 255 bytes is written without its item.
    EXPECT_EQ(back.entries[1].label, "");
    EXPECT_EQ(back.entries[1].application, "app");
    EXPECT_EQ(back.entries[1].objectNumber, 0u);

    // Version 1 holds no entries; a file under 9 bytes is none.
    file[0] = 1;
    // back still holds two entries from the parse above, so an empty list also shows that parsing
    // replaces the old content.
    ASSERT_TRUE(ParseCustomDataInfo(file.data(), file.size(), &back));
    EXPECT_TRUE(back.entries.empty());
    EXPECT_FALSE(ParseCustomDataInfo(file.data(), 8, &back));
    // An entry whose length runs past the file ends the walk.
    file[0] = 0;
    // Byte 9 is the first one after the header of 1 + 4 + 4 bytes, and so the high byte of the
    // first entry's length.
    file[9] = 0x7F;
    ASSERT_TRUE(ParseCustomDataInfo(file.data(), file.size(), &back));
    EXPECT_TRUE(back.entries.empty());
    // Room for the texts plus 26 bytes, or nothing.
    std::vector<uint8_t> out;
    // 10 bytes of file name and 4 of label plus 26 make 40; the capacity given is 39, one short.
    EXPECT_EQ(EncodeCustomDataEntry(note, note.fileName.size() + note.label.size() + 25, &out),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(out.empty());
}

TEST(MinidriverFiles, CompressedCertificateForms)
{
    // 30 82 starts a plain DER certificate. 78 9C and 78 DA are zlib headers, 1F 8B is the gzip
    // one, and a leading 01 counts only with a fitting byte after it. 78 01 is expected to count
    // as not compressed, as is a single byte, too short to tell.
    struct Case
    {
        std::vector<uint8_t> start;
        bool compressed;
    } cases[] = {
        {{0x30, 0x82}, false}, {{0x01, 0x00, 0x10, 0x02}, true},
        {{0x01, 0x78}, true},  {{0x78, 0xDA}, true},
        {{0x78, 0x9C}, true},  {{0x78, 0x01}, false},
        {{0x1F, 0x8B}, true},  {{0x01}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsCompressedCertificate(c.start.data(), c.start.size()), c.compressed) << int(c.start[0]);
}

} // namespace
} // namespace minidriver_files_test
