// The forwarders of the PKCS#11 client against the recording library: each
// reaches its own entry with the caller's arguments and hands its result
// back; the frame's answers while unbound and for a plain module.
#include "client/ClientSettingRows.h"
#include "client/support/RecordingModule.h"
#include "support/SettingTableCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <vector>

namespace
{

// A pointer value the recording library stores but never follows.
struct Fake
{
    // Small made-up numbers such as 0xA1, written to differ from the other arguments of the same
    // call, so that two swapped pointers show up as a wrong recorded word.
    uintptr_t value;
    // The conversion takes part in overload resolution only when the target type is a pointer. One
    // Fake therefore fits CK_VOID_PTR, CK_ULONG_PTR or a callback alike, while a Fake put by
    // mistake where a handle or a length belongs does not compile.
    template <typename T, typename = std::enable_if_t<std::is_pointer_v<T>>> operator T() const
    {
        return reinterpret_cast<T>(value);
    }
};

// One row of the table that three tests walk. The first test uses the whole row; the tests without
// a library and with a plain module use only the call and the index, from which they work out the
// error the client must give by itself.
struct ForwarderCase
{
    const char* name;
    // The number the recording library notes for the entry that was reached. It also selects the
    // expected result, through Answer or through the special cases in the tests.
    uint64_t index;
    // Takes the client as a parameter instead of capturing it, so the rows can be built once and
    // run against the client of whichever test is going on.
    std::function<CK_RV(CWrapperPkcs11&)> call;
    // The leading arguments as the library should have recorded them. No row lists more than four,
    // so for longer calls the rest is passed but not compared: C_SetPIN hands over five arguments
    // and its row stops at the new PIN's pointer, 0xC2.
    std::vector<uint64_t> words;
};

// The result expected from the recording library for an entry. Because the index is part of the
// value, a forwarder that reaches the wrong entry, or replaces the module's result with one of its
// own, is noticed: C_Logout, index 19, must give 0x80000013.
CK_RV Answer(uint64_t index)
{
    // Indexes 0 and 1 are C_Initialize and C_Finalize, which have to succeed for the client's
    // count to go up and down. The others land in the vendor-defined range from 0x80000000, away
    // from the standard codes the client answers by itself.
    return index <= 1 ? CKR_OK : static_cast<CK_RV>(0x80000000ull + index);
}

using W = CWrapperPkcs11;
// Real storage and not a Fake, because the recording library fills in the CK_INFO it is given.
// Being a global, it can be used by a lambda without captures, and its address can stand in the
// row as the expected word.
CK_INFO g_info;

// In call order: C_Initialize first (the count goes to 1 and reaches the
// module), C_Finalize last (back to 0).
const std::vector<ForwarderCase>& Cases()
{
    // Built on the first call and then shared by the tests of this program, so a row must not keep
    // state between runs.
    static const std::vector<ForwarderCase> cases = {
        {"C_Initialize", 0, [](W& w) { return w.C_Initialize(Fake{0xA1}); }, {0xA1}},
        {"C_GetInfo", 2, [](W& w) { return w.C_GetInfo(&g_info); }, {reinterpret_cast<uintptr_t>(&g_info)}},
        {"C_GetSlotList",
         4,
         [](W& w) { return w.C_GetSlotList(1, Fake{0xB1}, Fake{0xB2}); },
         {1, 0xB1, 0xB2}},
        {"C_GetSlotInfo", 5, [](W& w) { return w.C_GetSlotInfo(0x51, Fake{0xB3}); }, {0x51, 0xB3}},
        {"C_GetTokenInfo", 6, [](W& w) { return w.C_GetTokenInfo(0x52, Fake{0xB4}); }, {0x52, 0xB4}},
        {"C_GetMechanismList",
         7,
         [](W& w) { return w.C_GetMechanismList(0x53, Fake{0xB5}, Fake{0xB6}); },
         {0x53, 0xB5, 0xB6}},
        {"C_GetMechanismInfo",
         8,
         [](W& w) { return w.C_GetMechanismInfo(0x54, 0x1040, Fake{0xB7}); },
         {0x54, 0x1040, 0xB7}},
        {"C_InitToken",
         9,
         [](W& w) { return w.C_InitToken(0x55, Fake{0xB8}, 6, Fake{0xB9}); },
         {0x55, 0xB8, 6, 0xB9}},
        {"C_SetPIN",
         11,
         [](W& w) { return w.C_SetPIN(0x5E01, Fake{0xC1}, 4, Fake{0xC2}, 5); },
         {0x5E01, 0xC1, 4, 0xC2}},
        {"C_OpenSession",
         12,
         [](W& w) { return w.C_OpenSession(0x56, 6, Fake{0xC3}, Fake{0xC4}, Fake{0xC5}); },
         {0x56, 6, 0xC3, 0xC4}},
        {"C_CloseSession", 13, [](W& w) { return w.C_CloseSession(0x5E02); }, {0x5E02}},
        {"C_GetSessionInfo", 15, [](W& w) { return w.C_GetSessionInfo(0x5E03, Fake{0xC6}); }, {0x5E03, 0xC6}},
        {"C_Login", 18, [](W& w) { return w.C_Login(0x5E04, 1, Fake{0xC7}, 6); }, {0x5E04, 1, 0xC7, 6}},
        {"C_Logout", 19, [](W& w) { return w.C_Logout(0x5E05); }, {0x5E05}},
        {"C_CreateObject",
         20,
         [](W& w) { return w.C_CreateObject(0x5E06, Fake{0xC8}, 3, Fake{0xC9}); },
         {0x5E06, 0xC8, 3, 0xC9}},
        {"C_CopyObject",
         21,
         [](W& w) { return w.C_CopyObject(0x5E07, 0x0B1, Fake{0xCA}, 2, Fake{0xCB}); },
         {0x5E07, 0x0B1, 0xCA, 2}},
        {"C_DestroyObject", 22, [](W& w) { return w.C_DestroyObject(0x5E08, 0x0B2); }, {0x5E08, 0x0B2}},
        {"C_GetAttributeValue",
         24,
         [](W& w) { return w.C_GetAttributeValue(0x5E09, 0x0B3, Fake{0xCC}, 4); },
         {0x5E09, 0x0B3, 0xCC, 4}},
        {"C_SetAttributeValue",
         25,
         [](W& w) { return w.C_SetAttributeValue(0x5E0A, 0x0B4, Fake{0xCD}, 5); },
         {0x5E0A, 0x0B4, 0xCD, 5}},
        {"C_FindObjectsInit",
         26,
         [](W& w) { return w.C_FindObjectsInit(0x5E0B, Fake{0xCE}, 1); },
         {0x5E0B, 0xCE, 1}},
        {"C_FindObjects",
         27,
         [](W& w) { return w.C_FindObjects(0x5E0C, Fake{0xCF}, 9, Fake{0xD0}); },
         {0x5E0C, 0xCF, 9, 0xD0}},
        {"C_FindObjectsFinal", 28, [](W& w) { return w.C_FindObjectsFinal(0x5E0D); }, {0x5E0D}},
        {"C_EncryptInit",
         29,
         [](W& w) { return w.C_EncryptInit(0x5E0E, Fake{0xD1}, 0x0B5); },
         {0x5E0E, 0xD1, 0x0B5}},
        {"C_Encrypt",
         30,
         [](W& w) { return w.C_Encrypt(0x5E0F, Fake{0xD2}, 16, Fake{0xD3}, Fake{0xD4}); },
         {0x5E0F, 0xD2, 16, 0xD3}},
        {"C_EncryptUpdate",
         31,
         [](W& w) { return w.C_EncryptUpdate(0x5E10, Fake{0xD5}, 17, Fake{0xD6}, Fake{0xD7}); },
         {0x5E10, 0xD5, 17, 0xD6}},
        {"C_EncryptFinal",
         32,
         [](W& w) { return w.C_EncryptFinal(0x5E30, Fake{0x110}, Fake{0x111}); },
         {0x5E30, 0x110, 0x111}},
        {"C_DecryptInit",
         33,
         [](W& w) { return w.C_DecryptInit(0x5E11, Fake{0xD8}, 0x0B6); },
         {0x5E11, 0xD8, 0x0B6}},
        {"C_Decrypt",
         34,
         [](W& w) { return w.C_Decrypt(0x5E12, Fake{0xD9}, 18, Fake{0xDA}, Fake{0xDB}); },
         {0x5E12, 0xD9, 18, 0xDA}},
        {"C_DecryptUpdate",
         35,
         [](W& w) { return w.C_DecryptUpdate(0x5E13, Fake{0xDC}, 19, Fake{0xDD}, Fake{0xDE}); },
         {0x5E13, 0xDC, 19, 0xDD}},
        {"C_DecryptFinal",
         36,
         [](W& w) { return w.C_DecryptFinal(0x5E31, Fake{0x112}, Fake{0x113}); },
         {0x5E31, 0x112, 0x113}},
        {"C_DigestInit", 37, [](W& w) { return w.C_DigestInit(0x5E14, Fake{0xDF}); }, {0x5E14, 0xDF}},
        {"C_Digest",
         38,
         [](W& w) { return w.C_Digest(0x5E15, Fake{0xE0}, 64, Fake{0xE1}, Fake{0xE2}); },
         {0x5E15, 0xE0, 64, 0xE1}},
        {"C_SignInit",
         42,
         [](W& w) { return w.C_SignInit(0x5E16, Fake{0xE3}, 0x0B7); },
         {0x5E16, 0xE3, 0x0B7}},
        {"C_Sign",
         43,
         [](W& w) { return w.C_Sign(0x5E17, Fake{0xE4}, 32, Fake{0xE5}, Fake{0xE6}); },
         {0x5E17, 0xE4, 32, 0xE5}},
        {"C_VerifyInit",
         48,
         [](W& w) { return w.C_VerifyInit(0x5E18, Fake{0xE7}, 0x0B8); },
         {0x5E18, 0xE7, 0x0B8}},
        {"C_Verify",
         49,
         [](W& w) { return w.C_Verify(0x5E19, Fake{0xE8}, 20, Fake{0xE9}, 256); },
         {0x5E19, 0xE8, 20, 0xE9}},
        {"C_GenerateKey",
         58,
         [](W& w) { return w.C_GenerateKey(0x5E1A, Fake{0xEA}, Fake{0xEB}, 7, Fake{0xEC}); },
         {0x5E1A, 0xEA, 0xEB, 7}},
        {"C_GenerateKeyPair",
         59,
         [](W& w) {
             // Eight arguments go in, and the row checks the first four: session, mechanism,
             // public template and its count of 3. The private template, its count and the two
             // handle pointers are not compared.
             return w.C_GenerateKeyPair(0x5E1B, Fake{0xED}, Fake{0xEE}, 3, Fake{0xEF}, 4, Fake{0xF0},
                                        Fake{0xF1});
         },
         {0x5E1B, 0xED, 0xEE, 3}},
        {"C_WrapKey",
         60,
         [](W& w) { return w.C_WrapKey(0x5E1C, Fake{0xF2}, 0x0B9, 0x0BA, Fake{0xF3}, Fake{0xF4}); },
         {0x5E1C, 0xF2, 0x0B9, 0x0BA}},
        {"C_UnwrapKey",
         61,
         [](W& w)
         { return w.C_UnwrapKey(0x5E1D, Fake{0xF5}, 0x0BB, Fake{0xF6}, 40, Fake{0xF7}, 2, Fake{0xF8}); },
         {0x5E1D, 0xF5, 0x0BB, 0xF6}},
        {"C_DeriveKey",
         62,
         [](W& w) { return w.C_DeriveKey(0x5E1E, Fake{0xF9}, 0x0BC, Fake{0xFA}, 3, Fake{0xFB}); },
         {0x5E1E, 0xF9, 0x0BC, 0xFA}},
        {"C_SeedRandom", 63, [](W& w) { return w.C_SeedRandom(0x5E1F, Fake{0xFC}, 8); }, {0x5E1F, 0xFC, 8}},
        {"C_GenerateRandom",
         64,
         [](W& w) { return w.C_GenerateRandom(0x5E20, Fake{0xFD}, 9); },
         {0x5E20, 0xFD, 9}},
        {"C_WaitForSlotEvent",
         67,
         [](W& w) { return w.C_WaitForSlotEvent(1, Fake{0xFE}, Fake{0xFF}); },
         {1, 0xFE, 0xFF}},
        {"C_Reinitialize", 68, [](W& w) { return w.C_Reinitialize(0x57); }, {0x57}},
        {"C_ResetToken", 69, [](W& w) { return w.C_ResetToken(0x58, Fake{0x101}, 6); }, {0x58, 0x101, 6}},
        {"C_UnlockPIN",
         70,
         [](W& w) { return w.C_UnlockPIN(0x5E21, Fake{0x102}, 8, Fake{0x103}, 6); },
         {0x5E21, 0x102, 8, 0x103}},
        {"C_SetTraceFile", 72, [](W& w) { return w.C_SetTraceFile(Fake{0x104}); }, {0x104}},
        {"C_GenerateChallenge",
         75,
         [](W& w) { return w.C_GenerateChallenge(0x5E22, Fake{0x105}, Fake{0x106}); },
         {0x5E22, 0x105, 0x106}},
        {"C_SetTokenTimeout", 76, [](W& w) { return w.C_SetTokenTimeout(0x59, 300); }, {0x59, 300}},
        {"C_SetVariable", 77, [](W& w) { return w.C_SetVariable(Fake{0x107}, Fake{0x108}); }, {0x107, 0x108}},
        // Bound on demand; C_ListCards always asks with masks.
        {"C_ListCards",
         100,
         [](W& w) { return w.C_ListCards(CK_FALSE, Fake{0x109}, Fake{0x10A}); },
         {1, 0x109, 0x10A}},
        {"C_AddExternalSlot",
         101,
         [](W& w) { return w.C_AddExternalSlot(Fake{0x10B}, Fake{0x10C}, Fake{0x10D}); },
         {0x10B, 0x10C, 0x10D}},
        {"C_RemoveExternalSlot", 102, [](W& w) { return w.C_RemoveExternalSlot(0x5A); }, {0x5A}},
        {"C_Finalize", 1, [](W& w) { return w.C_Finalize(Fake{0xF1}); }, {0xF1}},
    };
    return cases;
}

class Forwarders : public ClientFixture
{
};

} // namespace

// Runs the rows against the extended recording library and reads its record after each one,
// comparing result, number of calls, index and arguments.
TEST_F(Forwarders, EveryForwarderReachesItsOwnEntryWithTheCallersArguments)
{
    Configure(RecordingLibrary());
    // Binding comes before the first record is read, so whatever it does inside the library is
    // already part of the starting count and is not charged to the first row.
    ASSERT_TRUE(Client().Load(false, true));
    EXPECT_TRUE(Client().IsExtended());
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Loaded extended '" + RecordingLibrary() + "'"));
    EXPECT_FALSE(m_trace.Contains("missing"));
    RecordedCall before;
    ASSERT_TRUE(ReadRecord(RecordingLibrary(), before));
    // A running total, not a fixed base: it is raised by one for each row. After a row that makes
    // no call or two calls, the later rows are off as well, so the first failure reported is the
    // one to look at.
    uint64_t calls = before.calls;
    for (const ForwarderCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        // C_GetInfo is the exception to Answer: it fills the structure and returns CKR_OK, where
        // the formula would give 0x80000002.
        const CK_RV expected = c.index == 2 ? CKR_OK : Answer(c.index);
        EXPECT_EQ(c.call(Client()), expected);
        RecordedCall call;
        ASSERT_TRUE(ReadRecord(RecordingLibrary(), call));
        EXPECT_EQ(call.calls, ++calls) << "one call into the library";
        EXPECT_EQ(call.index, c.index);
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(call.words[i], c.words[i]) << "argument " << i;
    }
    // The C_Initialize of the first row and the C_Finalize of the last one cancel out. A new row
    // must go between them, or it would run outside the counted lifetime.
    EXPECT_EQ(Client().InitializeCount(), 0u);
}

TEST_F(Forwarders, OpenSessionAndSignDoNotBindAndAnswerGeneralErrorWhileUnbound)
{
    // Only names the library. Without a Load the client stays unbound, which is the state the next
    // calls are about.
    Configure(RecordingLibrary());
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(Client().C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_GENERAL_ERROR);
    CK_ULONG length = 0;
    EXPECT_EQ(Client().C_Sign(1, nullptr, 0, nullptr, &length), CKR_GENERAL_ERROR);
    // Vendor calls of the four checked ones answer 84 before any binding.
    EXPECT_EQ(Client().C_ResetToken(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Client().C_SetTokenTimeout(1, 5), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_FALSE(Client().IsBound());
    // The text stops before the quote, so it matches both the "Loaded '" line of a plain module
    // and the "Loaded extended '" line.
    EXPECT_FALSE(m_trace.Contains("WrapperPkcs11 - Loaded"));
    // A forwarder with the binding step binds.
    EXPECT_EQ(Client().C_Logout(7), Answer(19));
    EXPECT_TRUE(Client().IsBound());
    // The same call as at the start now returns the module's 0x8000000C, which shows that the
    // earlier CKR_GENERAL_ERROR came from the missing binding and not from the arguments.
    EXPECT_EQ(Client().C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), Answer(12));
}

TEST_F(Forwarders, EveryForwarderAnswersGeneralErrorWhenNoLibraryLoads)
{
    Configure(std::string(CLIENT_MODULES_DIR) + "/absent.so");
    for (const ForwarderCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        // These vendor forwarders answer CKR_FUNCTION_NOT_SUPPORTED even with no library at all.
        // The other vendor rows, 75, 77, 100 and 101, fall through to CKR_GENERAL_ERROR like the
        // standard ones.
        const bool checksExtended =
            c.index == 69 || c.index == 70 || c.index == 72 || c.index == 76 || c.index == 102;
        // C_Finalize is the last row, and the C_Initialize of the first row has failed, so the
        // count is still 0 and the client refuses it as not initialised.
        const CK_RV expected = c.index == 1     ? CKR_CRYPTOKI_NOT_INITIALIZED
                               : checksExtended ? CKR_FUNCTION_NOT_SUPPORTED
                               : c.index == 68
                                   ? CKR_OK // not extended: the local reinitialisation, which binds nothing
                                   : CKR_GENERAL_ERROR;
        EXPECT_EQ(c.call(Client()), expected);
    }
    EXPECT_FALSE(Client().IsBound());
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Failed to load library"));
}

TEST_F(Forwarders, APlainModuleIsUsedThroughItsStandardEntriesOnly)
{
    Configure(PlainRecordingLibrary());
    // C_Logout is used to bind, since it has the binding step; its result also shows that a
    // standard entry of the plain module is reached.
    EXPECT_EQ(Client().C_Logout(3), Answer(19));
    EXPECT_FALSE(Client().IsExtended());
    EXPECT_TRUE(m_trace.Contains("WrapperPkcs11 - Loaded '" + PlainRecordingLibrary() + "'"));
    // Exactly one line for each name means the lookup is reported once per binding. C_SetPINEx,
    // C_SetTraceCallback and C_GetVariable have no row in the table and are checked only here.
    for (const char* name :
         {"C_Reinitialize", "C_ResetToken", "C_UnlockPIN", "C_SetTraceFile", "C_SetPINEx",
          "C_GenerateChallenge", "C_SetTokenTimeout", "C_SetTraceCallback", "C_SetVariable", "C_GetVariable"})
        EXPECT_EQ(CountInTrace(m_trace, std::string("WrapperPkcs11 - Function ") + name + " missing"), 1u)
            << name;
    // Read after the binding and the C_Logout, so that from here on the number of calls must stand
    // still.
    RecordedCall before;
    ASSERT_TRUE(ReadRecord(PlainRecordingLibrary(), before));
    for (const ForwarderCase& c : Cases())
    {
        // Leaves out the standard entries, which would reach the library, and also C_Reinitialize,
        // index 68: for a plain module it unloads and reloads the library, which would restart the
        // record compared at the end.
        if (c.index < 69)
            continue;
        SCOPED_TRACE(c.name);
        // The export lookups on demand find nothing: 5; the vendor
        // forwarders answer 84.
        const CK_RV expected =
            c.index == 100 || c.index == 101 ? CKR_GENERAL_ERROR : CKR_FUNCTION_NOT_SUPPORTED;
        EXPECT_EQ(c.call(Client()), expected);
    }
    RecordedCall after;
    ASSERT_TRUE(ReadRecord(PlainRecordingLibrary(), after));
    EXPECT_EQ(after.calls, before.calls) << "no vendor call reached the library";
}

TEST_F(Forwarders, HasNewSlotEventCountsEventsForCallersThatKeepTheirOwnNumber)
{
    // The recording library answers C_WaitForSlotEvent with a vendor code:
    // no event, so a caller sees only its first poll as new.
    Configure(RecordingLibrary());
    // The caller's own number starts at 0 and the first poll moves it to 1. The second poll finds
    // nothing newer than 1 and returns false.
    uint64_t seen = 0;
    EXPECT_TRUE(Client().HasNewSlotEvent(&seen));
    EXPECT_EQ(seen, 1u);
    EXPECT_FALSE(Client().HasNewSlotEvent(&seen));
    EXPECT_EQ(CountInTrace(m_trace, "WrapperPkcs11 - Has new event"), 1u);
    RecordedCall call;
    ASSERT_TRUE(ReadRecord(RecordingLibrary(), call));
    EXPECT_EQ(call.index, 67u);
    // The first argument is the flags word, so the poll asks the module not to wait for an event;
    // without that flag it could block the caller.
    EXPECT_EQ(call.words[0], static_cast<uint64_t>(CKF_DONT_BLOCK));
}

// Needs no client and no library, hence a plain TEST without the fixture.
TEST(ClientSettings, TableIsSound)
{
    CheckSettingTable(client_settings::kTable);
}
