// The engine's lists and token information over the slots module of the
// tests (tests/plugin/modules/slotsp11.cpp, whose slots and token flags the
// test sets), the key usage a key without a certificate gets, the place a
// soft-token file must have, and the configuration names, cache store,
// error, version and trace texts over temporary configuration files, with
// the access the pages get to them.
#include "der/crypto/Protect.h"
#include "foundation/config/ConfigLocations.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/Programs.h"
#include "foundation/language/Language.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"
#include "plugin/support/SlotsModule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace
{

// Opens RefreshSlotList to the tests, so that a test can change the slots of the module and have
// an engine read them without going through a page request.
class ListsPlg : public CPlg
{
public:
    using CPlg::RefreshSlotList;
    // An engine built on the stack never passes through PlgFinalize, so the destructor calls
    // Finalize itself.
    ~ListsPlg() override { Finalize(); }
};

// Returns the bytes of the file unchanged, so sizes and offsets can be compared. A missing file
// reads as an empty text, which is why the tests that care about existence check it separately.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so a
// reader that opens the file after the call sees everything. A failed open is not reported.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Splits at ';' and keeps empty fields. getline yields nothing after a final ';', so that last
// empty field is added by hand: "2;Reader;" gives "2", "Reader" and "". An empty line gives no
// fields.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(line);
    while (std::getline(stream, field, ';'))
        fields.push_back(field);
    if (!line.empty() && line.back() == ';')
        fields.emplace_back();
    return fields;
}

// An item, or "<null>".
std::string Item(const char* text)
{
    return text && *text ? text : "<null>";
}

// Path of the local configuration file, taken from the environment at each call and empty when the
// variable is unset. The tests derive the names of the side file and the cache store from it.
std::string LocalPath()
{
    const char* path = std::getenv("uvnconfiglocal");
    return path ? path : "";
}

} // namespace

class PlgLists : public SlotsModuleTest
{
protected:
    // Slots 1 (token), 2 (empty), 3 (token), 100 (token) and 905 (token,
    // never counted by the index).
    void FiveSlots(ListsPlg& engine)
    {
        m_module.Slots(
            {{1, true, false}, {2, false, false}, {3, true, false}, {100, true, false}, {905, true, false}});
        // The refresh follows the change of the slots; in the other order the engine would still
        // work from the list it had before.
        engine.RefreshSlotList();
    }
};

// Runs each list name from index 0 past its last item, then checks whole slot lines, then asks for
// indexes out of sequence. The order of the requests matters, because index 0 starts a new
// enumeration and the other indexes build on it.
TEST_F(PlgLists, TokenAndSlotListsByKindPassOverEmptySlots)
{
    ListsPlg engine;
    Bind(engine);
    FiveSlots(engine);
    // Each list read from 0 upward; the leading slot id of each item.
    struct Case
    {
        const char* name;
        std::vector<std::string> slots;
    };
    // Slots 1 to 3 count as card slots and slot 100 as a soft token. Slot 2 holds no token, so it
    // shows in the slot lists and is missing from the token lists; 905 shows in none. Each row
    // closes with "<null>" to check the end of the list too, and a name with an unknown ending has
    // no items at all.
    const Case cases[] = {
        {"Token", {"1", "3", "100", "<null>"}},
        {"TokenCard", {"1", "3", "<null>"}},
        {"TokenSoft", {"100", "<null>"}},
        {"Slot", {"1", "2", "3", "100", "<null>"}},
        {"SlotCard", {"1", "2", "3", "<null>"}},
        {"SlotSoft", {"100", "<null>"}},
        {"TokenX", {"<null>"}},
        {"SlotXY", {"<null>"}},
    };
    for (const Case& c : cases)
        for (size_t i = 0; i < c.slots.size(); ++i)
        {
            const std::string item = Item(engine.EnumProperty(c.name, std::to_string(i).c_str()));
            // The text before the first ';' is the slot id. "<null>" has no ';', so find gives
            // npos and the whole word is compared.
            EXPECT_EQ(item.substr(0, item.find(';')), c.slots[i]) << c.name << " " << i << ": " << item;
        }
    // The slot lines: id, description and the label of a present token.
    EXPECT_EQ(Item(engine.EnumProperty("SlotCard", "1")), "2;Reader;");
    // The empty slot 2 keeps its place in a slot list, so index 2 is slot 3 here, while in the
    // token list slot 3 has index 1.
    EXPECT_EQ(Item(engine.EnumProperty("SlotCard", "2")), "3;Reader;Token 3");
    // An index asked without index 0 uses the last enumeration's list and
    // skip counter.
    ASSERT_EQ(Item(engine.EnumProperty("TokenCard", "0")).substr(0, 2), "1;");
    ASSERT_EQ(Item(engine.EnumProperty("TokenCard", "1")).substr(0, 2), "3;");
    // The repeated index 1 still gives slot 3: the empty slot 2 passed on the way is not counted a
    // second time. Index 2 then ends the list, since slot 100 is no card slot.
    EXPECT_EQ(Item(engine.EnumProperty("TokenCard", "1")).substr(0, 2), "3;");
    EXPECT_EQ(Item(engine.EnumProperty("TokenCard", "2")), "<null>");
}

// Changes the flags and the result code of single tokens in the module and reads the lines again.
// Callers find the values by position, so the count of 13 must hold even when texts are empty.
TEST_F(PlgLists, TheTokenLineHoldsThirteenFieldsWithThePinStateOfTheFlags)
{
    ListsPlg engine;
    Bind(engine);
    FiveSlots(engine);
    struct Case
    {
        uint64_t flags;
        const char* state;
    };
    // The rows show which flag wins. Locked beats final try, so the first row gives "0" with both
    // set; final try beats count low and gives "1"; count low alone gives "2"; with none of the
    // three the state is "3".
    const Case cases[] = {
        {CKF_TOKEN_INITIALIZED | CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, "0"},
        {CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, "1"},
        {CKF_USER_PIN_COUNT_LOW, "2"},
        {CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED, "3"},
    };
    for (const Case& c : cases)
    {
        // No refresh of the slot list is needed after this: the request for index 0 below already
        // shows the new flags.
        m_module.setToken(1, c.flags, CKR_OK);
        const std::vector<std::string> f = Fields(Item(engine.EnumProperty("Token", "0")));
        ASSERT_EQ(f.size(), 13u) << c.flags;
        EXPECT_EQ(f[8], c.state) << c.flags;
        char flags[16];
        // Eight upper-case hex digits with leading zeros. For the last row, 0x400 and 0x4 give
        // "0x00000404"; the text takes 11 bytes with its terminator, so 16 are enough.
        std::snprintf(flags, sizeof flags, "0x%.8X", static_cast<unsigned>(c.flags));
        EXPECT_EQ(f[12], flags);
    }
    // Slot 1 still carries the flags of the last row, so the checks below leave out fields 8 and
    // 12, which depend on them.
    const std::vector<std::string> f = Fields(Item(engine.EnumProperty("TokenCard", "0")));
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[0], "1");
    EXPECT_EQ(f[1], "Token 1");
    EXPECT_EQ(f[2], "SN1");
    EXPECT_EQ(f[3], "slots");
    EXPECT_EQ(f[4].rfind("Model", 0), 0u) << f[4];
    EXPECT_EQ(f[5], "");
    EXPECT_EQ(f[6] + "/" + f[7], "4/8");
    // No configured PIN type or policy.
    EXPECT_EQ(f[9], "4294967295");
    // The same 32-bit value as in field 9, all bits set, written here as hex and there as an
    // unsigned decimal number.
    EXPECT_EQ(f[10], "0xFFFFFFFF");
    EXPECT_EQ(f[11], "Reader");

    // A token the module does not recognise: empty texts, no flags.
    m_module.setToken(3, 0, CKR_TOKEN_NOT_RECOGNIZED);
    // Index 0 comes first to start a new enumeration after the change to slot 3. That slot then
    // has index 1, as slot 2 is empty.
    ASSERT_EQ(Item(engine.EnumProperty("Token", "0")).substr(0, 2), "1;");
    const std::vector<std::string> unknown = Fields(Item(engine.EnumProperty("Token", "1")));
    ASSERT_EQ(unknown.size(), 13u);
    EXPECT_EQ(unknown[0], "3");
    // These four fields hold texts of the token itself. The slot id in field 0 stays filled, so
    // the line still tells which slot it belongs to.
    for (const size_t i : {1, 2, 3, 4})
        EXPECT_EQ(unknown[i], "") << i;
    EXPECT_EQ(unknown[12], "0x00000000");
    // Another failure leaves the token out.
    m_module.setToken(3, 0, CKR_DEVICE_ERROR);
    EXPECT_EQ(Item(engine.EnumProperty("TokenCard", "0")).substr(0, 2), "1;");
    // With slot 3 left out and slot 2 empty, no card token follows slot 1.
    EXPECT_EQ(Item(engine.EnumProperty("TokenCard", "1")), "<null>");

    // "TokenInfo" is the line of the active slot.
    ASSERT_EQ(engine.SetActiveSlot("ActiveSlot", "100"), 0);
    // The 14 characters compared are exactly "100;Token 100;", the slot id and the label with
    // their separators.
    EXPECT_EQ(Item(engine.GetProperty("TokenInfo")).substr(0, 14), "100;Token 100;");
}

// The expected numbers are sums of the X.509 key usage bits.
TEST(PlgKeyUsage, AKeyWithoutCertificateGetsTheUsageOfItsAttributes)
{
    struct Case
    {
        bool verify, wrap, encrypt, derive;
        int usage;
    };
    // Wrap adds 32, encrypt 16 and derive 8. Verify adds 128 when one of these is present, and
    // gives 64 when it stands alone: verify with encrypt is 128 + 16 = 144, and all four are 128 +
    // 32 + 16 + 8 = 184. Without verify the result is 0, whatever else is set.
    const Case cases[] = {
        {true, false, false, false, 64}, {true, false, true, false, 144}, {true, true, false, false, 160},
        {true, false, false, true, 136}, {true, true, true, true, 184},   {false, true, true, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CPlg::InferKeyUsage(c.verify, c.wrap, c.encrypt, c.derive), c.usage)
            << c.verify << c.wrap << c.encrypt << c.derive;
}

// Uses real files and links, because the answer depends on where a path leads and not only on its
// text.
TEST(PlgTokenData, TheFileMustLieBelowTheRootAtAFolderBoundary)
{
    ScopedTempFolder folder;
    const std::string root = folder / "tokens";
    std::filesystem::create_directories(root + "/sub");
    // The name of this sibling folder starts with the name of the root. A plain comparison of
    // prefixes would take "tokensx/y.tkn" for a file below "tokens".
    std::filesystem::create_directories(folder / "tokensx");
    for (const std::string& file :
         {root + "/a.tkn", root + "/sub/b.tkn", folder / "x.tkn", folder / "tokensx/y.tkn"})
        WriteText(file, "data");
    // The path of the link lies below the root, but the file it leads to does not, so it must be
    // refused.
    ASSERT_EQ(symlink((folder / "x.tkn").c_str(), (root + "/link.tkn").c_str()), 0);
    struct Case
    {
        std::string file;
        bool below;
    };
    // The ".." rows go both ways: "sub/../a.tkn" ends inside the root and is accepted, "../x.tkn"
    // ends outside and is refused. The root itself is not below the root, and a file that does not
    // exist is refused as well.
    const Case cases[] = {
        {root + "/a.tkn", true},
        {root + "/sub/b.tkn", true},
        {root + "/sub/../a.tkn", true},
        {root, false},
        {root + "/", false},
        {root + "/../x.tkn", false},
        {root + "/link.tkn", false},
        {folder / "tokensx/y.tkn", false},
        {root + "/missing.tkn", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CPlg::IsBelowFolder(c.file.c_str(), root.c_str()), c.below) << c.file;
        // A slash at the end of the root must not change the answer.
        EXPECT_EQ(CPlg::IsBelowFolder(c.file.c_str(), (root + "/").c_str()), c.below) << c.file;
    }
}

// ---- Configuration -------------------------------------------------------------------

class PlgConfigNames : public ::testing::Test
{
protected:
    // Fills the global settings and the local file before the engine is created. "Both" stands in
    // the two files with different values, so a read shows which file answered. The profile keys 1
    // and 100 are the two ends of the range that the profile test reads.
    void SetUp() override
    {
        ConfigureModule(m_settings);
        m_settings["Dialog/OnlyGlobal"] = "g";
        m_settings["Dialog/Both"] = "global";
        m_settings["SmartCardProfile/1"] = "First";
        m_settings["SmartCardProfile/100"] = "Last";
        WriteText(LocalPath(),
                  "[Dialog]\nBoth=local\nOther=1\n[Language]\nCurrent=auto\n[Pkcs11]\nLibrary=x.so\n");
        HostTrace::Start();
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &m_handle), 1);
    }
    // The engine is finalised while the trace still runs. The folder caches are dropped because
    // some tests point the install folder elsewhere, and a cached path would carry over into the
    // next test.
    void TearDown() override
    {
        PlgFinalize(m_handle);
        HostTrace::Stop();
        HelperResetFolderCaches();
    }
    // Returns a copy as a std::string. A null pointer and an empty text both become "<null>", so a
    // test that expects "<null>" does not tell them apart.
    std::string Get(const char* name) { return Item(PlgGetProperty(m_handle, name)); }

    // Tests also change these settings while m_handle is in use, and the running engine is
    // expected to follow; for folders the caches must be reset as well.
    GlobalSettings m_settings;
    void* m_handle = nullptr;
};

TEST_F(PlgConfigNames, ReadsFallBackToTheGlobalFileAndWritesChangeTheLocalOne)
{
    // The current language's name replaces "auto".
    LanguageInit(nullptr, nullptr);
    const char* language = "Testing";
    // Writes the name straight into the shared language binding, so that the expected value does
    // not depend on the language of the machine. LanguageRelease at the end of the test ends this
    // state.
    std::strcpy(LanguageGetBinding()->name, language);
    // "Config" asks the local file first and then the global one, while the other two prefixes
    // read one file only. A name without a key part gives nothing.
    const std::pair<const char*, std::string> reads[] = {
        {"Config:Dialog:OnlyGlobal", "g"},        {"ConfigLocal:Dialog:OnlyGlobal", "<null>"},
        {"Config:Dialog:Both", "local"},          {"ConfigGlobal:Dialog:Both", "global"},
        {"ConfigLocal:Dialog:Missing", "<null>"}, {"Config:Dialog", "<null>"},
        {"Config:Language:Current", language},
    };
    for (const auto& [name, value] : reads)
        EXPECT_EQ(Get(name), value) << name;
    const std::pair<const char*, std::string> keys[] = {{"0", "Both"}, {"1", "Other"}, {"2", "<null>"}};
    // Enumerating a section gives the names of its keys, not their values, and ends with null
    // after the last one.
    for (const auto& [index, key] : keys)
        EXPECT_EQ(Item(PlgEnumProperty(m_handle, "ConfigLocal:Dialog", index)), key) << index;
    EXPECT_EQ(Item(PlgEnumProperty(m_handle, "ConfigGlobal:Dialog", "0")), "Both");
    // "Profile": index 99 reads key 100; 100 passes the index check and is
    // empty, as is a missing key.
    const std::pair<const char*, std::string> profiles[] = {
        {"0", "First"}, {"1", "<null>"}, {"99", "Last"}, {"100", "<null>"}};
    for (const auto& [index, value] : profiles)
        EXPECT_EQ(Item(PlgEnumProperty(m_handle, "Profile", index)), value) << index;

    // The whole file is compared, so any write caused by the incomplete name would show.
    const std::string before = ReadText(LocalPath());
    PlgSetProperty(m_handle, "ConfigLocal:Dialog", "x"); // one ':' only
    EXPECT_EQ(ReadText(LocalPath()), before);
    PlgSetProperty(m_handle, "ConfigLocal:Dialog:New", "n");
    EXPECT_EQ(Get("ConfigLocal:Dialog:New"), "n");
    // An empty value deletes the key instead of storing an empty text, and "Config" then falls
    // back to the global value.
    PlgSetProperty(m_handle, "ConfigLocal:Dialog:Both", "");
    EXPECT_EQ(Get("Config:Dialog:Both"), "global") << "the local key is deleted";
    EXPECT_NE(ReadText(LocalPath()).find("Other=1"), std::string::npos);
    // An empty key name together with an empty value removes the whole section; the other sections
    // stay.
    PlgSetProperty(m_handle, "ConfigLocal:Dialog:", "");
    EXPECT_EQ(ReadText(LocalPath()).find("[Dialog]"), std::string::npos) << ReadText(LocalPath());
    EXPECT_NE(ReadText(LocalPath()).find("[Pkcs11]"), std::string::npos);
    LanguageRelease();
}

// Follows a pending change through its stages: created by the first real change, discarded by
// Reset, used up by ApplyConfig, and refused when a link stands in the place of the side file.
TEST_F(PlgConfigNames, GlobalWritesWaitInAnOwnerOnlySideFileUntilApplyConfig)
{
    const std::string side = LocalPath() + ".g";
    // Kept for the comparison below, which shows that the writes went to the side file only.
    const std::string global = ReadText(std::getenv(CONFIG_GLOBAL_VARIABLE));
    PlgSetProperty(m_handle, "ConfigGlobal:Dialog:OnlyGlobal", "g");
    EXPECT_FALSE(std::filesystem::exists(side)) << "an unchanged value is no change";
    PlgSetProperty(m_handle, "ConfigGlobal:Dialog:OnlyGlobal", "h");
    PlgSetProperty(m_handle, "ConfigGlobal:Dialog:Added", "a");
    ASSERT_TRUE(std::filesystem::exists(side));
    // A zeroed variable of the system's stat type, not the definition of a new type.
    struct stat status
    {
    };
    ASSERT_EQ(stat(side.c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string pending = ReadText(side);
    EXPECT_NE(pending.find("OnlyGlobal=h"), std::string::npos) << pending;
    EXPECT_NE(pending.find("Added=a"), std::string::npos) << pending;
    EXPECT_EQ(ReadText(std::getenv(CONFIG_GLOBAL_VARIABLE)), global) << "the page wrote the global file";
    // A pending value is not visible to reads; they still give the value of the global file.
    EXPECT_EQ(Get("ConfigGlobal:Dialog:OnlyGlobal"), "g");

    // Reset (Clear) discards the pending changes.
    EXPECT_EQ(PlgInvoke(m_handle, "Reset"), 0);
    EXPECT_FALSE(std::filesystem::exists(side));
    // ApplyConfig gives 0 with or without pending changes, so only the trace text tells the two
    // cases apart.
    EXPECT_EQ(PlgInvoke(m_handle, "ApplyConfig"), 0);
    EXPECT_TRUE(HostTrace::Has("Plg - Global configuration NOT updated"));
    // The trace must be emptied here, or the "NOT updated" line from above would still be found by
    // the check after the next ApplyConfig.
    HostTrace::Clear();
    PlgSetProperty(m_handle, "ConfigGlobal:Dialog:OnlyGlobal", "h");
    ASSERT_TRUE(std::filesystem::exists(side));

    // Without a companion program nothing is started; the side file goes.
    EXPECT_EQ(PlgInvoke(m_handle, "ApplyConfig"), 0);
    EXPECT_TRUE(HostTrace::Has("Plg - Global configuration updated"));
    EXPECT_FALSE(HostTrace::Has("Plg - Global configuration NOT updated"));
    EXPECT_FALSE(std::filesystem::exists(side));
    // The side file was used up by the call before, so a second one has nothing to apply.
    EXPECT_EQ(PlgInvoke(m_handle, "ApplyConfig"), 0);
    EXPECT_TRUE(HostTrace::Has("Plg - Global configuration NOT updated"));

    // A link in the side file's place is never written through.
    ScopedTempFolder elsewhere;
    const std::string target = elsewhere / "target";
    WriteText(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), side.c_str()), 0);
    PlgSetProperty(m_handle, "ConfigGlobal:Dialog:OnlyGlobal", "i");
    EXPECT_EQ(ReadText(target), "keep");
    EXPECT_TRUE(HostTrace::Has("Plg - Pending global configuration not written"));
    HostTrace::Clear();
    // The link must not pass for a set of pending changes either.
    EXPECT_EQ(PlgInvoke(m_handle, "ApplyConfig"), 0);
    EXPECT_TRUE(HostTrace::Has("Plg - Global configuration NOT updated"));
    // Removes the link itself, not its target, so that no side file is left for later tests.
    std::filesystem::remove(side);
}

// Checks three things about stored values: they come back unchanged, they cannot be found as text
// in the file, and a later value does not push out an earlier one.
TEST_F(PlgConfigNames, CacheValuesAreStoredProtectedInAnOwnerOnlyFile)
{
    const std::string local = LocalPath();
    // The store lies beside the local file with the extension replaced: "a.ini" gives "a.db".
    const std::string store = local.substr(0, local.rfind('.')) + ".db";
    // The row of "Cache|" takes Base64 or hex values only.
    const std::string secret = "czCtriJ8EWBodGYn";
    PlgSetProperty(m_handle, "Cache|logon", secret.c_str());
    EXPECT_EQ(Get("Cache|logon"), secret);
    EXPECT_EQ(Get("Cache|other"), "<null>");
    ASSERT_TRUE(std::filesystem::exists(store));
    struct stat status
    {
    };
    ASSERT_EQ(stat(store.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Looks for the encoded form as well, since a value that was merely Base64 encoded would pass
    // the first search. The buffer belongs to the caller and is released with free.
    char* base64 = Base64EncodeToString(secret.data(), secret.size());
    const std::string text = ReadText(store);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(base64), std::string::npos);
    std::free(base64);
    // A second value keeps the first.
    PlgSetProperty(m_handle, "Cache|second", "MjI=");
    EXPECT_EQ(Get("Cache|logon"), secret);
    EXPECT_EQ(Get("Cache|second"), "MjI=");

    // "Protected|Password": the password protected under the key name of
    // "Key" as hex (none without it), recovered by the same protection.
    EXPECT_EQ(Get("Protected|Password"), "<null>");
    PlgSetProperty(m_handle, "Password", "1234");
    // The pass without a key must come first, because the second one sets "Key" on the same
    // engine.
    for (const char* key : {"", "0A1B"})
    {
        if (*key)
            PlgSetProperty(m_handle, "Key", key);
        std::string text = Get("Protected|Password");
        ASSERT_NE(text, "<null>") << key;
        EXPECT_EQ(text.find("1234"), std::string::npos);
        // The text is recovered in place. The 16 added zero bytes give the call room to work, and
        // the size passed to it includes them.
        text.resize(text.size() + 16);
        ASSERT_TRUE(HelperProtectString(false, *key ? key : nullptr, text.data(), text.size())) << key;
        EXPECT_STREQ(text.c_str(), "1234") << key;
    }
    EXPECT_EQ(Get("Protected|Other"), "<null>");
}

TEST_F(PlgConfigNames, ErrorVersionAndTraceTexts)
{
    EXPECT_EQ(Get("Error0"), "CKR_OK;");
    // The blank between "Error" and the number is optional, and both spellings give the same text.
    // A number without a known name gives null.
    const std::string seven = Get("Error 7");
    EXPECT_EQ(seven.rfind("CKR_ARGUMENTS_BAD;", 0), 0u) << seven;
    EXPECT_EQ(Get("Error7"), seven);
    EXPECT_EQ(Get("Error 123456"), "<null>");
    m_settings["Install/Directory"] = UVN_BIN_DIR "/";
    // Without the reset the engine could go on using an install folder it looked up earlier.
    HelperResetFolderCaches();
    // A page reads "Version" alone (the access tables have no row for a
    // file name after it); the engine's own text of a file is checked here.
    const std::regex digits("^[0-9]{8}$");
    EXPECT_TRUE(std::regex_match(Get("Version"), digits)) << Get("Version");
    ListsPlg engine;
    std::string text;
    // The file name is passed with the blank that separates it from the word before.
    ASSERT_TRUE(engine.GetVersionText(" uvnp11.so", text));
    EXPECT_TRUE(std::regex_match(text, digits)) << text;
    // Refused are names with a slash, a backslash or "..", even where the path would lead back to
    // a valid file, and the name of a system library.
    for (const char* name : {" ../x.so", " uvn/../uvnp11.so", " uvn\\x.so", " uvn..so", " libc.so.6"})
        EXPECT_FALSE(engine.GetVersionText(name, text)) << name;
    EXPECT_EQ(Get("ConfigFileLocal"), LocalPath());

    // TraceData: the last MiB of a trace file of 3 MiB.
    ScopedTempFolder folder;
    const std::string trace = folder / "trace.txt";
    std::string content;
    // Each line is a different number, so the tail read back can match at one place only.
    for (uint32_t i = 0; content.size() < 3u * 1048576; ++i)
        content += std::to_string(i) + "\n";
    WriteText(trace, content);
    m_settings["Trace/File"] = trace;
    EXPECT_EQ(Get("TraceFile"), trace);
    const std::string data = Get("TraceData");
    ASSERT_NE(data, "<null>");
    // Decoded data is shorter than its Base64 text, so a buffer of the text's size is large
    // enough.
    char* decoded = static_cast<char*>(std::malloc(data.size() + 1));
    const int64_t length = Base64DecodeString(&decoded, data.c_str(), data.size());
    ASSERT_EQ(length, 1048576);
    const std::string tail(decoded, static_cast<size_t>(length));
    std::free(decoded);
    // The file may have grown by trace lines since.
    const std::string now = ReadText(trace);
    const size_t at = now.find(tail);
    ASSERT_NE(at, std::string::npos);
    // Without added lines the tail starts exactly 1 MiB before the end of the content. Lines
    // appended to the trace move it further back in the file, hence "at least".
    EXPECT_GE(at, content.size() - 1048576);
}

// The access levels of the names: the list names need a page the
// configuration lets in; configuration reads, trace data and ApplyConfig
// need the mode "all".
TEST_F(PlgConfigNames, PagesGetTheNamesOfTheirMode)
{
    ScopedTempFolder folder;
    const std::string audit = folder / "audit.txt";
    m_settings["Plugin/Audit"] = audit;
    // The value sets the mode of the origin: "2" lets the page use the lists, "1" gives it all
    // names.
    m_settings["AllowedServers/https://use.example.org"] = "2";
    m_settings["AllowedServers/https://all.example.org"] = "1";
    const std::string local = ReadText(LocalPath());
    struct Case
    {
        const char* origin;
        bool use, all;
    };
    const Case cases[] = {
        {"https://other.example.org", false, false},
        {"https://use.example.org", true, false},
        {"https://all.example.org", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.origin);
        void* page = nullptr;
        // Each origin gets an engine of its own, since "Server" is set on the engine; m_handle
        // keeps running beside it without one.
        ASSERT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &page), 1);
        PlgSetProperty(page, "Server", c.origin);
        HostTrace::Clear();
        // Trace and audit file start empty for each origin, so a refusal found later belongs to
        // this page.
        std::remove(audit.c_str());
        // The lists (level 2): null for a page the configuration does not
        // list, else the list (the module shows no certificate: empty).
        PlgEnumProperty(page, "Token", "0");
        PlgEnumProperty(page, "Certificate", "0");
        EXPECT_EQ(HostTrace::Has("Plg - EnumProperty 'Token' BLOCKED"), !c.use);
        EXPECT_EQ(HostTrace::Has("Plg - EnumProperty 'Certificate' BLOCKED"), !c.use);
        EXPECT_EQ(Item(PlgGetProperty(page, "ConfigLocal:Pkcs11:Library")), c.all ? "x.so" : "<null>");
        PlgGetProperty(page, "TraceData");
        // A blocked call gives 1, a call that was let through gives 0.
        const int applied = PlgInvoke(page, "ApplyConfig");
        EXPECT_EQ(applied, c.all ? 0 : 1);
        for (const char* blocked :
             {"Plg - GetProperty 'ConfigLocal:Pkcs11:Library' BLOCKED",
              "Plg - GetProperty 'TraceData' BLOCKED", "Plg - Invoke 'ApplyConfig' BLOCKED"})
            EXPECT_EQ(HostTrace::Has(blocked), !c.all) << blocked;
        PlgSetProperty(page, "ConfigLocal:Dialog:Both", "changed");
        PlgFinalize(page);
        const std::string lines = ReadText(audit);
        for (const char* request :
             {",GetProperty,ConfigLocal:Pkcs11:Library,BLOCKED", ",GetProperty,TraceData,BLOCKED",
              ",Invoke,ApplyConfig,BLOCKED", ",SetProperty,ConfigLocal:Dialog:Both,BLOCKED"})
        {
            if (!c.all)
            {
                EXPECT_NE(lines.find(std::string(" ") + c.origin + request), std::string::npos)
                    << request << "\n"
                    << lines;
            }
        }
        // The origin with all names comes last in the table and its write is not compared, so the
        // text saved before the loop stays valid for the refused ones.
        if (!c.all)
        {
            EXPECT_EQ(ReadText(LocalPath()), local) << "a refused write changed the local file";
        }
    }
}

// Component libraries of the install folder: the configuration component's
// ConfigProc, reached only by names of letters and digits, and the
// "Component" list of the product's libraries with a version description.
TEST_F(PlgConfigNames, ComponentsOfTheInstallFolder)
{
    ScopedTempFolder install;
    // The install folder is a temporary one with just these two libraries, which makes the
    // "Component" list at the end predictable.
    std::filesystem::copy_file(PLUGIN_MODULES_DIR "/uvnxconf.so", install / "uvnxconf.so");
    std::filesystem::copy_file(UVN_BIN_DIR "/uvnp11.so", install / "uvnp11.so");
    m_settings["Install/Directory"] = install.Path() + "/";
    HelperResetFolderCaches();
    const std::string record = install / "record.txt";
    ScopedEnvironment environment;
    // Names the file in which the test component notes its calls. It is set before the first
    // request that reaches the component.
    environment.Set("UVN_CONF_RECORD", record);

    EXPECT_EQ(Get("ComponentConfig:conf:Sec:Key"), "Sec.Key");
    // The key "throw" makes the component throw. The engine must catch this, trace it and give
    // null.
    EXPECT_EQ(Get("ComponentConfig:conf:Sec:throw"), "<null>");
    EXPECT_TRUE(HostTrace::Has("Plg - Component config extension exception"));
    for (const char* name :
         {"ComponentConfig:../x:S:K", "ComponentConfig:co.nf:S:K", "ComponentConfig:conf:S"})
        EXPECT_EQ(Get(name), "<null>") << name;
    EXPECT_TRUE(HostTrace::Has("Plg - Bad component name"));
    EXPECT_EQ(Get("ComponentConfig:missing:S:K"), "<null>");
    PlgSetProperty(m_handle, "ComponentConfig:conf:Sec:Key", "v");
    EXPECT_EQ(PlgInvoke(m_handle, "ApplyComponentConfig:conf"), 0);
    EXPECT_EQ(PlgInvoke(m_handle, "RestoreComponentConfig:conf"), 5);
    // A missing component gives 0, just like an apply that worked, so the result alone does not
    // show that nothing was called.
    EXPECT_EQ(PlgInvoke(m_handle, "ApplyComponentConfig:missing"), 0);
    // The record proves the order of the calls. Reads leave no line in it, and neither does the
    // missing component.
    EXPECT_EQ(ReadText(record), "write Sec Key v\napply\nrestore\n");

    // uvnxconf.so has no version description: only the module is listed.
    const std::vector<std::string> line = Fields(Item(PlgEnumProperty(m_handle, "Component", "0")));
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line[0], install / "uvnp11.so");
    EXPECT_TRUE(std::regex_match(line[1], std::regex("^[0-9]{8}( .*)?$"))) << line[1];
    EXPECT_FALSE(line[2].empty());
    EXPECT_EQ(Item(PlgEnumProperty(m_handle, "Component", "1")), "<null>");
}

// StartService and StopService reach the agent's services and give 1 in
// both cases; the clipboard text goes through the clipboard layer.
TEST_F(PlgConfigNames, ServiceAndClipboard)
{
    // Static, because lambdas without a capture can be stored as plain function pointers and can
    // still reach these counters.
    static uint32_t started = 0, stops = 0;
    // Statics outlive the test, so they are set back in case it runs again in the same process.
    started = stops = 0;
    HelperAgentServices services{nullptr, nullptr,
                                 [](uint32_t steps)
                                 {
                                     started = steps;
                                     return 0;
                                 },
                                 []
                                 {
                                     ++stops;
                                     return 0;
                                 }};
    HelperSetAgentServices(&services);
    EXPECT_EQ(PlgInvoke(m_handle, "StartService"), 1);
    // The number of steps is chosen by the engine, as the request names none.
    EXPECT_EQ(started, 10u);
    // The service itself returns 0 here, so the 1 is not its result passed on.
    EXPECT_EQ(PlgInvoke(m_handle, "StopService"), 1);
    EXPECT_EQ(stops, 1u);
    // Withdraws the table before it goes out of scope, so that no later request reaches it.
    HelperSetAgentServices(nullptr);
    EXPECT_EQ(PlgInvoke(m_handle, "StopService"), 1) << "without an agent";

    PlgSetProperty(m_handle, "ClipboardText", "copied text");
    EXPECT_EQ(Get("ClipboardText"), "copied text");
}
