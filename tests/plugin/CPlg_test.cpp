// The engine object itself: what Clear resets and what it keeps, field by
// field; the field selection of enumeration items; secret names; the flag
// names.
#include "plugin/CPlg.h"
#include "plugin/support/PlgFixture.h"

#include <functional>

namespace
{

// The engine with its record open to the test.
class ProbePlg : public CPlg
{
public:
    using CPlg::m_activeSlot;
    using CPlg::m_asyncResult;
    using CPlg::m_audit;
    using CPlg::m_cachedLists;
    using CPlg::m_challenge;
    using CPlg::m_dialogSettings;
    using CPlg::m_download;
    using CPlg::m_downloadData;
    using CPlg::m_enumLimit;
    using CPlg::m_hasRemainder;
    using CPlg::m_initialised;
    using CPlg::m_invokeThread;
    using CPlg::m_invokeWait;
    using CPlg::m_lastResult;
    using CPlg::m_maxResponse;
    using CPlg::m_messageLink;
    using CPlg::m_messageText;
    using CPlg::m_messageTitle;
    using CPlg::m_messageType;
    using CPlg::m_mimeType;
    using CPlg::m_objects;
    using CPlg::m_parent;
    using CPlg::m_passportFiles;
    using CPlg::m_passwords;
    using CPlg::m_path;
    using CPlg::m_pendingMethod;
    using CPlg::m_pinPad;
    using CPlg::m_post;
    using CPlg::m_postData;
    using CPlg::m_profile;
    using CPlg::m_remainder;
    using CPlg::m_sessions;
    using CPlg::m_slotEvents;
    using CPlg::m_slots;
    using CPlg::m_timeout;
    using CPlg::m_tokenSkip;
    using CPlg::m_workingDirectory;
};

int Download(void*, const char*, const unsigned char**, intptr_t*)
{
    return 0;
}
int Post(void*, const char*, const char*, const char*, intptr_t)
{
    return 0;
}

using CPlgClear = PlgHandleTest;

} // namespace

// Runs each row on an engine of its own: set a field, confirm that the value is there, call Clear,
// then see whether it is still there. A new field of the engine needs a row here, with the kept
// flag stating which side of Clear it belongs to.
TEST_F(CPlgClear, ResetsThePerOperationFieldsAndKeepsTheRest)
{
    struct Field
    {
        const char* name;
        std::function<void(ProbePlg&)> set;     // a value other than the default
        // Must be false for the default, or a field that was reset would look kept. Where a row
        // covers several values, kept rows join them with && so that losing one fails the row, and
        // reset rows join them with || so that one survivor fails it.
        std::function<bool(ProbePlg&)> changed; // still that value
        // True if the value has to outlive Clear, false if Clear has to drop it.
        bool kept;
    };
    // Some rows write the field directly, others go through SetProperty and so depend on its
    // conversion too: "/opt/uvn" is stored with a closing slash, and "0x5" is read as 5. The
    // property "Type" feeds two fields with opposite fates: "application/x-uvn" lands in the MIME
    // type, which is kept, while "Question" becomes message type 32, which is reset. The
    // initialised row has an empty setter because Initialize has already raised that flag.
    const Field fields[] = {
        {"active slot", [](ProbePlg& p) { p.m_activeSlot = 101; },
         [](ProbePlg& p) { return p.m_activeSlot == 101; }, true},
        {"initialised", [](ProbePlg&) {}, [](ProbePlg& p) { return p.m_initialised.load(); }, true},
        {"callbacks",
         [](ProbePlg& p)
         {
             // Initialize was given only null pointers, so callbacks found after Clear can only be
             // the ones set here. The engine's own address serves as user data because the check
             // merely asks for a non-null pointer.
             p.m_download = &Download;
             p.m_downloadData = &p;
             p.m_post = &Post;
             p.m_postData = &p;
         },
         [](ProbePlg& p)
         { return p.m_download == &Download && p.m_downloadData && p.m_post == &Post && p.m_postData; },
         true},
        {"audit", [](ProbePlg& p) { p.m_audit = "/tmp/audit.txt"; },
         [](ProbePlg& p) { return !p.m_audit.empty(); }, true},
        {"working directory", [](ProbePlg& p) { p.SetProperty("WorkingDirectory", "/opt/uvn"); },
         [](ProbePlg& p) { return p.m_workingDirectory == "/opt/uvn/"; }, true},
        {"MIME type", [](ProbePlg& p) { p.SetProperty("Type", "application/x-uvn"); },
         [](ProbePlg& p) { return p.m_mimeType == "application/x-uvn"; }, true},
        {"parent window", [](ProbePlg& p) { p.SetParentWnd(7); }, [](ProbePlg& p) { return p.m_parent == 7; },
         true},
        {"slot list",
         [](ProbePlg& p) {
             // Only the length is compared afterwards, so this row shows that Clear leaves the
             // list at two entries and says nothing about their values.
             p.m_slots = {1, 100};
         },
         [](ProbePlg& p) { return p.m_slots.size() == 2; }, true},
        {"session table size",
         [](ProbePlg& p) {
             p.m_sessions = {0, 0};
         },
         [](ProbePlg& p) { return p.m_sessions.size() == 2; }, true},
        {"cached lists", [](ProbePlg& p) { p.m_cachedLists[3] = {"cert"}; },
         [](ProbePlg& p) { return !p.m_cachedLists[3].empty(); }, true},
        {"token skip", [](ProbePlg& p) { p.m_tokenSkip = 2; }, [](ProbePlg& p) { return p.m_tokenSkip == 2; },
         true},
        {"slot-event counter", [](ProbePlg& p) { p.m_slotEvents = 5; },
         [](ProbePlg& p) { return p.m_slotEvents == 5; }, true},
        {"MaxResponse", [](ProbePlg& p) { p.SetProperty("MaxResponse", "4"); },
         [](ProbePlg& p) { return p.m_maxResponse == 4; }, true},
        {"held remainder",
         [](ProbePlg& p)
         {
             p.m_remainder = "rest";
             p.m_hasRemainder = true;
         },
         [](ProbePlg& p) { return p.m_hasRemainder && p.m_remainder == "rest"; }, true},
        {"last result", [](ProbePlg& p) { p.BoolText(true); },
         [](ProbePlg& p) { return !p.m_lastResult.empty(); }, false},
        {"Profile", [](ProbePlg& p) { p.m_profile = "PIV"; },
         [](ProbePlg& p) { return !p.m_profile.empty(); }, false},
        {"dialog settings", [](ProbePlg& p) { p.m_dialogSettings = "x"; },
         [](ProbePlg& p) { return !p.m_dialogSettings.empty(); }, false},
        {"path", [](ProbePlg& p) { p.m_path = "/tmp/x"; }, [](ProbePlg& p) { return !p.m_path.empty(); },
         false},
        {"challenge", [](ProbePlg& p) { p.m_challenge = "0102"; },
         [](ProbePlg& p) { return !p.m_challenge.empty(); }, false},
        {"passwords",
         [](ProbePlg& p)
         {
             // The reference is needed to fill the stored entries and not copies of them. Filling
             // every entry lets the check notice any single one that Clear passes over.
             for (std::string& password : p.m_passwords)
                 password = "1234";
         },
         [](ProbePlg& p)
         {
             // One password left over is enough to report the value as still present, which fails
             // this row after Clear.
             for (std::string& password : p.m_passwords)
                 if (!password.empty())
                     return true;
             return false;
         },
         false},
        {"message type", [](ProbePlg& p) { p.SetProperty("Type", "Question"); },
         [](ProbePlg& p) { return p.m_messageType == 32; }, false},
        {"message title and text",
         [](ProbePlg& p)
         {
             p.m_messageTitle = "t";
             p.m_messageText = "x";
         },
         [](ProbePlg& p) { return !p.m_messageTitle.empty() || !p.m_messageText.empty(); }, false},
        {"message link", [](ProbePlg& p) { p.m_messageLink = true; },
         [](ProbePlg& p) { return p.m_messageLink; }, false},
        {"ePassport files", [](ProbePlg& p) { p.m_passportFiles[4] = "/tmp/face.jpg"; },
         [](ProbePlg& p) { return !p.m_passportFiles[4].empty(); }, false},
        {"object table",
         [](ProbePlg& p) {
             p.m_objects = {3, 4};
         },
         [](ProbePlg& p) { return !p.m_objects.empty(); }, false},
        {"time-out", [](ProbePlg& p) { p.m_timeout = 30; }, [](ProbePlg& p) { return p.m_timeout != 0; },
         false},
        {"InvokeWait", [](ProbePlg& p) { p.SetProperty("InvokeWait", "2"); },
         [](ProbePlg& p) { return p.m_invokeWait == 2; }, false},
        {"InvokeThread", [](ProbePlg& p) { p.SetProperty("InvokeThread", "yes"); },
         [](ProbePlg& p) { return p.m_invokeThread; }, false},
        {"PIN pad", [](ProbePlg& p) { p.SetProperty("PinPad", "TRUE"); },
         [](ProbePlg& p) { return p.m_pinPad.load(); }, false},
        {"EnumLimit", [](ProbePlg& p) { p.SetProperty("EnumLimit", "0x5"); },
         [](ProbePlg& p) { return p.m_enumLimit == 5; }, false},
        {"asynchronous invoke",
         [](ProbePlg& p)
         {
             p.m_pendingMethod = "Sign";
             p.m_asyncResult = 6;
         },
         [](ProbePlg& p) { return !p.m_pendingMethod.empty() || p.m_asyncResult != 0; }, false},
    };
    for (const Field& field : fields)
    {
        SCOPED_TRACE(field.name);
        // A fresh engine for each row keeps the values set by earlier rows from influencing this
        // one.
        ProbePlg engine;
        ASSERT_EQ(engine.Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        field.set(engine);
        // Without this check a reset row could pass for the wrong reason: a setter with no effect
        // leaves the value absent, which is also what the row expects after Clear.
        ASSERT_TRUE(field.changed(engine)) << "the setting did not take";
        engine.Clear();
        EXPECT_EQ(field.changed(engine), field.kept);
        // Comes after the comparison, so that the result shows the effect of Clear alone.
        engine.Finalize();
    }
}

// Bit n of the mask selects field n, counted from 0 at the left. Mask 5 is binary 101, so
// "a;b;c;d" gives fields 0 and 2, "a;c".
TEST(CPlgFields, EnumLimitKeepsTheChosenFields)
{
    struct Case
    {
        const char* item;
        uint32_t mask;
        const char* expected;
    };
    // A field that is not selected leaves no separator behind, so mask 8 gives "d" and not ";;;d".
    // A selected field that is empty does hold its place, unless it stands at the end: "a;b" with
    // 4 | 1 first gives "a;" and is then trimmed to "a".
    const Case cases[] = {
        {"a;b;c;d", 5, "a;c"},    {"a;b;c;d", 3, "a;b"},
        {"a;b;c;d", 8, "d"},      {"a;b;c;d", 0xFFFFFFFF, "a;b;c;d"},
        {"a;b", 4 | 1, "a"},      // a field the item lacks adds only its ';'
        {"a;b", 4 | 8 | 2, "b"},  // and trailing ';' go
        {";b;c", 3, ";b"},        // an empty first field stays
        {"only", 0x80000000, ""}, // the 32nd field
        {"a;;c", 7, "a;;c"},      // an empty field inside keeps its place
    };
    for (const Case& c : cases)
    {
        // The mask is part of the trace because the same item appears in several rows.
        SCOPED_TRACE(std::string(c.item) + " / " + std::to_string(c.mask));
        EXPECT_EQ(CPlg::SelectFields(c.item, c.mask), c.expected);
    }
}

// The second argument of IsSecretName is true for writing a property and false for reading it. The
// engine is not initialised here, so the lookup has to work without that.
TEST(CPlgFields, SecretNames)
{
    CPlg engine;
    struct Case
    {
        const char* name;
        bool write;
        bool read;
    };
    // Letter case does not matter, and a name may carry a suffix after '|'. The match is not a
    // plain prefix or suffix test: "Passwords" and "KeyData" are ordinary names although they
    // begin with secret ones, and so is "PublicData" although it ends in "Data". "Data" is the one
    // row where the directions differ, being secret only when read.
    const Case cases[] = {
        {"Password", true, true},
        {"newpassword", true, true},
        {"ConfirmPassword", true, true},
        {"UnlockPassword", true, true},
        {"ImportPassword", true, true},
        {"OneTimePassword", true, true},
        {"SEED", true, true},
        {"Key", true, true},
        {"DeviceID", true, true},
        {"CacheEntry", true, true},
        {"Cache|x", true, true},
        {"PrivateData|1", true, true},
        {"privatedata", true, true},
        {"Protected|mail", true, true},
        {"Data", false, true},
        {"PublicData", false, false},
        {"KeyData", false, false},
        {"Passwords", false, false},
        {"Signature", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine.IsSecretName(c.name, true), c.write);
        EXPECT_EQ(engine.IsSecretName(c.name, false), c.read);
    }
}

// GetFlagByName returns whether the name is known and hands back the flag's bit and the parsed
// value through its two pointers.
TEST(CPlgFields, FlagNamesAndTheirValues)
{
    CPlg engine;
    struct Case
    {
        const char* name;
        const char* value;
        bool known;
        uint32_t bit;
        bool on;
    };
    // Being known and being on are separate: "2", "on" and " 1" with its leading space all count
    // as off, yet the name is still found and its bit reported. "Extractable" and "Exportable"
    // share bit 0x80. "Base" shows that the beginning of a known name is not enough.
    const Case cases[] = {
        {"Base64", "1", true, 0x2, true},
        {"urlencode", "TRUE", true, 0x4, true},
        {"Extractable", "yes", true, 0x80, true},
        {"Exportable", "0", true, 0x80, false},
        {"Detached", "2", true, 0x800, false},
        {"Dialog", "on", true, 0x800000, false},
        {"IncludeCaCert", " 1", true, 0x10, false},
        {"Digested", "Yes", true, 0x400000, true},
        {"Base", "1", false, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Start values matter for the unknown name, where the row expects 0 and false whether or
        // not the call writes to them.
        uint32_t bit = 0;
        bool on = false;
        EXPECT_EQ(engine.GetFlagByName(c.name, c.value, &bit, &on), c.known);
        EXPECT_EQ(bit, c.bit);
        EXPECT_EQ(on, c.on);
    }
}
