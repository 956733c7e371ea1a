// The reader over an application's function table: what the module asks of
// the table and in which order, recorded by a table of test functions.

#include "pkcs11/readers/CReaderExtern.h"
#include "pkcs11/readers/ExternTableDescriptor.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// What the table answers and what it was asked; the user value points at it.
struct Table
{
    // The high byte is the major and the low byte the minor number: 0x0102 must come out of the
    // reader as 1 and 2, and as "1.02" in the trace.
    CK_ULONG version = 0x0102;
    CK_ULONG transfer = 255;
    CK_RV initializeResult = CKR_OK;
    CK_RV openResult = CKR_OK;
    CK_ULONG openProtocol = 1;
    CK_BBOOL present = CK_TRUE;
    // Holds one entry per recorded call, in call order, so a test can compare the whole sequence.
    // Present is the one table function that leaves no entry here.
    std::vector<std::string> calls;
};

// Turns the user value back into the test's table. The value is a plain address, so the table must
// outlive every reader built over it.
Table* Of(CK_ULONG user)
{
    return reinterpret_cast<Table*>(user);
}

CK_RV Initialize(CK_ULONG user, char* name, CK_ULONG nameSize, char* manufacturer, CK_ULONG manufacturerSize,
                 CK_ULONG* version, CK_ULONG* transfer)
{
    Table* table = Of(user);
    table->calls.push_back("initialize");
    // Filled to the last byte: the reader must terminate the texts itself.
    std::memset(name, 'N', nameSize);
    // Copies three letters without a terminator, which leaves "Ext" followed by 'N' up to the last
    // byte of the buffer.
    std::memcpy(name, "Ext", 3);
    std::snprintf(manufacturer, manufacturerSize, "Maker");
    *version = table->version;
    *transfer = table->transfer;
    // The outputs are already filled when a failure is returned, so a failing case shows that the
    // reader goes by the result and not by the data.
    return table->initializeResult;
}

void Remove(CK_ULONG user)
{
    Of(user)->calls.push_back("remove");
}

CK_BBOOL Present(CK_ULONG user)
{
    // Read anew at each query, so a test can change the card's presence while the reader lives. It
    // isn't recorded, which keeps presence checks out of the expected call lists.
    return Of(user)->present;
}

CK_RV Open(CK_ULONG user, uint8_t* atr, CK_ULONG* atrLength, CK_ULONG* protocol)
{
    Table* table = Of(user);
    table->calls.push_back("open");
    // With less room than two bytes, the ATR and its length stay untouched, but the configured
    // result is still returned.
    if (*atrLength >= 2)
    {
        atr[0] = 0x3B;
        atr[1] = 0x00;
        *atrLength = 2;
    }
    *protocol = table->openProtocol;
    // ATR and protocol are written even when this result is an error. The failing-open test relies
    // on that to show that the reader doesn't take over the protocol.
    return table->openResult;
}

void Close(CK_ULONG user)
{
    Of(user)->calls.push_back("close");
}

CK_RV Send(CK_ULONG user, const uint8_t* command, CK_ULONG commandLength, uint8_t* response,
           CK_ULONG* responseLength)
{
    // Recorded before the size check, so a command refused for a short response buffer still
    // counts as having reached the application.
    Of(user)->calls.push_back("send " + std::to_string(commandLength));
    // Echoes the command with 90 00.
    if (*responseLength < commandLength + 2)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(response, command, commandLength);
    response[commandLength] = 0x90;
    response[commandLength + 1] = 0x00;
    *responseLength = commandLength + 2;
    return CKR_OK;
}

// Passes the table's address as the user value along with the six functions, which is how each of
// them finds its way back through Of.
ExternalSlotDescriptor Descriptor(Table& table)
{
    return ExternTableDescriptor(&table, {&Initialize, &Remove, &Present, &Open, &Close, &Send});
}

TEST(ReaderExtern, InitializeTakesNameVersionAndBoundedTransferOnce)
{
    struct Case
    {
        CK_ULONG transfer;
        uint64_t expected;
        const char* line;
    };
    // The announced size is held between 64 and 255: 32 is raised to 64, 1024 is cut to 255, and
    // 128 stays. The trace line shows the number the application gave, not the bounded one.
    const Case cases[] = {
        {32, 64, "version 1.02 transmit 32"},
        {1024, 255, "version 1.02 transmit 1024"},
        {128, 128, "version 1.02 transmit 128"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.transfer);
        Table table;
        table.transfer = c.transfer;
        const ExternalSlotDescriptor descriptor = Descriptor(table);
        TraceCapture trace;
        std::unique_ptr<CReader> reader(ReaderCreateExternal(&descriptor));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->Kind(), READER_KIND_EXTERN);
        EXPECT_EQ(reader->maxTransfer, c.expected);
        EXPECT_EQ(reader->sendBuffer.capacity >= c.expected, true);
        EXPECT_EQ(reader->versionMajor, 1);
        EXPECT_EQ(reader->versionMinor, 2);
        EXPECT_STREQ(reader->Manufacturer(), "Maker");
        // The 33-byte name filled to its end is cut to 32 characters.
        EXPECT_EQ(std::string(reader->Name()), "Ext" + std::string(29, 'N'));
        EXPECT_TRUE(trace.Contains("ReaderExtern - Added '" + std::string(reader->Name()) + "' " + c.line))
            << trace.All();
        // Creating the reader has already initialized the table. This further call must succeed
        // without asking it again, so the list still holds a single "initialize".
        EXPECT_TRUE(reader->Initialize());
        EXPECT_EQ(table.calls, std::vector<std::string>{"initialize"});
        reader->Finalize();
    }
}

// The table reports protocol 0 together with the error, and the reader must keep the protocol it
// had. Finalize then has to close although the open failed, because the application may have begun
// something in its open function.
TEST(ReaderExtern, OpenFailingStillClosesBeforeRemove)
{
    Table table;
    table.openResult = CKR_DEVICE_ERROR;
    table.openProtocol = 0;
    const ExternalSlotDescriptor descriptor = Descriptor(table);
    std::unique_ptr<CReader> reader(ReaderCreateExternal(&descriptor));
    ASSERT_NE(reader, nullptr);
    const uint32_t before = reader->protocol;
    uint8_t atr[33];
    uint64_t length = sizeof atr;
    EXPECT_EQ(reader->Open(atr, &length, nullptr, 0), CKR_DEVICE_ERROR);
    // A failed open sets no protocol.
    EXPECT_EQ(reader->protocol, before);
    TraceCapture trace;
    EXPECT_TRUE(reader->Finalize());
    EXPECT_EQ(table.calls, (std::vector<std::string>{"initialize", "open", "close", "remove"}));
    EXPECT_TRUE(trace.Contains("ReaderExtern - Removed 'Ext"));
    // After Finalize the table is gone: nothing reaches the application.
    EXPECT_FALSE(reader->IsConnected());
    // The table would still answer CK_TRUE, so a false result means that the reader no longer asks
    // it.
    EXPECT_FALSE(reader->IsCardPresent());
    uint8_t response[8];
    uint64_t responseLength = sizeof response;
    const uint8_t command[4] = {0, 0xA4, 0, 0};
    EXPECT_EQ(reader->Transmit(command, 4, response, &responseLength, 0), CKR_GENERAL_ERROR);
    EXPECT_TRUE(trace.Contains("ReaderExtern - Send function missing"));
    // Four entries are those from before the transmit: the refused command added no "send".
    EXPECT_EQ(table.calls.size(), 4u);
}

TEST(ReaderExtern, OpenSendAndCloseReachTheTable)
{
    Table table;
    const ExternalSlotDescriptor descriptor = Descriptor(table);
    std::unique_ptr<CReader> reader(ReaderCreateExternal(&descriptor));
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->IsConnected());
    EXPECT_TRUE(reader->IsCardPresent());
    // Changed behind the reader's back: the next query must ask the table again instead of
    // repeating the earlier answer.
    table.present = CK_FALSE;
    EXPECT_FALSE(reader->IsCardPresent());
    uint8_t atr[33];
    uint64_t length = sizeof atr;
    ASSERT_EQ(reader->Open(atr, &length, nullptr, 0), CKR_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(reader->protocol, 1u);
    const uint8_t command[4] = {0, 0xB0, 0, 0};
    uint8_t response[8];
    uint64_t responseLength = sizeof response;
    // Four command bytes come back with two status bytes, so six of the eight response bytes are
    // used and the status starts at index 4.
    ASSERT_EQ(reader->Transmit(command, 4, response, &responseLength, 1000), CKR_OK);
    EXPECT_EQ(responseLength, 6u);
    EXPECT_EQ(response[4], 0x90);
    // The application's error passes through unchanged.
    responseLength = 3;
    // Six bytes are needed and three are offered. The call still reaches the table, which accounts
    // for the second "send 4" in the list below.
    EXPECT_EQ(reader->Transmit(command, 4, response, &responseLength, 0), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(reader->Close(), CKR_OK);
    reader->Finalize();
    // Closed already: Finalize only removes.
    EXPECT_EQ(table.calls,
              (std::vector<std::string>{"initialize", "open", "send 4", "send 4", "close", "remove"}));
}

TEST(ReaderExtern, TablesThatCannotServeGiveNoReader)
{
    struct Case
    {
        const char* what;
        CK_ULONG kind;
        bool withInitialize;
        CK_RV initializeResult;
        const char* line;
    };
    // Only kind 2 gets as far as the initialize function. The rows without a trace line have
    // another kind and must be turned down before the table is called at all.
    const Case cases[] = {
        {"no Initialize", 2, false, CKR_OK, "ReaderExtern - Initialize function missing"},
        {"Initialize fails", 2, true, CKR_DEVICE_ERROR, "ReaderExtern - Initialize failed"},
        {"kind 3", 3, true, CKR_OK, nullptr},
        {"kind 1", 1, true, CKR_OK, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Table table;
        table.initializeResult = c.initializeResult;
        ExternalSlotDescriptor descriptor = Descriptor(table);
        descriptor.kind = c.kind;
        if (!c.withInitialize)
            descriptor.initialize = nullptr;
        TraceCapture trace;
        EXPECT_EQ(ReaderCreateExternal(&descriptor), nullptr);
        if (c.line)
        {
            EXPECT_TRUE(trace.Contains(c.line));
            EXPECT_TRUE(trace.Contains("Reader - Failed to initialize external"));
        }
        else
            EXPECT_TRUE(table.calls.empty());
        // Nothing was removed that was never added.
        for (const std::string& call : table.calls)
            EXPECT_NE(call, "remove");
    }
    // A null descriptor yields no reader either, rather than being read.
    EXPECT_EQ(ReaderCreateExternal(nullptr), nullptr);
}

// The lock-delay thread of an external reader ends in the reader's own
// destructor, while the table and its lock still exist: ThreadSanitizer
// sees the thread's calls into the reader race the destruction otherwise.
TEST(ReaderExtern, DeletingTheReaderStopsItsLockDelayThreadFirst)
{
    CReader::SetDelayTimingForTests(nullptr, 1);
    for (int round = 0; round < 10; ++round)
    {
        // Declared before the reader, so the table is still alive when the reader and its thread
        // end.
        Table table;
        const ExternalSlotDescriptor descriptor = Descriptor(table);
        std::unique_ptr<CReader> reader(ReaderCreateExternal(&descriptor));
        ASSERT_NE(reader, nullptr);
        // The delay must be long enough to be still running after the short sleep. Otherwise the
        // reader would be destroyed without a live thread and the round would show nothing.
        ASSERT_TRUE(reader->DelayRelease(60));
        // A few rounds of the thread before the reader goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_TRUE(reader->IsDelayRunning());
        reader.reset();
    }
    // The timing is set on the class and not on one reader, so it is put back for the tests that
    // follow.
    CReader::SetDelayTimingForTests(nullptr, 0);
}

} // namespace
