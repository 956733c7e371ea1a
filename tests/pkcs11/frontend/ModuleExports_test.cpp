// The module as an application sees it: the function table, the exported
// names, the library information and the initialisation counting.
#include "ModuleFixture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <thread>

namespace
{

// PKCS#11 v2.11, in the order of the standard's function list.
const char* const kStandardFunctions[] = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_GetOperationState",
    "C_SetOperationState",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_EncryptInit",
    "C_Encrypt",
    "C_EncryptUpdate",
    "C_EncryptFinal",
    "C_DecryptInit",
    "C_Decrypt",
    "C_DecryptUpdate",
    "C_DecryptFinal",
    "C_DigestInit",
    "C_Digest",
    "C_DigestUpdate",
    "C_DigestKey",
    "C_DigestFinal",
    "C_SignInit",
    "C_Sign",
    "C_SignUpdate",
    "C_SignFinal",
    "C_SignRecoverInit",
    "C_SignRecover",
    "C_VerifyInit",
    "C_Verify",
    "C_VerifyUpdate",
    "C_VerifyFinal",
    "C_VerifyRecoverInit",
    "C_VerifyRecover",
    "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_WrapKey",
    "C_UnwrapKey",
    "C_DeriveKey",
    "C_SeedRandom",
    "C_GenerateRandom",
    "C_GetFunctionStatus",
    "C_CancelFunction",
    "C_WaitForSlotEvent",
};
// These fifteen names are checked only as exports. The function table test reads just the 68
// standard entries, so a vendor name never has to appear in the table.
const char* const kVendorFunctions[] = {
    "C_Reinitialize",      "C_ResetToken",      "C_UnlockPIN",          "C_UnblockPIN",  "C_SetPINEx",
    "C_GenerateChallenge", "C_SetTokenTimeout", "C_SetVariable",        "C_GetVariable", "C_SetTraceFile",
    "C_SetTraceCallback",  "C_AddExternalSlot", "C_RemoveExternalSlot", "C_ListCards",   "TestCard",
};

// Runs nm on the file and keeps the third column of its output, the symbol name. A pipe that
// cannot be opened gives an empty set, which then differs from the expected names, so the test
// fails instead of passing unnoticed.
std::set<std::string> DynamicSymbols(const std::string& path)
{
    std::set<std::string> names;
    FILE* pipe = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    if (!pipe)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
    {
        char address[64];
        char type[8];
        char name[256];
        // Each width is one less than its buffer, which leaves room for the terminator. Lines
        // without all three columns are skipped.
        if (std::sscanf(line, "%63s %7s %255s", address, type, name) == 3)
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

// The information fields have a fixed size and no terminator, so the text is compared as a prefix
// and the rest must be blanks. "Vexlo" in a field of 32 bytes means 5 matching bytes and then 27
// spaces; a zero byte in the padding fails.
bool IsBlankPadded(const CK_UTF8CHAR* text, size_t size, const char* expected)
{
    const size_t length = std::strlen(expected);
    if (length > size || std::memcmp(text, expected, length) != 0)
        return false;
    for (size_t i = length; i < size; ++i)
        if (text[i] != ' ')
            return false;
    return true;
}

class ModuleExports : public ModuleTest
{
};

TEST_F(ModuleExports, FunctionTableHoldsTheNamedExportsInStandardOrder)
{
    // The table is read as raw bytes, so the test pins the binary layout an application depends on
    // and not just the struct declaration it was compiled with.
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_functions);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 11);
    ASSERT_EQ(sizeof kStandardFunctions / sizeof kStandardFunctions[0], 68u);
    for (size_t i = 0; i < 68; ++i)
    {
        void* entry;
        // The two version bytes are padded to 8, then come pointers of 8 bytes each.
        // C_GetFunctionList has index 3 and so lies at 8 + 8 * 3 = 32.
        std::memcpy(&entry, bytes + 8 + 8 * i, sizeof entry);
        EXPECT_EQ(entry, m_module.Address(kStandardFunctions[i])) << kStandardFunctions[i];
        // Address() gives null for a name that is not exported, so a null entry would equal a
        // missing export in the comparison above. This check tells the two apart.
        EXPECT_NE(entry, nullptr) << kStandardFunctions[i];
    }
    CK_FUNCTION_LIST* again = m_module.Functions();
    EXPECT_EQ(again, m_functions);
    EXPECT_EQ(m_functions->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleExports, ExportsExactlyTheInterfaceNames)
{
    std::set<std::string> expected(std::begin(kStandardFunctions), std::end(kStandardFunctions));
    expected.insert(std::begin(kVendorFunctions), std::end(kVendorFunctions));
    // 68 standard and 15 vendor names. A set drops duplicates, so a name that stands twice in or
    // across the lists shows up here as a smaller size.
    ASSERT_EQ(expected.size(), 83u);
    // Equality works in both directions: a missing interface name fails, and so does an internal
    // symbol that has become visible.
    EXPECT_EQ(DynamicSymbols(ModulePath()), expected);
}

TEST_F(ModuleExports, GetInfoNeedsInitializeAndThenDescribesTheLibrary)
{
    CK_INFO info;
    // The pattern makes any write visible: the refused call below must leave every byte of the
    // caller's structure as it was.
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    for (size_t i = 0; i < sizeof info; ++i)
        ASSERT_EQ(reinterpret_cast<const unsigned char*>(&info)[i], 0xA5) << "byte " << i;

    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m_functions->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 11);
    EXPECT_EQ(info.libraryVersion.major, 6);
    EXPECT_EQ(info.libraryVersion.minor, 9);
    EXPECT_EQ(info.flags, 0u);
    // The names of the product identity of an installation named "uvn".
    EXPECT_TRUE(IsBlankPadded(info.manufacturerID, sizeof info.manufacturerID, "Mavrosk AB"));
    EXPECT_TRUE(IsBlankPadded(info.libraryDescription, sizeof info.libraryDescription, "Vexlo"));
    EXPECT_EQ(std::memchr(info.manufacturerID, 0, sizeof info.manufacturerID), nullptr);
    EXPECT_EQ(std::memchr(info.libraryDescription, 0, sizeof info.libraryDescription), nullptr);
}

TEST_F(ModuleExports, NestedInitializeIsCountedAndTheLastFinalizeEndsIt)
{
    CK_INFO info;
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // The second start returns CKR_OK, not an error, so only the trace line shows that the module
    // was up already. SetUp() cleared the lines, so the count belongs to this test.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Already initialized"), 1u);
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    // Two starts minus one end leaves a count of 1, and the library still answers the next
    // C_GetInfo.
    EXPECT_EQ(TraceLines::Instance().Count("Pkcs11 - Multiple initialize (1 left)"), 1u);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    // An end without a start is refused and does not push the count below zero. The loop in
    // TearDown() relies on this answer to stop.
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A new start after the end works from the beginning.
    EXPECT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_OK);
}

TEST_F(ModuleExports, FinalizeWithAnArgumentIsRefusedOnlyAtTheLastCount)
{
    int reserved = 0;
    CK_INFO info;
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // The count is 1 here, so this call would really end the library; the argument is refused and
    // the count stays at 1, as the next C_GetInfo shows.
    EXPECT_EQ(m_functions->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_OK);

    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    // With a count of 2 the call only takes one off, and the argument is not held against it. That
    // the single C_Finalize(nullptr) below then ends the library proves that this call counted and
    // the refused one did not.
    EXPECT_EQ(m_functions->C_Finalize(&reserved), CKR_OK);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleExports, CountingHoldsAcrossThreads)
{
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // The threads only count their failures; the verdict is given once, on the main thread, after
    // all of them have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&]
            {
                CK_INFO info;
                for (int round = 0; round < kRounds; ++round)
                {
                    // Each round adds one count and takes it off again, so 8 threads with 40
                    // rounds make 320 pairs that must cancel out exactly.
                    if (m_functions->C_Initialize(nullptr) != CKR_OK)
                        ++failures;
                    // The main thread's count keeps the library up throughout.
                    if (m_functions->C_GetInfo(&info) != CKR_OK)
                        ++failures;
                    if (m_functions->C_Finalize(nullptr) != CKR_OK)
                        ++failures;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    CK_INFO info;
    // A count lost in the threads would have shut the library down already, and one too many would
    // keep it up after the final C_Finalize. The two C_GetInfo calls around it catch both cases.
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleExports, WaitForSlotEventPollsAndABlockedWaitEndsWithFinalize)
{
    CK_SLOT_ID slot = 77;
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Cleared so that the count below covers the poll alone: finding no event is a normal answer
    // and must not be traced as a failure.
    TraceLines::Instance().Clear();
    EXPECT_EQ(m_functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(TraceLines::Instance().Count("Wait event failed"), 0u);

    // The blocking call needs a thread of its own, because the main thread has to call C_Finalize
    // while the wait is still inside the module.
    std::future<CK_RV> waiter = std::async(std::launch::async,
                                           [&]
                                           {
                                               CK_SLOT_ID event = 0;
                                               return m_functions->C_WaitForSlotEvent(0, &event, nullptr);
                                           });
    // A timeout is the wanted result here: without CKF_DONT_BLOCK the call must not return while
    // nothing happens.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(m_functions->C_Finalize(nullptr), CKR_OK);
    // Ending the library has to wake the waiter, which then reports that the module is no longer
    // initialised. The result is fetched only once it is ready.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleExports, ExportsRefuseWorkBeforeInitialize)
{
    CK_ULONG count = 0;
    CK_SLOT_INFO slotInfo;
    EXPECT_EQ(m_functions->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m_functions->C_GetSlotInfo(1, &slotInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m_functions->C_GetFunctionStatus(1), CKR_CRYPTOKI_NOT_INITIALIZED);
    // One line for each of the three refused calls at the least; further lines with the same text
    // do no harm.
    EXPECT_GE(TraceLines::Instance().Count("Pkcs11 - Initialization of CryptoKi not done"), 3u);
    ASSERT_EQ(m_functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(m_functions->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(m_functions->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
    // No session was ever opened, so handle 1 is not valid. The answer is nevertheless "not
    // supported" and not a handle error, here and for C_GetObjectSize.
    EXPECT_EQ(m_functions->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(m_functions->C_GetObjectSize(1, 1, &count), CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace
