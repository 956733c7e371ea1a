// The token's own data object: its value format and the pair lists in
// memory, then the object itself on a soft token of our module, as
// pkcs11-tool (another process) reads it.
#include "client/SoftTokens.h"
#include "client/TokenDataObject.h"
#include "support/SoftTokenModule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A pair list held by the test.
struct ListDeleter
{
    void operator()(char* list) const { std::free(list); }
};
using List = std::unique_ptr<char, ListDeleter>;

List Make(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    char* list = nullptr;
    for (const auto& [name, value] : pairs)
        list = HelperPkcs11PairListSet(list, name.c_str(), value.c_str());
    return List(list);
}

// name=value lines of a list.
std::string Pairs(const char* list)
{
    std::string text;
    for (size_t i = 0; HelperPkcs11PairListItem(list, i); i += 2)
    {
        const char* value = HelperPkcs11PairListItem(list, i + 1);
        text += std::string(HelperPkcs11PairListItem(list, i)) + "=" + (value ? value : "(none)") + ";";
    }
    return text;
}

// A literal's bytes, its NULs included.
template <size_t N> std::string Raw(const char (&text)[N])
{
    return std::string(text, N - 1);
}

Bytes Value(const std::string& bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

} // namespace

TEST(TokenDataObjectFormat, PairsAreStoredAsTheValueFormatSays)
{
    const List list = Make({{"a", "1"}, {"bb", "22"}});
    Bytes expected = {0x00, 0x00, 'a', 0x00, '1', 0x00, 0x00, 'b', 'b', 0x00, '2', '2', 0x00};
    expected.resize(64, 0);
    EXPECT_EQ(HelperPkcs11EncodeDataObjectValue(list.get()), expected);
    // The empty list is one block of zeros.
    EXPECT_EQ(HelperPkcs11EncodeDataObjectValue(nullptr), Bytes(64, 0));

    // A 300-byte value keeps 255 bytes, cut before a character of two bytes
    // that would be split; a 70-byte name keeps 63.
    const std::string value = std::string(254, 'v') + "\xC3\xA9" + std::string(44, 'w');
    const std::string name(70, 'n');
    const List longList = Make({{name, value}});
    const Bytes stored = HelperPkcs11EncodeDataObjectValue(longList.get());
    EXPECT_EQ(stored.size() % 64, 0u);
    char* read = nullptr;
    ASSERT_TRUE(HelperPkcs11DecodeDataObjectValue(stored.data(), stored.size(), &read));
    const List back(read);
    EXPECT_EQ(std::string(HelperPkcs11PairListItem(back.get(), 0)), std::string(63, 'n'));
    EXPECT_EQ(std::string(HelperPkcs11PairListItem(back.get(), 1)), std::string(254, 'v'));
    // A character that fits stays whole.
    const List fits = Make({{"x", std::string(253, 'v') + "\xC3\xA9" + "tail"}});
    const Bytes fitsValue = HelperPkcs11EncodeDataObjectValue(fits.get());
    ASSERT_TRUE(HelperPkcs11DecodeDataObjectValue(fitsValue.data(), fitsValue.size(), &read));
    const List fitsBack(read);
    EXPECT_EQ(std::string(HelperPkcs11PairListItem(fitsBack.get(), 1)), std::string(253, 'v') + "\xC3\xA9");
}

TEST(TokenDataObjectFormat, TheReaderStopsAtTheEndOfTheValue)
{
    const struct
    {
        const char* what;
        std::string value;
        bool read;
        std::string pairs;
    } cases[] = {
        {"the example",
         Raw("\0\0a\0"
             "1\0\0bb\0"
             "22\0\0\0\0"),
         true, "a=1;bb=22;"},
        {"no pairs", Raw("\0\0\0"), true, ""},
        {"too short", Raw("\0\0"), false, ""},
        {"no leading zero",
         Raw("\1\0a\0"
             "1\0"),
         false, ""},
        // Trailing blanks are cut; a value of blanks only is no value.
        {"blanks",
         Raw("\0\0a  \0"
             "1 \0\0b\0   \0\0c\0"
             "3\0"),
         true, "a=1;c=3;"},
        // A value without its NUL ends at the value's end.
        {"value without NUL",
         Raw("\0\0a\0"
             "123"),
         true, "a=123;"},
        {"name without NUL", Raw("\0\0abcdef"), true, ""},
        // Fewer than four bytes left: no further pair.
        {"short tail",
         Raw("\0\0a\0"
             "1\0\0b\0"),
         true, "a=1;"},
        {"empty name ends",
         Raw("\0\0a\0"
             "1\0\0\0x\0y\0"),
         true, "a=1;"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A copy of exactly the value's length, so that a read past it is
        // seen by the sanitizers.
        const Bytes value = Value(c.value);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[value.size()]);
        std::copy(value.begin(), value.end(), exact.get());
        char* list = nullptr;
        EXPECT_EQ(HelperPkcs11DecodeDataObjectValue(exact.get(), value.size(), &list), c.read);
        const List held(list);
        EXPECT_EQ(c.read, list != nullptr);
        EXPECT_EQ(Pairs(list), c.pairs);
    }
}

TEST(TokenDataObjectFormat, PairListsSetFindAndCount)
{
    List list = Make({{"a", "1"}, {"bb", "22"}, {"c", "3"}});
    size_t count = 0;
    EXPECT_EQ(HelperPkcs11PairListSize(list.get(), &count), 15u);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(HelperPkcs11PairListSize(nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(HelperPkcs11PairListFind(list.get(), "bb"), "22");
    // Letter case counts.
    EXPECT_EQ(HelperPkcs11PairListFind(list.get(), "BB"), nullptr);
    EXPECT_EQ(HelperPkcs11PairListItem(list.get(), 6), nullptr);

    // Replacing moves the pair to the end; an empty value only removes.
    list.reset(HelperPkcs11PairListSet(list.release(), "a", "9"));
    EXPECT_EQ(Pairs(list.get()), "bb=22;c=3;a=9;");
    list.reset(HelperPkcs11PairListSet(list.release(), "c", ""));
    EXPECT_EQ(Pairs(list.get()), "bb=22;a=9;");
    list.reset(HelperPkcs11PairListSet(list.release(), "missing", nullptr));
    EXPECT_EQ(Pairs(list.get()), "bb=22;a=9;");
    EXPECT_EQ(HelperPkcs11PairListSize(list.get(), nullptr), 11u);
    EXPECT_EQ(HelperPkcs11PairListSet(list.get(), nullptr, "x"), nullptr);
    EXPECT_EQ(HelperPkcs11PairListSet(list.get(), "", "x"), nullptr);
    EXPECT_EQ(Pairs(list.get()), "bb=22;a=9;");
    // Removing from no list gives an empty one.
    const List empty(HelperPkcs11PairListSet(nullptr, "a", ""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(HelperPkcs11PairListSize(empty.get(), nullptr), 1u);
}

class TokenDataObject : public SoftTokenModule
{
protected:
    void SetUp() override
    {
        SoftTokenModule::SetUp();
        Start();
        ASSERT_EQ(HelperPkcs11CreateSoftToken(0, "data", kSoftTokenRuleNotGiven, kSoftTokenRuleNotGiven,
                                              kSoftTokenRuleNotGiven, &m_slot),
                  CKR_OK)
            << m_trace.All();
    }
    bool Login(const char* pin)
    {
        CWrapperPkcs11& p11 = WrapperPkcs11();
        if (p11.C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session) !=
            CKR_OK)
            return false;
        return p11.C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                           std::strlen(pin)) == CKR_OK;
    }
    std::string Read(bool isPrivate)
    {
        char* list = nullptr;
        if (!HelperPkcs11ReadDataObject(m_slot, isPrivate, &list))
            return "(none)";
        const List held(list);
        return Pairs(list);
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(TokenDataObject, WrittenReadAndSeenByPkcs11Tool)
{
    // A token without the object reads nothing; writing creates it.
    EXPECT_EQ(Read(false), "(none)");
    List list = Make({{"a", "1"}, {"bb", "22"}});
    ASSERT_TRUE(HelperPkcs11WriteDataObject(m_slot, false, list.get())) << m_trace.All();
    EXPECT_EQ(Read(false), "a=1;bb=22;");

    // The object as another process reads it: found by the product name.
    const std::string objects = Peer("--slot " + std::to_string(m_slot) + " -O");
    const size_t at = objects.find("label:          ''");
    ASSERT_NE(at, std::string::npos) << objects;
    const size_t application = objects.find("application:    '", at) + 17;
    const std::string product = objects.substr(application, objects.find('\'', application) - application);
    ASSERT_FALSE(product.empty()) << objects;
    const std::string file = m_folder / "value.bin";
    Peer("--slot " + std::to_string(m_slot) + " --read-object --type data --application-label '" + product +
         "' --output-file " + file);
    Bytes expected = {0x00, 0x00, 'a', 0x00, '1', 0x00, 0x00, 'b', 'b', 0x00, '2', '2', 0x00};
    expected.resize(64, 0);
    EXPECT_EQ(Value(ReadText(file)), expected);

    // Rewritten whole: still one object.
    list.reset(HelperPkcs11PairListSet(list.release(), "a", "3"));
    ASSERT_TRUE(HelperPkcs11WriteDataObject(m_slot, false, list.get()));
    EXPECT_EQ(Read(false), "bb=22;a=3;");
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    ASSERT_TRUE(HelperPkcs11OpenDataObject(m_slot, false, false, &session, &object));
    WrapperPkcs11().C_CloseSession(session);
}

TEST_F(TokenDataObject, ThePrivateObjectIsAnotherAndNeedsTheLogin)
{
    const List publicList = Make({{"shown", "1"}});
    ASSERT_TRUE(HelperPkcs11WriteDataObject(m_slot, false, publicList.get()));
    const List privateList = Make({{"hidden", "2"}});
    EXPECT_FALSE(HelperPkcs11WriteDataObject(m_slot, true, privateList.get()));
    EXPECT_EQ(Read(true), "(none)");
    ASSERT_TRUE(Login("246810")) << m_trace.All();
    ASSERT_TRUE(HelperPkcs11WriteDataObject(m_slot, true, privateList.get())) << m_trace.All();
    EXPECT_EQ(Read(true), "hidden=2;");
    EXPECT_EQ(Read(false), "shown=1;");
    WrapperPkcs11().C_CloseSession(m_session);
}
