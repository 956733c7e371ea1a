// The .NET card service's method calls against the simulated card in
// process: the call frame and its pieces as the card receives them, the
// argument encodings, the GET RESPONSE loop and the answer cut to the
// caller's room, the status words that end a call, the hidden form of PIN
// and key calls; then the answers as the methods decode them (typed values,
// counts that run past the answer, exceptions by namespace) and the
// exception table with its clean-up rule.  Scripted answers (a card whose
// service answers one fixed byte string) stand in where a case needs an
// answer the card itself does not give.
#include "pkcs11/cards/CardSettings.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include "cardsim/Card.h"
#include "cardsim/SimReader.h"
#include "cardsim/dotnet/DotNetCards.h"
#include "pkcs11/cards/dotnet/DotNetBench.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A named namespace: the test sources are compiled in batches.
namespace dotnet_test
{
namespace
{

// ---- The call frame ------------------------------------------------------------------

TEST(CardDotNetFrame, CallWithoutArgumentsIsTheBareHeaderAndItsAnswerComesByGetResponse)
{
    // The frame's 18 bytes (0x12) are the fixed header alone, whose bytes 11 and 12 carry the
    // method's id, here DEEC. Building the driver makes a version call of its own, yet the
    // comparison below expects just two commands, so the log has to start empty once the bench is
    // built.
    Bench bench;
    char version[16] = {};
    ASSERT_EQ(bench.driver->GetServiceVersion(version, sizeof version), CKR_OK);
    EXPECT_STREQ(version, "7.2.0.4");
    // The card speaks T=0: the frame goes without Le, the answer (6-byte
    // type, 2-byte length, 7 characters) comes by GET RESPONSE.
    EXPECT_EQ(bench.Sent(),
              (std::vector<std::string>{"80C2000012D800056F00C04B4E7FBDDEEC00044D53434D", "00C000000F"}));
}

// Each case makes one call on a fresh bench, ignores its result and compares the first command's
// data with the expected header and arguments. Arguments carry no tags, so their order and widths
// are all the card has to tell them apart.
TEST(CardDotNetFrame, ArgumentsFollowEachOtherWithTheirNullForms)
{
    // The frame is written as the method's header followed by the arguments, split at argument
    // borders where there are several.
    struct Case
    {
        const char* what;
        std::function<void(CCardDotNet&)> call;
        std::string frame;
    } cases[] = {
        // Byte, null byte array, byte.
        {"card property without data",
         [](CCardDotNet& d)
         {
             // A null array is sent as the 32-bit count FFFFFFFF with no bytes after it, which
             // keeps it distinct from an empty array. The flag byte 01 follows directly.
             uint64_t length = 0;
             d.SetCardProperty(0x06, nullptr, 0, 0x01, &length);
         },
         Header("B0E4") + "06FFFFFFFF01"},
        // The null text.
        {"files of the root",
         [](CCardDotNet& d)
         {
             // A text has a 16-bit length, so its null form is FFFF, two bytes shorter than that
             // of an array.
             char names[64];
             d.GetFiles(nullptr, names, sizeof names);
         },
         Header("E72B") + "FFFF"},
        // Text, then the integer of the capacity's low 16 bits.
        {"read of a file",
         [](CCardDotNet& d)
         {
             // The room of 0x12345 bytes is more than 16 bits hold. The integer argument is still
             // four bytes wide, but carries 0x12345 & 0xFFFF = 0x2345.
             std::vector<uint8_t> out(0x12345);
             uint64_t length = out.size();
             d.ReadCardFile("cardid", out.data(), &length);
         },
         Header("744C") + "0006636172646964" + "00002345"},
        // Byte, byte, byte array, byte array, integer -1.
        {"change of reference data",
         [](CCardDotNet& d)
         {
             // Both arrays go with a 32-bit count: 00000004 before the old PIN, 00000002 before
             // the new one. The closing FFFFFFFF is not passed by the caller; the driver adds it.
             const uint8_t oldPin[] = {'1', '2', '3', '4'};
             const uint8_t newPin[] = {'9', '8'};
             d.ChangeReferenceData(0, 1, oldPin, 4, newPin, 2);
         },
         Header("E08A") + "0001" + "0000000431323334" + "000000023938" + "FFFFFFFF"},
        // Index, import flag 0 and no blob for a key made on the card.
        {"container made on the card", [](CCardDotNet& d) { d.CreateContainer(3, 1, 1024, nullptr, 0); },
         Header("0234") + "030001" + "00000400" + "FFFFFFFF"},
    };
    // The container case shows another byte the caller does not pass: index 03 and key kind 01
    // have the import flag 00 between them, then come 1024 as 00000400 and the null array for the
    // missing blob.
    for (const Case& c : cases)
    {
        Bench bench;
        c.call(*bench.driver);
        // Guards the index into Calls() below. The ten hex digits cut off there are the class,
        // instruction, two parameters and Lc, one byte each.
        ASSERT_FALSE(bench.Calls().empty()) << c.what;
        // Lc, then the frame.
        EXPECT_EQ(bench.Calls()[0].substr(10), c.frame) << c.what;
    }
}

// A frame of up to 255 bytes fits one command. A longer one is split, and each piece starts with
// 11 bytes: D8FFFF and two 32-bit numbers, leaving 255 - 11 = 244 bytes for content. In the first
// piece the numbers are the total of argument bytes and those sent here, 244 - 18 = 226 because
// the frame's header takes room too. In later pieces they are the offset and the count.
TEST(CardDotNetFrame, LongFramesGoInPiecesThatTheCardReassembles)
{
    // A write of mscp\cmapfile (not compressed): 18 header bytes, the text
    // (2 + 13) and the array (4 + n).
    struct Case
    {
        // The frame is 18 + 15 + 4 + n = 37 + n bytes long, so 218 gives 255, the largest single
        // command, and 219 gives the first frame that must be split.
        uint64_t dataLength;
        // One entry per expected command, so the length of the list also fixes the number of
        // pieces. In the last piece of the 1000-byte case, Lc 35 is 11 + 42 = 53.
        std::vector<std::string> pieceHeaders; // command header, Lc and piece header
    } cases[] = {
        // 255 bytes: one command.
        {218, {"80C20000FF"}},
        // 256 bytes: 244 (n = 238, 226 argument bytes), then 12 at 226.
        {219, {"80C20000FFD8FFFF000000EE000000E2", "80C2000017D8FFFF000000E20000000C"}},
        // 1000 argument bytes: 226, then 244 at 226, 470 and 714, 42 at 958.
        {981,
         {"80C20000FFD8FFFF000003E8000000E2", "80C20000FFD8FFFF000000E2000000F4",
          "80C20000FFD8FFFF000001D6000000F4", "80C20000FFD8FFFF000002CA000000F4",
          "80C2000035D8FFFF000003BE0000002A"}},
    };
    for (const Case& c : cases)
    {
        // The write needs the login, whose own commands are cleared from the log so that Calls()
        // starts with the first piece.
        Bench bench;
        ASSERT_TRUE(bench.LogIn());
        bench.card->ClearLog();
        Bytes data(c.dataLength);
        // Stepping by 7 makes the pattern repeat only after 256 bytes, not after a piece of 244,
        // so pieces swapped or stored at a wrong offset would change the content compared at the
        // end.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(bench.driver->WriteCardFile("mscp\\cmapfile", data.data(), data.size()), CKR_OK)
            << c.dataLength;
        const std::vector<std::string> calls = bench.Calls();
        ASSERT_EQ(calls.size(), c.pieceHeaders.size()) << c.dataLength;
        // Compares just the leading digits, as long as the expected text; the data bytes behind
        // them are covered by the content check.
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].substr(0, c.pieceHeaders[i].size()), c.pieceHeaders[i]) << c.dataLength;
        // The first piece carries the frame's header.
        if (calls.size() > 1)
        {
            // Skips 32 hex digits, the 5 bytes up to Lc and the 11 of the piece header, and takes
            // the 36 digits of the 18-byte frame header.
            EXPECT_EQ(calls[0].substr(32, 36), Header("F20E"));
        }
        // The card's file equals the data byte for byte, which holds only if the offsets and
        // counts were right and nothing was compressed.
        EXPECT_EQ(bench.state->files["mscp\\cmapfile"].content, data) << c.dataLength;
    }
}

// The frame of 37 + 900 = 937 bytes would need four pieces. The card answers the second with data,
// so the driver must drop the remaining two, fetch that answer and let the write method decode it
// as an exception.
TEST(CardDotNetFrame, AnAnswerToAMiddlePieceEndsTheSending)
{
    // Declared before the bench because the handler keeps a reference to it for as long as the
    // card lives.
    int pieces = 0;
    Bench bench(
        [&pieces](cardsim::Personality& p)
        {
            // The card's own handler is copied out before its slot is overwritten, so the wrapper
            // can still pass commands on to it. Replacing it without the copy would leave nothing
            // to accept the first piece.
            const cardsim::Handler card = p.otherClassHandlers[0xC2];
            p.otherClassHandlers[0xC2] =
                [card, &pieces](cardsim::Card& c, const cardsim::CommandApdu& command)
            {
                // The second piece is answered at once, with an exception.
                if (++pieces == 2)
                    return cardsim::ResponseApdu(dn::Exception(dn::kSystemIo, dn::kFileNotFound), 0x9000);
                // The first piece gets the card's normal reply, which lets the driver go on to the
                // second.
                return card(c, command);
            };
        });
    // The version call of the driver's construction is no piece.
    pieces = 0;
    // Set to zero above because the wrapper is already in place while the driver is built; without
    // the reset the first piece of the write would be taken for the second.
    TraceCapture trace;
    const Bytes data(900, 0x5A);
    EXPECT_EQ(bench.driver->WriteCardFile("mscp\\cmapfile", data.data(), data.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(pieces, 2);
    const std::vector<std::string> sent = bench.Sent();
    // Two pieces and one GET RESPONSE. The counter does not see the last one, since its
    // instruction is C0 and not C2.
    ASSERT_EQ(sent.size(), 3u);
    // Six bytes are waiting: an exception is just the type, with no value after it.
    EXPECT_EQ(sent[2], "00C0000006");
    EXPECT_TRUE(trace.Contains("CardDotNet - Got response while sending APDU payloads"));
}

// A refused piece and a refused single command end in different results: CKR_FUNCTION_FAILED while
// a long frame is being sent, CKR_DEVICE_ERROR when the whole call was in one command.
TEST(CardDotNetFrame, StatusWordsThatEndACall)
{
    // The two status words are kept apart so that a row can refuse one kind of frame while the
    // other is accepted; longFrame chooses the kind that is sent.
    struct Case
    {
        const char* what;
        uint16_t pieceStatus;  // to every piece of a long frame
        uint16_t singleStatus; // to a short frame
        bool longFrame;
        CK_RV expected;
        const char* trace;
    } cases[] = {
        {"refused piece", 0x6A80, 0x9000, true, CKR_FUNCTION_FAILED,
         "CardDotNet - Bad response for send APDU payloads"},
        {"refused call", 0x9000, 0x6985, false, CKR_DEVICE_ERROR, "CardDotNet - Bad send response"},
        // 9Fxx is not this service's "answer waiting".
        {"9Fxx", 0x9000, 0x9F10, false, CKR_DEVICE_ERROR, "CardDotNet - Bad send response"},
    };
    for (const Case& c : cases)
    {
        // The card's handler is replaced altogether, so a command of this instruction gets a bare
        // status word and no data.
        Bench bench(
            [&c](cardsim::Personality& p)
            {
                p.otherClassHandlers[0xC2] = [&c](cardsim::Card&, const cardsim::CommandApdu& command)
                {
                    // A piece begins D8FFFF and a plain frame D80005, so the second byte tells
                    // them apart.
                    const bool piece = command.data.size() > 2 && command.data[1] == 0xFF;
                    return cardsim::ResponseApdu(piece ? c.pieceStatus : c.singleStatus);
                };
            });
        TraceCapture trace;
        // With 300 characters the frame is 18 + 2 + 300 + 4 = 324 bytes and needs two pieces; with
        // 5 it is 29 bytes and goes in one command. The zero appended afterwards ends the C string
        // and is not sent.
        std::vector<uint8_t> name(c.longFrame ? 300 : 5, 'a');
        name.push_back(0);
        uint8_t out[16];
        uint64_t length = sizeof out;
        EXPECT_EQ(bench.driver->ReadCardFile(reinterpret_cast<const char*>(name.data()), out, &length),
                  c.expected)
            << c.what;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.what;
        if (c.longFrame)
        {
            // Sending stops at the refused piece: the second of the two never reaches the card.
            EXPECT_EQ(bench.Calls().size(), 1u) << c.what;
        }
    }
}

// Checks that a transport failure is reported at two levels, once by the code that sends the frame
// and once by the method that called it. Short and long frames leave different transport lines.
TEST(CardDotNetFrame, AFailedExchangeEndsTheCallWithItsCode)
{
    // The transport field is the trace of the sending code, the method field that of the calling
    // method.
    struct Case
    {
        const char* what;
        std::function<CK_RV(CCardDotNet&)> call;
        const char* transport;
        const char* method;
    } cases[] = {
        {"version",
         [](CCardDotNet& d)
         {
             char text[16];
             return d.GetServiceVersion(text, sizeof text);
         },
         "CardDotNet - Failed to send APDU", "CardDotNet - Failed to get version"},
        {"long write",
         [](CCardDotNet& d) { return d.WriteCardFile("mscp\\cmapfile", Bytes(600).data(), 600); },
         "CardDotNet - Failed to send APDU in payloads", "CardDotNet - Failed to write file"},
        {"pin",
         [](CCardDotNet& d) { return d.RemoteVerifyPin(1, reinterpret_cast<const uint8_t*>("1234"), 4); },
         "CardDotNet - Failed to send APDU", "CardDotNet - Failed to verify pin"},
    };
    for (const Case& c : cases)
    {
        // The bench is built with the card powered, since building the driver already exchanges a
        // command; the power goes off only afterwards.
        Bench bench;
        // A card without power answers nothing.
        bench.card->PowerOff();
        TraceCapture trace;
        // Any error will do here; the exact code is that of the reader and is not fixed by this
        // test.
        EXPECT_NE(c.call(*bench.driver), CKR_OK) << c.what;
        EXPECT_TRUE(trace.Contains(c.transport)) << c.what << "\n" << trace.All();
        EXPECT_TRUE(trace.Contains(c.method)) << c.what;
    }
}

// An answer that does not fit is no error: the method succeeds with as many bytes as the caller
// has room for, and the trace tells how many were left.
TEST(CardDotNetFrame, AnAnswerLongerThanTheRoomIsCutAndTheRestTraced)
{
    Bench bench;
    // With 300 bytes the answer is longer than the 256 one response can carry, so fetching it
    // whole takes more than one exchange.
    Bytes property(300);
    for (size_t i = 0; i < property.size(); ++i)
        property[i] = static_cast<uint8_t>(i);
    bench.state->cardProperties[6] = property;
    TraceCapture trace;
    uint8_t out[100];
    // On entry the length is the caller's room, on return the number of bytes stored. The driver's
    // own room is 10 bytes larger, for the 6-byte type and the 4-byte count.
    uint64_t length = sizeof out;
    ASSERT_EQ(bench.driver->GetCardProperty(6, out, &length), CKR_OK);
    ASSERT_EQ(length, 100u);
    EXPECT_EQ(Bytes(out, out + 100), Bytes(property.begin(), property.begin() + 100));
    // 310 bytes answered into a room of 110.
    EXPECT_TRUE(trace.Contains("CardDotNet - More data available, ignored 200 bytes")) << trace.All();

    // Under T=1 the call expects up to 256 bytes: the card sends them with
    // 61xx, and they are kept before GET RESPONSE fetches the rest.
    Bench t1([](cardsim::Personality& p) { p.protocol = 1; });
    // The second bench has its own card state, so the property has to be set again.
    t1.state->cardProperties[6] = property;
    uint8_t whole[300];
    length = sizeof whole;
    ASSERT_EQ(t1.driver->GetCardProperty(6, whole, &length), CKR_OK);
    EXPECT_EQ(Bytes(whole, whole + length), property);
    // Of the 310 bytes the first 256 came with the call itself, which leaves 54, or 0x36, for GET
    // RESPONSE.
    EXPECT_EQ(t1.Sent().back(), "00C0000036");

    // Without an answer buffer the answer is only traced.
    TraceCapture quiet;
    // Calls the version method by its id, without arguments and without room for an answer. The 15
    // bytes are its type, length and seven characters, and the call still succeeds.
    EXPECT_EQ(bench.driver->InvokeMethod(0xDEEC, nullptr, 0, nullptr, nullptr), CKR_OK);
    EXPECT_TRUE(quiet.Contains("CardDotNet - Data available, ignored 15 bytes")) << quiet.All();
}

// Compression is chosen by the file's name: kxc, ksc or uvn with exactly two digits after it. One
// digit, three digits or other text after the prefix leaves the content as it is.
TEST(CardDotNetFrame, CertificateAndProductFilesAreWrittenCompressed)
{
    struct Case
    {
        const char* path;
        bool compressed;
    } cases[] = {
        {"mscp\\kxc00", true},   {"mscp\\ksc01", true},    {"mscp\\uvn07", true},     {"mscp\\kxc0", false},
        {"mscp\\kxc001", false}, {"mscp\\uvninfo", false}, {"mscp\\cmapfile", false},
    };
    // A run of 1000 equal bytes shrinks a great deal, so a compressed file is sure to be shorter
    // than what was written.
    const Bytes content(1000, 0x00);
    for (const Case& c : cases)
    {
        Bench bench;
        ASSERT_TRUE(bench.LogIn());
        // Puts an empty file under the path first, so the content read back below can only come
        // from the write.
        bench.state->files[c.path].content.clear();
        ASSERT_EQ(bench.driver->WriteCardFile(c.path, content.data(), content.size()), CKR_OK) << c.path;
        const Bytes& stored = bench.state->files[c.path].content;
        if (c.compressed)
        {
            // What the card holds inflates to what was written.
            EXPECT_LT(stored.size(), content.size()) << c.path;
            // UncompressData works in place: the buffer starts with the compressed bytes and is
            // enlarged to 2000 to hold the result. The length goes in as the compressed size and
            // comes back as the inflated one.
            std::vector<uint8_t> inflated(stored.begin(), stored.end());
            inflated.resize(2000);
            uint64_t length = stored.size();
            ASSERT_TRUE(bench.driver->UncompressData(inflated.data(), &length, inflated.size())) << c.path;
            EXPECT_EQ(Bytes(inflated.begin(), inflated.begin() + static_cast<long>(length)), content)
                << c.path;
        }
        else
        {
            EXPECT_EQ(stored, content) << c.path;
        }
    }
    char name[16];
    // The index is reduced to its last two digits, so 123 and 23 give the same name. The value
    // with all bits set stands for the uvninfo file instead of a number.
    struct Name
    {
        uint32_t index;
        const char* text;
    } names[] = {
        {0, "mscp\\uvn00"}, {7, "mscp\\uvn07"}, {123, "mscp\\uvn23"}, {0xFFFFFFFFu, "mscp\\uvninfo"}};
    for (const Name& n : names)
    {
        ASSERT_TRUE(CardDotNetMakeFileName(n.index, name, sizeof name));
        EXPECT_STREQ(name, n.text);
    }
    // A room of 13 bytes is refused although this name needs 11 with its terminator. The caller
    // then finds an empty text, not a cut name.
    EXPECT_FALSE(CardDotNetMakeFileName(0, name, 13));
    EXPECT_STREQ(name, "");
}

// The detailed trace is switched on for one ordinary call and two secret ones. The ordinary call
// is the control: were its frame missing too, the absence of the secrets would prove nothing.
TEST(CardDotNetFrame, PinAndKeyCallsReachNoTraceLine)
{
    Bench bench;
    // The setting is shared by the whole process, so it is put back below before the checks, and
    // later tests run without detailed traces.
    CardGlobalSettings().traceApduData.store(true);
    TraceCapture trace;
    char version[16];
    ASSERT_EQ(bench.driver->GetServiceVersion(version, sizeof version), CKR_OK);
    const uint8_t pin[] = {'7', '3', '9', '1'};
    EXPECT_EQ(bench.driver->RemoteVerifyPin(dn::kUserRole, pin, sizeof pin), CKR_PIN_INCORRECT);
    // A byte pattern found nowhere else in these calls, so a match in the trace could come only
    // from the response. The call's result does not matter here.
    const uint8_t response[8] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    bench.driver->ExternalAuthenticate(response, sizeof response);
    CardGlobalSettings().traceApduData.store(false);
    const std::string all = trace.All();
    // The detailed trace shows an ordinary call's frame, but neither the
    // PIN nor the administrator's response.
    EXPECT_NE(all.find("DEEC00044D53434D"), std::string::npos) << all;
    // These digits are the PIN characters 7391 as the hex dump of a frame would show them.
    EXPECT_EQ(all.find("37333931"), std::string::npos) << all;
    EXPECT_EQ(all.find("C1C2C3C4"), std::string::npos) << all;
}

// ---- Answers and exceptions ---------------------------------------------------------------

TEST(CardDotNetException, ExceptionsCountOnlyInTheirMethodsNamespace)
{
    // An exception is one byte 00, three bytes of namespace and two bytes of id. The first two
    // values share the id 07EB and differ just in the namespace, which decides whether a method
    // takes them for an exception.
    const Bytes ioFileNotFound = FromHex("00 D5E6DB 07EB");
    const Bytes systemFileNotFound = FromHex("00 D25D1C 07EB");
    const Bytes unauthorized = FromHex("00 D25D1C 4697");
    // Several rows return the same code by different paths, so the trace line is what shows which
    // path was taken. It is null where the code alone is checked.
    struct Case
    {
        const char* what;
        Bytes answer;
        std::function<CK_RV(CCardDotNet&)> call;
        CK_RV expected;
        const char* trace;
    } cases[] = {
        {"read, System.IO", ioFileNotFound,
         [](CCardDotNet& d)
         {
             uint8_t out[8];
             uint64_t length = sizeof out;
             return d.ReadCardFile("mscp\\x", out, &length);
         },
         CKR_DEVICE_ERROR, "CardDotNet - Failed to read file (FileNotFound)"},
        {"read, System", systemFileNotFound,
         [](CCardDotNet& d)
         {
             // The same id under System is not recognized by the read, so it counts as a malformed
             // answer. The result stays CKR_DEVICE_ERROR and only the trace differs from the row
             // before.
             uint8_t out[8];
             uint64_t length = sizeof out;
             return d.ReadCardFile("mscp\\x", out, &length);
         },
         CKR_DEVICE_ERROR, "CardDotNet - Bad read file response"},
        {"delete, System", systemFileNotFound, [](CCardDotNet& d) { return d.DeleteCardFile("mscp\\x"); },
         CKR_DEVICE_ERROR, "CardDotNet - Bad delete file response"},
        {"write, System", unauthorized,
         [](CCardDotNet& d) { return d.WriteCardFile("mscp\\x", reinterpret_cast<const uint8_t*>("ab"), 2); },
         CKR_PIN_INCORRECT, "CardDotNet - Error write file"},
        {"verify, System", unauthorized,
         [](CCardDotNet& d) { return d.RemoteVerifyPin(1, reinterpret_cast<const uint8_t*>("0000"), 4); },
         CKR_PIN_INCORRECT, nullptr},
        {"verify, System.IO", FromHex("00 D5E6DB 4697"),
         [](CCardDotNet& d) { return d.RemoteVerifyPin(1, reinterpret_cast<const uint8_t*>("0000"), 4); },
         CKR_DEVICE_ERROR, "CardDotNet - Bad verify pin response"},
        {"container, out of memory", FromHex("00 D25D1C E14E"),
         [](CCardDotNet& d) { return d.CreateContainer(0, 1, 1024, nullptr, 0); }, CKR_DEVICE_MEMORY,
         nullptr},
        // "any" namespace: every other answer is an exception.
        {"role challenge, System.IO", FromHex("00 D5E6DB 4697"),
         [](CCardDotNet& d)
         {
             // This method does not look at the namespace: the id 4697 gives CKR_PIN_INCORRECT
             // under System.IO too, where the PIN check above reports a bad response.
             uint8_t challenge[8];
             return d.GetRoleChallenge(challenge);
         },
         CKR_PIN_INCORRECT, "CardDotNet - Bad get challenge response"},
        {"role challenge, short", FromHex("00 D5E6"),
         [](CCardDotNet& d)
         {
             // Three bytes are too few to hold an id, so there is nothing to map and the general
             // device error is returned.
             uint8_t challenge[8];
             return d.GetRoleChallenge(challenge);
         },
         CKR_DEVICE_ERROR, "CardDotNet - Bad get challenge response"},
        {"role challenge of 4 bytes", FromHex("00 D25D1C 45A3 00000004 01020304"),
         [](CCardDotNet& d)
         {
             // The answer is well formed but its count is 4 where a challenge has 8 bytes. That
             // gets a result of its own, CKR_FUNCTION_FAILED.
             uint8_t challenge[8];
             return d.GetRoleChallenge(challenge);
         },
         CKR_FUNCTION_FAILED, "CardDotNet - Invalid get challenge response"},
        // The administrator's refusal, and the form the table leaves open.
        {"external authenticate refused", FromHex("00 D25D1C 4697 0000"),
         [](CCardDotNet& d)
         { return d.ExternalAuthenticate(reinterpret_cast<const uint8_t*>("12345678"), 8); },
         CKR_PIN_INCORRECT, "CardDotNet - Failed to external authenticate"},
        {"external authenticate, other tail", FromHex("00 D25D1C 4697 0102"),
         [](CCardDotNet& d)
         { return d.ExternalAuthenticate(reinterpret_cast<const uint8_t*>("12345678"), 8); },
         CKR_DEVICE_ERROR, "CardDotNet - Failed to external authenticate"},
        {"external authenticate, bare exception", unauthorized,
         [](CCardDotNet& d)
         { return d.ExternalAuthenticate(reinterpret_cast<const uint8_t*>("12345678"), 8); },
         CKR_DEVICE_ERROR, "CardDotNet - Bad external authenticate response"},
        // No exceptions at all for these methods.
        {"tries, exception", unauthorized,
         [](CCardDotNet& d)
         {
             // The id that means a wrong PIN elsewhere is not mapped here, so a caller asking for
             // the tries left never gets CKR_PIN_INCORRECT from this answer.
             uint64_t tries = 0;
             return d.GetTriesRemaining(1, &tries);
         },
         CKR_DEVICE_ERROR, "CardDotNet - Bad tries remaining response"},
    };
    for (const Case& c : cases)
    {
        Bench bench(Answering(c.answer));
        TraceCapture trace;
        EXPECT_EQ(c.call(*bench.driver), c.expected) << c.what;
        if (c.trace != nullptr)
        {
            EXPECT_TRUE(trace.Contains(c.trace)) << c.what << "\n" << trace.All();
        }
    }
}

// The three free-space values as text.
CK_RV FreeSpace(CCardDotNet& driver, std::string& out)
{
    // Always asks for three values: of five elements the first three are kept, and with two the
    // third reads as all ones, the largest 64-bit number.
    uint64_t values[3];
    const CK_RV rv = driver.QueryFreeSpace(values, 3);
    out = std::to_string(values[0]) + "," + std::to_string(values[1]) + "," + std::to_string(values[2]);
    return rv;
}

// A count in the answer is checked against the bytes that really came, and separately against the
// caller's room. Too little room cuts the value and succeeds; too few bytes is an error, except in
// a list of names, which ends at the last whole one.
TEST(CardDotNetException, CountsAndLengthsAreCheckedAgainstTheAnswer)
{
    // The call writes what it decoded into the text, compared with result. Rows that expect a
    // failure leave it empty.
    struct Case
    {
        const char* what;
        Bytes answer;
        std::function<CK_RV(CCardDotNet&, std::string&)> call;
        CK_RV expected;
        std::string result;
    } cases[] = {
        // A byte array larger than the room: the room's bytes.
        {"container larger than the room", Concat(FromHex("00 D25D1C 45A3 0000012C"), Bytes(300, 0xAB)),
         [](CCardDotNet& d, std::string& out)
         {
             // The count 0x12C is 300 and all 300 bytes are there, so only the room of 100 limits
             // the copy, and the length returns as 100.
             uint8_t value[100];
             uint64_t length = sizeof value;
             const CK_RV rv = d.GetContainer(0, value, &length);
             out = ToHex(Bytes(value, value + length));
             return rv;
         },
         CKR_OK, ToHex(Bytes(100, 0xAB))},
        // A count past the bytes received.
        {"count past the answer", Concat(FromHex("00 D25D1C 45A3 0000012C"), Bytes(50, 0xAB)),
         [](CCardDotNet& d, std::string&)
         {
             // The same count of 300 with 50 bytes behind it. The room of 100 does not rescue it:
             // the count is wrong about the answer itself.
             uint8_t value[100];
             uint64_t length = sizeof value;
             return d.GetContainer(0, value, &length);
         },
         CKR_DEVICE_ERROR, ""},
        {"challenge of the wrong count", FromHex("00 D25D1C 45A3 00000007 01020304050607 08"),
         [](CCardDotNet& d, std::string&)
         {
             // Eight bytes do follow, but the count says 7, and it is the count that must equal
             // the size of a challenge.
             uint8_t challenge[8];
             return d.GetChallenge(challenge, 8);
         },
         CKR_DEVICE_ERROR, ""},
        {"version longer than its length", FromHex("00 D25D1C 1127 0002 3738 39"),
         [](CCardDotNet& d, std::string&)
         {
             // The length must match exactly: it says 2 while three characters follow, and the
             // extra one is not quietly dropped.
             char text[16];
             return d.GetServiceVersion(text, sizeof text);
         },
         CKR_DEVICE_ERROR, ""},
        {"version length past the answer", FromHex("00 D25D1C 1127 0009 3738"),
         [](CCardDotNet& d, std::string&)
         {
             char text[16];
             return d.GetServiceVersion(text, sizeof text);
         },
         CKR_DEVICE_ERROR, ""},
        {"tries of 11 bytes", FromHex("00 D25D1C 61C0 00000003 00"),
         [](CCardDotNet& d, std::string&)
         {
             // A type, a 4-byte integer and nothing more would be 10 bytes; the eleventh makes the
             // answer invalid although the number before it is readable.
             uint64_t tries = 0;
             return d.GetTriesRemaining(1, &tries);
         },
         CKR_DEVICE_ERROR, ""},
        // Names: the third runs past the answer and is left out.
        {"names cut by the answer", FromHex("00 D25D1C 1128 00000003 0001 61 0002 6263 0009 646566"),
         [](CCardDotNet& d, std::string& out)
         {
             // Names are stored one after the other, each with its zero, and an empty name ends
             // the list. The third claims 9 characters with 3 present, so the list is a, bc and
             // the end.
             char names[32];
             const CK_RV rv = d.GetFiles("mscp", names, sizeof names);
             out = ToHex(Bytes(names, names + 8));
             return rv;
         },
         CKR_OK, "6100626300000000"},
        // More elements than asked for: the rest ignored; fewer: all ones.
        {"five elements", FromHex("00 D25D1C 61C1 00000005 00000001 00000002 00000003 00000004 00000005"),
         FreeSpace, CKR_OK, "1,2,3"},
        {"two elements", FromHex("00 D25D1C 61C1 00000002 00000001 00000002"), FreeSpace, CKR_OK,
         "1,2,18446744073709551615"},
        {"elements past the answer", FromHex("00 D25D1C 61C1 00000003 00000001 0002"),
         [](CCardDotNet& d, std::string&)
         {
             // Three elements need 12 bytes and 6 are there. The method is called directly here
             // because FreeSpace would put numbers into the text, which must stay empty.
             uint64_t values[3];
             return d.QueryFreeSpace(values, 3);
         },
         CKR_DEVICE_ERROR, ""},
    };
    for (const Case& c : cases)
    {
        Bench bench(Answering(c.answer));
        std::string result;
        EXPECT_EQ(c.call(*bench.driver, result), c.expected) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST(CardDotNetException, TheTableGivesNameAndResult)
{
    Bench bench;
    struct Row
    {
        uint16_t id;
        const char* name;
        CK_RV result;
    } rows[] = {
        {0x07EB, "FileNotFound", CKR_DEVICE_ERROR}, {0x4697, "UnauthorizedAccess", CKR_PIN_INCORRECT},
        {0xE14E, "OutOfMemory", CKR_DEVICE_MEMORY}, {0xD4B0, "Exception", CKR_DEVICE_ERROR},
        {0x28AC, "System", CKR_DEVICE_ERROR},       {0xFAB4, "InvalidOperation", CKR_DEVICE_ERROR},
        {0x1234, nullptr, CKR_DEVICE_ERROR},
    };
    for (const Row& row : rows)
    {
        // Starts with a text that is no exception's name, so the null expected for an unknown id
        // shows that MapException wrote it.
        const char* name = "unset";
        EXPECT_EQ(bench.driver->MapException(row.id, &name), row.result) << std::hex << row.id;
        if (row.name == nullptr)
        {
            EXPECT_EQ(name, nullptr);
        }
        else
        {
            EXPECT_STREQ(name, row.name);
        }
        // The id is kept in lastStatusWord, for unknown ids too. The next test relies on this to
        // recognize a repeated exception.
        EXPECT_EQ(bench.driver->lastStatusWord, row.id);
    }
}

// Three ids make MapException run the collector and read the card's figures again. It does so only
// if lastStatusWord does not already hold the same id, which stops one failure from cleaning up
// twice.
TEST(CardDotNetException, MemoryExceptionsForceTheGarbageCollectorOnce)
{
    Bench bench;
    ASSERT_EQ(bench.driver->RefreshCardInfo(false), CKR_OK);
    EXPECT_EQ(bench.driver->versionMajor, 7);
    EXPECT_EQ(bench.driver->versionMinor, 20);
    for (const uint16_t id : {0x3BBE, 0x8FEB, 0xE14E})
    {
        const int before = bench.state->garbageCollections;
        // Acts as a successful exchange in between, so the id counts as new.
        bench.driver->lastStatusWord = 0x9000;
        bench.card->ClearLog();
        TraceCapture trace;
        bench.driver->MapException(id, nullptr);
        EXPECT_EQ(bench.state->garbageCollections, before + 1) << std::hex << id;
        // The card's figures read again, with their traces.
        EXPECT_TRUE(trace.Contains("CardDotNet - Free space: 60000 bytes and 0 of 15 keys used"))
            << trace.All();
        EXPECT_TRUE(
            trace.Contains("CardDotNet - Key sizes: size 1024 > 2048 (increment 1024, default 2048)"));
        // The same exception again, with nothing exchanged in between.
        bench.driver->MapException(id, nullptr);
        EXPECT_EQ(bench.state->garbageCollections, before + 1) << std::hex << id;
    }
    // Another exception leaves the card alone.
    bench.driver->MapException(0x07EB, nullptr);
    // One collection for each of the three ids, none for their repeats or for FileNotFound.
    EXPECT_EQ(bench.state->garbageCollections, 3);

    // Through a method: every exchange overwrites the word, so each such
    // exception cleans up.
    Bench io(AnsweringMethod(0x6E2B, FromHex("00 D5E6DB 3BBE")));
    // Set by hand so that the version rule does not skip the clean-up.
    io.driver->versionMajor = 7;
    EXPECT_EQ(io.driver->DeleteCardFile("mscp\\a"), CKR_DEVICE_ERROR);
    EXPECT_EQ(io.driver->DeleteCardFile("mscp\\a"), CKR_DEVICE_ERROR);
    const std::vector<std::string> calls = io.Calls();
    // Counts the commands that carry the header of the collector's method, 3D38, among all that
    // were sent.
    size_t collections = 0;
    for (const std::string& call : calls)
        collections += call.find(Header("3D38")) != std::string::npos ? 1 : 0;
    EXPECT_EQ(collections, 2u);
}

// Below version 7 ForceGarbageCollector succeeds without sending anything, so callers need not
// check the version themselves.
TEST(CardDotNetException, CardsBeforeVersion7AreNotAskedToCollect)
{
    struct Case
    {
        std::string version;
        uint8_t major;
        uint8_t minor;
        bool collects;
    } cases[] = {
        {"7.2.0.4", 7, 20, true},
        {"6.1.3.0", 6, 13, false},
        // A part not followed by a dot is ignored.
        {"8.2", 8, 0, true},
        // Unreadable: 6.0.
        {"", 6, 0, false},
        {"x", 6, 0, false},
    };
    for (const Case& c : cases)
    {
        Bench bench;
        // Changed after the driver is built, so it takes effect only through the RefreshCardInfo
        // below, which succeeds even when the text cannot be read.
        bench.state->version = c.version;
        EXPECT_EQ(bench.driver->RefreshCardInfo(false), CKR_OK) << c.version;
        EXPECT_EQ(bench.driver->versionMajor, c.major) << c.version;
        EXPECT_EQ(bench.driver->versionMinor, c.minor) << c.version;
        bench.card->ClearLog();
        EXPECT_EQ(bench.driver->ForceGarbageCollector(), CKR_OK);
        EXPECT_EQ(bench.state->garbageCollections, c.collects ? 1 : 0) << c.version;
        // The log was cleared after the refresh, so it is empty exactly when the collector was not
        // asked.
        EXPECT_EQ(bench.Sent().empty(), !c.collects) << c.version;
    }
}

} // namespace
} // namespace dotnet_test
