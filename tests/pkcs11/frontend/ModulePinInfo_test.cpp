// The PIN information object: its value encoding, and the round trip
// through the module's own PKCS#11 functions on a soft-token file (slot
// 100) of a module initialised in this process.
#include "pkcs11/frontend/ModulePinInfo.h"

#include "ModuleFixture.h"
#include "foundation/helper/ProductIdentity.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr CK_SLOT_ID kSessionSlot = 100;

// Builds the flat form the PIN functions take: name, zero, value, zero for each pair, then one
// closing zero. The characters are appended singly, so the zeros really enter the string; {{"ab",
// "c"}} gives six bytes, and c_str() supplies one more zero behind them.
std::string List(const Pairs& pairs)
{
    std::string list;
    for (const auto& pair : pairs)
        list += pair.first + '\0' + pair.second + '\0';
    return list + '\0';
}

// The inverse of List. The walk ends at the first empty name, so an empty value is kept as a pair
// while an empty name is not; a null list gives no pairs.
Pairs PairsOf(const char* list)
{
    Pairs pairs;
    for (const char* p = list; p && *p;)
    {
        std::string name = p;
        p += name.size() + 1;
        std::string value = p;
        p += value.size() + 1;
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

// Uses EXPECT, not ASSERT, because a function that returns a value cannot hold an ASSERT. A failed
// encoding is therefore recorded and the test goes on with whatever is in the buffer.
Bytes Encoded(const Pairs& pairs)
{
    CBuffer value;
    EXPECT_TRUE(PinInfoEncode(List(pairs).c_str(), value));
    return Bytes(value.data, value.data + value.length);
}

// Decodes, copies the pairs out and frees the list before returning, so callers own nothing. The
// decoder's own count is checked against the pairs found by walking the list.
Pairs Decoded(const Bytes& value, size_t* count = nullptr)
{
    size_t pairs = 0;
    char* list = PinInfoDecode(value.data(), value.size(), &pairs);
    // Holds for refused values too: the tests below pass damaged bytes through here, and the
    // decoder must answer them with an empty list, not with null.
    EXPECT_NE(list, nullptr);
    Pairs result = PairsOf(list);
    EXPECT_EQ(result.size(), pairs);
    PinInfoFreeList(list);
    if (count)
        *count = pairs;
    return result;
}

TEST(ModulePinInfoCoding, LayoutPaddingAndCuts)
{
    // Nine bytes are used: a leading zero, then a zero separator, "ab", a zero, "xyz" and a zero.
    // The rest of the 64-byte block is zero.
    const Bytes one = Encoded({{"ab", "xyz"}});
    Bytes expected = {0, 0, 'a', 'b', 0, 'x', 'y', 'z', 0};
    expected.resize(64, 0);
    EXPECT_EQ(one, expected);
    EXPECT_EQ(Encoded({}), Bytes(64, 0));

    // A pair that ends exactly at 64 bytes gets no further block.
    const std::string name(20, 'n');
    // The filler is 64 less the leading byte, the separator, the 20-character name and two
    // terminators, which is 40. One more character makes 65 bytes and so opens a second block.
    const std::string value(64 - 1 - 1 - 20 - 1 - 1, 'v');
    EXPECT_EQ(Encoded({{name, value}}).size(), 64u);
    EXPECT_EQ(Encoded({{name, value + "v"}}).size(), 128u);

    // Names and values are cut, never in the middle of a character.
    const std::string longName = std::string(62, 'a') + "\xc3\xa4";
    const std::string longValue = std::string(300, 'b');
    // The name has 62 + 2 = 64 bytes; its last character takes two of them and is dropped whole,
    // leaving 62. The value has only one-byte characters and is cut from 300 to 255.
    const Pairs cut = Decoded(Encoded({{longName, longValue}}));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].first, std::string(62, 'a'));
    EXPECT_EQ(cut[0].second, std::string(255, 'b'));
}

TEST(ModulePinInfoCoding, DecodingStopsAtTheEndOfWhatIsThere)
{
    // Control characters inside a value and a wholly empty value must both survive the round trip.
    const Pairs two = {{PIN_INFO_HISTORY, "opaque\x01\x02"}, {PIN_INFO_LAST_CHANGE, ""}};
    EXPECT_EQ(Decoded(Encoded(two)), two);

    // Starts at a value no case yields, so the zero below must come from the decoder.
    size_t count = 99;
    EXPECT_TRUE(Decoded({0, 0}, &count).empty());
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Decoded({1, 0, 'a', 0, 'b', 0}).empty()) << "not beginning with 0";
    // A text that runs past the end drops its pair; what came before stays.
    EXPECT_EQ(Decoded({0, 0, 'a', 0, 'b', 0, 0, 'c', 0, 'd'}), (Pairs{{"a", "b"}}));
    // Here the data ends inside the name; in the case before, inside the value.
    EXPECT_EQ(Decoded({0, 0, 'a', 0, 'b', 0, 0, 'c'}), (Pairs{{"a", "b"}}));
    // An empty name ends the list.
    EXPECT_EQ(Decoded({0, 0, 'a', 0, 'b', 0, 0, 0, 'c', 0, 'd', 0}), (Pairs{{"a", "b"}}));
    // A missing pair separator ends it too.
    EXPECT_EQ(Decoded({0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0}), (Pairs{{"a", "b"}}));
    // Even no list counts as two bytes, the two closing zeros of an empty one.
    EXPECT_EQ(PinInfoListSize(nullptr), 2u);
    // "ab", zero, "c", zero are five bytes, and the two closing zeros make seven. The second of
    // these is the terminator of c_str().
    EXPECT_EQ(PinInfoListSize(List({{"ab", "c"}}).c_str()), 7u);
}

// ---- Through the module ----------------------------------------------------------

// The module initialised in this process with a soft token; the PIN
// information functions call the same process's C_* functions.
class ModulePinInfo : public ::testing::Test
{
protected:
    // Identity and configuration are in place before C_Initialize, so the module starts with them.
    // If an assertion fails here, the test body does not run but TearDown still does.
    void SetUp() override
    {
        UseModuleIdentity(m_config);
        m_config.SoftToken();
        m_config.Global("[Pkcs11]\n");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(
            C_OpenSession(kSessionSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
            CKR_OK);
    }
    // Finalizes until the module refuses, so no initialisation is carried into the next test,
    // however many were made. If SetUp never got as far as C_Initialize, the first call fails and
    // the loop ends at once.
    void TearDown() override
    {
        while (C_Finalize(nullptr) == CKR_OK)
        {
        }
    }
    // PKCS#11 keeps the login state per token, not per session, so this login also serves the
    // sessions that the PIN functions open for themselves.
    CK_RV Login()
    {
        std::string pin = "135790";
        return C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    // The handles of the product's data objects this session sees.
    std::vector<CK_OBJECT_HANDLE> Objects()
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        char application[64] = {};
        GetProductName(application, sizeof application);
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                  {CKA_APPLICATION, application, std::strlen(application)}};
        // One call fetches at most eight handles. That is ample here, since the tests expect one
        // object or none.
        std::vector<CK_OBJECT_HANDLE> handles(8);
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjectsInit(m_session, pattern, 2), CKR_OK);
        EXPECT_EQ(C_FindObjects(m_session, handles.data(), handles.size(), &count), CKR_OK);
        // Ends the search, because a session can run only one and the next C_FindObjectsInit would
        // be refused.
        EXPECT_EQ(C_FindObjectsFinal(m_session), CKR_OK);
        handles.resize(count);
        return handles;
    }
    // Asks twice: with a null pointer for the length, then with a buffer of that length. It is
    // meant for attributes the object has and the session may read.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(m_session, object, &attribute, 1), CKR_OK);
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(C_GetAttributeValue(m_session, object, &attribute, 1), CKR_OK);
        return value;
    }
    // Open sessions of the slot (this test's own counted).
    CK_ULONG SessionCount()
    {
        // With only m_session open the answer is 1, so a session left open by a PIN function shows
        // as 2.
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(kSessionSlot, &info), CKR_OK);
        return info.ulSessionCount;
    }

    // As a member it lasts until after TearDown, so it is still there while the module is
    // finalized.
    PrivateConfiguration m_config;
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(ModulePinInfo, TwoPairsMakeTheRoundTripInAPrivatePaddedObject)
{
    ASSERT_EQ(Login(), CKR_OK);
    const Pairs pairs = {{PIN_INFO_HISTORY, "salted:one;salted:two"},
                         {PIN_INFO_LAST_CHANGE, "20240131123456"}};
    // Asked for a public object: it is made private all the same.
    ASSERT_TRUE(PinInfoWrite(kSessionSlot, false, List(pairs).c_str()));

    char* list = nullptr;
    ASSERT_TRUE(PinInfoRead(kSessionSlot, false, &list));
    EXPECT_EQ(PairsOf(list), pairs);
    PinInfoFreeList(list);

    const auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    const Bytes value = Attribute(objects[0], CKA_VALUE);
    // 78 bytes of pairs, padded to two blocks of 64 with zeros.
    ASSERT_EQ(value.size(), 128u);
    EXPECT_EQ(value, Encoded(pairs));
    // The 78 bytes are the leading zero, 40 for the first pair (separator, 16-character name,
    // zero, 21-character value, zero) and 37 for the second. 128 - 78 leaves 50 of padding.
    EXPECT_EQ(Bytes(value.begin() + 78, value.end()), Bytes(50, 0));
    // Offset 2 skips the leading zero byte and the separator before the first name.
    EXPECT_EQ(std::string(value.begin() + 2, value.begin() + 2 + 16), PIN_INFO_HISTORY);
    EXPECT_EQ(Attribute(objects[0], CKA_PRIVATE), Bytes{CK_TRUE});
    EXPECT_EQ(Attribute(objects[0], CKA_TOKEN), Bytes{CK_TRUE});
    EXPECT_TRUE(Attribute(objects[0], CKA_LABEL).empty());

    // Without the login the object and its history are out of reach.
    ASSERT_EQ(C_Logout(m_session), CKR_OK);
    // The variable still holds the pointer freed above, so the null expected next shows that a
    // failed read resets its output.
    EXPECT_FALSE(PinInfoRead(kSessionSlot, false, &list));
    EXPECT_EQ(list, nullptr);
    char history[64];
    EXPECT_FALSE(PinInfoGetHistory(kSessionSlot, true, history, sizeof history));
    EXPECT_FALSE(PinInfoWrite(kSessionSlot, false, List(pairs).c_str())) << "no private object can be made";
    // The object still exists; a search without the login just does not show private objects.
    EXPECT_TRUE(Objects().empty());
    // Every session the helpers opened is closed again.
    EXPECT_EQ(SessionCount(), 1u);
}

TEST_F(ModulePinInfo, SetValueReplacesRemovesAndHistoryNeedsRoom)
{
    ASSERT_EQ(Login(), CKR_OK);
    char history[32] = {};
    EXPECT_FALSE(PinInfoGetHistory(kSessionSlot, true, history, sizeof history)) << "no object yet";

    // No object exists yet, so this first call has to make one as well as store the pair.
    ASSERT_TRUE(PinInfoSetValue(kSessionSlot, true, PIN_INFO_HISTORY, "first"));
    ASSERT_TRUE(PinInfoSetValue(kSessionSlot, true, PIN_INFO_LAST_CHANGE, "20240131"));
    ASSERT_TRUE(PinInfoSetValue(kSessionSlot, true, PIN_INFO_HISTORY, "second"));
    char* list = nullptr;
    ASSERT_TRUE(PinInfoRead(kSessionSlot, true, &list));
    // The changed pair stands last: setting an existing name removes the old pair and appends the
    // new one.
    EXPECT_EQ(PairsOf(list), (Pairs{{PIN_INFO_LAST_CHANGE, "20240131"}, {PIN_INFO_HISTORY, "second"}}));
    PinInfoFreeList(list);

    ASSERT_TRUE(PinInfoGetHistory(kSessionSlot, true, history, sizeof history));
    EXPECT_STREQ(history, "second");
    // The value must be shorter than the buffer.
    char exact[6];
    // "second" has six characters, so six bytes leave no room for the terminating zero and seven
    // are just enough.
    EXPECT_FALSE(PinInfoGetHistory(kSessionSlot, true, exact, sizeof exact));
    char roomy[7];
    EXPECT_TRUE(PinInfoGetHistory(kSessionSlot, true, roomy, sizeof roomy));

    // An empty value and a null value both remove the pair, and each form is tried once.
    ASSERT_TRUE(PinInfoSetValue(kSessionSlot, true, PIN_INFO_HISTORY, ""));
    ASSERT_TRUE(PinInfoSetValue(kSessionSlot, true, PIN_INFO_LAST_CHANGE, nullptr));
    EXPECT_FALSE(PinInfoRead(kSessionSlot, true, &list)) << "no pairs left";
    const auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u) << "one object, changed in place";
    // The object stays when its last pair goes and then holds the encoding of an empty list, one
    // block of zeros.
    EXPECT_EQ(Attribute(objects[0], CKA_VALUE), Bytes(64, 0));
    EXPECT_EQ(SessionCount(), 1u);
}

TEST_F(ModulePinInfo, OpenObjectLeavesItsSessionToTheCaller)
{
    ASSERT_EQ(Login(), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    // The third argument is false, so a missing object is not made. The call fails, and the
    // session count shows that nothing stays open.
    EXPECT_FALSE(PinInfoOpenObject(kSessionSlot, true, false, &session, &object));
    EXPECT_EQ(session, 0u);
    EXPECT_EQ(SessionCount(), 1u);

    ASSERT_TRUE(PinInfoOpenObject(kSessionSlot, true, true, &session, &object));
    EXPECT_NE(session, 0u);
    EXPECT_EQ(SessionCount(), 2u);
    // Read through m_session, not the returned session: a token object is visible to both.
    EXPECT_EQ(Attribute(object, CKA_VALUE), Bytes{0}) << "a new object holds one zero byte";
    // On success the returned session belongs to the caller, who has to close it.
    EXPECT_EQ(C_CloseSession(session), CKR_OK);

    EXPECT_FALSE(PinInfoOpenObject(7, true, true, &session, &object)) << "a slot without a token";
    // Without a place to return the session the caller could never close it, so the call must
    // fail.
    EXPECT_FALSE(PinInfoOpenObject(kSessionSlot, true, true, nullptr, &object));
}

} // namespace
