// The data-object part of the engine: the value rules of the attribute
// template on their own, then the object operations and the token's data
// items through the engine's requests, on a soft token of our module and
// on softhsm2, with pkcs11-tool (another process) as the oracle of what the
// token holds; and what a page may ask of them.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/support/Softhsm.h"
#include "pkcs11/types/Pkcs11Names.h"
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"
#include "plugin/support/PlgTestToken.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using Bytes = std::vector<uint8_t>;

std::string HexOf(const Bytes& bytes)
{
    std::string text;
    char pair[3];
    for (const uint8_t byte : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

Bytes Native(CK_ULONG number)
{
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&number);
    return Bytes(raw, raw + sizeof number);
}

Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The engine of the tests, finalised when it goes.
class ObjectPlg : public CPlg
{
public:
    // What "ActiveSlot" does for a short id (softhsm2's ids are long,
    // which the property takes for serial numbers).
    using CPlg::SetActiveSlotCopies;
    ~ObjectPlg() override { Finalize(); }
};

// ---- The value rules, on the part alone -----------------------------------------------

TEST(PlgObjectValues, TextsBecomeTheBytesOfTheRulesOrNineteen)
{
    HostTrace::Start();
    const uint32_t B64 = kPlgObjectBase64, URL = kPlgObjectURLEncode;
    struct Case
    {
        const char* name;
        const char* text;
        uint32_t flags;
        int result;
        Bytes bytes;
        const char* trace;
    };
    const Case cases[] = {
        // Number types: "0x" and 16 or 8 hex digits give the native number.
        {"CKA_CLASS", "0x0000000000000004", 0, 0, Native(CKO_SECRET_KEY), nullptr},
        {"CKA_CLASS", "0x00000004", 0, 0, Native(CKO_SECRET_KEY), nullptr},
        {"CKA_MODULUS_BITS", "0x00000800", 0, 0, Native(2048), nullptr},
        // No length rule for the prime sizes, but the number reading.
        {"CKA_PRIME_BITS", "0x0000000000000400", 0, 0, Native(1024), nullptr},
        {"CKA_CLASS", "4", 0, 19, {}, "PlgObject - Bad attribute value, expected 8 bytes"},
        // Booleans: one byte, stored as 0 or 1.
        {"CKA_TOKEN", "0x01", 0, 0, {1}, nullptr},
        {"CKA_PRIVATE", "0x05", 0, 0, {1}, nullptr},
        {"CKA_SENSITIVE", "0x00", 0, 0, {0}, nullptr},
        {"CKA_TOKEN", "yes", 0, 19, {}, "PlgObject - Bad attribute value, expected 1 bytes"},
        {"CKA_ALWAYS_SENSITIVE", "0x0101", 0, 19, {}, "PlgObject - Bad attribute value, expected 1 bytes"},
        // Other types take the hex bytes as they stand; an odd last digit
        // fills the high half.
        {"CKA_LABEL", "0x0000000000000004", 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}, nullptr},
        {"CKA_ID", "0xaBc", 0, 0, {0xAB, 0xC0}, nullptr},
        {"CKA_ID", "0xZZ", 0, 19, {}, "PlgObject - Bad hex value"},
        // Texts: percent escapes with URLEncode, Base64 with Base64, both
        // in that order, else the characters.
        {"CKA_VALUE", "a%41b", 0, 0, TextBytes("a%41b"), nullptr},
        {"CKA_VALUE", "a%41b", URL, 0, TextBytes("aAb"), nullptr},
        {"CKA_VALUE", "aGVsbG8=", B64, 0, TextBytes("hello"), nullptr},
        {"CKA_VALUE", "aGVsbG8%3D", B64 | URL, 0, TextBytes("hello"), nullptr},
        {"CKA_VALUE", "aGVsbG8=", 0, 0, TextBytes("aGVsbG8="), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        CPlgObject part;
        part.SetProperty("Base64", (c.flags & B64) ? "1" : "0");
        part.SetProperty("URLEncode", (c.flags & URL) ? "true" : "no");
        HostTrace::Clear();
        EXPECT_EQ(part.SetProperty(c.name, c.text), c.result);
        if (c.result == 0)
        {
            ASSERT_EQ(part.Template().size(), 1u);
            EXPECT_EQ(HexOf(part.Template()[0].value), HexOf(c.bytes));
        }
        else
        {
            EXPECT_TRUE(part.Template().empty());
        }
        if (c.trace)
        {
            EXPECT_TRUE(HostTrace::Has(c.trace)) << HostTrace::Text();
        }
    }
    HostTrace::Stop();
}

TEST(PlgObjectValues, TheTemplateReplacesATypeAndGrows)
{
    CPlgObject part;
    const char* names[] = {"CKA_CLASS",       "CKA_TOKEN",         "CKA_PRIVATE",    "CKA_LABEL",
                           "CKA_APPLICATION", "CKA_VALUE",         "CKA_ID",         "CKA_SUBJECT",
                           "CKA_ISSUER",      "CKA_SERIAL_NUMBER", "CKA_MODIFIABLE", "CKA_OBJECT_ID"};
    for (const char* name : names)
        ASSERT_EQ(part.SetProperty(name, std::strstr(name, "CLASS") ? "0x00000000" : "0x01"), 0) << name;
    EXPECT_EQ(part.SetProperty("CKA_LABEL", "again"), 0);
    // A name no one knows changes nothing.
    EXPECT_EQ(part.SetProperty("CKA_NO_SUCH_THING", "x"), 6);
    ASSERT_EQ(part.Template().size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(part.Template()[i].type, Pkcs11AttributeFromName(names[i])) << names[i];
    EXPECT_EQ(part.Template()[3].value, TextBytes("again"));

    // The user type of Login, by name or number; others keep it.
    const struct
    {
        const char* text;
        CK_USER_TYPE type;
    } types[] = {{"SO", CKU_SO},
                 {"CKU_USER", CKU_USER},
                 {"PUK", CKU_CONTEXT_SPECIFIC},
                 {"so", CKU_CONTEXT_SPECIFIC},
                 {"0x80000001", 0x80000001},
                 // Not a hex number: kept.
                 {"0xZZ", 0x80000001},
                 {"0x", 0x80000001},
                 {"USER", CKU_USER}};
    for (const auto& t : types)
    {
        part.SetProperty("passwordtype", t.text);
        EXPECT_EQ(part.UserType(), t.type) << t.text;
    }
    part.Clear();
    EXPECT_TRUE(part.Template().empty());
    EXPECT_EQ(part.UserType(), CKU_USER);
    EXPECT_EQ(part.ObjectFlags(), 0u);
}

// The rows of the names of the data-object and encrypted-drive parts: their
// levels, and a write's value check.
TEST(PlgObjectAccess, TheAccessTablesHoldTheNamesOfBothParts)
{
    GlobalSettings settings;
    ConfigureModule(settings);
    ObjectPlg engine;
    ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    const int GET = PLG_ACCESS_GET, SET = PLG_ACCESS_SET, ENUM = PLG_ACCESS_ENUM, INVOKE = PLG_ACCESS_INVOKE;
    const struct
    {
        int kind;
        const char* name;
        const char* value;
        uint32_t level;
    } cases[] = {
        {GET, "CKA_VALUE", nullptr, 2},
        {GET, "PrivateData|Secret", nullptr, 2},
        {GET, "PublicData|Color", nullptr, 2},
        {GET, "CryptName", nullptr, 3},
        {GET, "CryptAvailableDrives", nullptr, 3},
        {ENUM, "Object", nullptr, 2},
        {ENUM, "PrivateData", nullptr, 2},
        {ENUM, "PublicData", nullptr, 2},
        {ENUM, "Crypt", nullptr, 2},
        {INVOKE, "CreateObject", nullptr, 2},
        {INVOKE, "UpdateObject", nullptr, 2},
        {INVOKE, "FindObject", nullptr, 2},
        {INVOKE, "DestroyObject", nullptr, 2},
        {INVOKE, "Login", nullptr, 2},
        {INVOKE, "CryptFormat", nullptr, 3},
        {INVOKE, "CryptMount", nullptr, 3},
        {SET, "CKA_LABEL", "note", 2},
        {SET, "CKA_VALUE", "line\nbreak", 0},
        {SET, "Password", "135790", 2},
        {SET, "PasswordType", "SO", 2},
        {SET, "PasswordType", "CKU_CONTEXT_SPECIFIC", 0}, // longer than 8
        {SET, "PrivateData", "a|b", 1},
        {SET, "PublicData|Color", "blue", 1},
        {SET, "Base64", "1", 1},
        {SET, "URLEncode", "0", 1},
        {SET, "Drive", "e", 2},
        {SET, "Drive", "26", 0},
        {SET, "Size", "10", 2},
        {SET, "Quick", "1", 2},
        {SET, "Path", "/tmp/vault.hc", 2},
        {SET, "Name", "Vault", 1},
        {SET, "KeyId", "0A0B;", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine.GetAccessLevel(c.kind, c.name, c.value), c.level) << c.kind << " " << c.name;
}

// ---- Objects and data items on tokens -------------------------------------------------

struct TokenCase
{
    const char* name;
    bool ours;
};

class PlgObjects : public ::testing::TestWithParam<TokenCase>
{
protected:
    void SetUp() override
    {
        ConfigureModule(m_settings);
        PlgTestToken token;
        std::string skip;
        PlgMakeTestToken(GetParam().ours, "objects", m_folder.Path(), m_environment, token, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_FALSE(HasFatalFailure());
        m_module = token.module;
        m_pin = token.pin;
        m_selection = token.selection;
        m_slot = token.slot;
        m_settings["Pkcs11/Library"] = m_module;
        HostTrace::Start();
        Open();
    }
    // The client binds its module once: the next test may name another.
    void TearDown() override
    {
        m_engine.reset();
        WrapperPkcs11().Release();
        HostTrace::Stop();
    }
    void Open()
    {
        m_engine.reset(new ObjectPlg());
        ASSERT_EQ(m_engine->Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        ASSERT_TRUE(m_engine->EnsurePkcs11());
        if (m_slot)
            m_engine->SetActiveSlotCopies(m_slot);
    }
    void Set(const char* name, const std::string& value) { m_engine->SetProperty(name, value.c_str()); }
    std::string Get(const char* name)
    {
        const char* text = m_engine->GetProperty(name);
        return text ? text : "(null)";
    }
    std::string Item(const char* name, const char* index)
    {
        const char* text = m_engine->EnumProperty(name, index);
        return text ? text : "(null)";
    }
    int Invoke(const char* method) { return m_engine->Invoke(method); }
    // The attributes of a data object named by its label.
    void Describe(const std::string& label)
    {
        Set("CKA_CLASS", "0x0000000000000000");
        Set("CKA_TOKEN", "0x01");
        Set("CKA_LABEL", label);
    }
    // Reset closes the engine's sessions, and with the last one the token
    // forgets the login (softhsm2 keeps its data objects private).
    void Restart()
    {
        ASSERT_EQ(Invoke("Reset"), 0);
        LogIn();
    }
    void LogIn()
    {
        Set("Password", m_pin);
        ASSERT_EQ(Invoke("Login"), 0) << HostTrace::Text();
    }

    // pkcs11-tool over the module, logged in; its standard output.
    std::string Peer(const std::string& arguments) const
    {
        std::string command;
        for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
            command += name + "='" + value + "' ";
        command += "pkcs11-tool --module " + m_module + " " + m_selection + " --login --pin " + m_pin + " " +
                   arguments + " 2>/dev/null";
        return PlgShellOutput(command);
    }
    // The value of the data object of the label, as pkcs11-tool reads it;
    // "(none)" when it cannot.
    std::string PeerValue(const std::string& label) const
    {
        const std::string file = m_folder / "peer.bin";
        std::filesystem::remove(file);
        Peer("--read-object --type data --label '" + label + "' --output-file " + file);
        return std::filesystem::exists(file) ? ReadText(file) : "(none)";
    }
    size_t PeerCount(const std::string& label) const
    {
        const std::string listing = Peer("--list-objects --type data");
        size_t count = 0;
        for (size_t at = listing.find("'" + label + "'"); at != std::string::npos;
             at = listing.find("'" + label + "'", at + 1))
            ++count;
        return count;
    }

    ScopedTempFolder m_folder;
    // Set after the settings, so given back before them.
    GlobalSettings m_settings;
    ScopedEnvironment m_environment;
    std::unique_ptr<ObjectPlg> m_engine;
    std::string m_module, m_pin, m_selection;
    uint64_t m_slot = 0;
};

TEST_P(PlgObjects, CreateFindUpdateAndDestroyAsThePeerSeesThem)
{
    LogIn();
    Describe("page note");
    Set("CKA_VALUE", "hello");
    ASSERT_EQ(Invoke("CreateObject"), 0) << HostTrace::Text();
    EXPECT_EQ(PeerCount("page note"), 1u);
    EXPECT_EQ(PeerValue("page note"), "hello");
    {
        // A value longer than the reader's limit is refused before it is
        // read (the engine's limit is the API's 16 MiB).
        CHelperSession session(m_engine->GetObjectSlot());
        CK_OBJECT_HANDLE object = 0;
        ASSERT_TRUE(session.FindDataObject("page note", false, &object));
        std::vector<uint8_t> value;
        EXPECT_EQ(session.ReadAttribute(object, CKA_VALUE, &value, 4), CKR_HOST_MEMORY);
        EXPECT_TRUE(value.empty());
        EXPECT_EQ(session.ReadAttribute(object, CKA_VALUE, &value, 5), CKR_OK);
        EXPECT_EQ(value, TextBytes("hello"));
    }
    // The same template again: the object exists.
    HostTrace::Clear();
    EXPECT_EQ(Invoke("CreateObject"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgObject - Object already exist"));
    EXPECT_EQ(PeerCount("page note"), 1u);

    // FindObject needs two attributes: the label alone finds nothing, though
    // one object has it; the template is emptied either way.
    Restart();
    Set("CKA_LABEL", "page note");
    EXPECT_EQ(Invoke("FindObject"), 6);
    EXPECT_EQ(Get("CKA_VALUE"), "(null)");
    Describe("page note");
    ASSERT_EQ(Invoke("FindObject"), 0);
    EXPECT_TRUE(HostTrace::Has("PlgObject - Object found"));
    // Reads of the remembered object: upper-case hex, Base64 with the flag.
    EXPECT_EQ(Get("CKA_VALUE"), "68656C6C6F");
    Set("Base64", "1");
    EXPECT_EQ(Get("CKA_VALUE"), "aGVsbG8=");
    EXPECT_EQ(Get("CKA_LABEL"), "cGFnZSBub3Rl");
    // An update of the remembered object sets the whole template on it.
    // softhsm2 keeps a data object's value as it was created: its refusal
    // is the result.
    const bool writable = GetParam().ours;
    const int updated = writable ? 0 : static_cast<int>(CKR_ATTRIBUTE_READ_ONLY);
    Set("CKA_VALUE", "d29ybGQ=");
    EXPECT_EQ(Invoke("UpdateObject"), updated) << HostTrace::Text();
    EXPECT_EQ(PeerValue("page note"), writable ? "world" : "hello");

    // Without a remembered object: a missing one is created from the full
    // template, an existing one gets the template's CKA_VALUE.
    Restart();
    Describe("second");
    Set("CKA_VALUE", "v1");
    ASSERT_EQ(Invoke("UpdateObject"), 0) << HostTrace::Text();
    EXPECT_TRUE(HostTrace::Has("PlgObject - Object not found, will try to create"));
    EXPECT_EQ(PeerValue("second"), "v1");
    Set("CKA_VALUE", "v2");
    EXPECT_EQ(Invoke("UpdateObject"), updated);
    EXPECT_EQ(PeerValue("second"), writable ? "v2" : "v1");
    EXPECT_EQ(PeerCount("second"), 1u);
    // The last entry is taken for the value: here it is no CKA_VALUE.
    Restart();
    Describe("second");
    Set("CKA_APPLICATION", "notes");
    EXPECT_EQ(Invoke("UpdateObject"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgObject - No value specified"));

    // The "Object" list of the template: label and Base64 value.
    Restart();
    Describe("second");
    EXPECT_EQ(Item("Object", "0"), writable ? "second;djI=" : "second;djE=");
    EXPECT_EQ(Item("Object", "1"), "(null)");

    // DestroyObject removes the one object the template names.
    Restart();
    Describe("page note");
    ASSERT_EQ(Invoke("DestroyObject"), 0) << HostTrace::Text();
    EXPECT_EQ(PeerCount("page note"), 0u);
    EXPECT_EQ(PeerCount("second"), 1u);
    HostTrace::Clear();
    EXPECT_EQ(Invoke("DestroyObject"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgObject - Object not found"));
}

TEST_P(PlgObjects, DataItemsAreWrittenReadListedAndRemoved)
{
    if (!GetParam().ours)
    {
        // softhsm2 refuses to change a data object's value after it was
        // created, and the lists are written by changing it: the write
        // fails, and nothing is there.
        EXPECT_EQ(m_engine->SetDataItem(false, "Color", "blue"), 6);
        EXPECT_EQ(Get("PublicData|Color"), "(null)");
        EXPECT_EQ(Item("PublicData", "0"), "(null)");
        return;
    }
    Set("PublicData|Color", "blue");
    Set("PublicData", "Shape|round");
    EXPECT_EQ(Get("PublicData|Color"), "blue");
    EXPECT_EQ(Item("PublicData", "0"), "Color|blue");
    EXPECT_EQ(Item("PublicData", "1"), "Shape|round");
    EXPECT_EQ(Item("PublicData", "2"), "(null)");
    // A write without '|' names no item and removes nothing.
    Set("PublicData", "Shape");
    EXPECT_EQ(Get("PublicData|Shape"), "round");

    // Read afresh by another engine; an empty value removes the name.
    Open();
    EXPECT_EQ(Get("PublicData|Color"), "blue");
    Set("PublicData|Color", "");
    EXPECT_EQ(Get("PublicData|Color"), "(null)");
    EXPECT_EQ(Item("PublicData", "0"), "Shape|round");
    EXPECT_EQ(Item("PublicData", "1"), "(null)");

    // The private list needs the login: before it, the write fails (6).
    HostTrace::Clear();
    EXPECT_EQ(m_engine->SetDataItem(true, "Secret", "x"), 6);
    EXPECT_TRUE(HostTrace::Has("PlgObject - Failed to write private data object"));
    EXPECT_EQ(Get("PrivateData|Secret"), "(null)");
    LogIn();
    Set("PrivateData|Secret", "x");
    EXPECT_EQ(Get("PrivateData|Secret"), "x");
    HostTrace::Clear();
    EXPECT_EQ(Item("PrivateData", "0"), "Secret|x");
    // Private items never reach the trace.
    EXPECT_TRUE(HostTrace::Has("Plg - EnumProperty 'PrivateData:0'='********'")) << HostTrace::Text();
    EXPECT_FALSE(HostTrace::Has("Secret|x"));
    EXPECT_EQ(Get("PublicData|Shape"), "round");
}

// What a page may ask of the objects: a page that [AllowedServers] does not
// list gets neither the create nor the read (level 2), each refusal is
// traced and audited, and the token keeps what it had.
TEST_P(PlgObjects, ARefusedPageChangesNothingOnTheToken)
{
    const std::string audit = m_folder / "audit.txt";
    m_settings["Plugin/Audit"] = "1," + audit;
    m_settings["AllowedServers/https://shop.example"] = "2";
    Open();
    LogIn();
    Describe("kept");
    Set("CKA_VALUE", "1");
    ASSERT_EQ(Invoke("CreateObject"), 0);
    Invoke("Reset");

    Open();
    Set("Server", "https://other.example.net");
    Describe("planted");
    EXPECT_EQ(Invoke("CreateObject"), 1);
    EXPECT_EQ(Get("CKA_VALUE"), "(null)");
    EXPECT_TRUE(HostTrace::Has("Plg - Invoke 'CreateObject' BLOCKED"));
    EXPECT_TRUE(HostTrace::Has("Plg - GetProperty 'CKA_VALUE' BLOCKED"));
    m_engine.reset();
    const std::string lines = ReadText(audit);
    for (const char* line : {"https://other.example.net,Invoke,CreateObject,BLOCKED",
                             "https://other.example.net,GetProperty,CKA_VALUE,BLOCKED"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
    EXPECT_EQ(PeerCount("planted"), 0u);
    EXPECT_EQ(PeerCount("kept"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tokens, PlgObjects,
                         ::testing::Values(TokenCase{"ours", true}, TokenCase{"softhsm", false}),
                         [](const auto& info) { return std::string(info.param.name); });
