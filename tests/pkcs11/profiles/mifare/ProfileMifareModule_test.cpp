// The built module with a simulated MIFARE Classic 4K card through the real
// PC/SC stack (private pcscd with vpcd), the module copied beside the
// stand-in MIFARE library.  The reader's name does not mark it
// contactless, so the card is taken for one by its answer to FF CA.
// OpenSC's pkcs11-tool lists the token and reads the value lists; the
// module loaded in this process writes values and changes the PIN.  The
// private values are checked against OpenSSL: the key from
// PKCS12_key_gen_utf8 (purpose 17, the card number as salt, 2000
// iterations), the cipher from triple DES in CBC mode with a zero IV.
#include "cardsim/Card.h"
#include "cardsim/mifare/MifareCard.h"
#include "cardsim/support/PcscModuleGroup.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace cardsim::test
{
namespace
{

constexpr char kNumber[] = "041A2B3C";
constexpr char kPin[] = "1234";
constexpr char kPlain[] = "0011223344556677";
constexpr unsigned kPrivateBlock = 8;

const char* kSettings = "[SmartCard]\nPinMinLen=1\nPinMaxLen=100\n"
                        "[SmartCard Mifare]\n"
                        "1=Email,public;4;FFFFFFFFFFFF\n"
                        "2=Secret,private;8;A0A1A2A3A4A5;\n"
                        "4=Phone,public;12;FFFFFFFFFFFF\n";

std::string Hex(const Bytes& bytes)
{
    return ToHex(bytes);
}

// The upper-case hexadecimal of the OpenSSL cipher of the plain hex text
// under the key of the PIN.
std::string OpenSslCipherHex(const std::string& pin, const std::string& plainHex)
{
    unsigned char key[24];
    EXPECT_EQ(PKCS12_key_gen_utf8(pin.c_str(), static_cast<int>(pin.size()),
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(kNumber)),
                                  static_cast<int>(std::strlen(kNumber)), 17, 2000, sizeof key, key,
                                  EVP_sha1()),
              1);
    const Bytes plain = FromHex(plainHex);
    Bytes out(plain.size() + 8);
    unsigned char iv[8] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, key, iv), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &length, plain.data(), static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data() + length, &tail), 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(length + tail));
    return Hex(out);
}

// The bytes of a value text as the stand-in lays it into blocks from
// first on (sector trailers skipped), ended by a zero byte.
std::string BlocksText(Card& card, unsigned first)
{
    std::string text;
    for (unsigned block = first; block < first + 8; ++block)
    {
        if (block % 4 == 3)
            continue;
        for (uint8_t byte : MifareBlock(card, block))
        {
            if (byte == 0)
                return text;
            text += static_cast<char>(byte);
        }
    }
    return text;
}

void SetBlocksText(Card& card, unsigned first, const std::string& text)
{
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    bytes.resize((bytes.size() + 15) / 16 * 16, 0);
    for (size_t at = 0, block = first; at < bytes.size(); ++block)
    {
        if (block % 4 == 3)
            continue;
        MifareSetBlock(
            card, static_cast<unsigned>(block),
            Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 16)));
        at += 16;
    }
}

// A value list: 00, then 00 name 00 value 00 for each pair.
Bytes ValueList(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    Bytes list = {0};
    for (const auto& [name, value] : pairs)
    {
        list.push_back(0);
        list.insert(list.end(), name.begin(), name.end());
        list.push_back(0);
        list.insert(list.end(), value.begin(), value.end());
        list.push_back(0);
    }
    return list;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MifareModuleThroughPcsc : public PcscModuleGroup
{
protected:
    void SetUp() override
    {
        StartModuleTest(kSettings);
        if (IsSkipped() || HasFatalFailure())
            return;
        std::ofstream(m_config->Path("global.cfg"), std::ios::trunc)
            << kPcscReaders << kSettings << "[Trace]\nFile=" << m_config->Path("trace.txt") << "\n";
        // The module and the MIFARE library side by side.
        const std::filesystem::path side = m_config->Path("side");
        std::filesystem::create_directories(side);
        std::filesystem::copy_file(ModulePath(), side / "uvnp11.so");
        std::filesystem::copy_file(MIFARE_STAND_IN, side / "uvnxmifare.so");
        m_module = (side / "uvnp11.so").string();
        m_log = m_config->Path("mifare.log");
        m_config->Environment().Set("UVN_TEST_MIFARE_LOG", m_log);
        std::string error;
        m_card = MakeMifareCard("mifare/card.txt", &error);
        ASSERT_NE(m_card, nullptr) << error;
        SetBlocksText(*m_card, kPrivateBlock, OpenSslCipherHex(kPin, kPlain));
        InsertCard(*m_card);
    }
    std::pair<int, std::string> Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", m_module});
        return Peer("pkcs11-tool", arguments);
    }
    std::string Log() const { return ReadText(m_log); }

    std::unique_ptr<Card> m_card;
    std::string m_module;
    std::string m_log;
};

TEST_F(MifareModuleThroughPcsc, PkcsToolListsTheTokenAndReadsTheNumberAndThePublicValues)
{
    const auto [infoCode, info] = Tool({"-L"});
    ASSERT_EQ(infoCode, 0) << info;
    EXPECT_NE(info.find("token label        : MIFARE Standard 4K"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("serial num         : ") + kNumber), std::string::npos) << info;
    // PinMinLen 1 is raised to 2, PinMaxLen 100 lowered to 64.
    EXPECT_NE(info.find("pin min/max        : 2/64"), std::string::npos) << info;

    const auto [listCode, list] = Tool({"-O", "--type", "data"});
    ASSERT_EQ(listCode, 0) << list;
    EXPECT_NE(list.find("Card Serial Number"), std::string::npos) << list;
    // The value lists carry the product name as their application.
    const std::string marker = "label:          ''\n  application:    '";
    const size_t at = list.find(marker);
    ASSERT_NE(at, std::string::npos) << list;
    const std::string application =
        list.substr(at + marker.size(), list.find('\'', at + marker.size()) - at - marker.size());

    const std::string publicList = m_config->Path("public.bin");
    const auto [publicCode, publicOut] =
        Tool({"--read-object", "--type", "data", "--application-label", application, "--object-index", "0",
              "--output-file", publicList});
    ASSERT_EQ(publicCode, 0) << publicOut;
    const std::string publicBytes = ReadText(publicList);
    // Definition 3 is missing, so definition 4 ("Phone") is never offered.
    EXPECT_EQ(publicBytes, std::string("\0\0Email\0alice@example.org\0", 26));
    EXPECT_EQ(Log().find("read 12"), std::string::npos) << Log();

    // pkcs11-tool 0.23 takes the first object of an application label and
    // ignores --object-index there, so the private list (second after the
    // login) is read in this process below; the card number by its label.
    const std::string numberFile = m_config->Path("number.bin");
    const auto [numberCode, numberOut] = Tool(
        {"--read-object", "--type", "data", "--label", "Card Serial Number", "--output-file", numberFile});
    ASSERT_EQ(numberCode, 0) << numberOut;
    EXPECT_EQ(ReadText(numberFile), kNumber);
    // Every access went through a bound connection, and was unbound after.
    const std::string log = Log();
    EXPECT_NE(log.find("bind "), std::string::npos) << log;
    EXPECT_NE(log.find("read Number"), std::string::npos) << log;
    EXPECT_EQ(log.find("bind refused"), std::string::npos) << log;
}

// The module in this process: C_SetAttributeValue of the value lists and
// C_SetPIN, the card's blocks checked after each.
class MifareModuleInProcess : public MifareModuleThroughPcsc
{
protected:
    void SetUp() override
    {
        MifareModuleThroughPcsc::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_handle = dlopen(m_module.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(&f), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_GE(count, 1u);
        ASSERT_EQ(
            f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
            CKR_OK);
    }
    void TearDown() override
    {
        if (f != nullptr)
            f->C_Finalize(nullptr);
        if (m_handle != nullptr)
            dlclose(m_handle);
        MifareModuleThroughPcsc::TearDown();
    }
    CK_RV Login(const char* pin)
    {
        return f->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                          std::strlen(pin));
    }
    // The data objects in the order the profile gives them.
    std::vector<CK_OBJECT_HANDLE> DataObjects()
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE match = {CKA_CLASS, &dataClass, sizeof dataClass};
        std::vector<CK_OBJECT_HANDLE> found(8);
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(m_session, &match, 1), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(m_session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(m_session), CKR_OK);
        found.resize(count);
        return found;
    }
    CK_OBJECT_HANDLE List(bool isPrivate)
    {
        for (CK_OBJECT_HANDLE object : DataObjects())
        {
            CK_BBOOL priv = CK_FALSE;
            char label[64] = {};
            CK_ATTRIBUTE attributes[] = {{CKA_PRIVATE, &priv, sizeof priv}, {CKA_LABEL, label, sizeof label}};
            if (f->C_GetAttributeValue(m_session, object, attributes, 2) == CKR_OK &&
                attributes[1].ulValueLen == 0 && (priv == CK_TRUE) == isPrivate)
                return object;
        }
        return CK_INVALID_HANDLE;
    }
    Bytes Value(CK_OBJECT_HANDLE object)
    {
        Bytes value(2000);
        CK_ATTRIBUTE attribute = {CKA_VALUE, value.data(), value.size()};
        EXPECT_EQ(f->C_GetAttributeValue(m_session, object, &attribute, 1), CKR_OK);
        value.resize(attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attribute.ulValueLen);
        return value;
    }
    CK_RV SetValue(CK_OBJECT_HANDLE object, const Bytes& list)
    {
        CK_ATTRIBUTE attribute = {CKA_VALUE, const_cast<uint8_t*>(list.data()), list.size()};
        return f->C_SetAttributeValue(m_session, object, &attribute, 1);
    }
    CK_RV SetPin(const char* oldPin, const char* newPin)
    {
        return f->C_SetPIN(m_session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin)),
                           std::strlen(oldPin), reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin)),
                           std::strlen(newPin));
    }
    void ClearLog() { std::ofstream(m_log, std::ios::trunc); }

    void* m_handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

TEST_F(MifareModuleInProcess, PublicValuesAreWrittenOnlyWhenEveryNameIsConfigured)
{
    const CK_OBJECT_HANDLE publicList = List(false);
    ASSERT_NE(publicList, CK_INVALID_HANDLE);
    ClearLog();
    // An unknown name refuses the whole list and writes nothing.
    EXPECT_EQ(SetValue(publicList, ValueList({{"Email", "bob@example.org"}, {"Phone", "555"}})),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(BlocksText(*m_card, 4), "alice@example.org");
    EXPECT_EQ(Log().find("write"), std::string::npos) << Log();

    // A value over 127 bytes cannot be written as "0x" and hexadecimal in
    // the library's 256 bytes: refused, nothing written.
    EXPECT_EQ(SetValue(publicList, ValueList({{"Email", std::string(128, 'x')}})),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(BlocksText(*m_card, 4), "alice@example.org");
    EXPECT_EQ(Log().find("write"), std::string::npos) << Log();
    EXPECT_EQ(Value(publicList), ValueList({{"Email", "alice@example.org"}}));

    ASSERT_EQ(SetValue(publicList, ValueList({{"Email", "bob@example.org"}})), CKR_OK);
    EXPECT_EQ(BlocksText(*m_card, 4), "bob@example.org");
    EXPECT_EQ(Value(publicList), ValueList({{"Email", "bob@example.org"}}));
    // Only the public value was written.
    EXPECT_NE(Log().find("write 4 0x"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("write 8"), std::string::npos) << Log();
}

TEST_F(MifareModuleInProcess, AWrongPinLogsInAndShowsUndecipheredValues)
{
    // The card cannot tell a wrong PIN: the login succeeds, and the
    // private value does not decipher to its plain text.
    ASSERT_EQ(Login("9999"), CKR_OK);
    const CK_OBJECT_HANDLE privateList = List(true);
    ASSERT_NE(privateList, CK_INVALID_HANDLE);
    const Bytes shown = Value(privateList);
    EXPECT_NE(shown, ValueList({{"Secret", kPlain}}));
    EXPECT_EQ(Bytes(shown.begin(), shown.begin() + std::min<size_t>(shown.size(), 9)),
              Bytes({0, 0, 'S', 'e', 'c', 'r', 'e', 't', 0}));

    // A logout and the right PIN show the value deciphered: nothing read
    // under the wrong key is kept.
    ASSERT_EQ(f->C_Logout(m_session), CKR_OK);
    ASSERT_EQ(Login(kPin), CKR_OK);
    EXPECT_EQ(Value(List(true)), ValueList({{"Secret", kPlain}}));
}

TEST_F(MifareModuleInProcess, APinChangeWithoutALoginWritesNothing)
{
    ClearLog();
    EXPECT_NE(SetPin("9999", "5678"), CKR_OK);
    EXPECT_EQ(Log().find("write"), std::string::npos) << Log();
    EXPECT_EQ(BlocksText(*m_card, kPrivateBlock), OpenSslCipherHex(kPin, kPlain));
}

TEST_F(MifareModuleInProcess, PrivateValuesFollowTheLoginAndThePinChange)
{
    ASSERT_EQ(Login(kPin), CKR_OK);
    const CK_OBJECT_HANDLE privateList = List(true);
    ASSERT_NE(privateList, CK_INVALID_HANDLE);
    EXPECT_EQ(Value(privateList), ValueList({{"Secret", kPlain}}));
    // A value of 15 hexadecimal characters is refused.
    EXPECT_EQ(SetValue(privateList, ValueList({{"Secret", "001122334455667"}})), CKR_ATTRIBUTE_VALUE_INVALID);
    const char* stored = "8899AABBCCDDEEFF0011223344556677";
    ASSERT_EQ(SetValue(privateList, ValueList({{"Secret", stored}})), CKR_OK);
    EXPECT_EQ(BlocksText(*m_card, kPrivateBlock), OpenSslCipherHex(kPin, stored));

    // A PIN change given an old PIN other than the login's is refused and
    // writes nothing: the card cannot tell a wrong PIN, and re-encrypting
    // under it would destroy the values.
    ClearLog();
    EXPECT_EQ(SetPin("9999", "5678"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Log().find("write"), std::string::npos) << Log();
    EXPECT_EQ(BlocksText(*m_card, kPrivateBlock), OpenSslCipherHex(kPin, stored));

    // The refused change may have ended the login.
    f->C_Logout(m_session);
    ASSERT_EQ(Login(kPin), CKR_OK);
    // The change re-encrypts the private value and writes only it.
    ClearLog();
    ASSERT_EQ(SetPin(kPin, "5678"), CKR_OK);
    EXPECT_EQ(BlocksText(*m_card, kPrivateBlock), OpenSslCipherHex("5678", stored));
    const std::string log = Log();
    EXPECT_NE(log.find("write 8 0x"), std::string::npos) << log;
    EXPECT_EQ(log.find("write 4"), std::string::npos) << log;
    EXPECT_EQ(BlocksText(*m_card, 4), "alice@example.org");
    // The sector keys are never traced.
    const std::string trace = ReadText(m_config->Path("trace.txt"));
    EXPECT_NE(trace.find("ProfileMifare - Loaded contactless card 041A2B3C"), std::string::npos);
    EXPECT_EQ(trace.find("A0A1A2A3A4A5"), std::string::npos);
}

} // namespace
} // namespace cardsim::test
