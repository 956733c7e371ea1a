// The object store: handles, duplicate certificates, ordering by start of
// validity, group masks and hidden objects, the public key removed with its
// private key, private objects dropped at logout, the per-slot view of the
// session objects, and the item list that sessions keep.
#include "pkcs11/objects/CStoreObject.h"

#include "ObjectTestSupport.h"
#include "pkcs11/objects/CItemList.h"
#include "pkcs11/objects/MyObject.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace objtest;

namespace
{

// An object holding just the attributes given (no defaults).
MyObject* Plain(std::initializer_list<Attribute> attributes, CK_SLOT_ID owner = 0)
{
    // The raw pointer is handed on to a store through Add, which takes over freeing it. A test
    // that creates an object and never adds it would have to delete it itself.
    auto* object = new MyObject;
    Fill(*object, attributes);
    object->SetOwnerSlot(owner);
    return object;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and its
// handles count up from 1. Several expectations below rely on that, either as literal handles or
// as the order of results.
class StoreTest : public ::testing::Test
{
protected:
    // The two numbers are the first and the last handle the store may give out, so this store has
    // room for 128 objects. A failed Create ends the test here, before its body runs.
    void SetUp() override { ASSERT_EQ(store.Create(1, 128), CKR_OK); }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a handle. After a failed Add the test goes on with whatever handle was
    // written, so look at the first failure in the log.
    CK_OBJECT_HANDLE Add(MyObject* object)
    {
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(store.Add(object, &handle), CKR_OK);
        return handle;
    }
    // Returns the handles in the order the store lists them, so callers check the sort order and
    // the contents with one comparison. The defaults leave hidden objects out and put no slot view
    // on the search.
    std::vector<CK_OBJECT_HANDLE> Find(const CAttributes& pattern, CK_ULONG mask = 0xFF, bool hidden = false,
                                       const ObjectVisibility* visibility = nullptr)
    {
        CK_OBJECT_HANDLE handles[16] = {};
        // On the way in this is the room in the array, on the way out the number of handles
        // written. A test with more than 16 matches would get a shortened list without any error.
        CK_ULONG count = 16;
        EXPECT_EQ(store.Find(pattern, handles, &count, mask, hidden, visibility), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
    }
    std::vector<CK_OBJECT_HANDLE> FindAll(CK_ULONG mask = 0xFF, bool hidden = false,
                                          const ObjectVisibility* visibility = nullptr)
    {
        CAttributes any;
        // A set without attributes puts no condition on an object, so only the mask, the hidden
        // flag and the view narrow the result.
        any.Reset(0);
        return Find(any, mask, hidden, visibility);
    }
    bool IsDuplicate(CK_OBJECT_HANDLE handle)
    {
        MyObject* object = store.Get(handle);
        EXPECT_NE(object, nullptr);
        // The flag is read before Release, because the reference taken by Get is what keeps the
        // object valid. EXPECT does not stop on a null object, hence the extra check before the
        // dereference.
        const bool duplicate = object && Value(*object, CKA_VENDOR_DUPLICATE) == Flag(true);
        store.Release(handle);
        return duplicate;
    }

    CStoreObject store;
};

using Handles = std::vector<CK_OBJECT_HANDLE>;

TEST_F(StoreTest, AddTracesTheHandleAndAFullStoreRefusesAndFreesTheObject)
{
    TraceCapture trace;
    EXPECT_EQ(Add(Plain({{CKA_LABEL, Text("a")}})), 1u);
    EXPECT_TRUE(trace.Contains("StoreObject - Added 0x0001"));

    CStoreObject small;
    // Both bounds count: 65537 to 65538 leaves exactly two handles, so the third Add must fail.
    // Starting at 65537, which is 0x10001, also shows that the trace grows past its four padded
    // digits instead of cutting the handle.
    ASSERT_EQ(small.Create(65537, 65538), CKR_OK);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(small.Add(Plain({{CKA_LABEL, Text("a")}}), &handle), CKR_OK);
    EXPECT_TRUE(trace.Contains("StoreObject - Added 0x10001"));
    EXPECT_EQ(small.Add(Plain({{CKA_LABEL, Text("b")}}), &handle), CKR_OK);
    // The refused object is the store's to free (the sanitizer build sees a leak otherwise).
    EXPECT_EQ(small.Add(Plain({{CKA_LABEL, Text("c")}}), &handle), CKR_HOST_MEMORY);
    // The previous successful Add left 65538 in the variable, so the zero proves that a refused
    // Add clears the caller's handle.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(small.Count(), 2u);
}

// Two certificates count as the same here when subject and key usage agree; the start of validity
// then decides which one is flagged. The flag must not depend on the order of adding: a newer
// arrival marks the stored one, and an older arrival is marked itself.
TEST_F(StoreTest, TheEarlierOfTwoSameCertificatesIsTheDuplicate)
{
    const Bytes early = MakeCertificate({.notBefore = "200101000000Z"});
    const Bytes late = MakeCertificate({.notBefore = "210101000000Z"});
    struct
    {
        const char* name;
        Bytes first, second;
        bool firstDuplicate, secondDuplicate;
    } cases[] = {
        {"earlier added first", early, late, true, false},
        {"earlier added second", late, early, false, true},
        {"other key usage", early,
         MakeCertificate({.notBefore = "210101000000Z", .keyUsage = "digitalSignature,nonRepudiation"}),
         false, false},
        {"other subject", early, MakeCertificate({.subject = "Someone Else", .notBefore = "210101000000Z"}),
         false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A store of its own for each case, since certificates left from an earlier row have the
        // same subject and would change the flags of the next one.
        CStoreObject local;
        ASSERT_EQ(local.Create(1, 10), CKR_OK);
        CK_OBJECT_HANDLE first = 0, second = 0;
        ASSERT_EQ(local.Add(CertificateObject(c.first), &first), CKR_OK);
        ASSERT_EQ(local.Add(CertificateObject(c.second), &second), CKR_OK);
        // Both objects are checked only after both are in, because the second Add may change the
        // flag on the first.
        for (auto [handle, expected] :
             {std::pair{first, c.firstDuplicate}, std::pair{second, c.secondDuplicate}})
        {
            MyObject* object = local.Get(handle);
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(Value(*object, CKA_VENDOR_DUPLICATE), Flag(expected)) << handle;
            local.Release(handle);
        }
    }
}

// The certificates would be a duplicate pair within one slot, as they differ only in their start
// of validity. The owner slots 1 and 4 are what keeps them apart.
TEST_F(StoreTest, CertificatesOfAnotherSlotAreNoDuplicates)
{
    const CK_OBJECT_HANDLE early = Add(CertificateObject(MakeCertificate({.notBefore = "200101000000Z"}), 1));
    const CK_OBJECT_HANDLE late = Add(CertificateObject(MakeCertificate({.notBefore = "210101000000Z"}), 4));
    EXPECT_FALSE(IsDuplicate(early));
    EXPECT_FALSE(IsDuplicate(late));
}

TEST_F(StoreTest, SearchesListTheLatestStartOfValidityFirst)
{
    CAttributes certificates;
    Fill(certificates, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}});
    const CK_OBJECT_HANDLE c2019 =
        Add(CertificateObject(MakeCertificate({.subject = "A", .notBefore = "190101000000Z"})));
    // Added second on purpose, to sit between certificates. By handle the order is 2019, data,
    // 2021, 2020; sorting moves the certificates among the first, third and fourth places and
    // leaves the data object in the second.
    const CK_OBJECT_HANDLE data = Add(Plain({{CKA_CLASS, Ulong(CKO_DATA)}}));
    const CK_OBJECT_HANDLE c2021 =
        Add(CertificateObject(MakeCertificate({.subject = "B", .notBefore = "210101000000Z"})));
    const CK_OBJECT_HANDLE c2020 =
        Add(CertificateObject(MakeCertificate({.subject = "C", .notBefore = "200101000000Z"})));
    EXPECT_EQ(Find(certificates), (Handles{c2021, c2020, c2019}));
    // An object without a start of validity keeps its place.
    EXPECT_EQ(FindAll(), (Handles{c2021, data, c2020, c2019}));

    // Mode 0 switches the ordering off, so the result follows the handles: the 2019 certificate
    // with handle 1 comes before the 2021 one with handle 2. Add also accepts a null handle
    // pointer when the caller does not need the handle.
    CStoreObject unordered(0);
    ASSERT_EQ(unordered.Create(1, 10), CKR_OK);
    for (const char* when : {"190101000000Z", "210101000000Z"})
        ASSERT_EQ(unordered.Add(CertificateObject(MakeCertificate({.notBefore = when})), nullptr), CKR_OK);
    CK_OBJECT_HANDLE handles[4];
    CK_ULONG count = 4;
    ASSERT_EQ(unordered.Find(certificates, handles, &count, 0xFF, false), CKR_OK);
    EXPECT_EQ(Handles(handles, handles + count), (Handles{1, 2}));
}

// UTCTime has a two-digit year, where 50 to 99 mean 19xx and 00 to 49 mean 20xx. So 99 is 1999 and
// must sort behind 2051, and 19 is 2019 and must be compared with a four-digit 2019 by month.
TEST_F(StoreTest, UtcTimeAndGeneralizedTimeCompareByTheirYears)
{
    // Compared as stored, "190601..." sorts below "20190101..." and
    // "991231..." above "20510101...".
    struct
    {
        const char* name;
        CertificateSpec later, earlier;
    } cases[] = {
        {"same year",
         {.subject = "A", .notBefore = "190601000000Z"},
         {.subject = "B", .notBefore = "20190101000000Z", .generalizedTime = true}},
        {"other century",
         {.subject = "A", .notBefore = "20510101000000Z", .generalizedTime = true},
         {.subject = "B", .notBefore = "991231000000Z"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each pair is added in both orders. With one order alone, a store that did not sort at
        // all could pass by listing the handles as they came.
        for (bool laterFirst : {true, false})
        {
            CStoreObject local;
            ASSERT_EQ(local.Create(1, 10), CKR_OK);
            CK_OBJECT_HANDLE a = 0, b = 0;
            ASSERT_EQ(local.Add(CertificateObject(MakeCertificate(laterFirst ? c.later : c.earlier)), &a),
                      CKR_OK);
            ASSERT_EQ(local.Add(CertificateObject(MakeCertificate(laterFirst ? c.earlier : c.later)), &b),
                      CKR_OK);
            CAttributes any;
            any.Reset(0);
            CK_OBJECT_HANDLE handles[2];
            CK_ULONG count = 2;
            ASSERT_EQ(local.Find(any, handles, &count, 0xFF, false), CKR_OK);
            ASSERT_EQ(count, 2u);
            EXPECT_EQ(handles[0], laterFirst ? a : b);
        }
    }
}

TEST_F(StoreTest, SortModeOneComparesTheDayOnly)
{
    // The dates are 5 May 2020 at 08:00 and 20:00, and 6 May at 00:00. They are added in this
    // order and get the handles 1, 2 and 3, so the next day leads in both modes and only the
    // places of 1 and 2 differ.
    const Bytes morning = MakeCertificate({.subject = "A", .notBefore = "200505080000Z"});
    const Bytes evening = MakeCertificate({.subject = "B", .notBefore = "200505200000Z"});
    const Bytes nextDay = MakeCertificate({.subject = "C", .notBefore = "200506010000Z"});
    for (uint64_t mode : {1u, 2u})
    {
        SCOPED_TRACE(mode);
        CStoreObject local(mode);
        ASSERT_EQ(local.Create(1, 10), CKR_OK);
        for (const Bytes* der : {&morning, &evening, &nextDay})
            ASSERT_EQ(local.Add(CertificateObject(*der), nullptr), CKR_OK);
        CAttributes any;
        any.Reset(0);
        CK_OBJECT_HANDLE handles[3];
        CK_ULONG count = 3;
        ASSERT_EQ(local.Find(any, handles, &count, 0xFF, false), CKR_OK);
        // Same day: mode 1 keeps the handle order, mode 2 also orders by time.
        EXPECT_EQ(Handles(handles, handles + count), mode == 1 ? (Handles{3, 1, 2}) : (Handles{3, 2, 1}));
    }
}

TEST_F(StoreTest, GroupMaskAndHiddenObjects)
{
    const CK_OBJECT_HANDLE group1 = Add(Plain({{CKA_VENDOR_CARD_FLAGS, Ulong(0x01)}}));
    const CK_OBJECT_HANDLE group12 = Add(Plain({{CKA_VENDOR_CARD_FLAGS, Ulong(0x03)}}));
    // The low bits carry the groups, here 0x02, and 0x10000 marks the object as hidden. It must
    // satisfy both tests to be found: the mask has to share a group bit and the search has to ask
    // for hidden objects.
    const CK_OBJECT_HANDLE hidden = Add(Plain({{CKA_VENDOR_CARD_FLAGS, Ulong(0x10002)}}));
    const CK_OBJECT_HANDLE plain = Add(Plain({{CKA_LABEL, Text("no flags")}}));
    // A mask such as 0x02 needs a shared bit, so the object without flags drops out. The masks
    // 0x00 and 0xFF do not filter by group: both find that object too, which a plain bitwise test
    // with 0xFF would not.
    struct
    {
        CK_ULONG mask;
        bool hidden;
        Handles expected;
    } cases[] = {
        {0x02, false, {group12}},
        {0x02, true, {group12, hidden}},
        {0x01, false, {group1, group12}},
        {0x00, false, {group1, group12, plain}},
        {0xFF, false, {group1, group12, plain}},
        {0x00, true, {group1, group12, hidden, plain}},
        {0x04, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindAll(c.mask, c.hidden), c.expected) << "mask " << c.mask << " hidden " << c.hidden;

    CAttributes pattern;
    Fill(pattern, {{CKA_VENDOR_CARD_FLAGS, Ulong(0x10002)}});
    EXPECT_TRUE(store.Contains(pattern)) << "Contains includes hidden objects";
    // A value that is no handle in this store, so the check after the successful search proves
    // that FindFirst wrote its result.
    CK_OBJECT_HANDLE first = 99;
    // FindFirst reports no match as an error, unlike Find, which returns CKR_OK with a count of
    // zero.
    EXPECT_EQ(store.FindFirst(pattern, &first, 0xFF, false), CKR_DEVICE_ERROR);
    EXPECT_EQ(store.FindFirst(pattern, &first, 0xFF, true), CKR_OK);
    EXPECT_EQ(first, hidden);

    // The count limits the search; without an array it only counts.
    CAttributes any;
    any.Reset(0);
    // All four objects match with mask 0 and hidden ones included, so the result of 2 comes from
    // the limit passed in. A caller who wants the full number must pass a limit large enough.
    CK_ULONG count = 2;
    EXPECT_EQ(store.Find(any, nullptr, &count, 0, true), CKR_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(StoreTest, RemovingAPrivateKeyRemovesItsPublicKey)
{
    // The second reference differs from zero in its last byte only, so a check that stopped early
    // would wrongly treat K3 like K1.
    const Bytes zero(8, 0), other{0, 0, 0, 0, 0, 0, 0, 1};
    auto key = [](CK_OBJECT_CLASS cls, const char* link, const Bytes& ref) {
        return Plain(
            {{CKA_CLASS, Ulong(cls)}, {CKA_VENDOR_CARD_LINK, Text(link)}, {CKA_VENDOR_CARD_REF, ref}});
    };

    const CK_OBJECT_HANDLE privateK1 = Add(key(CKO_PRIVATE_KEY, "K1", zero));
    const CK_OBJECT_HANDLE publicK1 = Add(key(CKO_PUBLIC_KEY, "K1", zero));
    const CK_OBJECT_HANDLE publicK2 = Add(key(CKO_PUBLIC_KEY, "K2", zero));
    const CK_OBJECT_HANDLE privateK3 = Add(key(CKO_PRIVATE_KEY, "K3", other));
    const CK_OBJECT_HANDLE publicK3 = Add(key(CKO_PUBLIC_KEY, "K3", other));

    TraceCapture trace;
    // The public key goes along because it has the same link text and the private key's reference
    // is all zero. It was added second, hence 0x0002 in the trace. The public key of K2 has the
    // same zero reference but another link, and stays.
    store.Remove(privateK1);
    EXPECT_FALSE(store.Contains(publicK1));
    EXPECT_TRUE(trace.Contains("StoreObject - Remove depending 0x0002"));
    EXPECT_TRUE(store.Contains(publicK2));
    // A private key whose reference is not zero leaves its public key.
    store.Remove(privateK3);
    EXPECT_TRUE(store.Contains(publicK3));
    EXPECT_EQ(FindAll(), (Handles{publicK2, publicK3}));
}

TEST_F(StoreTest, RemovingADependentKeepsOtherReferencesValid)
{
    const Bytes zero(8, 0);
    const CK_OBJECT_HANDLE privateKey = Add(Plain({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                                   {CKA_VENDOR_CARD_LINK, Text("K")},
                                                   {CKA_VENDOR_CARD_REF, zero}}));
    const CK_OBJECT_HANDLE publicKey = Add(Plain({{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                                  {CKA_VENDOR_CARD_LINK, Text("K")},
                                                  {CKA_VENDOR_CARD_REF, zero}}));
    // A session works with the public key while the private key goes.
    MyObject* held = store.Get(publicKey);
    ASSERT_NE(held, nullptr);
    // The public key leaves the store as a side effect here, while the test still holds a
    // reference to it. It can no longer be found at once, but its memory must last until the
    // matching Release.
    store.Remove(privateKey);
    EXPECT_FALSE(store.Contains(publicKey));
    EXPECT_EQ(Value(*held, CKA_VENDOR_CARD_LINK), Text("K")) << "still alive while referenced";
    // Ends the last reference, so the held pointer must not be used after this line. Release has
    // to work for a handle that Contains no longer finds.
    store.Release(publicKey);
}

// The key pair has the same link and a zero reference, so Remove on the private key would take the
// public key along. Dropping the private objects must not do that: the public key is not private
// and stays usable after logout.
TEST_F(StoreTest, DropPrivateObjectsKeepsPublicKeysAndReferencedObjects)
{
    const Bytes zero(8, 0);
    const CK_OBJECT_HANDLE privateKey = Add(Plain({{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                                   {CKA_PRIVATE, Flag(true)},
                                                   {CKA_VENDOR_CARD_LINK, Text("K")},
                                                   {CKA_VENDOR_CARD_REF, zero}}));
    const CK_OBJECT_HANDLE publicKey = Add(Plain({{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                                  {CKA_PRIVATE, Flag(false)},
                                                  {CKA_VENDOR_CARD_LINK, Text("K")},
                                                  {CKA_VENDOR_CARD_REF, zero}}));
    const CK_OBJECT_HANDLE privateData =
        Add(Plain({{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_PRIVATE, Flag(true)}}));
    // An object without CKA_PRIVATE counts as not private and survives the drop.
    const CK_OBJECT_HANDLE noFlag = Add(Plain({{CKA_LABEL, Text("x")}}));

    MyObject* held = store.Get(privateData);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(store.DropPrivateObjects(CK_TRUE), CKR_OK);
    EXPECT_FALSE(store.Contains(privateKey));
    EXPECT_FALSE(store.Contains(privateData));
    EXPECT_TRUE(store.Contains(publicKey));
    EXPECT_TRUE(store.Contains(noFlag));
    EXPECT_EQ(Value(*held, CKA_PRIVATE), Flag(true)) << "a referenced object lives to its release";
    store.Release(privateData);
    EXPECT_EQ(FindAll(), (Handles{publicKey, noFlag}));
    EXPECT_EQ(store.Count(), 2u);
}

TEST_F(StoreTest, SessionObjectsAreSeenFromTheirOwnSlot)
{
    const CK_OBJECT_HANDLE public1 = Add(Plain({{CKA_PRIVATE, Flag(false)}}, 1));
    const CK_OBJECT_HANDLE private1 = Add(Plain({{CKA_PRIVATE, Flag(true)}}, 1));
    const CK_OBJECT_HANDLE public4 = Add(Plain({{CKA_PRIVATE, Flag(false)}}, 4));
    const CK_OBJECT_HANDLE private4 = Add(Plain({{CKA_PRIVATE, Flag(true)}}, 4));
    // Owner slot 0, the default of Plain, means no owner: such an object is seen from every slot
    // in the table below, even from slot 7, which owns nothing.
    const CK_OBJECT_HANDLE unowned = Add(Plain({{CKA_PRIVATE, Flag(false)}}));
    struct
    {
        ObjectVisibility view;
        Handles expected;
    } cases[] = {
        {{1, false}, {public1, unowned}},
        {{1, true}, {public1, private1, unowned}},
        {{4, true}, {public4, private4, unowned}},
        {{7, true}, {unowned}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindAll(0xFF, false, &c.view), c.expected) << c.view.slot << " " << c.view.privateObjects;
    // Without a view neither the owner nor the private flag is checked, so callers acting for a
    // session have to pass one.
    EXPECT_EQ(FindAll().size(), 5u) << "without a view everything is found";

    // A logout on slot 1 drops only slot 1's private objects.
    EXPECT_EQ(store.DropPrivateObjects(CK_TRUE, 1), CKR_OK);
    EXPECT_EQ(FindAll(), (Handles{public1, public4, private4, unowned}));
}

TEST_F(StoreTest, FilteredCertificateSearchSkipsUndecodableCertificates)
{
    const CK_OBJECT_HANDLE signing = Add(CertificateObject(MakeCertificate({.subject = "Signing"})));
    Add(CertificateObject(MakeCertificate({.subject = "Qualified", .keyUsage = "nonRepudiation"})));
    // Add accepts the bytes although they are no certificate. The object is only passed over
    // later, when a filter needs a value that has to come from the decoded certificate.
    Add(CertificateObject(Text("not a certificate at all")));
    CAttributes pattern;
    Fill(pattern, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_VENDOR_NON_REPUDIATION, Flag(false)}});
    EXPECT_EQ(Find(pattern), Handles{signing});
    // Fill starts the pattern anew; if the earlier condition were still in it, only the signing
    // certificate would match. The two hits have different subjects, so neither is a duplicate,
    // and the undecodable object is left out again.
    Fill(pattern, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_VENDOR_DUPLICATE, Flag(false)}});
    EXPECT_EQ(Find(pattern).size(), 2u);
}

// ---- The item list ----

struct Counted
{
    explicit Counted(int* deletions) : m_deletions(deletions) {}
    // Counts through a pointer to the test's variable, which must therefore outlive every Counted
    // object.
    ~Counted() { ++*m_deletions; }
    int* m_deletions;
};

// Walks on from the current cursor, not from the head, so the result also shows where the cursor
// stood. Zero marks the end of the walk, which is why it cannot serve as an element.
std::vector<uintptr_t> Drain(CItemList& list)
{
    std::vector<uintptr_t> out;
    for (uintptr_t e = list.Next(); e; e = list.Next())
        out.push_back(e);
    return out;
}

TEST(ItemList, AppendNextRemoveAndClear)
{
    CItemList list;
    EXPECT_EQ(list.Next(), 0u);
    EXPECT_EQ(list.Remove(1), CKR_DEVICE_ERROR) << "empty list";
    for (uintptr_t e : {1, 2, 3, 4})
        ASSERT_EQ(list.Append(e), CKR_OK);
    // Two steps leave 3 as the next element, so the Remove below hits the node the walk is about
    // to hand out.
    EXPECT_EQ(list.Next(), 1u);
    EXPECT_EQ(list.Next(), 2u);
    // Removing restarts the walk at the head, also when the cursor sat on
    // the removed node.
    EXPECT_EQ(list.Remove(3), CKR_OK);
    EXPECT_EQ(Drain(list), (std::vector<uintptr_t>{1, 2, 4}));
    // A refused Remove does not restart the walk: the cursor remains at the end that Drain
    // reached, as the Next two lines further down shows.
    EXPECT_EQ(list.Remove(3), CKR_DEVICE_ERROR) << "absent";
    EXPECT_EQ(list.Remove(0), CKR_DEVICE_ERROR) << "null element";
    EXPECT_EQ(list.Next(), 0u) << "the walk stays at its end";
    // A node appended behind the end of a walk is the next one handed out.
    ASSERT_EQ(list.Append(5), CKR_OK);
    EXPECT_EQ(list.Next(), 5u);
    // Takes out the tail, then the head, then the new tail, so each end of the list is relinked
    // once and 2 remains as the only node.
    EXPECT_EQ(list.Remove(5), CKR_OK);
    EXPECT_EQ(list.Remove(1), CKR_OK);
    EXPECT_EQ(list.Remove(4), CKR_OK);
    EXPECT_EQ(Drain(list), (std::vector<uintptr_t>{2}));
    EXPECT_TRUE(list.Contains(2));
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Next(), 0u);
    // Appending after Clear checks that no link to a freed node is left behind, neither at the
    // ends of the list nor in the cursor.
    ASSERT_EQ(list.Append(9), CKR_OK);
    EXPECT_EQ(Drain(list), (std::vector<uintptr_t>{9}));
}

TEST(ItemList, DeleteAllDeletesTheElementsClearDoesNot)
{
    int deletions = 0;
    // Lives on the stack, so nothing may ever delete it. It is declared after the counter and so
    // destroyed before it, and its own count comes after the last check.
    Counted kept(&deletions);
    {
        CItemList list;
        for (int i = 0; i < 3; ++i)
            list.Append(reinterpret_cast<uintptr_t>(new Counted(&deletions)));
        // The list stores plain integers, so the template argument alone tells it which destructor
        // to run. It must name the type the elements were created with.
        list.DeleteAll<Counted>();
        EXPECT_EQ(deletions, 3);
        EXPECT_TRUE(list.IsEmpty());
        // If the list's destructor deleted its elements, the end of this block would free a stack
        // object and raise the count to 4.
        list.Append(reinterpret_cast<uintptr_t>(&kept));
    }
    EXPECT_EQ(deletions, 3) << "the destructor leaves elements alone";
}

} // namespace
