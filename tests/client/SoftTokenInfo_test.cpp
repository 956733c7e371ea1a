// The soft token's information object and the token helpers over our
// module (build/bin/uvnp11.so) with a soft token registered in a
// configuration of the test; pkcs11-tool (another process) shows what the
// module made of a change.
#include "cardsim/support/SanitizerPreload.h"
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/SoftTokenInfo.h"
#include "client/TokenHelpers.h"
#include "platform/support/TestEnvironment.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace
{

constexpr CK_SLOT_ID kSoftTokenSlot = 100;
const char kPin[] = "135790";

std::string ModulePath()
{
    return std::string(UVN_BIN_DIR) + "/uvnp11.so";
}

// Runs a peer program over the built module (with the sanitizer runtime
// the module needs in an instrumented tree); its standard output.
std::string Peer(const std::string& command)
{
    std::string prefix;
    for (const auto& [name, value] : cardsim::test::SanitizerEnvironment())
        prefix += name + "='" + value + "' ";
    std::string output;
    FILE* pipe = popen((prefix + command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    size_t length = 0;
    while ((length = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, length);
    pclose(pipe);
    return output;
}

std::string Padded(const std::string& text)
{
    return text + std::string(32 - text.size(), ' ');
}

class SoftTokenInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_token = m_folder / "first.tkn";
        std::ofstream(m_folder / "global.cfg")
            << "[Pkcs11]\nLibrary=" << ModulePath()
            << "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n";
        std::ofstream(m_folder / "local.cfg") << "[SoftToken]\n1=" << m_token << "\n";
        m_environment.Set("UVN_CONFIG_GLOBAL", m_folder / "global.cfg");
        m_environment.Set("uvnconfiglocal", m_folder / "local.cfg");
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(WrapperPkcs11().IsExtended()) << m_trace.All();
    }
    void TearDown() override
    {
        WrapperPkcs11().C_Finalize(nullptr);
        WrapperPkcs11().Release();
    }

    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(WrapperPkcs11().C_GetTokenInfo(kSoftTokenSlot, &info), CKR_OK);
        return info;
    }
    // What pkcs11-tool -L shows of the soft token: "label" or "serial num".
    std::string Listed(const std::string& field)
    {
        const std::string list = Peer("pkcs11-tool --module " + ModulePath() + " -L");
        const std::string key = "  " + field;
        const size_t at = list.find(key);
        if (at == std::string::npos)
            return "";
        const size_t value = list.find(": ", at) + 2;
        return list.substr(value, list.find('\n', value) - value);
    }
    // Renames the token through its information object.
    bool Rename(const std::string& name, uint8_t flag)
    {
        SoftTokenInfo info{};
        std::memcpy(info.name, name.data(), std::min(name.size(), sizeof info.name));
        info.flag = flag;
        return VscSetTokenInfo(kSoftTokenSlot, &info);
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TraceCapture m_trace;
    std::string m_token;
};

} // namespace

TEST_F(SoftTokenInfoTest, NameAndFlagGoThroughTheInformationObject)
{
    SoftTokenInfo info{};
    ASSERT_TRUE(VscGetTokenInfo(kSoftTokenSlot, &info));
    EXPECT_EQ(m_token, info.path);
    // The module names a new token after its file; the blanks stay.
    EXPECT_EQ(Padded("first"), info.name);
    EXPECT_EQ(info.flag, 0);
    const std::string serial(reinterpret_cast<const char*>(TokenInfo().serialNumber), 16);

    const struct
    {
        std::string name;
        uint8_t flag;
        std::string stored;
    } cases[] = {
        {"Renamed", 1, Padded("Renamed")},
        // 40 characters fill the record's field without a NUL: the first 32.
        {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 0, "0123456789abcdefghijklmnopqrstuv"},
        // A character of two bytes that would be split at the 32nd byte is
        // left out whole.
        {std::string(31, 'a') + "\xC3\xA9", 1, std::string(31, 'a') + " "},
        {std::string(30, 'b') + "\xC3\xA9", 0, std::string(30, 'b') + "\xC3\xA9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Rename(c.name, c.flag));
        ASSERT_TRUE(VscGetTokenInfo(kSoftTokenSlot, &info));
        EXPECT_EQ(c.stored, info.name);
        EXPECT_EQ(info.flag, c.flag);
        const CK_TOKEN_INFO token = TokenInfo();
        EXPECT_EQ(c.stored, std::string(reinterpret_cast<const char*>(token.label), 32));
        // The module's own bytes after the name stay: the serial number.
        EXPECT_EQ(serial, std::string(reinterpret_cast<const char*>(token.serialNumber), 16));
    }
    // Another process sees the last name, and the soft token's serial
    // number is that of its token information.
    EXPECT_EQ(Listed("token label"), std::string(30, 'b') + "\xC3\xA9");
    char text[40];
    ASSERT_TRUE(HelperGetSerialNumber(kSoftTokenSlot, text, sizeof text));
    EXPECT_EQ(Listed("serial num"), text);
    EXPECT_EQ(serial.substr(0, serial.find(' ')), text);
    EXPECT_EQ(HelperGetCardSerialNumber(kSoftTokenSlot, text, sizeof text, nullptr, 0, nullptr, 0),
              CKR_FUNCTION_FAILED);

    // No name: the name's bytes become blanks, the rest of the value stays.
    ASSERT_TRUE(Rename("", 0));
    ASSERT_TRUE(VscGetTokenInfo(kSoftTokenSlot, &info));
    EXPECT_EQ(Padded(""), info.name);
    EXPECT_EQ(serial, std::string(reinterpret_cast<const char*>(TokenInfo().serialNumber), 16));
}

TEST_F(SoftTokenInfoTest, TheSoftTokenFileAndTheTokenDisplay)
{
    char path[260];
    EXPECT_EQ(HelperPkcs11GetSoftTokenFile(kSoftTokenSlot, path, sizeof path), CKR_OK);
    EXPECT_EQ(m_token, path);
    EXPECT_EQ(HelperPkcs11GetSoftTokenFile(kSoftTokenSlot, path, m_token.size()), CKR_FUNCTION_FAILED);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(HelperPkcs11GetSoftTokenFile(kSoftTokenSlot, path, m_token.size() + 1), CKR_OK);

    char label[64], serial[64], file[260];
    ASSERT_EQ(HelperPkcs11GetTokenDisplay(kSoftTokenSlot, label, sizeof label, serial, sizeof serial, nullptr,
                                          0, nullptr, 0, file, sizeof file, nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
              CKR_OK);
    EXPECT_STREQ(label, "first");
    EXPECT_EQ(m_token, file);
    // The serial number of 14 digits, in fours.
    std::string grouped = Listed("serial num");
    ASSERT_EQ(grouped.size(), 14u);
    for (size_t at = 4; at < grouped.size(); at += 5)
        grouped.insert(at, " ");
    EXPECT_EQ(grouped, serial);
}

TEST_F(SoftTokenInfoTest, ASoftTokenIsATokenSlotOnlyWhenSoftTokensCount)
{
    // The readers are off: the soft token is the only token.
    EXPECT_EQ(HelperPkcs11FindTokenSlot(false), kSoftTokenSlot);
    EXPECT_EQ(HelperPkcs11FindTokenSlot(true), 0u);
    EXPECT_TRUE(HelperPkcs11IsSlotKnown(kSoftTokenSlot));
    EXPECT_FALSE(HelperPkcs11IsSlotKnown(1));
    EXPECT_EQ(HelperPkcs11FindSlotByDescription("first"), kSoftTokenSlot);
    EXPECT_EQ(HelperPkcs11SlotFromText(Listed("serial num").c_str()), kSoftTokenSlot);
}

TEST_F(SoftTokenInfoTest, TwoInformationObjectsCountAsNone)
{
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    ASSERT_TRUE(VscFindTokenInfoObject(kSoftTokenSlot, &session, &object));
    // The session is the caller's: it is open until closed here.
    CK_SESSION_INFO sessionInfo{};
    EXPECT_EQ(WrapperPkcs11().C_GetSessionInfo(session, &sessionInfo), CKR_OK);
    const CK_RV login = WrapperPkcs11().C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, std::strlen(kPin));
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    uint8_t value[39] = {4, 32, 0};
    CK_ATTRIBUTE second[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_MODIFIABLE, &yes, sizeof yes},
                             {CKA_LABEL, (void*)kSoftTokenInfoLabel, sizeof kSoftTokenInfoLabel - 1},
                             {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(WrapperPkcs11().C_CreateObject(session, second, 5, &created), CKR_OK);
    EXPECT_EQ(WrapperPkcs11().C_CloseSession(session), CKR_OK);

    EXPECT_FALSE(VscFindTokenInfoObject(kSoftTokenSlot, &session, &object));
    EXPECT_TRUE(m_trace.Contains("VSC - Failed to find token info object for slot 100"));
    SoftTokenInfo info{};
    std::strcpy(info.path, "stale");
    EXPECT_FALSE(VscGetTokenInfo(kSoftTokenSlot, &info));
    EXPECT_STREQ(info.path, "");
    EXPECT_FALSE(Rename("Not written", 1));
    char path[260];
    EXPECT_EQ(HelperPkcs11GetSoftTokenFile(kSoftTokenSlot, path, sizeof path), CKR_FUNCTION_FAILED);
    // No session was left open: the module has none for the slot.
    CK_TOKEN_INFO token = TokenInfo();
    EXPECT_EQ(token.ulSessionCount, 0u);
}
