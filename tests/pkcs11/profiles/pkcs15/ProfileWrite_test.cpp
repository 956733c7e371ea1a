// Writing objects of the PKCS#15 profile on the simulated CardOS 4.3 card
// with the PKCS#15 image of tests/data/cardos-pkcs15/ (its CDF and DODF
// given spare room): data objects and certificates created, read back by a
// profile built afresh, deleted; OpenSSL parses every directory file
// written; and a personality that refuses each card write of a create or a
// delete in turn leaves the card's files as they were.
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/profiles/ProfileFactory.h"
#include "pkcs11/profiles/pkcs15/CProfilePKCS15.h"

#include "Pkcs15CardSupport.h"
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using cardsim::Bytes;
using profile_test::Asn1Parse;

using Snapshot = std::map<std::string, Bytes>;

// Walks the simulated card's file tree directly, without the profile. The key is the chain of file
// ids from the root, so file 4405 below 5015 lands under "3F0050154405". A DF gets no entry of its
// own, so two trees that differ only in an empty DF give equal snapshots.
void Collect(const cardsim::File& file, const std::string& prefix, Snapshot* out)
{
    // Four hex digits and the terminator. The zero padding keeps each level four characters wide,
    // so the joined path can be split only one way.
    char id[5];
    std::snprintf(id, sizeof id, "%04X", file.fid);
    const std::string path = prefix + id;
    if (!file.IsDf())
        (*out)[path] = file.content;
    for (const auto& child : file.Children())
        Collect(*child, path, out);
}

// The directory objects of a file, up to the end mark.
Bytes Objects(const Bytes& file)
{
    // Steps from one SEQUENCE to the next and stops at the first byte that is not 0x30, so zero
    // fill and erased space both end the walk. For 30 03 02 01 05 00 the walk goes to offset 5,
    // meets 00 and returns the first five bytes.
    size_t at = 0;
    while (at + 2 <= file.size() && file[at] == 0x30)
    {
        size_t length = file[at + 1];
        size_t header = 2;
        // Long form of the DER length: the low seven bits count the length bytes that follow. With
        // 30 82 01 10 the count is 2, the length becomes 0x0110 = 272 and the header 4, so the
        // next object starts 276 bytes further on.
        if (length & 0x80)
        {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = length << 8 | file[at + 2 + i];
            header += count;
        }
        at += header + length;
    }
    // The last length may point past the end of the file; the cut then falls at the file's end.
    return Bytes(file.begin(), file.begin() + static_cast<long>(std::min(at, file.size())));
}

// Borrows and does not copy: the result holds the size and the address of the string's characters,
// so the string has to outlive it and stay unchanged while it is in use.
ProfileBytes View(const std::string& text)
{
    return ProfileBytes{text.size(), reinterpret_cast<const uint8_t*>(text.data())};
}

// What the tests keep of a listed data object: the label to compare by, and the path to hand back
// to the profile for reading or deleting it.
struct Listed
{
    std::string label;
    CardPath path;
};

// Each test calls MakeCard and then Open before it touches the profile. Assertions look from two
// sides: App() and Files() show what is really on the card, while DataObjects() and Certificates()
// show what the profile believes is there.
class WriteCard : public profile_test::RefusingPkcs15Card
{
protected:
    // The card writes: UPDATE BINARY, CREATE FILE, PUT DATA, DELETE FILE.
    void MakeCard()
    {
        MakeRefusingCard({0xD6, 0xE0, 0xDA, 0xE4});
        // A fatal assertion inside a helper ends only that helper, so the failure has to be asked
        // for here; otherwise the lines below would work on a card that was not made.
        if (HasFatalFailure())
            return;
        // Gives the CDF (4403) and DODF (4405) room for new entries. The existing bytes stay in
        // front, and the zeros added behind them are not 0x30, so Objects() still finds the same
        // end.
        App().Child(0x4403)->content.resize(1024, 0x00);
        App().Child(0x4405)->content.resize(1024, 0x00);
    }
    // Drops the current profile and builds another, so that what is listed afterwards comes from
    // the card and not from memory. The login is part of it and may itself write: on a card
    // without update information it creates an update object. Snapshots meant as a baseline are
    // therefore taken after this call.
    bool Open()
    {
        Close();
        if (!OpenProfile())
            return false;
        // Starts from an empty record, so nothing from a login to the previous profile or card
        // carries over.
        pin = PinRecord{};
        pin.pinType = CARD_PIN_USER1;
        pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
        if (profile->VerifyPin(&pin, true) != CKR_OK)
            return false;
        // From here on the record says "verified" but carries no digits, so the calls that get
        // &pin depend on the login made above.
        pin.verified = 1;
        pin.SetValue(nullptr, 0);
        return true;
    }
    // Comparing two of these with == compares the set of file paths and the bytes of each file, so
    // a leftover file, a missing file and a changed byte all show up.
    Snapshot Files()
    {
        Snapshot out;
        Collect(card->Files().Mf(), "", &out);
        return out;
    }
    // Lists by calling LoadDataObjects again and again with the same counter, which carries the
    // position between calls. The first code other than CKR_OK ends the list, so an error part way
    // looks like a shorter list, not like a failure.
    std::vector<Listed> DataObjects()
    {
        std::vector<Listed> out;
        uint64_t counter = 0;
        // The bound only keeps a listing that does not end from hanging the test.
        for (int guard = 0; guard < 200; ++guard)
        {
            Listed item;
            uint64_t cardId = 0, flags = 0;
            ProfileBytes label, application, objectId;
            const CK_RV rv = profile->LoadDataObjects(&cardId, &item.path, &label, &application, &objectId,
                                                      &flags, &counter, &pin);
            if (rv != CKR_OK)
                break;
            // Copies the label into the item's own string, so the result does not depend on bytes
            // the profile handed out.
            item.label.assign(reinterpret_cast<const char*>(label.data), label.length);
            out.push_back(item);
        }
        return out;
    }
    // Same scheme as DataObjects(), with its own counter, but LoadCertificates takes no PIN.
    // Labels come in listing order, which lets a test look for a new certificate at the back.
    std::vector<std::string> Certificates()
    {
        std::vector<std::string> out;
        uint64_t counter = 0;
        for (int guard = 0; guard < 200; ++guard)
        {
            CardPath path;
            uint64_t type = 0, flags = 0;
            ProfileBytes id, label;
            if (profile->LoadCertificates(&type, &path, &id, &label, &flags, &counter) != CKR_OK)
                break;
            out.emplace_back(reinterpret_cast<const char*>(label.data), label.length);
        }
        return out;
    }
    std::vector<std::string> Labels(const std::vector<Listed>& items)
    {
        std::vector<std::string> out;
        for (const Listed& item : items)
            out.push_back(item.label);
        return out;
    }
    // Creates one fixed object with a 23-byte value and no object id. The three views point into
    // the local strings, which live until the call returns. On success the path names the new
    // object's file in its last two bytes.
    CK_RV CreateData(CardPath* path)
    {
        const std::string label = "Written data", application = "Writer test",
                          value = "value of the new object";
        const ProfileBytes l = View(label), a = View(application), v = View(value);
        return profile->CreateDataObject(PKCS15_OBJECT_DATA, &l, &a, nullptr, &v, 0, &pin, path);
    }

    // Filled by Open() and passed to the profile calls; it has meaning only after Open() has
    // returned true.
    PinRecord pin;
};

TEST_F(WriteCard, DataObjectIsWrittenListedAfreshAndDeleted)
{
    MakeCard();
    ASSERT_TRUE(Open());
    // Only the objects are kept, not the whole file, so the comparison after the deletion does not
    // depend on what the spare room behind them holds.
    const Bytes dodfBefore = Objects(App().Child(0x4405)->content);
    const std::vector<std::string> before = Labels(DataObjects());

    CardPath path;
    ASSERT_EQ(CreateData(&path), CKR_OK);
    ASSERT_GE(path.length, 2u);
    // The last two path bytes are the file id, high byte first: 46 02 gives 0x4602. The length
    // check above keeps both indexes inside the path.
    const uint16_t fid = static_cast<uint16_t>(path.path[path.length - 2] << 8 | path.path[path.length - 1]);
    ASSERT_NE(App().Child(fid), nullptr);
    const std::string value = "value of the new object";
    EXPECT_EQ(App().Child(fid)->content, Bytes(value.begin(), value.end()));
    const Bytes dodf = Objects(App().Child(0x4405)->content);
    const std::string parsed = Asn1Parse(dodf);
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":Written data"), std::string::npos) << parsed;
    // The old objects must still stand at the front, byte for byte: the new entry is appended and
    // nothing before it is rewritten.
    EXPECT_EQ(Bytes(dodf.begin(), dodf.begin() + static_cast<long>(dodfBefore.size())), dodfBefore);

    // A profile built afresh on the card lists it.
    ASSERT_TRUE(Open());
    std::vector<std::string> expected = before;
    expected.push_back("Written data");
    const std::vector<Listed> listed = DataObjects();
    EXPECT_EQ(Labels(listed), expected);
    // Taken from the fresh listing and not from the create call, so the deletion also proves that
    // the path stored in the directory file leads to the object.
    CardPath written = listed.back().path;

    ASSERT_EQ(profile->DestroyDataObject(&written, &pin), CKR_OK);
    EXPECT_EQ(App().Child(fid), nullptr);
    EXPECT_EQ(Objects(App().Child(0x4405)->content), dodfBefore);
    EXPECT_EQ(Labels(DataObjects()), before);
    // Deleting it again: nothing there, success.
    EXPECT_EQ(profile->DestroyDataObject(&written, &pin), CKR_OK);
}

TEST_F(WriteCard, CertificateWithKeyGoesToTheCdfAndReadsBackByteEqual)
{
    MakeCard();
    ASSERT_TRUE(Open());
    // The RSA certificate of the image, written again for key 45.
    const Bytes value = App().Child(0x4301)->content;
    const std::string label = "New certificate";
    const uint8_t id[] = {0x45};
    // The view of the certificate points into the local copy, not into the card's file, so it
    // stays valid whatever the create does to the card's file tree.
    const ProfileBytes l = View(label), i{1, id}, v{value.size(), value.data()};
    CardPath path;
    ASSERT_EQ(profile->CreateCertificate(0, &l, &i, &v, 0, &pin, &path), CKR_OK);
    const std::string parsed = Asn1Parse(Objects(App().Child(0x4403)->content));
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":New certificate"), std::string::npos) << parsed;

    ASSERT_TRUE(Open());
    const std::vector<std::string> certificates = Certificates();
    ASSERT_FALSE(certificates.empty());
    EXPECT_EQ(certificates.back(), label);
    CardSpan out{};
    std::vector<uint8_t> buffer(4096);
    out.data = buffer.data();
    // The length goes in as the room in the buffer and comes back as the number of bytes read; the
    // comparison below uses the returned one.
    out.length = buffer.size();
    CardPath read = path;
    ASSERT_EQ(profile->ReadObjectData(&read, &out, &pin, 0), CKR_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(out.length)), value);

    CardPath gone = path;
    // Cleared first, so that the size checked after the deletion can only have been filled in by
    // DestroyCertificate.
    gone.size = 0;
    ASSERT_EQ(profile->DestroyCertificate(&gone, &pin), CKR_OK);
    EXPECT_EQ(gone.size, value.size());
    EXPECT_EQ(Certificates().size(), certificates.size() - 1);
}

TEST_F(WriteCard, SerialNumberAndLabelGoIntoTokenInfo)
{
    // "12345" and "ABC" are packed one character to a half byte, with F filling the odd half at
    // the end; the decimal one also gets a byte 05 in front. "a-b" is not packed and keeps its
    // character codes.
    EXPECT_EQ(CProfilePKCS15::SerialOctets("12345"), (Bytes{0x05, 0x12, 0x34, 0x5F}));
    EXPECT_EQ(CProfilePKCS15::SerialOctets("ABC"), (Bytes{0xAB, 0xCF}));
    EXPECT_EQ(CProfilePKCS15::SerialOctets("a-b"), (Bytes{'a', '-', 'b'}));

    MakeCard();
    ASSERT_TRUE(Open());
    const std::string serial = "12345", label = "Relabelled token";
    ASSERT_EQ(profile->SetSerialNumber(reinterpret_cast<const uint8_t*>(serial.data()), serial.size(), &pin),
              CKR_OK);
    ASSERT_EQ(profile->SetTokenLabel(reinterpret_cast<const uint8_t*>(label.data()), label.size(), &pin),
              CKR_OK);
    const std::string parsed = Asn1Parse(Objects(App().Child(0x5032)->content));
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("[HEX DUMP]:0512345F"), std::string::npos) << parsed;
    // The label is [0] IMPLICIT UTF8String: OpenSSL shows its tag and length.
    EXPECT_NE(parsed.find("l=  16 prim: cont [ 0 ]"), std::string::npos) << parsed;
    const Bytes& tokenInfo = App().Child(0x5032)->content;
    EXPECT_NE(std::search(tokenInfo.begin(), tokenInfo.end(), label.begin(), label.end()), tokenInfo.end());
    // The manufacturer stays.
    EXPECT_NE(parsed.find(":Atos"), std::string::npos) << parsed;

    ASSERT_TRUE(Open());
    char text[40] = {};
    // In: the room offered, less than the 40 bytes of text. Out: the length of the serial number.
    // Getting "12345" back shows that the leading 05 and the filling F are taken off again.
    uint64_t length = 32;
    ASSERT_EQ(profile->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), "12345");
}

TEST_F(WriteCard, ACardWithoutUpdateObjectGetsOneAtTheNextChange)
{
    MakeCard();
    ASSERT_TRUE(Open());
    std::vector<Listed> listed = DataObjects();
    ASSERT_EQ(listed.back().label, "UpdateCount");
    CardPath update = listed.back().path;
    ASSERT_EQ(profile->DestroyDataObject(&update, &pin), CKR_OK);
    // Checked on the same profile, without reopening: the deletion has to reach its own list as
    // well as the card.
    EXPECT_EQ(DataObjects().back().label, "Signature data");

    // The next login with user PIN 1 finds no update information and
    // writes a new update object.
    ASSERT_TRUE(Open());
    listed = DataObjects();
    ASSERT_EQ(listed.back().label, "UpdateCount");
    const CardPath& made = listed.back().path;
    const uint16_t fid = static_cast<uint16_t>(made.path[made.length - 2] << 8 | made.path[made.length - 1]);
    ASSERT_NE(App().Child(fid), nullptr);
    const Bytes value = App().Child(fid)->content;
    // Two INTEGERs of six bytes each: tag 02, a length byte and four value bytes. That is why the
    // second tag is expected at offset 6 and the total is 12.
    ASSERT_EQ(value.size(), 12u);
    const std::string parsed = Asn1Parse(value);
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_EQ(value[0], 0x02);
    EXPECT_EQ(value[6], 0x02);
    EXPECT_NE(Asn1Parse(Objects(App().Child(0x4405)->content)).find(":UpdateCount"), std::string::npos);
}

TEST_F(WriteCard, ResetTokenEmptiesTheToken)
{
    MakeCard();
    ASSERT_TRUE(Open());
    CardPath path;
    // Gives the reset a file that the card image did not have, so the check covers objects written
    // by the profile too.
    ASSERT_EQ(CreateData(&path), CKR_OK);
    const uint16_t fid = static_cast<uint16_t>(path.path[path.length - 2] << 8 | path.path[path.length - 1]);
    ASSERT_NE(App().Child(fid), nullptr);
    ASSERT_FALSE(Certificates().empty());

    PinRecord so;
    so.pinType = CARD_PIN_SO;
    so.SetValue(reinterpret_cast<const uint8_t*>("87654321"), 8);
    ASSERT_EQ(profile->ResetToken(&so), CKR_OK);
    // The data objects' and certificates' files are gone, every directory
    // file but the AODF is blank, the PINs stay.
    EXPECT_EQ(App().Child(fid), nullptr);
    EXPECT_EQ(App().Child(0x4601), nullptr);
    EXPECT_EQ(App().Child(0x4301), nullptr);
    for (const uint16_t directory : {0x4402, 0x4403, 0x4404, 0x4405})
    {
        const Bytes& content = App().Child(directory)->content;
        // The file has to keep its size and hold the erase byte throughout; the expected value is
        // built from the file's own length.
        EXPECT_EQ(content, Bytes(content.size(), profile->GetEraseByte())) << std::hex << directory;
    }
    EXPECT_NE(Objects(App().Child(0x4401)->content).size(), 0u);
    EXPECT_TRUE(Certificates().empty());
    uint64_t counter = 0, type = 0, flags = 0;
    CardPath key;
    ProfileBytes id, label;
    // With the counter at 0 this asks for the first private key, so any code but CKR_OK means that
    // none is listed.
    EXPECT_NE(profile->LoadPrivateKeys(&type, &key, &id, &label, &flags, &counter, &pin), CKR_OK);

    // Afresh: the user PIN still logs in; its login writes a new update
    // object, the only object of the DODF (the profile's own pseudo data
    // objects come before it).
    ASSERT_TRUE(Open());
    const std::vector<std::string> labels = Labels(DataObjects());
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "UpdateCount");
    for (const char* gone : {"Test data", "Signature data", "Written data"})
        EXPECT_EQ(std::find(labels.begin(), labels.end(), gone), labels.end()) << gone;
    EXPECT_EQ(Asn1Parse(Objects(App().Child(0x4405)->content)).find(":Test data"), std::string::npos);
    EXPECT_TRUE(Certificates().empty());

    // A certificate or data object not on the card: 0 normally, 6 while a
    // reset runs.
    for (const bool during : {true, false})
    {
        SCOPED_TRACE(during ? "during a reset" : "outside a reset");
        const CK_RV expected = during ? CKR_FUNCTION_FAILED : CKR_OK;
        profile->resetting = during;
        const uint8_t noFile[] = {0x3F, 0x00, 0x50, 0x15, 0x4F, 0xFE};
        CardPath certificate, data;
        certificate.SetPath(noFile, sizeof noFile);
        data.SetPath(noFile, sizeof noFile);
        EXPECT_EQ(profile->DestroyCertificate(&certificate, &pin), expected);
        EXPECT_EQ(profile->DestroyDataObject(&data, &pin), expected);
    }
}

// A directory file with a reset value starts with it after a reset, the
// rest blank; the others are blank throughout.
TEST_F(WriteCard, ResetTokenStartsDirectoryFilesWithTheirResetValues)
{
    MakeCard();
    ASSERT_TRUE(Open());
    ScopedEnvironment environment;
    // Left of the equals sign stands the full path of directory file 4402, right of it the bytes
    // in hex that the file must start with. It has to be set before ResetToken runs.
    environment.Set("uvnreset", "3f0050154402=A0030102FF");
    PinRecord so;
    so.pinType = CARD_PIN_SO;
    so.SetValue(reinterpret_cast<const uint8_t*>("87654321"), 8);
    ASSERT_EQ(profile->ResetToken(&so), CKR_OK);
    const uint8_t erase = profile->GetEraseByte();
    const Bytes& prkdf = App().Child(0x4402)->content;
    // Makes sure there is something behind the five reset bytes; the two ranges below split the
    // file at that offset.
    ASSERT_GT(prkdf.size(), 5u);
    EXPECT_EQ(Bytes(prkdf.begin(), prkdf.begin() + 5), (Bytes{0xA0, 0x03, 0x01, 0x02, 0xFF}));
    EXPECT_EQ(Bytes(prkdf.begin() + 5, prkdf.end()), Bytes(prkdf.size() - 5, erase));
    for (const uint16_t directory : {0x4403, 0x4404, 0x4405})
    {
        const Bytes& content = App().Child(directory)->content;
        EXPECT_EQ(content, Bytes(content.size(), erase)) << std::hex << directory;
    }
}

TEST_F(WriteCard, LabelsAndValuesChange)
{
    MakeCard();
    ASSERT_TRUE(Open());
    CardPath path;
    ASSERT_EQ(CreateData(&path), CKR_OK);
    const uint16_t oldFid =
        static_cast<uint16_t>(path.path[path.length - 2] << 8 | path.path[path.length - 1]);

    const std::string label = "Renamed data";
    const ProfileBytes l = View(label);
    // The profile gets a copy, so the path from the create call is still unchanged for the
    // SetValue further down.
    CardPath named = path;
    ASSERT_EQ(profile->SetLabel(CKO_DATA, &named, &l, &pin), CKR_OK);
    // A certificate's value is read-only; an object that is not there has
    // no label to change.
    const ProfileBytes v = View("x");
    CardPath certificate;
    const uint8_t certificatePath[] = {0x3F, 0x00, 0x50, 0x15, 0x43, 0x01};
    certificate.SetPath(certificatePath, sizeof certificatePath);
    EXPECT_EQ(profile->SetValue(CKO_CERTIFICATE, &certificate, &v, &pin), CKR_ATTRIBUTE_READ_ONLY);
    CardPath nowhere;
    const uint8_t nowherePath[] = {0x3F, 0x00, 0x50, 0x15, 0x49, 0x99};
    nowhere.SetPath(nowherePath, sizeof nowherePath);
    EXPECT_EQ(profile->SetLabel(CKO_DATA, &nowhere, &l, &pin), CKR_ATTRIBUTE_READ_ONLY);

    // A longer value moves the object to new storage; the old file goes.
    const std::string longer = "a longer value than the one the object was created with";
    const ProfileBytes value = View(longer);
    CardPath moved = path;
    // The new value has 55 bytes where the old file was made for 23, so it cannot be written in
    // place. The test then expects the old file id to be gone from the card.
    ASSERT_EQ(profile->SetValue(CKO_DATA, &moved, &value, &pin), CKR_OK);
    EXPECT_EQ(App().Child(oldFid), nullptr);

    // The token label through its pseudo path.
    const std::string tokenLabel = "Label by value";
    const ProfileBytes t = View(tokenLabel);
    CardPath pseudo;
    // No file on the card: through this path SetValue changes the token label, which GetTokenLabel
    // reads back at the end.
    const uint8_t labelPath[] = {0xFF, 0xFF, 0x03};
    pseudo.SetPath(labelPath, sizeof labelPath);
    ASSERT_EQ(profile->SetValue(CKO_DATA, &pseudo, &t, &pin), CKR_OK);

    ASSERT_TRUE(Open());
    const std::vector<Listed> listed = DataObjects();
    ASSERT_EQ(listed.back().label, label);
    CardPath read = listed.back().path;
    std::vector<uint8_t> buffer(256);
    CardSpan out{buffer.size(), buffer.data()};
    ASSERT_EQ(profile->ReadObjectData(&read, &out, &pin, 0), CKR_OK);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(out.length)), longer);
    const std::string parsed = Asn1Parse(Objects(App().Child(0x4405)->content));
    EXPECT_NE(parsed.find("rc=0"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":Renamed data"), std::string::npos) << parsed;
    char text[64] = {};
    EXPECT_EQ(profile->GetTokenLabel(CARD_PIN_USER1, text, sizeof text, false), CKR_OK);
    // Only the start is compared, so text after the label does not matter.
    EXPECT_EQ(std::string(text).find(tokenLabel), 0u) << text;
}

TEST_F(WriteCard, RefusedCardWritesOfCreateAndDeleteLeaveTheFilesAsBefore)
{
    // Each card write of the create refused in turn, on a fresh card, until
    // the create needs no more writes.  A refusal the profile absorbs (the
    // directory write is tried again with the PIN) must end in the object.
    MakeCard();
    ASSERT_TRUE(Open());
    const std::vector<std::string> labels = Labels(DataObjects());
    std::vector<std::string> withNew = labels;
    withNew.push_back("Written data");
    int refusals = 0;
    // The number of the write to refuse, counted from 1. The upper bound only stops the loop
    // should the create never get by with fewer writes.
    for (int at = 1; at < 40; ++at)
    {
        MakeCard();
        ASSERT_TRUE(Open());
        // Taken after the login, which may write by itself, and before arming, so that only the
        // create's own writes are counted and compared.
        const Snapshot before = Files();
        Arm(at);
        CardPath path;
        const CK_RV rv = CreateData(&path);
        Disarm();
        // Fewer writes than the one to be refused means that nothing was refused. If a create
        // takes five writes, rounds 1 to 5 each lose one, and round 6 counts five, expects success
        // and ends the loop.
        if (writes < at)
        {
            EXPECT_EQ(rv, CKR_OK);
            break;
        }
        if (rv == CKR_OK)
        {
            EXPECT_EQ(Labels(DataObjects()), withNew) << "create, write " << at;
            continue;
        }
        ++refusals;
        // Three views must agree after a failure: the card's files, the running profile's list,
        // and the list of a profile opened anew. The second catches an object left in memory, the
        // third one left in a directory file.
        EXPECT_EQ(Files(), before) << "create, write " << at;
        EXPECT_EQ(Labels(DataObjects()), labels) << "create, write " << at;
        ASSERT_TRUE(Open());
        EXPECT_EQ(Labels(DataObjects()), labels) << "create, write " << at << ", afresh";
    }
    EXPECT_GE(refusals, 3); // file creation, its access conditions, value

    // The same for the deletion of the object.
    refusals = 0;
    for (int at = 1; at < 40; ++at)
    {
        MakeCard();
        ASSERT_TRUE(Open());
        CardPath made;
        ASSERT_EQ(CreateData(&made), CKR_OK);
        // Opened again so that the path to delete comes from the card, as for an object made in an
        // earlier session.
        ASSERT_TRUE(Open());
        const std::vector<Listed> listed = DataObjects();
        ASSERT_EQ(Labels(listed), withNew);
        const Snapshot before = Files();
        CardPath path = listed.back().path;
        Arm(at);
        const CK_RV rv = profile->DestroyDataObject(&path, &pin);
        Disarm();
        if (writes < at)
        {
            EXPECT_EQ(rv, CKR_OK);
            break;
        }
        if (rv == CKR_OK)
        {
            EXPECT_EQ(Labels(DataObjects()), labels) << "delete, write " << at;
            continue;
        }
        ++refusals;
        // The snapshot includes the new object's file and directory entry, so a refused deletion
        // must leave both in place, not just one of them.
        EXPECT_EQ(Files(), before) << "delete, write " << at;
        EXPECT_EQ(Labels(DataObjects()), withNew) << "delete, write " << at;
        ASSERT_TRUE(Open());
        EXPECT_EQ(Labels(DataObjects()), withNew) << "delete, write " << at << ", afresh";
    }
    EXPECT_GE(refusals, 1); // the file deletion
}

} // namespace
