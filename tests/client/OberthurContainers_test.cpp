// The key containers of Oberthur IAS ECC cards on the recording library's
// token: what recording and removing keys does to the container objects
// (their names, keys, key index, location and default flag, read back and
// decoded from the token) and which objects it writes, as one table; the
// gate by maker and model; a container whose value outgrows its room.
#include "client/CardWrites.h"
#include "client/OberthurContainers.h"
#include "client/support/StoreToken.h"
#include "der/x509/DerOberthur.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// An id is the text's bytes without an ending zero, so "Alpha>1" gives 7 bytes.
Bytes IdText(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The cast wraps values above 255. Twenty bytes from 0x40 run up to 0x53 and are readable text,
// while twenty bytes from 0 run up to 0x13 and are not. The table needs both kinds.
Bytes CountingBytes(size_t length, uint8_t first = 0)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// One byte outside 0x20 to 0x7E turns the whole value into hex, high digit first: CC 00 becomes
// "CC00". An empty value gives an empty text, since it does not count as printable and the hex
// loop then adds nothing.
std::string ShowBytes(const uint8_t* bytes, size_t length)
{
    bool printable = length > 0;
    for (size_t i = 0; i < length; ++i)
        printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    if (printable)
        return std::string(reinterpret_cast<const char*>(bytes), length);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < length; ++i)
        hex += std::string{kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
    return hex;
}

// A container the test puts on the token.
struct ContainerPreset
{
    std::string name;
    // Each pair is a key id and its key spec. Put copies them to the slots from 0 upwards without
    // checking their number, so a preset may not hold more keys than a container has slots; the
    // table uses four at most.
    std::vector<std::pair<Bytes, int32_t>> keys;
    int index = -1; // no key index in the value
    // -1 leaves the flags out of the value. In the table 3 marks the default container and 1 one
    // that is not the default.
    int flags = -1;
    // Second byte of the object's card link. It is set apart from the index so that a container
    // can occupy a location while its value names no index.
    uint8_t location = 0;
};

// What a step does: record a key (id, key usage) or remove one.
struct ContainerStep
{
    // No default here, so a step has to say which it is: false records the key, true removes it.
    bool remove;
    Bytes id;
    // Passed on when recording and ignored when removing.
    uint8_t usage = 0;
};

struct ContainerCase
{
    // Shown with a failure through SCOPED_TRACE, so it should tell the rows apart.
    const char* name;
    std::vector<ContainerPreset> presets;
    std::vector<ContainerStep> steps;
    // The containers afterwards, in token order:
    // "name #index @location flags=F [id:spec ...]".
    std::vector<std::string> after;
    // The changes the steps made ('C' create, 'S' set, 'D' destroy).
    std::string changes;
    // Text the trace must contain. Null means the trace is not checked, not that it has to be
    // empty.
    const char* trace = nullptr;
};

// The hex text of CountingBytes(20). It serves as the container's name and also as the shown id,
// because ShowBytes turns the same unprintable bytes into the same 40 digits.
const std::string kOberthurHex20 = "000102030405060708090A0B0C0D0E0F10111213";

} // namespace

class OberthurContainers : public StoreToken
{
protected:
    // Builds the value with the library's own encoder. The slots point into the preset's ids, so
    // the preset has to live until the encoding is done; the entry itself is dropped afterwards.
    CK_OBJECT_HANDLE Put(const ContainerPreset& preset)
    {
        OberthurContainer entry{};
        for (size_t i = 0; i < preset.keys.size(); ++i)
            entry.keys[i] = {preset.keys[i].first.data(), preset.keys[i].first.size(), preset.keys[i].second,
                             true};
        // A negative preset number becomes "not set" plus 0. The separate flag is what keeps index
        // 0 apart from no index.
        entry.keyIndexSet = preset.index >= 0;
        entry.keyIndex = preset.index >= 0 ? static_cast<uint32_t>(preset.index) : 0;
        entry.flagsSet = preset.flags >= 0;
        entry.flags = preset.flags >= 0 ? static_cast<uint32_t>(preset.flags) : 0;
        // The encoder takes the room in length and gives back the bytes used. Cutting the buffer
        // to that length keeps trailing zeros out of CKA_VALUE.
        Bytes der(1024);
        uint64_t length = der.size();
        EXPECT_EQ(DerOberthurEncodeContainerInfo(entry, der.data(), &length), kDerOk);
        der.resize(length);
        return PutObject(preset.name, der, preset.location);
    }
    // The token copies every value it is given.
    CK_OBJECT_HANDLE PutObject(std::string name, Bytes der, uint8_t location)
    {
        // PKCS#11 attributes carry plain pointers, so even constants need a variable that lives
        // until Add returns. Name and value are taken by copy because the attribute's pointer is
        // not const.
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        // Containers shows these two bytes as "@CC00" for location 0. As 0xCC is not printable,
        // the link appears in hex whatever the location is.
        uint8_t link[2] = {0xCC, location};
        return Add({{CKA_CLASS, &data, sizeof data},
                    {CKA_TOKEN, &yes, sizeof yes},
                    {CKA_PRIVATE, &no, sizeof no},
                    {CKA_APPLICATION, const_cast<char*>("CSP"), 3},
                    {CKA_LABEL, name.data(), name.size()},
                    {CKA_VALUE, der.data(), der.size()},
                    {CKA_VENDOR_CARD_LINK, link, 2}});
    }
    // The label "old" lets a test see whether recording a container renamed the key. With no
    // CKA_APPLICATION the key stays out of what Containers lists.
    CK_OBJECT_HANDLE PutKey(CK_OBJECT_CLASS keyClass, Bytes id)
    {
        CK_BBOOL yes = CK_TRUE;
        return Add({{CKA_CLASS, &keyClass, sizeof keyClass},
                    {CKA_TOKEN, &yes, sizeof yes},
                    {CKA_ID, id.data(), id.size()},
                    {CKA_LABEL, const_cast<char*>("old"), 3}});
    }
    // Asks for the length with a null pointer first, then for the value. An error at the first
    // call, such as a missing attribute, gives an empty result instead of a failed check.
    Bytes Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        if (WrapperPkcs11().C_GetAttributeValue(m_session, object, &attribute, 1) != CKR_OK)
            return {};
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(WrapperPkcs11().C_GetAttributeValue(m_session, object, &attribute, 1), CKR_OK);
        return value;
    }
    // The container objects of the token as the table's texts.
    std::vector<std::string> Containers()
    {
        // The search goes by the application text alone. A container made by the library therefore
        // shows up in the results only if it carries "CSP" too.
        CK_ATTRIBUTE match[] = {{CKA_APPLICATION, const_cast<char*>("CSP"), 3}};
        CK_OBJECT_HANDLE found[64];
        CK_ULONG count = 0;
        CWrapperPkcs11& p11 = WrapperPkcs11();
        EXPECT_EQ(p11.C_FindObjectsInit(m_session, match, 1), CKR_OK);
        EXPECT_EQ(p11.C_FindObjects(m_session, found, 64, &count), CKR_OK);
        // The search is ended before the values are read, which leaves the session free for
        // another search.
        p11.C_FindObjectsFinal(m_session);
        std::vector<std::string> texts;
        for (CK_ULONG i = 0; i < count; ++i)
        {
            const Bytes label = Read(found[i], CKA_LABEL);
            const Bytes value = Read(found[i], CKA_VALUE);
            const Bytes location = Read(found[i], CKA_VENDOR_CARD_LINK);
            OberthurContainer entry{};
            // A broken value gets a text of its own, so it makes the comparison fail instead of
            // vanishing from the list.
            if (DerOberthurDecodeContainerInfo(value.data(), value.size(), &entry) != kDerOk)
            {
                texts.push_back("undecodable");
                continue;
            }
            // A missing index or missing flags show as "-", which keeps them apart from 0: "B #-
            // @CC01 flags=1 [B>1:1 ]".
            std::string text = std::string(label.begin(), label.end()) + " #" +
                               (entry.keyIndexSet ? std::to_string(entry.keyIndex) : "-") + " @" +
                               ShowBytes(location.data(), location.size()) +
                               " flags=" + (entry.flagsSet ? std::to_string(entry.flags) : "-") + " [";
            // Keys come in slot order and empty slots are passed over. The space after each key is
            // why the expected texts end in " ]".
            for (const OberthurKeySlot& key : entry.keys)
                if (key.set)
                    text += ShowBytes(key.id, key.idLength) + ":" + std::to_string(key.keySpec) + " ";
            text += "]";
            texts.push_back(text);
        }
        return texts;
    }
};

// Each row starts from its own presets, runs its steps and then compares the containers, the
// written changes and, where given, a trace text.
TEST_F(OberthurContainers, TableOfRecordsAndRemovals)
{
    // Used in the row that expects "CSC": the first key creates container 0 as the default, the
    // second key then rewrites it from flags 3 to 1 and creates container 1. The second id, 0x40
    // to 0x53, shows as text in its slot although its container is named by the hex digits.
    const Bytes hex20 = CountingBytes(20);
    // In the row about the lowest index, A holds index 0, B has no index but location 1, and D
    // holds 3, so C gets 2. In the row that expects "SSC", A and B both lose the default flag
    // before C is created with it. The changes are listed in the order they were made.
    const std::vector<ContainerCase> cases = {
        {"name>1 is an exchange key of a new default container",
         {},
         {{false, IdText("Alpha>1")}},
         {"Alpha #0 @CC00 flags=3 [Alpha>1:1 ]"},
         "C"},
        {"name>2 is a signature key",
         {},
         {{false, IdText("Beta>2"), 0x20}},
         {"Beta #0 @CC00 flags=3 [Beta>2:2 ]"},
         "C"},
        {"a binary id of 20 bytes gives its hex text; nonRepudiation a signature key",
         {},
         {{false, hex20, 0x40}, {false, CountingBytes(20, 0x40), 0x80}},
         {kOberthurHex20 + " #0 @CC00 flags=1 [" + kOberthurHex20 + ":2 ]",
          "404142434445464748494A4B4C4D4E4F50515253 #1 @CC01 flags=3 [@ABCDEFGHIJKLMNOPQRS:1 ]"},
         "CSC"},
        {"an id of 32 bytes that is no text changes nothing", {}, {{false, CountingBytes(32)}}, {}, ""},
        {"a second key joins the container of its name",
         {{"Gamma", {{IdText("Gamma>1"), 1}}, 0, 3, 0}},
         {{false, IdText("Gamma>2")}},
         {"Gamma #0 @CC00 flags=3 [Gamma>1:1 Gamma>2:2 ]"},
         "S"},
        {"a fifth key finds no slot and its new container fails the name",
         {{"Gamma", {{IdText("k1"), 1}, {IdText("k2"), 1}, {IdText("k3"), 2}, {IdText("k4"), 2}}, 0, 3, 0}},
         {{false, IdText("Gamma>1")}},
         {"Gamma #0 @CC00 flags=3 [k1:1 k2:1 k3:2 k4:2 ]"},
         "",
         "Oberthur - Label 'Gamma' already used by 0"},
        {"a new container takes the lowest index no other uses, as index or location",
         {{"A", {{IdText("A>1"), 1}}, 0, 1, 0},
          {"B", {{IdText("B>1"), 1}}, -1, 1, 1},
          {"D", {{IdText("D>1"), 1}}, 3, 1, 3}},
         {{false, IdText("C>1")}},
         {"A #0 @CC00 flags=1 [A>1:1 ]", "B #- @CC01 flags=1 [B>1:1 ]", "D #3 @CC03 flags=1 [D>1:1 ]",
          "C #2 @CC02 flags=3 [C>1:1 ]"},
         "C"},
        {"recording a key leaves one default container",
         {{"A", {{IdText("A>1"), 1}}, 0, 3, 0}, {"B", {{IdText("B>1"), 1}}, 1, 3, 1}},
         {{false, IdText("C>2")}},
         {"A #0 @CC00 flags=1 [A>1:1 ]", "B #1 @CC01 flags=1 [B>1:1 ]", "C #2 @CC02 flags=3 [C>2:2 ]"},
         "SSC"},
        {"an unchanged container is not rewritten",
         {{"A", {{IdText("A>1"), 1}}, 0, 3, 0}, {"B", {{IdText("B>1"), 1}}, 1, 1, 1}},
         {{false, IdText("A>1")}},
         {"A #0 @CC00 flags=3 [A>1:1 ]", "B #1 @CC01 flags=1 [B>1:1 ]"},
         ""},
        {"removing the last key deletes the container",
         {{"A", {{IdText("A>1"), 1}}, 0, 3, 0}},
         {{true, IdText("A>1")}},
         {},
         "D"},
        {"removing one of two keys rewrites the container",
         {{"A", {{IdText("A>1"), 1}, {IdText("A>2"), 2}}, 0, 3, 0}},
         {{true, IdText("A>1")}},
         {"A #0 @CC00 flags=3 [A>2:2 ]"},
         "S"},
        {"removing a key no container holds changes nothing",
         {{"A", {{IdText("A>1"), 1}}, 0, 3, 0}},
         {{true, IdText("Z>1")}},
         {"A #0 @CC00 flags=3 [A>1:1 ]"},
         "",
         "Oberthur - Failed to remove key container info"},
    };
    for (const ContainerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // This has to give the row a fresh token and an empty change list: the second row expects
        // Beta alone although the first one left Alpha behind.
        SetMaker("Oberthur Technologies", "IAS ECC");
        // A capture per row, so that a message from an earlier row cannot satisfy this one.
        TraceCapture trace;
        for (const ContainerPreset& preset : c.presets)
            Put(preset);
        // No result is looked at here; success and refusal are told apart by the token, the change
        // letters and the trace.
        for (const ContainerStep& step : c.steps)
            if (step.remove)
                OberthurRemoveKeyContainerInfo(m_session, step.id.data(), step.id.size());
            else
                OberthurSetKeyContainerInfo(m_session, step.usage, step.id.data(), step.id.size());
        EXPECT_EQ(Containers(), c.after);
        EXPECT_EQ(ChangeLetters(), c.changes);
        if (c.trace)
        {
            EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
        }
    }
}

TEST_F(OberthurContainers, UndecodableObjectsAreSkippedAndNotCounted)
{
    // An object that does not decode comes first; sixteen good containers
    // follow.  Were it counted, the sixteenth would not be loaded and the
    // new key would get a container of its own.
    const CK_OBJECT_HANDLE bad = PutObject("Broken", IdText("not der"), 0x20);
    // The number serves as index and location alike, so 0 to 15 are taken. Flags 1 leaves the
    // token without a default container.
    for (int i = 0; i < 16; ++i)
        Put({"N" + std::to_string(i),
             {{IdText("N" + std::to_string(i) + ">1"), 1}},
             i,
             1,
             static_cast<uint8_t>(i)});
    TraceCapture trace;
    OberthurContainerTable table;
    EXPECT_EQ(OberthurFindKeyContainer(m_session, &table), 16u);
    const Bytes id = IdText("Fresh>1");
    // The table now holds sixteen entries and has no room for the name "Fresh", so the label check
    // itself refuses.
    EXPECT_EQ(OberthurCheckLabel(&table, id.data(), id.size(), 1, "Fresh"), CKR_FUNCTION_FAILED);
    OberthurSetKeyContainerInfo(m_session, 0, id.data(), id.size());
    EXPECT_TRUE(trace.Contains("Oberthur - Failed to set key container info"));
    // A refused recording leaves no partial change behind.
    EXPECT_EQ(ChangeLetters(), "");
    // The broken object is neither repaired nor deleted.
    EXPECT_EQ(Read(bad, CKA_VALUE), IdText("not der"));
}

// Recording a container also gives its name to the private and the public key with the same
// CKA_ID. "CSS" is the new container followed by the two labels; a key with another id keeps its
// label.
TEST_F(OberthurContainers, WrittenContainersNameTheirKeys)
{
    const Bytes id = IdText("Signer>2");
    const CK_OBJECT_HANDLE privateKey = PutKey(CKO_PRIVATE_KEY, id);
    const CK_OBJECT_HANDLE publicKey = PutKey(CKO_PUBLIC_KEY, id);
    const CK_OBJECT_HANDLE other = PutKey(CKO_PRIVATE_KEY, IdText("Other>2"));
    OberthurSetKeyContainerInfo(m_session, 0, id.data(), id.size());
    EXPECT_EQ(Read(privateKey, CKA_LABEL), IdText("Signer"));
    EXPECT_EQ(Read(publicKey, CKA_LABEL), IdText("Signer"));
    EXPECT_EQ(Read(other, CKA_LABEL), IdText("old"));
    EXPECT_EQ(ChangeLetters(), "CSS");
}

TEST_F(OberthurContainers, OnlyOberthurIasEccTokensAreTouched)
{
    const Bytes id = IdText("Alpha>1");
    // Maker and model must both fit. Letter case does not matter and a longer model such as "ias
    // ecc v2" is accepted, but "Oberthu" is one letter short and "IAS" lacks the second word.
    const struct
    {
        const char* manufacturer;
        const char* model;
        bool touched;
    } makers[] = {
        {"Oberthur Technologies", "IAS ECC", true},
        {"OBERTHUR", "ias ecc v2", true},
        {"Other Maker", "IAS ECC", false},
        {"Oberthur Technologies", "IAS", false},
        {"Oberthu", "IAS ECC", false},
    };
    for (const auto& maker : makers)
    {
        SCOPED_TRACE(std::string(maker.manufacturer) + " / " + maker.model);
        SetMaker(maker.manufacturer, maker.model);
        HelperPkcs11OberthurSetContainer(kSlot, m_session, 0, id.data(), id.size());
        EXPECT_EQ(ChangeLetters(), maker.touched ? "C" : "");
        // Removing it again through the object's CKA_ID.
        const CK_OBJECT_HANDLE key = PutKey(CKO_PRIVATE_KEY, id);
        // The key was put on the token after the recording, so the recording found no key to
        // rename and its letters stayed at "C".
        HelperPkcs11OberthurRemoveContainer(kSlot, m_session, key);
        EXPECT_EQ(ChangeLetters(), maker.touched ? "CD" : "");
    }
    // An empty id records nothing.
    SetMaker("Oberthur Technologies", "IAS ECC");
    // The pointer is valid here; the length of 0 alone makes the id empty.
    HelperPkcs11OberthurSetContainer(kSlot, m_session, 0, id.data(), 0);
    EXPECT_EQ(ChangeLetters(), "");
}

TEST_F(OberthurContainers, AValueThatOutgrowsItsRoomIsRefusedUnwritten)
{
    // Four keys of 200 bytes need more than the 256 bytes a new container
    // gets for its value.
    std::vector<Bytes> ids;
    for (uint8_t i = 0; i < 4; ++i)
        ids.push_back(CountingBytes(200, i));
    // The table is filled by hand, without recording. Its slots point into ids, which therefore
    // has to outlive both updates.
    OberthurContainerTable table;
    OberthurContainer& entry = table.entries[0];
    // Four bytes hold "Big" and its ending zero. The test does not free them itself.
    entry.name = static_cast<char*>(std::malloc(4));
    std::memcpy(entry.name, "Big", 4);
    for (size_t i = 0; i < 4; ++i)
        entry.keys[i] = {ids[i].data(), ids[i].size(), 1, true};
    // Marks the entry as a new object to write, which gives the "C" at the end.
    entry.state = kOberthurCreate;
    EXPECT_EQ(OberthurUpdateKeyContainers(m_session, &table), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(m_trace.Contains("Oberthur - Failed to update key container infos"));
    EXPECT_EQ(ChangeLetters(), "");
    // One key fits and is written.
    for (size_t i = 1; i < 4; ++i)
        entry.keys[i] = OberthurKeySlot{};
    // The state is not set again: after the refusal the entry still counts as one to create, so
    // the smaller value can be written from the same table.
    EXPECT_EQ(OberthurUpdateKeyContainers(m_session, &table), CKR_OK);
    EXPECT_EQ(ChangeLetters(), "C");
}
