// Sessions driven directly on slots served by a scripted token: the login
// state rules, the PIN rules, what each session may see and change of the
// session objects, token objects in read-only sessions, the answers of
// C_GetAttributeValue and the searches.
#include "pkcs11/frontend/Session.h"

#include "foundation/helper/Pattern.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/ModuleFixture.h"
#include "pkcs11/frontend/Slot.h"
#include "pkcs11/objects/CStoreObject.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/objects/ObjectTestSupport.h"
#include "pkcs11/tokens/CToken.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace objtest;

// Puts Session objects on slots whose token the test controls, then checks return codes, session
// states and what reached the token. A test calls Start to write the settings and initialise
// CryptoKi, AddSlot to build a slot around a ScriptedToken, and Open to get a session, in that
// order. The sessions of all slots share one store for session objects, m_objects, while token
// objects go to the token's own store under handles from Session::kTokenObjectBase upwards.
// Writing ScriptedToken::loggedIn changes the login behind the session's back. TearDown undoes the
// setup, sessions before slots.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// Doubles as the value of loggedIn when there is no login. It is also a legal argument of
// IsLoggedIn, so the two uses have to be kept apart there.
constexpr CK_USER_TYPE kNobody = TOKEN_ANY_USER;

CBuffer Pin(const std::string& text)
{
    CBuffer pin;
    // Copies exactly the characters of the text, without a terminating zero, because Login
    // compares by length.
    pin.Assign(text.data(), text.size());
    return pin;
}

// A token with a user and an SO PIN whose login state the test sees and
// sets; its objects live in the token's own store.
class ScriptedToken : public CToken
{
public:
    bool IsLoggedIn(CK_USER_TYPE user, const CBuffer*) override
    {
        // The test against kNobody must stay: asked for TOKEN_ANY_USER with nobody logged in, user
        // == loggedIn would hold, since both are the same constant, and the token would report a
        // login.
        return loggedIn != kNobody && (user == TOKEN_ANY_USER || user == loggedIn);
    }
    CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override
    {
        // Counted before any check, so a refused login counts too. Tests use this to tell a
        // refusal by the token (1) from one the session made itself (0).
        ++logins;
        if (locked)
            return CKR_PIN_LOCKED;
        // Any user type other than CKU_SO is checked against the user PIN.
        const std::string& expected = user == CKU_SO ? soPin : userPin;
        if (std::string(reinterpret_cast<const char*>(pin.data), pin.length) != expected)
            return CKR_PIN_INCORRECT;
        // Reached only with the right PIN. A failed attempt keeps the earlier login, and a
        // successful one replaces it, even one of the other user.
        loggedIn = user;
        return CKR_OK;
    }
    CK_RV Logout() override
    {
        loggedIn = kNobody;
        return CKR_OK;
    }
    CK_RV SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin) override
    {
        pinUser = user;
        pinOld.assign(reinterpret_cast<const char*>(oldPin.data), oldPin.length);
        // The new PIN lands in userPin whatever user was named, and the old PIN is recorded
        // without being compared. Whether a change is allowed is thus decided by the session
        // alone.
        userPin.assign(reinterpret_cast<const char*>(newPin.data), newPin.length);
        return CKR_OK;
    }
    CK_RV CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle) override
    {
        // The unique_ptr gives up the object before Add runs, so from here on the store's Add is
        // responsible for it.
        return m_objects.Add(object.release(), handle);
    }
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override
    {
        if (!m_objects.Get(handle))
            return CKR_OBJECT_HANDLE_INVALID;
        m_objects.Remove(handle);
        return CKR_OK;
    }
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values) override
    {
        MyObject* object = m_objects.Get(handle);
        if (!object)
            return CKR_OBJECT_HANDLE_INVALID;
        // The result is kept so that the Release matching the Get above runs whether or not the
        // copy succeeded.
        const CK_RV rv = object->CopyFrom(values, false);
        m_objects.Release(handle);
        return rv;
    }

    std::string userPin = "1234";
    std::string soPin = "87654321";
    bool locked = false;
    // Starts with nobody logged in. Tests also write it directly to stage a login or an expiry
    // without moving the logins counter.
    CK_USER_TYPE loggedIn = kNobody;
    int logins = 0;
    CK_USER_TYPE pinUser = 0;
    std::string pinOld;
};

// Template for a data object. By default it is a public session object, which needs neither a
// login nor a read-write session.
std::vector<Attribute> DataObject(const std::string& label, bool isPrivate = false, bool isToken = false)
{
    return {{CKA_CLASS, Ulong(CKO_DATA)},
            {CKA_TOKEN, Flag(isToken)},
            {CKA_PRIVATE, Flag(isPrivate)},
            {CKA_LABEL, Text(label)}};
}

// Fixture that owns the slots and sessions of a test. The raw pointers it hands out are borrowed
// and die with the entry in m_slots or m_sessions.
class SessionTest : public ::testing::Test
{
protected:
    // Room for 128 session objects. Tests that fill the store count on this number.
    void SetUp() override { ASSERT_EQ(m_objects.Create(1, 128), CKR_OK); }
    void TearDown() override
    {
        // Sessions go first because they were opened with raw pointers to the slots and to the
        // object store.
        m_sessions.clear();
        m_slots.clear();
        CryptoKi::Global().Finalize();
        // The program path function is set for the whole process, so a test that replaced it would
        // otherwise change the tests after it.
        HelperSetProgramPathFunction(nullptr);
    }

    // CryptoKi holds the settings that sessions read.
    void Start(const std::string& settings = "")
    {
        // The settings have to be written before Initialize, which is what brings them into
        // CryptoKi.
        m_config.Global(settings);
        ASSERT_EQ(CryptoKi::Global().Initialize(nullptr), CKR_OK);
    }
    ScriptedToken* AddSlot(CK_SLOT_ID id)
    {
        // Passed to the slot as a raw pointer and not deleted by the fixture. The pointer returned
        // is for scripting the token only.
        auto* token = new ScriptedToken();
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and so work only
        // in void functions.
        EXPECT_EQ(token->Initialize(id), CKR_OK);
        auto slot = std::make_unique<Slot>();
        CK_SLOT_INFO info{};
        info.flags = CKF_TOKEN_PRESENT;
        EXPECT_EQ(slot->Initialize(id, token, info), CKR_OK);
        m_slots.push_back(std::move(slot));
        return token;
    }
    // Takes the position in m_slots, not the slot ID: the first slot added with ID 1 has index 0.
    // An index out of range throws.
    Slot* SlotOf(size_t index) { return m_slots.at(index).get(); }
    Session* Open(size_t slotIndex, CK_FLAGS flags)
    {
        auto session = std::make_unique<Session>();
        // The handle is incremented before use, so the first session gets 1, and 0, the invalid
        // handle in PKCS#11, is not given out. A failed Open uses up its number.
        const CK_RV rv = session->Open(SlotOf(slotIndex), flags, &m_objects, ++m_nextHandle);
        EXPECT_EQ(rv, CKR_OK);
        if (rv != CKR_OK)
            return nullptr;
        m_sessions.push_back(std::move(session));
        return m_sessions.back().get();
    }
    void Close(Session* session)
    {
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->get() == session)
            {
                // Erasing the unique_ptr destroys the session, and that is how the tests close
                // one. The caller's pointer dangles afterwards. A pointer that is not in the list
                // changes nothing.
                m_sessions.erase(it);
                return;
            }
    }
    static CK_OBJECT_HANDLE Create(Session* session, const std::vector<Attribute>& attributes,
                                   CK_RV expected = CKR_OK)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        // Stays 0 when the call refuses and writes no handle, so callers can test for 0.
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(session->CreateObject(pattern, &handle), expected);
        return handle;
    }
    // Reads the label through GetAttributeValue into a buffer of 64 bytes. Any failure gives an
    // empty string, so a caller that must tell a failure from an empty label passes rv.
    static std::string Label(Session* session, CK_OBJECT_HANDLE object, CK_RV* rv = nullptr)
    {
        char label[64] = {};
        CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof label};
        const CK_RV result = session->GetAttributeValue(object, &attribute, 1, false);
        if (rv)
            *rv = result;
        // The length the call wrote back bounds the string; the value carries no terminating zero.
        return result == CKR_OK ? std::string(label, attribute.ulValueLen) : std::string();
    }
    static CK_RV SetLabel(Session* session, CK_OBJECT_HANDLE object, const std::string& label)
    {
        // CK_ATTRIBUTE has only a non-const value pointer, for reading and writing alike, hence
        // the cast.
        CK_ATTRIBUTE attribute{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        return session->SetAttributeValue(object, &attribute, 1);
    }
    // Every handle a search with the attributes finds, fetched 100 at a time.
    static std::vector<CK_OBJECT_HANDLE> FindAll(Session* session, const std::vector<Attribute>& attributes)
    {
        CAttributes pattern;
        Fill(pattern, attributes);
        EXPECT_EQ(session->FindObjectsInit(pattern), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE handles[100];
        CK_ULONG count = 0;
        // An empty batch marks the end, so one more call follows the last match: 5 matches give a
        // batch of 5 and then one of 0.
        do
        {
            EXPECT_EQ(session->FindObjects(handles, &count, 100), CKR_OK);
            all.insert(all.end(), handles, handles + count);
        } while (count > 0);
        // A null search ends the running one. Without it the next FindObjectsInit on this session
        // would answer CKR_OPERATION_ACTIVE.
        EXPECT_EQ(session->AddSearch(nullptr), CKR_OK);
        return all;
    }
    // The empty template matches everything, so only the session's view decides the answer. It
    // runs a search of its own and must not be called while the session has one open.
    static bool Sees(Session* session, CK_OBJECT_HANDLE object)
    {
        const std::vector<CK_OBJECT_HANDLE> all = FindAll(session, {});
        return std::find(all.begin(), all.end(), object) != all.end();
    }

    PrivateConfiguration m_config;
    // Shared by the sessions of all slots, so keeping slots apart is the session's work, not the
    // store's. Declared before the slots and sessions, it is also destroyed after them.
    CStoreObject m_objects{2};
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<std::unique_ptr<Session>> m_sessions;
    CK_SESSION_HANDLE m_nextHandle = 0;
};

// ---- Login state --------------------------------------------------------------------------

struct LoginCase
{
    const char* name;
    CK_FLAGS flags;
    CK_USER_TYPE before; // logged in before the call
    bool locked;
    CK_USER_TYPE user;
    const char* pin;
    CK_RV expected;
    CK_STATE state;  // afterwards
    int tokenLogins; // calls that reached the token's Login
};

// Runs a table of login cases, each on a new slot with a new token, so that neither a login nor a
// counter carries over from one row to the next.
class LoginTest : public SessionTest
{
protected:
    void Run(const std::vector<LoginCase>& cases)
    {
        for (const LoginCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The ID is the size before the slot is added plus one, and the index used by Open
            // below is the size afterwards minus one: the third case gets ID 3 and index 2.
            ScriptedToken* token = AddSlot(m_slots.size() + 1);
            // Set directly instead of through Login, so that the counter is still 0 when the call
            // under test starts.
            token->loggedIn = c.before;
            token->locked = c.locked;
            Session* session = Open(m_slots.size() - 1, c.flags);
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->Login(c.user, Pin(c.pin)), c.expected);
            EXPECT_EQ(session->GetState(), c.state);
            EXPECT_EQ(token->logins, c.tokenLogins);
        }
    }
};

TEST_F(LoginTest, LoginFollowsTheStateRules)
{
    Start();
    // The last column shows who refused. A wrong or locked PIN is found out by the token (1),
    // while a second login, another user's login and a bad user type are turned down before the
    // token's Login is called (0). The wrong SO PIN is the valid user PIN, so mixing up the two
    // PINs would fail that row.
    Run({
        {"user in R/O", kRO, kNobody, false, CKU_USER, "1234", CKR_OK, CKS_RO_USER_FUNCTIONS, 1},
        {"user in R/W", kRW, kNobody, false, CKU_USER, "1234", CKR_OK, CKS_RW_USER_FUNCTIONS, 1},
        {"SO in R/W", kRW, kNobody, false, CKU_SO, "87654321", CKR_OK, CKS_RW_SO_FUNCTIONS, 1},
        {"wrong user PIN", kRO, kNobody, false, CKU_USER, "9999", CKR_PIN_INCORRECT, CKS_RO_PUBLIC_SESSION,
         1},
        {"wrong SO PIN", kRW, kNobody, false, CKU_SO, "1234", CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION, 1},
        {"locked PIN", kRW, kNobody, true, CKU_USER, "1234", CKR_PIN_LOCKED, CKS_RW_PUBLIC_SESSION, 1},
        {"user twice", kRO, CKU_USER, false, CKU_USER, "1234", CKR_USER_ALREADY_LOGGED_IN,
         CKS_RO_USER_FUNCTIONS, 0},
        {"user while SO", kRW, CKU_SO, false, CKU_USER, "1234", CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
         CKS_RW_SO_FUNCTIONS, 0},
        {"SO while user", kRW, CKU_USER, false, CKU_SO, "87654321", CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
         CKS_RW_USER_FUNCTIONS, 0},
        {"unknown user type", kRW, kNobody, false, 3, "1234", CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION,
         0},
        {"unknown challenge user type", kRW, kNobody, false, 0x80000007UL, "1234", CKR_USER_TYPE_INVALID,
         CKS_RW_PUBLIC_SESSION, 0},
        // Challenge/response goes to the token's own operation, which the
        // scripted token does not have.
        {"challenge/response", kRW, kNobody, false, 0x80000001UL, "1234", CKR_FUNCTION_NOT_SUPPORTED,
         CKS_RW_PUBLIC_SESSION, 0},
    });
}

bool LogonProgram(char* buffer, size_t size)
{
    // snprintf cuts the path to the caller's buffer and terminates it.
    std::snprintf(buffer, size, "%s", "/usr/lib/uvn/winlogon.exe");
    return true;
}

TEST_F(LoginTest, LogonApplicationsVerifyThePinAgain)
{
    // Must come before Start, so that the path is in place when CryptoKi initialises and works out
    // logonApplication.
    HelperSetProgramPathFunction(LogonProgram);
    Start();
    ASSERT_TRUE(CryptoKi::Global().Settings().logonApplication);
    // The rows differ from the ordinary rules in reaching the token although somebody is logged
    // in. The right PIN is still answered with CKR_USER_ALREADY_LOGGED_IN, a wrong one is reported
    // but leaves the login standing, and a user login takes over from the SO.
    Run({
        {"user twice", kRO, CKU_USER, false, CKU_USER, "1234", CKR_USER_ALREADY_LOGGED_IN,
         CKS_RO_USER_FUNCTIONS, 1},
        {"user twice, wrong PIN", kRO, CKU_USER, false, CKU_USER, "0000", CKR_PIN_INCORRECT,
         CKS_RO_USER_FUNCTIONS, 1},
        {"user while SO", kRW, CKU_SO, false, CKU_USER, "1234", CKR_OK, CKS_RW_USER_FUNCTIONS, 1},
    });
}

TEST_F(SessionTest, RequiredUpdateStopsEveryLogin)
{
    Start();
    // Written after CryptoKi was initialised and changed again between the two logins below. The
    // same open session follows both values, so the entry is looked up at login time rather than
    // kept from the start.
    m_config.Local("[Temp]\nUpgradeRequired=1\n");
    ScriptedToken* token = AddSlot(1);
    Session* session = Open(0, kRW);
    EXPECT_EQ(session->Login(CKU_USER, Pin("1234")), CKR_INVALID_VERSION);
    // The refusal comes before the token is asked, so it cannot use up a PIN attempt.
    EXPECT_EQ(token->logins, 0);
    m_config.Local("[Temp]\nUpgradeRequired=0\n");
    EXPECT_EQ(session->Login(CKU_USER, Pin("1234")), CKR_OK);
}

TEST_F(SessionTest, LogoutNeedsALogin)
{
    Start();
    ScriptedToken* token = AddSlot(1);
    Session* session = Open(0, kRO);
    EXPECT_EQ(session->Logout(), CKR_USER_NOT_LOGGED_IN);
    // The login is made on the token only. Logout still succeeds, which shows that the session
    // asks the token instead of remembering its own Login.
    token->loggedIn = CKU_USER;
    EXPECT_EQ(session->Logout(), CKR_OK);
    EXPECT_EQ(session->GetState(), CKS_RO_PUBLIC_SESSION);
}

TEST_F(SessionTest, PinChangesFollowTheState)
{
    Start();
    struct Case
    {
        const char* name;
        CK_FLAGS flags;
        CK_USER_TYPE before;
        CK_RV initPin;
        CK_RV setPin;
    };
    // InitPin depends on the login: only the SO may do it. SetPin depends on the session: any
    // read-write session may do it, logged in or not, and a read-only one may not.
    const Case cases[] = {
        {"R/O public", kRO, kNobody, CKR_USER_NOT_LOGGED_IN, CKR_SESSION_READ_ONLY},
        {"R/O user", kRO, CKU_USER, CKR_USER_NOT_LOGGED_IN, CKR_SESSION_READ_ONLY},
        {"R/W public", kRW, kNobody, CKR_USER_NOT_LOGGED_IN, CKR_OK},
        {"R/W user", kRW, CKU_USER, CKR_USER_NOT_LOGGED_IN, CKR_OK},
        {"R/W SO", kRW, CKU_SO, CKR_OK, CKR_OK},
    };
    CK_SLOT_ID id = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedToken* token = AddSlot(++id);
        token->loggedIn = c.before;
        Session* session = Open(m_slots.size() - 1, c.flags);
        EXPECT_EQ(session->InitPin(Pin("5555")), c.initPin);
        if (c.initPin == CKR_OK)
        {
            // The user PIN is set with an old PIN of ulMinPinLen zeros.
            EXPECT_EQ(token->pinUser, TOKEN_ANY_USER);
            // The PIN given to InitPin arrives as the new PIN.
            EXPECT_EQ(token->userPin, "5555");
        }
        // The old PIN matches only in the SO row, where InitPin has set it. The other read-write
        // rows still hold "1234" and pass because the scripted token does not compare old PINs.
        EXPECT_EQ(session->SetPin(CKU_USER, Pin("5555"), Pin("6666")), c.setPin);
        // Compares two truth values: the new PIN must have reached the token exactly when the call
        // succeeded, so a refused change that still got through fails as well.
        EXPECT_EQ(token->userPin == "6666", c.setPin == CKR_OK);
    }
}

// ---- Session objects ---------------------------------------------------------------------

TEST_F(SessionTest, SessionObjectsBelongToTheirSlotAndTheirLogin)
{
    Start();
    ScriptedToken* tokenA = AddSlot(1);
    // This slot has ID 4 but index 1, and Open below takes the index.
    ScriptedToken* tokenB = AddSlot(4);
    Session* a1 = Open(0, kRW);
    Session* a2 = Open(0, kRO);
    Session* b1 = Open(1, kRW);

    // Private objects need a login.
    Create(a1, DataObject("private A", true), CKR_USER_NOT_LOGGED_IN);
    // Made through a1 alone. The login belongs to the token, which is why a2 can see the private
    // object without a Login of its own.
    ASSERT_EQ(a1->Login(CKU_USER, Pin("1234")), CKR_OK);
    const CK_OBJECT_HANDLE privateA = Create(a1, DataObject("private A", true));
    const CK_OBJECT_HANDLE publicA = Create(a1, DataObject("public A"));
    ASSERT_NE(privateA, 0u);
    ASSERT_NE(publicA, 0u);

    // The other session of the slot shares the login and sees both.
    EXPECT_TRUE(Sees(a2, privateA));
    EXPECT_EQ(Label(a2, privateA), "private A");
    // Another slot's session sees neither, logged in or not.
    EXPECT_FALSE(Sees(b1, publicA));
    // Preset to success so that the failure expected below must have been written by Label.
    CK_RV rv = CKR_OK;
    Label(b1, publicA, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(SetLabel(b1, publicA, "taken"), CKR_OBJECT_HANDLE_INVALID);
    // Logging in on B rules out the missing login as the reason why privateA is not seen: the slot
    // alone hides it.
    ASSERT_EQ(b1->Login(CKU_USER, Pin("1234")), CKR_OK);
    EXPECT_FALSE(Sees(b1, privateA));
    const CK_OBJECT_HANDLE privateB = Create(b1, DataObject("private B", true));

    // A login that ends on the token alone (an expiry, a logout after
    // signing) hides the private objects at once.
    tokenA->loggedIn = kNobody;
    EXPECT_FALSE(Sees(a2, privateA));
    EXPECT_TRUE(Sees(a2, publicA));
    Label(a2, privateA, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    // With the login back the object shows again, so the expiry only hid it and did not delete it.
    tokenA->loggedIn = CKU_USER;
    EXPECT_TRUE(Sees(a2, privateA));

    // Logout on slot A drops A's private objects and keeps B's.
    ASSERT_EQ(a2->Logout(), CKR_OK);
    // Asks the store itself, because a search cannot tell a deleted object from a hidden one.
    EXPECT_FALSE(static_cast<CStore&>(m_objects).Contains(privateA));
    EXPECT_TRUE(Sees(a1, publicA));
    EXPECT_EQ(Label(b1, privateB), "private B");
    EXPECT_EQ(tokenB->loggedIn, CKU_USER);
}

TEST_F(SessionTest, OnlyTheCreatorDestroysAndClosingRemovesItsObjects)
{
    Start();
    AddSlot(1);
    Session* a = Open(0, kRW);
    Session* b = Open(0, kRO);
    const CK_OBJECT_HANDLE object = Create(a, DataObject("mine"));
    const CK_OBJECT_HANDLE kept = Create(a, DataObject("kept"));

    // B can see and change the object but not destroy it, and gets the same answer as for a handle
    // that does not exist.
    EXPECT_EQ(b->DestroyObject(object), CKR_OBJECT_HANDLE_INVALID);
    // Session objects may be read and changed by every session of the slot,
    // read-only ones too.
    EXPECT_EQ(SetLabel(b, object, "changed by B"), CKR_OK);
    EXPECT_EQ(Label(a, object), "changed by B");
    EXPECT_EQ(a->DestroyObject(object), CKR_OK);
    // A second destroy finds nothing: the handle is dead after the first.
    EXPECT_EQ(a->DestroyObject(object), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_FALSE(Sees(b, object));

    // Unmodifiable objects refuse changes.
    std::vector<Attribute> fixed = DataObject("fixed");
    fixed.push_back({CKA_MODIFIABLE, Flag(false)});
    // Made by B on purpose, so that it must outlive the closing of A at the end of the test.
    const CK_OBJECT_HANDLE unmodifiable = Create(b, fixed);
    EXPECT_EQ(SetLabel(a, unmodifiable, "other"), CKR_ATTRIBUTE_READ_ONLY);

    EXPECT_TRUE(Sees(b, kept));
    Close(a);
    EXPECT_FALSE(Sees(b, kept));
    // Confirms that the object has left the shared store and is not merely out of B's sight.
    EXPECT_FALSE(static_cast<CStore&>(m_objects).Contains(kept));
    EXPECT_TRUE(Sees(b, unmodifiable));
}

TEST_F(SessionTest, AHandleThatNamesAnotherSessionsObjectIsNotDestroyed)
{
    Start();
    AddSlot(1);
    Session* a = Open(0, kRW);
    Session* b = Open(0, kRW);
    ASSERT_EQ(a->Login(CKU_USER, Pin("1234")), CKR_OK);
    const CK_OBJECT_HANDLE privateA = Create(a, DataObject("A", true));
    // The logout drops A's object; its handle stays in A's list.
    ASSERT_EQ(a->Logout(), CKR_OK);
    // B makes objects until one gets the handle that A's had.
    CK_OBJECT_HANDLE reused = 0;
    // The limit of 200 lies above the 128 places of the store, leaving room to go round it once,
    // and still ends the loop if the handle does not come back.
    for (int i = 0; i < 200 && reused != privateA; ++i)
    {
        reused = Create(b, DataObject("B"));
        if (reused != privateA)
        {
            // Destroying each miss keeps the store from filling up before the handle returns.
            ASSERT_EQ(b->DestroyObject(reused), CKR_OK);
        }
    }
    ASSERT_EQ(reused, privateA);
    // The handle is still in A's list, so the list alone would allow this. The object now behind
    // the handle is B's, and that must decide.
    EXPECT_EQ(a->DestroyObject(reused), CKR_OBJECT_HANDLE_INVALID);
    // Closing walks into the same trap: removing A's listed handles without checking the owner
    // would take B's object with them.
    Close(a);
    EXPECT_EQ(Label(b, reused), "B");
}

TEST_F(SessionTest, ReadOnlySessionsLeaveTokenObjectsAlone)
{
    Start();
    AddSlot(1);
    Session* ro = Open(0, kRO);
    Session* rw = Open(0, kRW);
    Create(ro, DataObject("token", false, true), CKR_SESSION_READ_ONLY);
    const CK_OBJECT_HANDLE session = Create(ro, DataObject("token", false, false));
    EXPECT_NE(session, 0u);
    // The handle alone tells where an object lives: below kTokenObjectBase it is a session object,
    // from there on a token object.
    EXPECT_LT(session, Session::kTokenObjectBase);

    const CK_OBJECT_HANDLE onToken = Create(rw, DataObject("token", false, true));
    ASSERT_GE(onToken, Session::kTokenObjectBase);
    EXPECT_EQ(Label(ro, onToken), "token");
    // Reading a token object is open to the read-only session, changing it is not. The same change
    // through rw succeeds further down.
    EXPECT_EQ(SetLabel(ro, onToken, "other"), CKR_SESSION_READ_ONLY);
    // Equal values change nothing and pass.
    EXPECT_EQ(SetLabel(ro, onToken, "token"), CKR_OK);
    EXPECT_EQ(ro->DestroyObject(onToken), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(SetLabel(rw, onToken, "other"), CKR_OK);
    EXPECT_EQ(Label(ro, onToken), "other");
    EXPECT_EQ(rw->DestroyObject(onToken), CKR_OK);
    CK_RV rv = CKR_OK;
    Label(ro, onToken, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);

    // Without CKA_CLASS nothing is made.
    Create(rw, {{CKA_LABEL, Text("x")}}, CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(SessionTest, GetAttributeValueAnswersEveryEntry)
{
    Start();
    AddSlot(1);
    Session* session = Open(0, kRW);
    // The key is sensitive, so its 16 bytes must not come back in the answers below.
    const Bytes key(16, 0x5A);
    const CK_OBJECT_HANDLE secret = Create(session, {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
                                                     {CKA_KEY_TYPE, Ulong(CKK_AES)},
                                                     {CKA_TOKEN, Flag(false)},
                                                     {CKA_SENSITIVE, Flag(true)},
                                                     {CKA_LABEL, Text("aes")},
                                                     {CKA_VALUE, key}});
    ASSERT_NE(secret, 0u);

    CK_OBJECT_CLASS objectClass = 0;
    uint8_t value[32];
    char label[2];
    // Mixes one good entry, one length query and three different failures, to show that a failing
    // entry does not stop the ones after it from being answered.
    CK_ATTRIBUTE entries[] = {
        {CKA_CLASS, &objectClass, 16},      // longer than the type: lowered to 8
        {CKA_VALUE, value, sizeof value},   // sensitive
        {CKA_LABEL, nullptr, 0},            // length only
        {CKA_MODULUS, value, sizeof value}, // not an attribute of the object
        {CKA_LABEL, label, sizeof label},   // too small
    };
    // Entries 1, 3 and 4 fail as sensitive, unknown type and too small. The call returns the code
    // of the first of them, entry 1.
    EXPECT_EQ(session->GetAttributeValue(secret, entries, 5, false), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(entries[0].ulValueLen, 8u);
    EXPECT_EQ(objectClass, CKO_SECRET_KEY);
    // All bits set is the PKCS#11 mark for a value that is unavailable. The unknown attribute in
    // entry 3 gets it too.
    EXPECT_EQ(entries[1].ulValueLen, ~CK_ULONG{0});
    EXPECT_EQ(entries[2].ulValueLen, 3u);
    EXPECT_EQ(entries[3].ulValueLen, ~CK_ULONG{0});
    // A buffer that is too small gets the needed length, 3 for "aes", and not the unavailable
    // mark, so the caller can allocate and ask again.
    EXPECT_EQ(entries[4].ulValueLen, 3u);

    // The result is the first failure in template order.
    CK_ATTRIBUTE reordered[] = {{CKA_MODULUS, value, sizeof value}, {CKA_VALUE, value, sizeof value}};
    EXPECT_EQ(session->GetAttributeValue(secret, reordered, 2, false), CKR_ATTRIBUTE_TYPE_INVALID);
    // The sensitive entry is still answered, although the result was settled by the entry before
    // it.
    EXPECT_EQ(reordered[1].ulValueLen, ~CK_ULONG{0});
    CK_ATTRIBUTE small[] = {{CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(session->GetAttributeValue(secret, small, 1, false), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0].ulValueLen, 3u);
    CK_ATTRIBUTE unknown[] = {{CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(session->GetAttributeValue(0x77, unknown, 1, false), CKR_OBJECT_HANDLE_INVALID);
}

// ---- Searches ------------------------------------------------------------------------------

TEST_F(SessionTest, SearchesHandOutEachMatchOnce)
{
    Start();
    AddSlot(1);
    Session* session = Open(0, kRW);
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 3; ++i)
        made.push_back(Create(session, DataObject("find")));
    for (int i = 0; i < 2; ++i)
        made.push_back(Create(session, DataObject("find", false, true)));
    const CK_OBJECT_HANDLE other = Create(session, DataObject("other"));

    CAttributes pattern;
    Fill(pattern, {{CKA_LABEL, Text("find")}});
    CK_OBJECT_HANDLE handles[2];
    CK_ULONG count = 7;
    // Without a started search the call is refused.
    EXPECT_EQ(session->FindObjects(handles, &count, 2), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(session->FindObjectsInit(pattern), CKR_OK);
    // The refused second start must leave the first search as it was; the counts below come from
    // that one.
    EXPECT_EQ(session->FindObjectsInit(pattern), CKR_OPERATION_ACTIVE);
    std::vector<CK_ULONG> counts;
    std::vector<CK_OBJECT_HANDLE> found;
    for (int call = 0; call < 4; ++call)
    {
        ASSERT_EQ(session->FindObjects(handles, &count, 2), CKR_OK);
        counts.push_back(count);
        found.insert(found.end(), handles, handles + count);
    }
    // Three session objects and two token objects match, so slices of 2 give 2, 2, 1 and then 0.
    EXPECT_EQ(counts, (std::vector<CK_ULONG>{2, 2, 1, 0}));
    std::sort(found.begin(), found.end());
    // Both lists are sorted because the order of the matches is not part of this test. A handle
    // given out twice would still make them differ.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(found, made);
    count = 9;
    EXPECT_EQ(session->FindObjects(handles, &count, 0), CKR_OK);
    // A request for no handles succeeds without writing the count, which keeps its 9.
    EXPECT_EQ(count, 9u);
    ASSERT_EQ(session->AddSearch(nullptr), CKR_OK);
    EXPECT_EQ(session->AddSearch(nullptr), CKR_OPERATION_NOT_INITIALIZED);

    // CKA_TOKEN chooses the objects searched; no template finds everything.
    EXPECT_EQ(FindAll(session, {{CKA_TOKEN, Flag(true)}}).size(), 2u);
    // The three session objects labelled "find" and the one labelled "other". With the two token
    // objects that makes the 6 found without a template.
    EXPECT_EQ(FindAll(session, {{CKA_TOKEN, Flag(false)}}).size(), 4u);
    const std::vector<CK_OBJECT_HANDLE> all = FindAll(session, {});
    EXPECT_EQ(all.size(), 6u);
    EXPECT_NE(std::find(all.begin(), all.end(), other), all.end());

    CK_OBJECT_HANDLE first = 0;
    CAttributes unique;
    Fill(unique, {{CKA_LABEL, Text("other")}});
    // Works without FindObjectsInit and leaves no search to end. When nothing matches it fails,
    // unlike FindObjects, which succeeds with a count of 0.
    EXPECT_EQ(session->FindFirstObject(unique, &first), CKR_OK);
    EXPECT_EQ(first, other);
    Fill(unique, {{CKA_LABEL, Text("none")}});
    EXPECT_EQ(session->FindFirstObject(unique, &first), CKR_FUNCTION_FAILED);
}

// The running search of the session drained in slices; between two calls
// `between` runs with the handles returned so far.  Stops after 1000 calls.
std::vector<CK_OBJECT_HANDLE>
Drain(Session* session, CK_ULONG slice,
      const std::function<void(const std::vector<CK_OBJECT_HANDLE>&)>& between = {})
{
    std::vector<CK_OBJECT_HANDLE> all;
    std::vector<CK_OBJECT_HANDLE> handles(slice);
    // The limit turns a search that does not end into a failed comparison instead of a hang. With
    // 128 objects even a slice of 1 needs only 129 calls.
    for (int call = 0; call < 1000; ++call)
    {
        CK_ULONG count = 0;
        EXPECT_EQ(session->FindObjects(handles.data(), &count, slice), CKR_OK);
        EXPECT_LE(count, slice);
        if (count == 0)
            break;
        all.insert(all.end(), handles.begin(), handles.begin() + count);
        // Called after each batch that is not empty, with everything found so far and not just the
        // last batch, so a callback must remember how far it got.
        if (between)
            between(all);
    }
    return all;
}

// Takes its argument by value, so the caller's list keeps the order in which the handles came.
std::vector<CK_OBJECT_HANDLE> Sorted(std::vector<CK_OBJECT_HANDLE> handles)
{
    std::sort(handles.begin(), handles.end());
    return handles;
}

TEST_F(SessionTest, AFullStoreIsListedOnceInSlicesOfAnySize)
{
    Start();
    AddSlot(1);
    Session* session = Open(0, kRW);
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 128; ++i)
        made.push_back(Create(session, DataObject("all")));
    // Create returns 0 on failure, so this makes sure that all 128 objects fitted.
    ASSERT_EQ(std::count(made.begin(), made.end(), 0u), 0);
    CAttributes pattern;
    Fill(pattern, {{CKA_CLASS, Ulong(CKO_DATA)}});
    // A slice of 1 takes 128 calls with a match, 7 ends on a partial batch (18 times 7 is 126,
    // then 2), and 64 ends on a full one, where only the next, empty answer shows the end.
    for (CK_ULONG slice : {1ul, 7ul, 64ul})
    {
        SCOPED_TRACE(slice);
        ASSERT_EQ(session->FindObjectsInit(pattern), CKR_OK);
        const std::vector<CK_OBJECT_HANDLE> found = Drain(session, slice);
        EXPECT_EQ(found.size(), made.size());
        EXPECT_EQ(Sorted(found), Sorted(made));
        // Exhausted, it stays so.
        CK_OBJECT_HANDLE one = 0;
        // Not 0 beforehand, so the 0 expected below must have been written by the call.
        CK_ULONG count = 9;
        EXPECT_EQ(session->FindObjects(&one, &count, 1), CKR_OK);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(session->AddSearch(nullptr), CKR_OK);
    }
}

// The search lists what matched when it started: objects destroyed while it
// runs are passed over without skipping others, objects made meanwhile are
// not found, and a listed handle that a new object took over is handed out
// only when that object matches too.
TEST_F(SessionTest, ASearchKeepsItsListWhileObjectsComeAndGo)
{
    Start();
    ScriptedToken* token = AddSlot(1);
    Session* session = Open(0, kRW);
    std::vector<CK_OBJECT_HANDLE> sessionObjects, tokenObjects;
    // Token objects do not use up the session store: 118 "churn" and 10 "other" session objects
    // fill its 128 places.
    for (int i = 0; i < 10; ++i)
        tokenObjects.push_back(Create(session, DataObject("churn", false, true)));
    for (int i = 0; i < 118; ++i)
        sessionObjects.push_back(Create(session, DataObject("churn")));
    for (int i = 0; i < 10; ++i)
        Create(session, DataObject("other"));
    CAttributes pattern;
    Fill(pattern, {{CKA_LABEL, Text("churn")}});

    // Each found object is destroyed at once: nothing listed is skipped.
    ASSERT_EQ(session->FindObjectsInit(pattern), CKR_OK);
    // Lives outside the callback because the callback sees the whole list every time. Starting
    // from it destroys each handle just once.
    size_t destroyed = 0;
    std::vector<CK_OBJECT_HANDLE> found =
        Drain(session, 7,
              [&](const std::vector<CK_OBJECT_HANDLE>& so)
              {
                  for (; destroyed < so.size(); ++destroyed)
                      EXPECT_EQ(session->DestroyObject(so[destroyed]), CKR_OK);
              });
    ASSERT_EQ(session->AddSearch(nullptr), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all = tokenObjects;
    all.insert(all.end(), sessionObjects.begin(), sessionObjects.end());
    EXPECT_EQ(Sorted(found), Sorted(all));
    // Token objects come first, as the token lists them.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found.begin(), found.begin() + 10), tokenObjects);
    EXPECT_TRUE(FindAll(session, {{CKA_LABEL, Text("churn")}}).empty());

    // Objects not yet handed out are destroyed, and their handles taken
    // over by new objects, matching ones among them.
    sessionObjects.clear();
    tokenObjects.clear();
    // The 10 "other" session objects from before are still there. With the 20 and 98 made here the
    // store holds 128 again, so a new object can only get a place that was freed.
    for (int i = 0; i < 4; ++i)
        tokenObjects.push_back(Create(session, DataObject("churn", false, true)));
    for (int i = 0; i < 20; ++i)
        sessionObjects.push_back(Create(session, DataObject("churn")));
    for (int i = 0; i < 98; ++i)
        Create(session, DataObject("other"));
    ASSERT_EQ(session->FindObjectsInit(pattern), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> made;
    found =
        Drain(session, 3,
              [&](const std::vector<CK_OBJECT_HANDLE>& so)
              {
                  // Acts once, after the first slice. Token objects come first, so that slice is
                  // tokenObjects[0] to [2], and the three objects destroyed below are all still
                  // waiting in the list.
                  if (so.size() != 3)
                      return;
                  for (CK_OBJECT_HANDLE handle : {tokenObjects[3], sessionObjects[10], sessionObjects[19]})
                      EXPECT_EQ(session->DestroyObject(handle), CKR_OK);
                  // The store is full again: the new objects get the
                  // handles just freed.
                  made.push_back(Create(session, DataObject("other")));
                  made.push_back(Create(session, DataObject("churn")));
                  made.push_back(Create(session, DataObject("churn", false, true)));
              });
    ASSERT_EQ(session->AddSearch(nullptr), CKR_OK);
    ASSERT_EQ(made.size(), 3u);
    // The tests below depend on which object took over which handle, so this is settled first: the
    // "other" object has the place of number 10, the "churn" object that of number 19.
    ASSERT_EQ(made[0], sessionObjects[10]);
    ASSERT_EQ(made[1], sessionObjects[19]);
    std::vector<CK_OBJECT_HANDLE> expected = tokenObjects;
    expected.insert(expected.end(), sessionObjects.begin(), sessionObjects.end());
    // Of the 24 listed, 22 remain. The token object is gone and handle 10 now names an object that
    // does not match. Handle 19 stays, because its new object matches the template.
    for (CK_OBJECT_HANDLE handle : {tokenObjects[3], sessionObjects[10]})
        expected.erase(std::find(expected.begin(), expected.end(), handle));
    EXPECT_EQ(Sorted(found), Sorted(expected));
    // The token object made during the search matches the template but was not there at the start.
    // Had it been given the freed, listed handle, it would have been handed out.
    EXPECT_EQ(std::find(found.begin(), found.end(), made[2]), found.end());
    EXPECT_EQ(Label(session, made[0]), "other");
    // Four were made, one destroyed and one added.
    EXPECT_EQ(token->ObjectStore().Count(), 4u);
}

// Runs a search on another thread of the same session: the start's result,
// and the handles found.
std::pair<CK_RV, CK_ULONG> SearchOnAnotherThread(Session* session, const CAttributes& pattern)
{
    // Starts as an error, so a thread that did not get to the search cannot pass for a success.
    std::pair<CK_RV, CK_ULONG> result{CKR_GENERAL_ERROR, 0};
    std::thread(
        [&]
        {
            result.first = session->FindObjectsInit(pattern);
            // With a refused start there is no search of this thread to read or end. Ending one
            // here would hit the caller's search instead.
            if (result.first != CKR_OK)
                return;
            CK_OBJECT_HANDLE handles[16];
            EXPECT_EQ(session->FindObjects(handles, &result.second, 16), CKR_OK);
            EXPECT_EQ(session->AddSearch(nullptr), CKR_OK);
        })
        .join();
    // The thread has been joined, so the result is complete and its references to these locals are
    // finished with. The two threads take turns and do not run at once.
    return result;
}

TEST_F(SessionTest, SearchesArePerSessionUnlessKeptPerThread)
{
    for (bool perThread : {false, true})
    {
        SCOPED_TRACE(perThread ? "per thread" : "per session");
        Start(perThread ? "[Pkcs11]\nSeparateThreadSearch=1\n" : "");
        AddSlot(1);
        // The slot of the first pass stays in m_slots, so the index has to be that of the newest
        // one.
        Session* session = Open(m_slots.size() - 1, kRW);
        for (int i = 0; i < 5; ++i)
            Create(session, DataObject("five"));
        CAttributes pattern;
        Fill(pattern, {{CKA_LABEL, Text("five")}});
        ASSERT_EQ(session->FindObjectsInit(pattern), CKR_OK);
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG count = 0;
        // Leaves the search halfway, with 2 of 5 handed out, while the other thread tries its own.
        ASSERT_EQ(session->FindObjects(handles, &count, 2), CKR_OK);
        EXPECT_EQ(count, 2u);

        const auto other = SearchOnAnotherThread(session, pattern);
        // With one search per session the other thread runs into the open one. With one per thread
        // it starts fresh and finds all 5.
        EXPECT_EQ(other.first, perThread ? CKR_OK : CKR_OPERATION_ACTIVE);
        if (perThread)
        {
            EXPECT_EQ(other.second, 5u);
        }
        // The other thread's search did not move this one on.
        ASSERT_EQ(session->FindObjects(handles, &count, 16), CKR_OK);
        // The 3 left of 5.
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(session->AddSearch(nullptr), CKR_OK);
        // Closing the session takes its five objects out of the shared store, and Finalize lets
        // the next pass initialise with its own settings.
        m_sessions.clear();
        CryptoKi::Global().Finalize();
    }
}

TEST_F(SessionTest, CopyOfACertificateMarksTheOlderOne)
{
    Start();
    AddSlot(1);
    Session* session = Open(0, kRW);
    const Bytes der = MakeCertificate(CertificateSpec{});
    const CK_OBJECT_HANDLE original = Create(session, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                                                       {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)},
                                                       {CKA_TOKEN, Flag(false)},
                                                       {CKA_VALUE, der}});
    ASSERT_NE(original, 0u);
    CAttributes none;
    CK_OBJECT_HANDLE copy = 0;
    // The empty template asks for an unchanged copy, which is how two objects with the same
    // certificate arise.
    ASSERT_EQ(session->CopyObject(original, none, &copy), CKR_OK);
    ASSERT_NE(copy, original);
    auto duplicate = [&](CK_OBJECT_HANDLE object)
    {
        // Neither CK_TRUE nor CK_FALSE, so the answer has to come from the call.
        CK_BBOOL flag = 0xFF;
        CK_ATTRIBUTE attribute{CKA_VENDOR_DUPLICATE, &flag, 1};
        EXPECT_EQ(session->GetAttributeValue(object, &attribute, 1, false), CKR_OK);
        return flag;
    };
    EXPECT_EQ(duplicate(original), CK_TRUE);
    EXPECT_EQ(duplicate(copy), CK_FALSE);

    // A copy may change what may be changed, not what the module decides.
    CAttributes relabel;
    Fill(relabel, {{CKA_LABEL, Text("copy")}});
    // Overwrites the handle of the first copy, which is not needed any more.
    ASSERT_EQ(session->CopyObject(original, relabel, &copy), CKR_OK);
    EXPECT_EQ(Label(session, copy), "copy");
    CAttributes trusted;
    Fill(trusted, {{CKA_TRUSTED, Flag(true)}});
    EXPECT_EQ(session->CopyObject(original, trusted, &copy), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(SessionTest, OpenNeedsASerialSessionAndAToken)
{
    Start();
    AddSlot(1);
    Session session;
    // PKCS#11 requires CKF_SERIAL_SESSION, and asking for read-write alone does not stand in for
    // it.
    EXPECT_EQ(session.Open(SlotOf(0), CKF_RW_SESSION, &m_objects, 1), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    Slot empty;
    CK_SLOT_INFO info{};
    ASSERT_EQ(empty.Initialize(SLOT_EMPTY_ID, nullptr, info), CKR_OK);
    Session onEmpty;
    EXPECT_EQ(onEmpty.Open(&empty, kRO, &m_objects, 2), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO sessionInfo{};
    // The failed Open left the session closed, so it has no information to give.
    EXPECT_EQ(onEmpty.GetInfo(&sessionInfo), CKR_SESSION_CLOSED);

    Session* open = Open(0, kRW);
    // Filled with ones to show that GetInfo writes the 0 itself.
    sessionInfo.ulDeviceError = ~CK_ULONG{0};
    ASSERT_EQ(open->GetInfo(&sessionInfo), CKR_OK);
    EXPECT_EQ(sessionInfo.slotID, 1u);
    EXPECT_EQ(sessionInfo.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(sessionInfo.flags, kRW);
    EXPECT_EQ(sessionInfo.ulDeviceError, 0u);
    CK_TOKEN_INFO tokenInfo;
    SlotOf(0)->Token()->GetTokenInfo(&tokenInfo);
    // The token counts its open read-write sessions. Opening must raise the count and destroying
    // the session must lower it, as the second reading shows.
    EXPECT_EQ(tokenInfo.ulRwSessionCount, 1u);
    Close(open);
    SlotOf(0)->Token()->GetTokenInfo(&tokenInfo);
    EXPECT_EQ(tokenInfo.ulRwSessionCount, 0u);
}

TEST_F(SessionTest, OperationStateWithoutAnEngine)
{
    Start();
    AddSlot(1);
    Session* session = Open(0, kRW);
    CBuffer state;
    ASSERT_EQ(state.Reserve(64), CKR_OK);
    EXPECT_EQ(session->GetOperationState(state), CKR_OPERATION_NOT_INITIALIZED);
    // Too short to hold the mechanism, which is read from offset 32.
    ASSERT_EQ(state.Resize(8), CKR_OK);
    EXPECT_EQ(session->SetOperationState(state, 0, 0), CKR_SAVED_STATE_INVALID);
    // The shortest state that holds a mechanism: 8 bytes at offset 32 end at 40.
    ASSERT_EQ(state.Resize(40), CKR_OK);
    {
        // A mechanism without an engine.
        const CK_MECHANISM_TYPE unknown = CKM_VENDOR_DEFINED | 0x1234;
        std::memcpy(state.data + 32, &unknown, sizeof unknown);
        TraceCapture trace;
        EXPECT_EQ(session->SetOperationState(state, 0, 0), CKR_SAVED_STATE_INVALID);
        // The return code is the same as for the short state above, so the trace line is what
        // proves that the mechanism was read and no engine found for it.
        EXPECT_TRUE(trace.Contains("Session - Failed to set engine"));
    }
    {
        // A mechanism whose engine keeps no state (RSA key-pair generation, 0).
        std::memset(state.data + 32, 0, 8);
        TraceCapture trace;
        EXPECT_EQ(session->SetOperationState(state, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_TRUE(trace.Contains("Session - Failed to set operation state"));
        // An engine that could not take the state must not stay behind in the session as an
        // operation in progress.
        EXPECT_EQ(session->Engine(), nullptr);
    }

    CBuffer random;
    ASSERT_EQ(random.Reserve(32), CKR_OK);
    ASSERT_EQ(session->GenerateRandom(random), CKR_OK);
    // No count is passed: the space reserved in the buffer decides how much is generated, here 32
    // bytes.
    EXPECT_EQ(random.length, 32u);
}

} // namespace
