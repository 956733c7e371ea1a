// The token and slot helpers over softhsm2, bound by the client as a plain
// PKCS#11 module.  The data objects a card would show are written with
// pkcs11-tool before the client binds the module, and pkcs11-tool (another
// process) is the oracle for what the helpers read and write.
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"
#include "client/support/Softhsm.h"
#include "platform/support/TestEnvironment.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace
{

// The user PIN given to the token at initialisation; WriteObject logs in with it.
const char kPin[] = "4321";
// The security officer's PIN of the same token. The serial number test relies on it differing from
// "1111".
const char kSoPin[] = "87654321";

// Runs a shell command; its standard output (standard error dropped) and
// whether it ended with 0.
std::pair<bool, std::string> Shell(const std::string& command)
{
    // The output is returned even when the command fails, so callers that take only the text get
    // whatever was printed before the failure.
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return {false, output};
    char chunk[4096];
    size_t length = 0;
    // Reading to the end before closing the pipe lets the command write all its output; closing
    // early could end it with a broken pipe and a false failure.
    while ((length = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, length);
    // pclose gives the wait status, which is 0 only for a normal exit with code 0. A non-zero code
    // or a death by signal counts as failure.
    return {pclose(pipe) == 0, output};
}

// Single quotes keep a label such as Card Serial Number one shell argument. The text must hold no
// single quote itself, as nothing is escaped.
std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// The text after "name : " on the first line of text that has it.
std::string Field(const std::string& text, const std::string& name)
{
    // The name goes into the pattern unescaped, so it must hold no character special to a regular
    // expression. The blanks before the colon are padding: "pin min/max   : 4/255" gives "4/255".
    // A missing name gives an empty string.
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(name + " *: ([^\n]*)")))
        return "";
    return match[1];
}

// Gives each test its own softhsm2 token store with one token labelled "peer". SetUp creates the
// token and records how pkcs11-tool lists it; a test then writes its objects, calls Start and
// compares the helpers' answers with pkcs11-tool's. TearDown unbinds the module if the client is
// still bound.
class SofthsmHelpers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_library = SofthsmLibrary();
        if (m_library.empty() || !Shell("command -v pkcs11-tool").first)
            GTEST_SKIP() << "softhsm2 or pkcs11-tool missing";
        std::filesystem::create_directories(m_folder / "tokens");
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete on disk before softhsm2-util reads it.
        std::ofstream(m_folder / "softhsm2.conf") << "directories.tokendir = " << (m_folder / "tokens")
                                                  << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        // Must precede the first softhsm2 command: the child processes inherit the variable, and
        // it is what directs them to this test's token folder.
        m_environment.Set("SOFTHSM2_CONF", m_folder / "softhsm2.conf");
        // --free picks an uninitialised slot. The token's slot id is not known from here, which is
        // why it is looked up in the listing below.
        ASSERT_TRUE(Shell("softhsm2-util --init-token --free --label peer --pin " + std::string(kPin) +
                          " --so-pin " + kSoPin)
                        .first);
        m_settings.Install(true);
        m_settings["Pkcs11/Library"] = m_library;
        // Taken once, after the token exists and before any object is written; the tests use this
        // text as their reference.
        m_list = Peer("-L");
        // The slot of the token "peer", as pkcs11-tool lists it.
        std::smatch match;
        // The label line must directly follow the slot line, so a slot without a token, or with
        // another one, cannot match. The first group is the hexadecimal id, the second the
        // description.
        ASSERT_TRUE(std::regex_search(m_list, match,
                                      std::regex("Slot [0-9]+ \\(0x([0-9a-f]+)\\): ([^\n]*)\n"
                                                 "  token label *: peer\n")))
            << m_list;
        // The group holds the digits without their 0x, so the base has to be given: "1a" is slot
        // 26.
        m_slot = std::stoul(match[1], nullptr, 16);
        m_description = match[2];
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed SetUp, when nothing was bound. The flag
        // limits the clean-up to a client that was initialised and not yet stopped.
        if (m_started)
        {
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
    }

    // pkcs11-tool over softhsm2 with the arguments; its output.
    std::string Peer(const std::string& arguments)
    {
        // The exit status is dropped, so a failed command shows up only as missing or short
        // output.
        return Shell("pkcs11-tool --module " + m_library + " " + arguments).second;
    }
    // A data object written by pkcs11-tool into the token.
    void WriteObject(const std::string& label, const std::string& value, const std::string& family = "")
    {
        const std::string file = m_folder / "object.bin";
        // Binary mode and a string of known length let values with NUL bytes through. The stream
        // closes with the statement, before pkcs11-tool opens the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << value;
        std::string command = "pkcs11-tool --module " + m_library + " --token-label peer --login --pin " +
                              kPin + " --write-object " + file + " --type data --label " + Quoted(label);
        // The application label is where the card family is kept: the tests write "ACS" here and
        // expect it back as the family. Without a family the option is left out.
        if (!family.empty())
            command += " --application-label " + Quoted(family);
        // A failed assertion leaves only this function; the calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(Shell(command).first) << command;
    }
    // A data object's value as pkcs11-tool reads it.
    std::string ReadObject(const std::string& label)
    {
        const std::string file = m_folder / "read.bin";
        // Without this, a failed read would return the value left by an earlier call. With the
        // file gone, the stream does not open and the result is an empty string.
        std::filesystem::remove(file);
        Peer("--token-label peer --read-object --type data --label " + Quoted(label) + " --output-file " +
             file);
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The client binds softhsm2 (after the objects were written).
    void Start()
    {
        // An initialisation that fails leaves m_started false, so TearDown does not finalise a
        // module that never came up.
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        // Set before the next assertion, so that TearDown still cleans up if that one fails.
        m_started = true;
        ASSERT_FALSE(WrapperPkcs11().IsExtended());
    }
    // Lets a test write further objects and call Start again. Clearing the flag keeps TearDown
    // from finalising a second time.
    void Stop()
    {
        WrapperPkcs11().C_Finalize(nullptr);
        WrapperPkcs11().Release();
        m_started = false;
    }

    // Declared first and so destroyed last: the folder outlives the environment and settings
    // objects set up after it.
    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    GlobalSettings m_settings;
    TraceCapture m_trace;
    std::string m_library;
    std::string m_list;
    CK_SLOT_ID m_slot = 0;
    std::string m_description;
    bool m_started = false;
};

} // namespace

TEST_F(SofthsmHelpers, CardSerialNumberObjectGivesTheSerialNumberAndTheFamily)
{
    WriteObject("Card Serial Number", "4711081512345678", "ACS");
    Start();
    // Reading the value back through pkcs11-tool first shows that the object was written as
    // intended, so a later mismatch points at the helper.
    const std::string serial = ReadObject("Card Serial Number");
    ASSERT_EQ(serial, "4711081512345678");

    char value[40] = "x";
    char description[80] = "x";
    char family[40] = "x";
    EXPECT_EQ(HelperGetCardSerialNumber(m_slot, value, sizeof value, description, sizeof description, family,
                                        sizeof family),
              CKR_OK);
    EXPECT_EQ(serial, value);
    EXPECT_STREQ(family, "ACS");
    EXPECT_EQ(m_description, description);

    // A requested text that does not fit with its NUL; every buffer may be
    // null.
    const struct
    {
        // The serial number has 16 characters and needs 17 bytes with its NUL; "ACS" has 3 and
        // needs 4. Hence 16 fails and 17 passes for the value, 3 fails and 4 passes for the
        // family.
        size_t valueSize;
        size_t familySize;
        CK_RV result;
    } sizes[] = {{4, 40, CKR_BUFFER_TOO_SMALL},
                 {16, 40, CKR_BUFFER_TOO_SMALL},
                 {17, 40, CKR_OK},
                 {40, 4, CKR_OK},
                 {40, 3, CKR_BUFFER_TOO_SMALL}};
    for (const auto& size : sizes)
    {
        SCOPED_TRACE(std::to_string(size.valueSize) + "/" + std::to_string(size.familySize));
        // Filled without any NUL, so an expected empty string can only come from the helper
        // writing the terminator.
        std::memset(value, 'x', sizeof value);
        std::memset(family, 'x', sizeof family);
        EXPECT_EQ(
            HelperGetCardSerialNumber(m_slot, value, size.valueSize, nullptr, 0, family, size.familySize),
            size.result);
        // The two buffers are judged apart: one that is too small comes back empty and sets the
        // result, while the other is still filled. With 40/3 the serial number is complete
        // although the call reports CKR_BUFFER_TOO_SMALL.
        EXPECT_EQ(value, size.valueSize > 16 ? serial : "");
        EXPECT_STREQ(family, size.familySize > 3 ? "ACS" : "");
    }
    // With nothing requested there is nothing that could fail to fit, so the call succeeds.
    EXPECT_EQ(HelperGetCardSerialNumber(m_slot, nullptr, 0, nullptr, 0, nullptr, 0), CKR_OK);

    // The slot's serial number is the card's, shown grouped; a designation
    // by that serial number names the slot, with an offset the slot after.
    char text[64];
    EXPECT_TRUE(HelperGetSerialNumber(m_slot, text, sizeof text));
    EXPECT_EQ(serial, text);
    char shown[64];
    EXPECT_EQ(HelperPkcs11GetTokenDisplay(m_slot, nullptr, 0, shown, sizeof shown, nullptr, 0, nullptr, 0,
                                          nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              CKR_OK);
    EXPECT_STREQ(shown, "4711 0815 1234 5678");
    EXPECT_EQ(HelperPkcs11SlotFromText(serial.c_str()), m_slot);
    EXPECT_EQ(HelperPkcs11SlotFromText((serial + " 2").c_str()), m_slot + 2);
    // Only the last digit differs from the card's serial number. A long text that matches no slot
    // gives 0, whereas the short texts below are read as slot numbers, decimal or with 0x as
    // hexadecimal.
    EXPECT_EQ(HelperPkcs11SlotFromText("4711081512345679"), 0u);
    EXPECT_EQ(HelperPkcs11SlotFromText("12"), 12u);
    EXPECT_EQ(HelperPkcs11SlotFromText("0x10"), 16u);
}

TEST_F(SofthsmHelpers, WithoutTheCardObjectsTheTokenInformationAnswers)
{
    Start();
    char value[40];
    // This helper reads only the card's data object, which was not written here;
    // HelperGetSerialNumber below falls back to the token information.
    EXPECT_EQ(HelperGetCardSerialNumber(m_slot, value, sizeof value, nullptr, 0, nullptr, 0),
              CKR_FUNCTION_FAILED);
    char serial[40];
    ASSERT_TRUE(HelperGetSerialNumber(m_slot, serial, sizeof serial));
    // Field takes the first match, so the listing is cut at the token's own label line to keep
    // another slot's serial number out.
    EXPECT_EQ(Field(m_list.substr(m_list.find("token label        : peer")), "serial num"), serial);

    // The label: the token information's when the buffer takes its field.
    char label[64];
    EXPECT_TRUE(HelperGetTokenLabel(m_slot, label, sizeof label, nullptr));
    EXPECT_STREQ(label, "peer");
    // The label field of CK_TOKEN_INFO is 32 characters without a NUL, so 32 bytes are refused
    // although "peer" alone would fit. The "x" shows that the buffer is emptied on failure.
    char small[32] = "x";
    EXPECT_FALSE(HelperGetTokenLabel(m_slot, small, sizeof small, nullptr));
    EXPECT_STREQ(small, "");
    CK_FLAGS flags = 0;
    // The flags are delivered even though the label does not fit and the call returns false.
    EXPECT_FALSE(HelperGetTokenLabel(m_slot, small, sizeof small, &flags));
    EXPECT_TRUE(flags & CKF_TOKEN_INITIALIZED);

    uint64_t counter = 0;
    // No UpdateCount object exists on this token, so both reading and writing the counter fail.
    EXPECT_EQ(HelperGetUpdateCounter(m_slot, &counter), CKR_FUNCTION_FAILED);
    const uint8_t data[6] = {};
    EXPECT_EQ(HelperSetUpdateCount(m_slot, data, sizeof data), CKR_FUNCTION_FAILED);
}

TEST_F(SofthsmHelpers, TokenTextsAreThoseOfTheTokenInformation)
{
    // This object takes precedence over the token's own label "peer", as the label expected below
    // shows.
    WriteObject("Card Token Label", "Label of the card");
    Start();
    const std::string peer = m_list.substr(m_list.find("token label        : peer"));
    char label[64], serial[40], manufacturer[64], model[40];
    CK_ULONG minPin = 0, maxPin = 0, pinType = 0, pinPolicy = 0;
    CK_FLAGS flags = 0;
    ASSERT_EQ(HelperPkcs11GetTokenTexts(m_slot, label, sizeof label, serial, sizeof serial, manufacturer,
                                        sizeof manufacturer, model, sizeof model, &minPin, &maxPin, &flags,
                                        &pinType, &pinPolicy),
              CKR_OK);
    EXPECT_STREQ(label, "Label of the card");
    EXPECT_EQ(Field(peer, "serial num"), serial);
    EXPECT_EQ(Field(peer, "token manufacturer"), manufacturer);
    // The hardware version, major.minor as pkcs11-tool shows it, with the
    // minor number's digits apart.
    const std::string version = Field(peer, "hardware version");
    // std::stoul stops at the point, so it reads the major number alone. A version 2.6 gives major
    // 2 and minor 6, and the model is expected to end in " 2.0.6"; a minor of 12 would end in
    // ".1.2".
    const unsigned major = std::stoul(version);
    const unsigned minor = std::stoul(version.substr(version.find('.') + 1));
    EXPECT_EQ(Field(peer, "token model") + " " + std::to_string(major) + "." + std::to_string(minor / 10) +
                  "." + std::to_string(minor % 10),
              model);
    EXPECT_EQ(Field(peer, "pin min/max"), std::to_string(minPin) + "/" + std::to_string(maxPin));
    EXPECT_TRUE(flags & CKF_TOKEN_INITIALIZED);
    // What both values are while neither settings section below has been filled in.
    EXPECT_EQ(pinType, 0xFFFFFFFFu);
    EXPECT_EQ(pinPolicy, 0xFFFFFFFFu);
    // Slot ids of 100 and up (softhsm2's are) read [SoftToken], others
    // [SmartCard].
    m_settings["SmartCard/PinType"] = "3";
    // The two sections get different values, so the result tells which section was read.
    m_settings["SmartCard/PinPolicy"] = "33";
    m_settings["SoftToken/PinType"] = "5";
    m_settings["SoftToken/PinPolicy"] = "55";
    EXPECT_EQ(HelperPkcs11GetTokenTexts(m_slot, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                        nullptr, nullptr, &pinType, &pinPolicy),
              CKR_OK);
    EXPECT_EQ(pinType, m_slot >= 100 ? 5u : 3u);
    EXPECT_EQ(pinPolicy, m_slot >= 100 ? 55u : 33u);

    // No token: nothing filled, the error traced.
    std::strcpy(label, "kept");
    // A slot id taken as not present; label holds a known text to show that a failed call leaves
    // the caller's buffers alone.
    EXPECT_NE(HelperPkcs11GetTokenTexts(0x7FFFFFF0, label, sizeof label, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr, nullptr, nullptr, nullptr, nullptr),
              CKR_OK);
    EXPECT_STREQ(label, "kept");
    EXPECT_TRUE(
        m_trace.Contains("HelperPkcs11 - Failed to get token info for slot " + std::to_string(0x7FFFFFF0)));
}

TEST_F(SofthsmHelpers, SlotsByListDescriptionLabelAndMechanisms)
{
    WriteObject("Card Token Label", "Label of the card");
    Start();
    // Every slot pkcs11-tool lists; the token's among them.
    size_t slotLines = 0;
    // Later matches must start a line, so the word "Slot " inside a description is not counted.
    // Searching from at + 1 moves past the match just found.
    for (size_t at = m_list.find("Slot "); at != std::string::npos; at = m_list.find("\nSlot ", at + 1))
        ++slotLines;
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(false, &slots);
    // The helper allocates the array and the caller has to free it, here through the unique_ptr.
    std::unique_ptr<CK_SLOT_ID[]> owned(slots);
    EXPECT_EQ(count, slotLines);
    ASSERT_NE(slots, nullptr);
    EXPECT_NE(std::find(slots, slots + count, m_slot), slots + count);
    EXPECT_TRUE(HelperPkcs11IsSlotKnown(m_slot));
    EXPECT_FALSE(HelperPkcs11IsSlotKnown(0x7FFFFFF0));
    // The first slot with a token that is not virtual: the first listed.
    std::smatch first;
    ASSERT_TRUE(std::regex_search(m_list, first, std::regex("Slot [0-9]+ \\(0x([0-9a-f]+)\\)")));
    EXPECT_EQ(HelperPkcs11FindTokenSlot(false), std::stoul(first[1], nullptr, 16));
    CK_SLOT_ID byFlags = 0;
    EXPECT_TRUE(HelperPkcs11FindSlotByFlags(true, false, &byFlags));
    EXPECT_EQ(byFlags, slots[0]);

    EXPECT_EQ(HelperPkcs11FindSlotByDescription(m_description.c_str()), m_slot);
    EXPECT_EQ(HelperPkcs11FindSlotByDescription("Label of the card"), m_slot);
    // The label must match in full. A mere beginning of it finds nothing, which is reported as 0.
    EXPECT_EQ(HelperPkcs11FindSlotByDescription("Label of the"), 0u);

    // The mechanisms, as many as pkcs11-tool lists, with their key sizes.
    const std::string listedMechanisms = Peer("--slot " + std::to_string(m_slot) + " -M");
    size_t mechanismLines = 0;
    // pkcs11-tool indents each mechanism by two blanks under its heading, so the indented lines
    // give the number of mechanisms.
    for (size_t at = listedMechanisms.find("\n  "); at != std::string::npos;
         at = listedMechanisms.find("\n  ", at + 1))
        ++mechanismLines;
    CK_MECHANISM_TYPE* types = nullptr;
    CK_MECHANISM_INFO* infos = nullptr;
    const CK_ULONG mechanisms = HelperPkcs11GetMechanisms(m_slot, &types, &infos);
    std::unique_ptr<CK_MECHANISM_TYPE[]> ownedTypes(types);
    std::unique_ptr<CK_MECHANISM_INFO[]> ownedInfos(infos);
    EXPECT_EQ(mechanisms, mechanismLines) << listedMechanisms;
    std::smatch sizes;
    ASSERT_TRUE(std::regex_search(listedMechanisms, sizes,
                                  std::regex("RSA-PKCS-KEY-PAIR-GEN, keySize=\\{([0-9]+),([0-9]+)\\}")));
    // The second number is the upper key size. It is itself still accepted, and one bit more is
    // refused.
    const CK_ULONG largest = std::stoul(sizes[2]);
    EXPECT_TRUE(HelperPkcs11HasMechanism(mechanisms, types, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, largest));
    EXPECT_FALSE(HelperPkcs11HasMechanism(mechanisms, types, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, largest + 1));
    // A failed call sets both pointers to null. The arrays from the first call are not lost, since
    // ownedTypes and ownedInfos still hold their addresses.
    EXPECT_EQ(HelperPkcs11GetMechanisms(0x7FFFFFF0, &types, &infos), 0u);
    EXPECT_EQ(types, nullptr);
    EXPECT_EQ(infos, nullptr);
}

TEST_F(SofthsmHelpers, UpdateCounterInBothEncodingsAndItsRewrite)
{
    const struct
    {
        // The values contain NUL bytes, so each string is built with an explicit length. A plain
        // literal would end at the first NUL.
        std::string value;
        CK_RV result;
        // In the 6-byte form the last two bytes are the counter, low byte first: 34 12 is 0x1234.
        // In the 12-byte form 02 04 announces a four-byte integer, high byte first: 00 00 01 00 is
        // 256, and the rest is not counted. The 7-byte value fits neither form, so the counter
        // stays 0.
        uint64_t counter;
    } cases[] = {
        {std::string("\0\0\0\0\x34\x12", 6), CKR_OK, 0x1234},
        {std::string("\x02\x04\0\0\x01\0\0\0\0\0\0\0", 12), CKR_OK, 256},
        {std::string("\0\0\0\0\x34\x12\0", 7), CKR_FUNCTION_FAILED, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value.size());
        // Removes the object of the previous pass, so that only one object carries the label. In
        // the first pass there is none, and Peer ignores that failure.
        Peer("--token-label peer --login --pin " + std::string(kPin) +
             " --delete-object --type data --label UpdateCount");
        WriteObject("UpdateCount", c.value);
        Start();
        uint8_t value[16];
        // Goes in as the size of the buffer and comes back as the length of the value.
        CK_ULONG length = sizeof value;
        // The raw read does not interpret the value, so it succeeds for the 7-byte case too; only
        // HelperGetUpdateCounter rejects that one.
        EXPECT_EQ(HelperGetUpdateCount(m_slot, value, &length), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), c.value);
        uint64_t counter = 0;
        EXPECT_EQ(HelperGetUpdateCounter(m_slot, &counter), c.result);
        EXPECT_EQ(counter, c.counter);
        EXPECT_EQ(HelperGetUpdateCounter(m_slot, nullptr), CKR_FUNCTION_FAILED);
        Stop();
    }

    // A new value must be as long as the one there; softhsm2 keeps the
    // value of a data object read-only, and the refusal is a failure too.
    Start();
    // The token still holds the 7-byte value of the last case, so these six bytes are refused for
    // their length.
    const uint8_t shorter[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(HelperSetUpdateCount(m_slot, shorter, sizeof shorter), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Helper - Bad size of update counter"));
    // Seven bytes pass the length check, so this failure comes from the module refusing the write.
    const uint8_t same[7] = {0, 0, 0, 0, 0x78, 0x56, 9};
    EXPECT_EQ(HelperSetUpdateCount(m_slot, same, sizeof same), CKR_FUNCTION_FAILED);
    EXPECT_EQ(ReadObject("UpdateCount"), cases[2].value);
}

// The write itself is tested on the simulated card (token-info.sh), whose
// module lets the security officer change the serial number; softhsm2
// refuses any change of a data object's value.
TEST_F(SofthsmHelpers, NewCardSerialNumberNeedsTheSecurityOfficerAndReportsARefusal)
{
    WriteObject("Card Serial Number", "0000000000000000", "ACS");
    Start();
    // The wrong PIN fails at the login. The next call uses the right one and fails at the write
    // instead, so both ways to a refusal are covered.
    EXPECT_FALSE(HelperSetCardSerialNumber(m_slot, "1111", 4));
    EXPECT_FALSE(HelperSetCardSerialNumber(m_slot, kSoPin, std::strlen(kSoPin)));
    EXPECT_EQ(ReadObject("Card Serial Number"), "0000000000000000");
    char value[40];
    EXPECT_EQ(HelperGetCardSerialNumber(m_slot, value, sizeof value, nullptr, 0, nullptr, 0), CKR_OK);
    EXPECT_STREQ(value, "0000000000000000");

    // The helper logged out again: a new session is a public one.
    CK_SESSION_HANDLE session = 0;
    // In PKCS#11 the login state is shared by all sessions an application has with a token. Had
    // the helper stayed logged in, this new session would start in the security officer's state
    // instead of the public one.
    ASSERT_EQ(WrapperPkcs11().C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                            &session),
              CKR_OK);
    CK_SESSION_INFO info{};
    EXPECT_EQ(WrapperPkcs11().C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    WrapperPkcs11().C_CloseSession(session);
}

TEST_F(SofthsmHelpers, ACardSerialNumberOfMoreThan32BytesIsNotTaken)
{
    // Forty characters and a NUL would fit the 64-byte buffer below, so the CKR_BUFFER_TOO_SMALL
    // comes from the helper's own limit and not from the caller's size.
    WriteObject("Card Serial Number", std::string(40, '7'), "ACS");
    Start();
    char value[64] = "x";
    EXPECT_EQ(HelperGetCardSerialNumber(m_slot, value, sizeof value, nullptr, 0, nullptr, 0),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(value, "");
    // The token information's serial number stands in.
    char serial[64];
    ASSERT_TRUE(HelperGetSerialNumber(m_slot, serial, sizeof serial));
    EXPECT_EQ(Field(m_list.substr(m_list.find("token label        : peer")), "serial num"), serial);
}
