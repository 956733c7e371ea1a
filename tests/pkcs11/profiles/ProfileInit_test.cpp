// Token initialisation from a profile configuration over a recording card
// driver: which card operations each entry gives (sizes, access lists,
// contents, paths), update entries and their fill, erase and the "DELETE"
// label, the initialisation values of an empty label, the PUK (never
// traced), entries that are not hexadecimal, and the reset values.
#include "pkcs11/profiles/CProfile.h"

#include "pkcs11/profiles/ProfileFakes.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace profile_test;

std::string AccessHex(const CardAccessList* access)
{
    // The array member is taken by reference, so sizeof gives the byte count of the whole list.
    // Expected strings hold it as ten hex digits, with ALW as FF, PIN1 as 01, PIN4 as 08, SO as 80
    // and NEV as 00.
    return Hex(access->access, sizeof access->access);
}

// The recording driver with the personalisation operations: each call is
// logged with its size, access list, content and path.
class InitCard : public RecordingCard
{
public:
    using RecordingCard::RecordingCard;
    // One entry per CreateSecurityFile call, with a null PUK stored as an empty string. Init()
    // clears the log but not this list, so it grows over several initialisations within a test.
    std::vector<std::string> puks;
    // Returned by the three Create operations. Setting it to an error makes the card refuse a
    // creation that has already been logged.
    CK_RV createResult = CKR_OK;

    CK_RV CreateDF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                   CardPath* path) override
    {
        // The PIN record stays unnamed in these overrides, so no PIN value can get into the log.
        return Created("CreateDF", size, content, access, path);
    }
    CK_RV CreateEF(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                   CardPath* path) override
    {
        return Created("CreateEF", size, content, access, path);
    }
    CK_RV CreateSecurityFile(uint64_t size, const CardSpan* content, const CardAccessList* access, PinRecord*,
                             CardPath* path, const char* puk) override
    {
        puks.push_back(puk != nullptr ? puk : "");
        const CK_RV rv = Created("CreateSecurityFile", size, content, access, path);
        // Like the CardOS driver, leaves the record at the parent.
        path->length -= 2;
        return rv;
    }
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord*) override
    {
        log.push_back("WriteFile " + Hex(path->path, path->length) + " " + Hex(data->data, data->length));
        return CKR_OK;
    }
    CK_RV DeleteAllFiles(PinRecord*) override
    {
        log.push_back("DeleteAllFiles");
        return CKR_OK;
    }
    CK_RV DeleteFile(CardPath* path, PinRecord*) override
    {
        log.push_back("DeleteFile " + Hex(path->path, path->length));
        return CKR_OK;
    }

private:
    CK_RV Created(const char* name, uint64_t size, const CardSpan* content, const CardAccessList* access,
                  CardPath* path)
    {
        // Logged before the result is returned, so a refused creation still shows up in
        // Operations(). Content and access are dereferenced without a check, so callers must pass
        // both. Empty content leaves a trailing space, which is why some expected strings end in
        // one.
        log.push_back(std::string(name) + " " + Hex(path->path, path->length) + " " + std::to_string(size) +
                      " " + AccessHex(access) + " " + Hex(content->data, content->length));
        return createResult;
    }
};

class ProfileInitTest : public ::testing::Test
{
protected:
    ProfileSettingsGuard guard;
    GlobalSettings settings;
    ScopedEnvironment environment;
    FakeReader reader;
    // Declaration order matters: reader, card and cache are constructed before the profile that
    // takes their addresses, and destroyed after it.
    InitCard card{&reader};
    FakeCache cache;
    CProfile profile{&card, &cache};
    PinRecord so;

    ProfileInitTest()
    {
        settings.Install(true);
        // A value inherited from the caller's environment would change the results: uvninit
        // supplies the entries of an empty label, and uvnreset replaces the Reset section.
        environment.Unset("uvninit");
        environment.Unset("uvnreset");
        so.pinType = CARD_PIN_SO;
        // Sixteen bytes on purpose. An SO value of eight bytes would be taken as the PUK when no
        // PUK is configured.
        so.SetValue(reinterpret_cast<const uint8_t*>("0123456789ABCDEF"), 16);
    }

    CK_RV Init(const std::string& label)
    {
        // Dropping the log of the previous run lets Operations() describe the latest
        // initialisation alone.
        card.log.clear();
        // Length and pointer go in without a terminating zero. They refer to the caller's string,
        // which outlives the call.
        const ProfileBytes text{label.size(), reinterpret_cast<const uint8_t*>(label.data())};
        return profile.InitToken(&so, &text);
    }
    // The personalisation operations of the log, without selections and
    // PIN commands.
    std::string Operations() const
    {
        std::string all;
        // rfind with start position 0 can match at the beginning only, so it serves as a prefix
        // test. SelectFile, SelectAID and VerifyPin lines drop out here and have to be checked on
        // card.log or Joined().
        for (const std::string& line : card.log)
            if (line.rfind("Create", 0) == 0 || line.rfind("Write", 0) == 0 || line.rfind("Delete", 0) == 0)
                all += (all.empty() ? "" : "; ") + line;
        return all;
    }
};

struct EntryCase
{
    // Settings key within the profile section: the file path in hex, optionally preceded by "AID:"
    // and an application identifier.
    const char* key;
    const char* value;
    // Expected result of Operations(), with entries joined by "; ". An empty string means the card
    // was not changed.
    const char* operations;
};

TEST_F(ProfileInitTest, EachEntryGivesItsCardOperation)
{
    // A value reads type, size, four access fields, content. For an EF the third access field
    // lands in byte 2 of the list, for a DF in byte 3, so DF ALW:SO:SO:SO gives FF 80 00 80 80.
    // Names in one field are combined: PIN1 PIN2 gives 03. Size "auto" becomes 0 and "all"
    // 4294967295. With content but empty access fields the file is written instead of created, and
    // a given size is filled with the last byte: 0102 at size 4 becomes 01020202.
    const EntryCase cases[] = {
        {"3F005015", "DF:auto:ALW:SO:SO:SO", "CreateDF 3F005015 0 FF80008080 "},
        {"3F0050154401", "EF:128:ALW:PIN1:NEV:SO", "CreateEF 3F0050154401 128 FF01000080 "},
        {"3F0050155032", "EF::::::0102", "WriteFile 3F0050155032 0102"},
        {"3F0050155032", "EF:4:::::0102", "WriteFile 3F0050155032 01020202"},
        {"3F0050155032", "EF:4:ALW:PIN1:NEV:SO:0102", "CreateEF 3F0050155032 4 FF01000080 0102"},
        {"3F0050155033", "ef:all:SO ALW:PIN1 PIN2:pin4:NEV:0x0A0B",
         "CreateEF 3F0050155033 4294967295 FF03080000 0A0B"},
        {"3f00aa", "EF:1", "CreateEF 3F00AA 1 0000000000 "},
    };
    for (const EntryCase& entry : cases)
    {
        // Several rows use the same path, and entries left over from an earlier row would be
        // replayed along with the new one.
        settings.clear();
        settings[{"SmartCardProfile Test", entry.key}] = entry.value;
        EXPECT_EQ(Init("Test"), CKR_OK) << entry.value;
        EXPECT_EQ(Operations(), entry.operations) << entry.value;
    }
}

TEST_F(ProfileInitTest, EraseComesFirstAndTheLabelIsTrimmed)
{
    settings[{"SmartCardProfile Test", "Erase"}] = "1";
    settings[{"SmartCardProfile Test", "3F005015"}] = "DF:auto:ALW:SO:SO:SO";
    settings[{"SmartCardProfile Test", "3F0050154401"}] = "EF:128:ALW:PIN1:NEV:SO";
    // The section also holds keys that are no paths. They must be passed over without ending the
    // replay.
    settings[{"SmartCardProfile Test", "Label"}] = "not an entry";
    // C_InitToken hands a blank-padded 32-byte field.
    EXPECT_EQ(Init("Test                            "), CKR_OK);
    // The erase precedes the creations, and the DF comes before the EF whose path leads through
    // it.
    EXPECT_EQ(Operations(), "DeleteAllFiles; CreateDF 3F005015 0 FF80008080 ; "
                            "CreateEF 3F0050154401 128 FF01000080 ");
    // The EF is selected after its creation.
    EXPECT_EQ(card.log.back(), "SelectFile 3F0050154401");

    settings[{"SmartCardProfile Test", "SimpleErase"}] = "1";
    settings[{"SmartCardProfile Test", "Erase"}] = "0";
    EXPECT_EQ(Init("Test"), CKR_OK);
    // Compared with the run above, the last access byte has changed from 80 to FF in both entries,
    // and DeleteAllFiles is gone. SimpleErase therefore overrides the SO named in the fourth
    // access field.
    EXPECT_EQ(Operations(), "CreateDF 3F005015 0 FF800080FF ; CreateEF 3F0050154401 128 FF010000FF ");
}

TEST_F(ProfileInitTest, WithoutSectionOnlyDeleteErases)
{
    TraceCapture trace;
    // An unrelated section, so the configuration is not empty while the one for the label is
    // missing.
    settings[{"Other", "x"}] = "1";
    // The word is accepted in either case. The 32 blanks also erase, unlike the zero-length label
    // of the next test, which fails when uvninit is not set.
    for (const char* label : {"DELETE", "delete", "                                "})
    {
        EXPECT_EQ(Init(label), CKR_OK) << label;
        EXPECT_EQ(Operations(), "DeleteAllFiles") << label;
    }
    // Any other label without a section must leave the card untouched, so a mistyped label cannot
    // erase it.
    EXPECT_EQ(Init("Missing"), CKR_DEVICE_ERROR);
    EXPECT_EQ(Operations(), "");
    EXPECT_TRUE(trace.Contains("Profile - Section 'SmartCardProfile Missing' not found"));
}

TEST_F(ProfileInitTest, AnEmptyLabelTakesTheInitVariable)
{
    EXPECT_EQ(Init(""), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Operations(), "");
    // The variable carries the same entries in one line: ";" separates them and the first "="
    // parts path from value. Content shorter than the file is handed on as it is, here two bytes
    // for a size of 8.
    environment.Set("uvninit", "3F005015=DF:auto:ALW:SO:SO:SO;3F0050154401=EF:8:ALW:ALW:NEV:SO:0102");
    EXPECT_EQ(Init(""), CKR_OK);
    EXPECT_EQ(Operations(), "CreateDF 3F005015 0 FF80008080 ; CreateEF 3F0050154401 8 FFFF000080 0102");
}

TEST_F(ProfileInitTest, ThePukIsHandedOnButNeverTraced)
{
    TraceCapture trace;
    settings[{"SmartCardProfile Test", "PUK"}] = "87654321";
    settings[{"SmartCardProfile Test", "3F0050150001"}] = "SEC:8:ALW:SO:SO:SO:3132333435363738";
    EXPECT_EQ(Init("Test"), CKR_OK);
    ASSERT_EQ(card.puks.size(), 1u);
    EXPECT_EQ(card.puks[0], "87654321");
    EXPECT_EQ(Operations(), "CreateSecurityFile 3F0050150001 8 FF80800080 3132333435363738");
    EXPECT_FALSE(trace.Contains("87654321"));
    EXPECT_FALSE(trace.Contains("3132333435363738"));
    // The entry is traced with asterisks in place of its content, so path, size and access fields
    // remain readable for diagnosis.
    EXPECT_TRUE(trace.Contains("Profile - Create file '3F0050150001=SEC:8:ALW:SO:SO:SO:********'"));
    // A SEC entry the SO manages: its directory is selected and the SO logs
    // in there, whatever the driver left in the record.
    EXPECT_NE(card.Joined().find("CreateSecurityFile 3F0050150001 8 FF80800080 3132333435363738; "
                                 "SelectFile 3F005015; VerifyPin"),
              std::string::npos)
        << card.Joined();

    // Without a PUK setting: eight random digits with a Luhn check digit
    // (the SO value is 16 bytes, not a PUK).
    settings[{"SmartCardProfile Test", "PUK"}] = "";
    EXPECT_EQ(Init("Test"), CKR_OK);
    // The second PUK is the new one, since the list still holds that of the first run.
    ASSERT_EQ(card.puks.size(), 2u);
    const std::string puk = card.puks[1];
    ASSERT_EQ(puk.size(), 8u);
    int sum = 0;
    // Luhn sum from the right: the check digit at index 7 counts as it is, index 6 is doubled,
    // index 5 counts as it is, and so on. A doubled value above 9 loses 9, so a 7 at index 6 gives
    // 14 and adds 5. A valid number sums to a multiple of 10.
    for (int i = 7; i >= 0; --i)
    {
        ASSERT_TRUE(puk[i] >= '0' && puk[i] <= '9') << puk;
        int digit = puk[i] - '0';
        if ((7 - i) % 2 == 1)
            digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
        sum += digit;
    }
    EXPECT_EQ(sum % 10, 0) << puk;
    // The capture has been running since the start of the test, so it covers the generated PUK as
    // well as the configured one.
    EXPECT_FALSE(trace.Contains(puk));

    // An 8-byte SO PIN is the PUK.
    so.SetValue(reinterpret_cast<const uint8_t*>("ABCDEFGH"), 8);
    // The PUK setting is still empty here, so the SO value takes the place of the random digits.
    // It need not be numeric.
    EXPECT_EQ(Init("Test"), CKR_OK);
    EXPECT_EQ(card.puks.back(), "ABCDEFGH");
}

TEST_F(ProfileInitTest, TheUsersPukComesFromTheLocalConfigurationAndNothingElse)
{
    settings[{"SmartCardProfile Test", "PUK"}] = "87654321";
    settings[{"SmartCardProfile Test", "3F0050150001"}] = "SEC:8:ALW:SO:SO:SO:3132333435363738";
    const char* local = std::getenv("uvnconfiglocal");
    // A null file name must not reach std::ofstream, so the test stops here if the variable is
    // missing.
    ASSERT_NE(local, nullptr);
    // The user's PUK wins; an entry of the local section is no card file.
    std::ofstream(local, std::ios::trunc)
        << "[SmartCardProfile Test]\nPuk=11223344\nLabel=Mine\n3F00AA=EF:1\n";
    // The temporary stream above was closed at the end of its statement, so the file is complete
    // before the profile reads it.
    EXPECT_EQ(Init("Test"), CKR_OK);
    ASSERT_EQ(card.puks.size(), 1u);
    EXPECT_EQ(card.puks[0], "11223344");
    EXPECT_EQ(Operations(), "CreateSecurityFile 3F0050150001 8 FF80800080 3132333435363738");
    // An empty value is none: the global PUK holds.
    std::ofstream(local, std::ios::trunc) << "[SmartCardProfile Test]\nPuk=\nLabel=\n";
    // The same profile object has to notice the rewritten file, so the local configuration cannot
    // be kept from the first run.
    EXPECT_EQ(Init("Test"), CKR_OK);
    ASSERT_EQ(card.puks.size(), 2u);
    EXPECT_EQ(card.puks[1], "87654321");
}

TEST_F(ProfileInitTest, TextThatIsNotHexStopsWithBadValue)
{
    TraceCapture trace;
    // The bad entries are a path with a G, content with a G, content with an odd number of digits,
    // and an application identifier with a Z.
    const EntryCase cases[] = {
        {"3F00501G", "DF:auto:ALW:SO:SO:SO", ""},
        {"3F0050154401", "EF:4:ALW:ALW:ALW:ALW:01G2", ""},
        {"3F0050154401", "EF:4:ALW:ALW:ALW:ALW:012", ""},
        // Sorted after the 3F00 entries, which are created first.
        {"AID:A0000000Z3:3F005015", "DF:auto:ALW:SO:SO:SO", "CreateEF 3F00AAAA 1 FFFFFF00FF "},
    };
    for (const EntryCase& entry : cases)
    {
        settings.clear();
        settings[{"SmartCardProfile Test", entry.key}] = entry.value;
        // A valid entry beside the bad one shows where the replay stopped. The keys starting
        // 3F0050 sort before 3F00AAAA, so nothing is created in those rows, while the AID row
        // fails after this file exists.
        settings[{"SmartCardProfile Test", "3F00AAAA"}] = "EF:1:ALW:ALW:ALW:ALW";
        EXPECT_EQ(Init("Test"), CKR_ATTRIBUTE_VALUE_INVALID) << entry.value;
        EXPECT_EQ(Operations(), entry.operations) << entry.value;
    }
    EXPECT_TRUE(trace.Contains("Profile - Failed to convert '3F0050154401=EF:4:ALW:ALW:ALW:ALW:01G2'"));
}

TEST_F(ProfileInitTest, AnAidEntrySelectsTheApplicationFirst)
{
    // Makes the fake card answer the selection of this application.
    card.answeringAids.insert("A000000063");
    settings[{"SmartCardProfile Test", "AID:A000000063:3F005015"}] = "DF:auto:ALW:SO:SO:SO:A000000063";
    EXPECT_EQ(Init("Test"), CKR_OK);
    // The selection has to be the very first command, because the path in the entry is meant
    // within that application.
    EXPECT_EQ(card.log[0], "SelectAID A000000063");
    EXPECT_EQ(Operations(), "CreateDF 3F005015 0 FF80008080 A000000063");
}

TEST_F(ProfileInitTest, AFailedCreationEndsTheReplay)
{
    card.createResult = CKR_DEVICE_MEMORY;
    settings[{"SmartCardProfile Test", "3F005015"}] = "DF:auto:ALW:SO:SO:SO";
    settings[{"SmartCardProfile Test", "3F0050154401"}] = "EF:128:ALW:PIN1:NEV:SO";
    settings[{"SmartCardProfile Test", "3F0050154402"}] = "KEY:128:ALW:PIN1:NEV:SO";
    EXPECT_EQ(Init("Test"), CKR_DEVICE_MEMORY);
    // The refused CreateDF is the last operation: the EF below it is not attempted, and the
    // driver's error reaches the caller unchanged.
    EXPECT_EQ(Operations(), "CreateDF 3F005015 0 FF80008080 ");
    // A KEY entry has no card operation here.
    card.createResult = CKR_OK;
    settings.clear();
    settings[{"SmartCardProfile Test", "3F0050154402"}] = "KEY:128:ALW:PIN1:NEV:SO";
    // A section whose entries give no operation is reported with the same error as a missing
    // section, not as success.
    EXPECT_EQ(Init("Test"), CKR_DEVICE_ERROR);
}

// A TokenInfo made by openssl's generator.
Bytes TokenInfo(const std::string& serialHex, const std::string& manufacturer, const std::string& label)
{
    // The generator encodes the fields in the order of the lines; the names left of "=" do not
    // reach the output. IMPLICIT:0 replaces the UTF8String tag of the label with context tag 0.
    return OpensslDer("asn1 = SEQUENCE:ti\n[ti]\nversion = INTEGER:0\nserial = FORMAT:HEX,OCTETSTRING:" +
                      serialHex + "\nmanufacturer = UTF8:" + manufacturer +
                      "\nlabel = IMPLICIT:0,UTF8:" + label + "\nflags = FORMAT:BITLIST,BITSTRING:1\n");
}

TEST_F(ProfileInitTest, TheTokenInfoEntryTakesLabelManufacturerAndNumber)
{
    // The placeholders differ in length from the configured texts, so the DER lengths must be
    // recomputed and not just the characters replaced.
    const Bytes before = TokenInfo("00", "placeholder", "placeholder");
    ASSERT_FALSE(before.empty());
    settings[{"SmartCardProfile Test", "Label"}] = "My token";
    settings[{"SmartCardProfile Test", "Manufacturer"}] = "Vexlo";
    settings[{"SmartCardProfile Test", "Number"}] = "4711000000000001";
    settings[{"SmartCardProfile Test", "3F0050155032"}] = "EF:128:ALW:SO:NEV:SO:" + Hex(before);
    EXPECT_EQ(Init("Test"), CKR_OK);
    // The number as length-prefixed BCD.
    const Bytes after = TokenInfo("164711000000000001", "Vexlo", "My token");
    EXPECT_EQ(Operations(), "CreateEF 3F0050155032 128 FF80000080 " + Hex(after));

    // Without a Number the TokenInfo's own serial number stays; a hex text
    // is packed.
    settings[{"SmartCardProfile Test", "Number"}] = "";
    settings[{"SmartCardProfile Test", "3F0050155032"}] =
        "EF:128:ALW:SO:NEV:SO:" + Hex(TokenInfo("0102", "placeholder", "placeholder"));
    EXPECT_EQ(Init("Test"), CKR_OK);
    EXPECT_EQ(Operations(),
              "CreateEF 3F0050155032 128 FF80000080 " + Hex(TokenInfo("0102", "Vexlo", "My token")));
    // Not a decimal number, so no length prefix is added. The odd fifth digit is completed with F:
    // AB 12 CF.
    settings[{"SmartCardProfile Test", "Number"}] = "AB12C";
    EXPECT_EQ(Init("Test"), CKR_OK);
    EXPECT_EQ(Operations(),
              "CreateEF 3F0050155032 128 FF80000080 " + Hex(TokenInfo("AB12CF", "Vexlo", "My token")));

    // Too small a file for the new TokenInfo: nothing is created.
    TraceCapture trace;
    // The new TokenInfo needs 31 bytes: 2 for the header, 3 version, 5 serial number, 7
    // manufacturer, 10 label and 4 flags. That is one more than the file holds.
    settings[{"SmartCardProfile Test", "3F0050155032"}] = "EF:30:ALW:SO:NEV:SO:" + Hex(before);
    EXPECT_EQ(Init("Test"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Operations(), "");
    EXPECT_TRUE(trace.Contains("Profile - Special PKCS#15 profile handling failed"));
    // Other files pass unchanged.
    settings[{"SmartCardProfile Test", "3F0050155032"}] = "EF:4:ALW:SO:NEV:SO:01020304";
    // The path is still that of the TokenInfo and the label settings are still there, so it is the
    // content that decides whether anything is replaced.
    EXPECT_EQ(Init("Test"), CKR_OK);
    EXPECT_EQ(Operations(), "CreateEF 3F0050155032 4 FF80000080 01020304");
}

TEST_F(ProfileInitTest, ResetValuesFromTheVariableOrTheSection)
{
    CBuffer out;
    // The buffer length is the size wanted: shorter reset values are filled up to it and longer
    // ones cut.
    ASSERT_EQ(out.Resize(4), CKR_OK);
    const uint8_t path[] = {0x3F, 0x00, 0x50, 0x32};
    const ProfileBytes file{sizeof path, path};
    EXPECT_FALSE(profile.GetResetContent(&file, &out, 0xFF));

    settings[{"Reset", "3F005032"}] = "0102";
    ASSERT_TRUE(profile.GetResetContent(&file, &out, 0xFF));
    // Two bytes come from the entry and two from the fill argument. Unlike update entries, the
    // last byte is not repeated.
    EXPECT_EQ(Hex(out.data, out.length), "0102FFFF");

    // The variable takes the place of the section.
    environment.Set("uvnreset", "delete=3F0050154401|3F00AB|,5032=0A0B0C0D0E,3f005032=0C");
    // The variable holds entries separated by commas. The full path wins here although the shorter
    // key 5032 stands before it, and its lower-case spelling still matches.
    ASSERT_TRUE(profile.GetResetContent(&file, &out, 0x00));
    EXPECT_EQ(Hex(out.data, out.length), "0C000000");
    ASSERT_TRUE(profile.GetResetContentById(0x5032, &out, 0x00));
    // Looked up by file identifier alone; the fifth byte, 0E, does not fit the four-byte buffer
    // and is cut.
    EXPECT_EQ(Hex(out.data, out.length), "0A0B0C0D");
    const uint8_t other[] = {0x3F, 0x00};
    const ProfileBytes missing{sizeof other, other};
    EXPECT_FALSE(profile.GetResetContent(&missing, &out, 0x00));

    card.log.clear();
    EXPECT_EQ(profile.DeleteResetFiles(nullptr), CKR_OK);
    // The "delete" list is separated by "|", and the empty item after the last separator deletes
    // nothing.
    EXPECT_EQ(Operations(), "DeleteFile 3F0050154401; DeleteFile 3F00AB");

    environment.Set("uvnreset", "3f005032=01XY");
    // Bad hex gives no content at all, not the 01 that could still be read.
    EXPECT_FALSE(profile.GetResetContent(&file, &out, 0x00));
}

} // namespace
