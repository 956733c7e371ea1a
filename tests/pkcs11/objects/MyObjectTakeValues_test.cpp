// Objects that take the values of a consumed template over: the object must
// be exactly the one a copying build makes (items, order, flags, values,
// result and trace), the big value must not be copied, and a template that
// cannot hand its block over falls back to copying.
#include "pkcs11/objects/MyObject.h"

#include "pkcs11/objects/ObjectTestSupport.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace objtest;

namespace
{

struct Item
{
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags;
    bool unavailable;
    Bytes value;
    bool operator==(const Item& other) const
    {
        return std::tie(type, flags, unavailable, value) ==
               std::tie(other.type, other.flags, other.unavailable, other.value);
    }
};

std::vector<Item> Items(const CAttributes& set)
{
    std::vector<Item> items;
    CK_ATTRIBUTE_TYPE type = 0;
    CK_ULONG flags = 0, length = 0;
    const void* value = nullptr;
    CK_ULONG position = ~CK_ULONG(0);
    while (set.Next(&type, &flags, &value, &length, &position) == CKR_OK)
    {
        const bool unavailable = reinterpret_cast<uintptr_t>(value) == kAttributeUnavailable;
        const uint8_t* bytes = unavailable ? nullptr : static_cast<const uint8_t*>(value);
        items.push_back({type, flags, unavailable, bytes ? Bytes(bytes, bytes + length) : Bytes()});
    }
    return items;
}

// The template as an application hands it to C_CreateObject.
std::vector<CK_ATTRIBUTE> Template(std::vector<Attribute>& attributes)
{
    std::vector<CK_ATTRIBUTE> list;
    for (Attribute& a : attributes)
        list.push_back(
            {a.first, a.second.empty() ? nullptr : a.second.data(), static_cast<CK_ULONG>(a.second.size())});
    return list;
}

struct Outcome
{
    CK_RV rv;
    std::vector<Item> items;
    std::string trace;
};

Outcome Make(std::vector<Attribute> attributes, PatternUse use, const KeyHistory* history = nullptr)
{
    std::vector<CK_ATTRIBUTE> list = Template(attributes);
    CAttributes pattern;
    EXPECT_EQ(pattern.SetTemplate(list.data(), static_cast<CK_ULONG>(list.size())), CKR_OK);
    TraceCapture trace;
    MyObject object;
    Outcome outcome;
    outcome.rv = object.Validate(pattern, history, use);
    outcome.trace = trace.All();
    if (outcome.rv == CKR_OK)
        outcome.items = Items(object);
    return outcome;
}

Bytes Big(size_t length)
{
    Bytes big(length);
    for (size_t i = 0; i < length; ++i)
        big[i] = static_cast<uint8_t>('a' + i % 26);
    return big;
}

TEST(MyObjectTakeValues, ConsumedTemplatesMakeTheSameObjects)
{
    const Bytes der = MakeCertificate(CertificateSpec{});
    const Bytes modulus(256, 0xC5);
    const std::vector<std::vector<Attribute>> cases = {
        // The big public text of a data object, and a private data object.
        {{CKA_CLASS, Ulong(CKO_DATA)},
         {CKA_TOKEN, Flag(false)},
         {CKA_PRIVATE, Flag(false)},
         {CKA_APPLICATION, Big(1 << 20)}},
        {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_PRIVATE, Flag(true)}, {CKA_VALUE, Text("1234")}, {CKA_LABEL, {}}},
        // A certificate gets names, label and vendor flags beyond its table.
        {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}, {CKA_VALUE, der}},
        {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
         {CKA_KEY_TYPE, Ulong(CKK_RSA)},
         {CKA_MODULUS, modulus},
         {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}},
         {CKA_LABEL, Text("a;b")}},
        {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
         {CKA_KEY_TYPE, Ulong(CKK_AES)},
         {CKA_VALUE, Bytes(16, 0x11)},
         {CKA_SENSITIVE, Flag(true)},
         {CKA_EXTRACTABLE, Flag(false)}},
        // Refused: a type the class lacks, a history type, a missing class,
        // a missing certificate value.
        {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_APPLICATION, Big(4096)}, {CKA_MODULUS, modulus}},
        {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
         {CKA_KEY_TYPE, Ulong(CKK_AES)},
         {CKA_VALUE, Bytes(16, 1)},
         {CKA_LOCAL, Flag(true)}},
        {{CKA_APPLICATION, Big(100)}},
        {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        for (const KeyHistory* history : {static_cast<const KeyHistory*>(nullptr), &kGeneratedKeyHistory})
        {
            const Outcome copied = Make(cases[i], PatternUse::Kept, history);
            const Outcome taken = Make(cases[i], PatternUse::Consumed, history);
            EXPECT_EQ(taken.rv, copied.rv) << "case " << i;
            EXPECT_EQ(taken.trace, copied.trace) << "case " << i;
            EXPECT_TRUE(taken.items == copied.items) << "case " << i;
        }
    }
    EXPECT_EQ(Make(cases[0], PatternUse::Consumed).rv, CKR_OK);
    EXPECT_EQ(Make(cases[5], PatternUse::Consumed).rv, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(Make(cases[6], PatternUse::Consumed).rv, CKR_ATTRIBUTE_READ_ONLY);
}

TEST(MyObjectTakeValues, TheBigValueIsTakenNotCopied)
{
    std::vector<Attribute> attributes = {
        {CKA_CLASS, Ulong(CKO_DATA)}, {CKA_PRIVATE, Flag(false)}, {CKA_APPLICATION, Big(1 << 20)}};
    std::vector<CK_ATTRIBUTE> list = Template(attributes);
    CAttributes pattern;
    ASSERT_EQ(pattern.SetTemplate(list.data(), static_cast<CK_ULONG>(list.size())), CKR_OK);
    const void* stored = pattern.GetValue(CKA_APPLICATION);
    ASSERT_NE(stored, nullptr);

    MyObject object;
    ASSERT_EQ(object.Validate(pattern, nullptr, PatternUse::Consumed), CKR_OK);
    EXPECT_EQ(object.GetValue(CKA_APPLICATION), stored);
    EXPECT_EQ(Value(object, CKA_APPLICATION), attributes[2].second);
    EXPECT_EQ(pattern.Count(), 0u);
    EXPECT_FALSE(pattern.Has(CKA_APPLICATION));
    // The object keeps working on the block it took: a new value and a
    // change that moves the rest.
    ASSERT_EQ(object.SetValue(CKA_LABEL, "label", 5), CKR_OK);
    ASSERT_EQ(object.SetValue(CKA_VENDOR_DUPLICATE, "\x01", 1), CKR_OK);
    ASSERT_EQ(object.Remove(CKA_LABEL), CKR_OK);
    EXPECT_EQ(Value(object, CKA_APPLICATION), attributes[2].second);
    EXPECT_EQ(Value(object, CKA_VENDOR_DUPLICATE), Bytes{1});

    // A kept template stays as it was and the object has its own copy.
    CAttributes kept;
    ASSERT_EQ(kept.SetTemplate(list.data(), static_cast<CK_ULONG>(list.size())), CKR_OK);
    MyObject copy;
    ASSERT_EQ(copy.Validate(kept, nullptr, PatternUse::Kept), CKR_OK);
    EXPECT_NE(copy.GetValue(CKA_APPLICATION), kept.GetValue(CKA_APPLICATION));
    EXPECT_EQ(Value(kept, CKA_APPLICATION), attributes[2].second);
}

TEST(MyObjectTakeValues, SetsWithoutRoomAreCopied)
{
    // A set built value by value has no spare item slots: the object copies.
    CAttributes pattern;
    Fill(pattern, {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_APPLICATION, Big(2048)}});
    const void* stored = pattern.GetValue(CKA_APPLICATION);
    MyObject object;
    ASSERT_EQ(object.Validate(pattern, nullptr, PatternUse::Consumed), CKR_OK);
    EXPECT_NE(object.GetValue(CKA_APPLICATION), stored);
    EXPECT_EQ(Value(object, CKA_APPLICATION), Big(2048));
    EXPECT_EQ(Value(pattern, CKA_APPLICATION), Big(2048));

    // TakeValues itself: refused for an item this set lacks, both unchanged.
    CAttributes target, source;
    Fill(target, {{CKA_LABEL, Text("x")}});
    std::vector<Attribute> attributes = {{CKA_LABEL, Text("y")}, {CKA_ID, Text("z")}};
    std::vector<CK_ATTRIBUTE> list = Template(attributes);
    ASSERT_EQ(source.SetTemplate(list.data(), static_cast<CK_ULONG>(list.size())), CKR_OK);
    EXPECT_FALSE(target.TakeValues(source));
    EXPECT_EQ(Value(target, CKA_LABEL), Text("x"));
    EXPECT_EQ(Value(source, CKA_ID), Text("z"));
    ASSERT_EQ(source.Remove(CKA_ID), CKR_OK);
    EXPECT_TRUE(target.TakeValues(source));
    EXPECT_EQ(Value(target, CKA_LABEL), Text("y"));
    EXPECT_EQ(source.Count(), 0u);
    EXPECT_EQ(source.SetValue(CKA_LABEL, "q", 1), CKR_DEVICE_ERROR);
}

// Only objects whose every value any application may read are freed
// without a wipe; keys and private objects are always wiped.
TEST(MyObjectTakeValues, OnlyPublicDataAndCertificatesSkipTheWipe)
{
    const Bytes der = MakeCertificate(CertificateSpec{});
    const struct
    {
        std::vector<Attribute> attributes;
        bool holdsOnlyPublic;
    } cases[] = {
        {{{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_APPLICATION, Text("text")}}, true},
        {{{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_PRIVATE, Flag(true)}, {CKA_VALUE, Text("1234")}}, false},
        {{{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}, {CKA_VALUE, der}},
         true},
        {{{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
          {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
          {CKA_PRIVATE, Flag(true)},
          {CKA_VALUE, der}},
         false},
        {{{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
          {CKA_KEY_TYPE, Ulong(CKK_RSA)},
          {CKA_MODULUS, Bytes(128, 0xC5)},
          {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}},
         false},
        {{{CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 0x11)}},
         false},
    };
    for (const auto& c : cases)
    {
        std::vector<Attribute> attributes = c.attributes;
        std::vector<CK_ATTRIBUTE> list = Template(attributes);
        CAttributes pattern;
        ASSERT_EQ(pattern.SetTemplate(list.data(), static_cast<CK_ULONG>(list.size())), CKR_OK);
        MyObject object;
        ASSERT_EQ(object.Validate(pattern, nullptr, PatternUse::Consumed), CKR_OK);
        EXPECT_EQ(object.HoldsOnlyPublicValues(), c.holdsOnlyPublic) << UlongOf(object, CKA_CLASS);
    }
    // An object not built yet has no class: wiped.
    EXPECT_FALSE(MyObject().HoldsOnlyPublicValues());
}

} // namespace
