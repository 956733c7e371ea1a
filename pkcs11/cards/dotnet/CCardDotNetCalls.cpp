// The method calls of the .NET card service: the call frame, its pieces,
// the GET RESPONSE loop, and the 28 methods the driver calls (see
// CCardDotNet.h).
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/dotnet/CCardDotNet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Passed with both kinds of command sent here, the method call and GET RESPONSE.
constexpr uint32_t kTimeout = 500;
// The frame's fixed part: method call, the service's object reference, the
// method identifier (bytes 10 and 11), the length of the service name and
// the name.
constexpr uint8_t kFrameHeader[18] = {0xD8, 0x00, 0x05, 0x6F, 0x00, 0xC0, 0x4B, 0x4E, 0x7F,
                                      0xBD, 0x00, 0x00, 0x00, 0x04, 'M',  'S',  'C',  'M'};
// 18 bytes, so one command has room for 237 argument bytes (255 - 18); with 238 the frame goes out
// in pieces.
constexpr uint64_t kHeaderLength = sizeof kFrameHeader;
// A frame up to this length goes in one command; a longer one in pieces of
// at most kPiece bytes, each behind a piece header.
constexpr uint64_t kOneCommand = 255;
// Together with its 11-byte piece header a full piece makes 255 bytes, the same limit as
// kOneCommand. The two constants must change together.
constexpr uint64_t kPiece = 244;
// Three fixed bytes (D8 FF FF) and two 4-byte numbers; SendPieces fills them in.
constexpr uint64_t kPieceHeader = 11;
// The answer room of the methods without result: an exception and a little
// more, so that a longer answer is not mistaken for one.
constexpr uint64_t kVoidRoom = 16;

// Writes the number with its highest byte first, as the frame's numbers go: value 0x1234 with
// width 2 gives 12 34. Higher bytes that do not fit the width are dropped without notice, so
// callers check the range first.
void PutNumber(uint8_t* out, uint64_t width, uint64_t value)
{
    for (uint64_t i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// The status words of the calls, through the driver's status table: 9000
// ends the call, 61xx (which the table takes as success) leaves an answer
// to GET RESPONSE, anything else refuses it.
enum class Status
{
    // The value 9000 alone; the call is complete and its answer has been delivered in full.
    Done,
    // The low byte of the status word tells how many bytes to fetch next.
    More,
    // Also covers status words that the driver's table accepts but that are neither 9000 nor 61xx.
    Refused
};

// Sorts a status word for the send loops. It goes through the card object because the status table
// belongs to the driver's base class.
Status KindOf(CCard& card, uint16_t sw)
{
    // The table is asked first, so 61xx counts as More just as long as the table itself takes it
    // as success.
    if (card.CheckStatusWord(sw) != CKR_OK)
        return Status::Refused;
    if ((sw >> 8) == 0x61)
        return Status::More;
    return sw == 0x9000 ? Status::Done : Status::Refused;
}

// The argument bytes of a call, in the order of the method's parameters;
// wiped when released (they may carry a PIN or a key).
class Arguments
{
public:
    // Starts without a buffer; the first value appended allocates it.
    Arguments() = default;
    ~Arguments()
    {
        // The whole allocation is wiped, not just the used part, and this must happen here, before
        // the unique_ptr frees the memory.
        if (m_bytes)
            SecureWipe(m_bytes.get(), m_size);
    }
    // One object owns the bytes, so no second copy of a PIN can arise that way.
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // The append methods return the object so that calls can be chained. A failure is remembered
    // instead of reported at once: the later appends do nothing, and the caller checks Ok() one
    // time at the end, before using Data().
    Arguments& Byte(uint8_t value)
    {
        if (uint8_t* at = Room(1))
            *at = value;
        return *this;
    }
    // A signed value goes out as its 32-bit two's complement: -1 becomes FF FF FF FF, the same
    // bytes that mark a null array.
    Arguments& Integer(int32_t value)
    {
        if (uint8_t* at = Room(4))
            PutNumber(at, 4, static_cast<uint32_t>(value));
        return *this;
    }
    // A byte array: its 4-byte count and the bytes; null is FF FF FF FF.
    Arguments& Array(const uint8_t* data, uint64_t length)
    {
        // The length is ignored for null. To send an empty array instead, the caller must pass a
        // non-null pointer with length 0, which gives the count 00 00 00 00.
        if (data == nullptr)
            return Integer(-1);
        // The count FF FF FF FF is taken by the null marker, so the longest array is one byte
        // shorter than what 4 bytes could count. The check also keeps 4 + length from overflowing.
        if (length >= 0xFFFFFFFFu)
            m_failed = true;
        else if (uint8_t* at = Room(4 + length))
        {
            PutNumber(at, 4, length);
            if (length != 0)
                std::memcpy(at + 4, data, length);
        }
        return *this;
    }
    // A text: its 2-byte length and the characters; null is FF FF.
    Arguments& Text(const char* text)
    {
        if (text == nullptr)
        {
            if (uint8_t* at = Room(2))
                PutNumber(at, 2, 0xFFFF);
            return *this;
        }
        const uint64_t length = std::strlen(text);
        // 0xFFFF is the null marker here, so 65534 characters is the longest text. The terminating
        // zero is not sent.
        if (length >= 0xFFFF)
            m_failed = true;
        else if (uint8_t* at = Room(2 + length))
        {
            PutNumber(at, 2, length);
            std::memcpy(at + 2, text, length);
        }
        return *this;
    }

    // False when a value did not fit or there was no memory.
    bool Ok() const { return !m_failed; }
    // Null as long as nothing was appended. The pointer is good until the next append, which may
    // move the bytes to a bigger buffer.
    const uint8_t* Data() const { return m_bytes.get(); }
    // The bytes written so far, not the size of the allocation.
    uint64_t Size() const { return m_used; }

private:
    // Reserves n bytes at the end and returns where they start, or null after a failure. The bytes
    // are not initialised: the caller must fill all n of them, because they already count in
    // m_used.
    uint8_t* Room(uint64_t n)
    {
        // Makes a failure stick: without it a later small value could still fit and the call would
        // go out with an argument missing in the middle.
        if (m_failed)
            return nullptr;
        if (m_used + n > m_size)
        {
            // Doubling keeps reallocations, and with them copies of secret bytes, few. The first
            // Byte() gets 64 bytes; with 60 bytes used and 10 more wanted the new size is 140.
            const uint64_t size = std::max<uint64_t>(64, (m_used + n) * 2);
            std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size]);
            if (!bigger)
            {
                m_failed = true;
                return nullptr;
            }
            if (m_used != 0)
                std::memcpy(bigger.get(), m_bytes.get(), m_used);
            // The move below frees the old buffer, so it has to be wiped before, and after its
            // bytes were copied over.
            if (m_bytes)
                SecureWipe(m_bytes.get(), m_size);
            m_bytes = std::move(bigger);
            m_size = size;
        }
        uint8_t* at = m_bytes.get() + m_used;
        m_used += n;
        return at;
    }

    std::unique_ptr<uint8_t[]> m_bytes;
    // Allocated bytes; the wipes go by this number.
    uint64_t m_size = 0;
    // Bytes filled from the start of the buffer; not above m_size.
    uint64_t m_used = 0;
    // Set by an overlong value or a failed allocation and not reset, so such an object is of no
    // more use.
    bool m_failed = false;
};

// The callers also return this when Arguments::Ok() is false, so a value too long for its length
// field is reported as CKR_HOST_MEMORY too.
CK_RV OutOfMemory()
{
    TraceWrite("CardDotNet - Out of memory");
    return CKR_HOST_MEMORY;
}

// "mscp\" and the product prefix's first three characters.
void InternalFilePrefix(char* out, size_t size)
{
    const char* prefix = ProductIdentityPrefix();
    // The precision of 3 cuts a longer prefix, so the result has at most 8 characters and fits the
    // 16-byte buffers of both callers.
    std::snprintf(out, size, "mscp\\%.3s", prefix != nullptr ? prefix : "");
}

} // namespace

// ---- File names --------------------------------------------------------------------

bool CardDotNetMakeFileName(uint32_t index, char* text, uint64_t size)
{
    if (text == nullptr || size == 0)
        return false;
    // Callers that ignore the result still find an empty text when the buffer is too small.
    text[0] = '\0';
    // The longest name, the one ending in "info", has 12 characters; a buffer below 14 bytes is
    // turned down before anything is formatted.
    if (size <= 13)
        return false;
    char prefix[16];
    InternalFilePrefix(prefix, sizeof prefix);
    // The highest index stands for the info file; the others give two digits. With the prefix
    // "ABC", index 7 gives "mscp\ABC07". Index 107 gives the same name, since the remainder by 100
    // is used.
    if (index == 0xFFFFFFFFu)
        std::snprintf(text, size, "%sinfo", prefix);
    else
        std::snprintf(text, size, "%s%02u", prefix, index % 100);
    return true;
}

// Decides by the name alone whether WriteCardFile may compress the content. Two groups qualify:
// the kxc and ksc files, and the numbered files built by CardDotNetMakeFileName.
bool CardDotNetIsCompressibleFile(const char* path)
{
    if (path == nullptr)
        return false;
    const size_t length = std::strlen(path);
    // Eight fixed characters and exactly two more, as in "mscp\kxc00"; the last two are not
    // checked.
    if (length == 10 && (std::strncmp(path, "mscp\\kxc", 8) == 0 || std::strncmp(path, "mscp\\ksc", 8) == 0))
    {
        TraceWrite("CardDotNet - Certficate file may be compressed");
        return true;
    }
    char prefix[16];
    InternalFilePrefix(prefix, sizeof prefix);
    const size_t common = std::strlen(prefix);
    // The digit after the prefix separates the numbered files from the info file, whose name goes
    // on with 'i' and which is therefore left uncompressed.
    if (length > common && std::strncmp(path, prefix, common) == 0 && path[common] >= '0' &&
        path[common] <= '9')
    {
        TraceWrite("CardDotNet - Internal data file may be compressed");
        return true;
    }
    return false;
}

// ---- The transport ---------------------------------------------------------------

CK_RV CCardDotNet::InvokeMethod(uint16_t method, const uint8_t* arguments, uint64_t argumentLength,
                                uint8_t* answer, uint64_t* answerLength)
{
    // An answer is stored when both pointers are given. In other cases the capacity is 0, and the
    // received bytes are counted but not copied.
    const bool withAnswer = answer != nullptr && answerLength != nullptr;
    // *answerLength is room on entry and length on return, so it must be read before it is set to
    // 0. The 0 then stands on every error path.
    const uint64_t capacity = withAnswer ? *answerLength : 0;
    if (answerLength != nullptr)
        *answerLength = 0;
    if (arguments == nullptr)
        argumentLength = 0;
    const uint64_t total = kHeaderLength + argumentLength;
    DotNetRoom frame(total);
    if (frame.Data() == nullptr)
        return OutOfMemory();
    std::memcpy(frame.Data(), kFrameHeader, kHeaderLength);
    // Replaces the two zero bytes of the header copy: method 0xFA3B gives FA 3B at offsets 10 and
    // 11.
    PutNumber(frame.Data() + 10, 2, method);
    if (argumentLength != 0)
        std::memcpy(frame.Data() + kHeaderLength, arguments, argumentLength);

    // The pieces are this protocol's own chaining: the base's must not cut
    // the commands again.
    const uint8_t savedNoChaining = noChaining;
    // Saved above and put back below, before the first return that follows, so that other commands
    // of the card keep their chaining.
    noChaining = 1;
    uint64_t received = 0;
    uint8_t part[256];
    // Appends the bytes in part to the caller's answer. Counting goes on beyond the capacity so
    // that the surplus can be traced at the end. The test against the capacity also keeps the
    // subtraction from wrapping once the room is full.
    const auto keep = [&](uint64_t got)
    {
        if (received < capacity)
            std::memcpy(answer + received, part, std::min(got, capacity - received));
        received += got;
    };
    uint16_t sw = 0;
    CK_RV rv = CKR_OK;
    if (total <= kOneCommand)
    {
        // Room on entry, received count on return; SendCommand gets no more than part can hold.
        uint64_t got = sizeof part;
        rv = SendCommand(0x80, 0xC2, 0x00, 0x00, frame.Data(), total, part, &got, &sw, kTimeout);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to send APDU");
        // Data that comes with 61xx is the answer's beginning (ISO 7816-4):
        // it is kept, and GET RESPONSE fetches the rest.
        else if (KindOf(*this, sw) != Status::Refused)
            keep(got);
    }
    else
        rv = SendPieces(frame.Data(), total, &sw);
    // Runs after both ways of sending: a single command and the last piece sent each leave their
    // status word in sw. Every GET RESPONSE renews it, so a long answer arrives in blocks until
    // 9000 or a refusal ends the loop.
    while (rv == CKR_OK && KindOf(*this, sw) == Status::More)
    {
        // The low byte of 61xx is the number of bytes waiting: 6110 asks for 16. 6100 means 256 or
        // more, and 256 is just what part can hold.
        uint64_t got = (sw & 0xFF) != 0 ? (sw & 0xFF) : 256;
        rv = SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, part, &got, &sw, kTimeout);
        if (rv != CKR_OK)
            TraceWrite("CardDotNet - Failed to get response");
        else
            keep(got);
    }
    // Answers can be secret as well, such as the result of PrivateKeyDecrypt, so the block is
    // wiped on success and on failure alike.
    SecureWipe(part, sizeof part);
    noChaining = savedNoChaining;
    if (rv != CKR_OK)
        return rv;
    // Reached with CKR_OK from the transport but a status word other than 9000. Bytes may already
    // lie in the answer buffer then, but *answerLength is still 0 and callers must not use them.
    if (KindOf(*this, sw) != Status::Done)
    {
        TraceWrite("CardDotNet - Bad send response");
        return CKR_DEVICE_ERROR;
    }
    if (withAnswer)
    {
        *answerLength = std::min(capacity, received);
        // A cut answer is still CKR_OK here. It is up to the caller to pass enough room and to
        // check the form of what arrived.
        if (received > capacity)
            TraceWrite("CardDotNet - More data available, ignored %d bytes", received - capacity);
    }
    else if (received != 0)
        TraceWrite("CardDotNet - Data available, ignored %d bytes", received);
    return CKR_OK;
}

// Sends a frame that is too long for one command, and leaves the last status word in sw for
// InvokeMethod. A frame of 500 bytes, with 482 argument bytes, goes as 244, 244 and 12 bytes. The
// two numbers in their piece headers are 482 and 226, then 226 and 244, then 470 and 12.
CK_RV CCardDotNet::SendPieces(const uint8_t* frame, uint64_t length, uint16_t* sw)
{
    uint8_t command[kPieceHeader + kPiece];
    CK_RV rv = CKR_OK;
    for (uint64_t at = 0; at < length;)
    {
        // The first piece has to contain the whole 18-byte frame header, or the subtractions below
        // would go under zero. InvokeMethod ensures it by coming here just for frames above 255
        // bytes.
        const uint64_t piece = std::min(kPiece, length - at);
        command[0] = 0xD8;
        command[1] = 0xFF;
        command[2] = 0xFF;
        // The first piece names the argument bytes in all and those it
        // carries after the header; a later one its offset among them.
        PutNumber(command + 3, 4, at == 0 ? length - kHeaderLength : at - kHeaderLength);
        PutNumber(command + 7, 4, at == 0 ? piece - kHeaderLength : piece);
        std::memcpy(command + kPieceHeader, frame + at, piece);
        // No answer room is passed; answer bytes are fetched afterwards by the GET RESPONSE loop
        // in InvokeMethod.
        rv = SendCommand(0x80, 0xC2, 0x00, 0x00, command, kPieceHeader + piece, nullptr, nullptr, sw,
                         kTimeout);
        if (rv != CKR_OK)
        {
            TraceWrite("CardDotNet - Failed to send APDU in payloads");
            break;
        }
        at += piece;
        const Status kind = KindOf(*this, *sw);
        // After the last piece this is the usual sign of an answer. After an earlier one the card
        // has answered ahead of time, and the remaining pieces are not sent. In both cases rv
        // stays CKR_OK, so InvokeMethod goes on to fetch the answer.
        if (kind == Status::More)
        {
            TraceWrite("CardDotNet - Got response while sending APDU payloads");
            break;
        }
        if (kind != Status::Done)
        {
            TraceWrite("CardDotNet - Bad response for send APDU payloads");
            // A refusal among pieces is CKR_FUNCTION_FAILED, whereas InvokeMethod reports a
            // refused single command as CKR_DEVICE_ERROR.
            rv = CKR_FUNCTION_FAILED;
            break;
        }
    }
    // The buffer held a copy of argument bytes, possibly of a PIN or key; breaking out of the loop
    // instead of returning makes sure this line is reached.
    SecureWipe(command, sizeof command);
    return rv;
}

// Adds the method's own trace line to a failed call. Failure here means transport or status word;
// an exception sent by the card is still CKR_OK and is found by the answer checks.
CK_RV CCardDotNet::InvokeTraced(uint16_t method, const uint8_t* arguments, uint64_t argumentLength,
                                uint8_t* answer, uint64_t* answerLength, const char* failed, bool hidden)
{
    const CK_RV rv = hidden ? InvokeHidden(method, arguments, argumentLength, answer, answerLength)
                            : InvokeMethod(method, arguments, argumentLength, answer, answerLength);
    if (rv != CKR_OK)
        TraceWrite(failed);
    return rv;
}

CK_RV CCardDotNet::InvokeHidden(uint16_t method, const uint8_t* arguments, uint64_t argumentLength,
                                uint8_t* answer, uint64_t* answerLength)
{
    // The flag stays set for all of InvokeMethod, so it covers each piece and each GET RESPONSE.
    // The old value is restored rather than 0, so a flag set by an outer caller survives.
    const uint8_t saved = sensitiveCommand;
    sensitiveCommand = 1;
    const CK_RV rv = InvokeMethod(method, arguments, argumentLength, answer, answerLength);
    sensitiveCommand = saved;
    return rv;
}

// ---- Answer checks ---------------------------------------------------------------

CK_RV CCardDotNet::CallVoid(uint16_t method, const uint8_t* arguments, uint64_t argumentLength, bool hidden,
                            uint32_t ns, const char* failed, const char* success, const char* bad)
{
    uint8_t answer[kVoidRoom];
    uint64_t length = sizeof answer;
    // CKR_OK is 0, so the condition is true just for errors.
    if (const CK_RV rv = InvokeTraced(method, arguments, argumentLength, answer, &length, failed, hidden))
        return rv;
    // A method without result succeeds with an empty answer. Whatever bytes arrive are either an
    // exception of the namespace ns, whose identifier decides the return value, or a bad answer.
    if (length == 0)
    {
        TraceWrite(success);
        return CKR_OK;
    }
    uint16_t id = 0;
    if (CardDotNetIsException(answer, length, ns, false, &id))
        return MapException(id, nullptr);
    TraceWrite(bad);
    return CKR_DEVICE_ERROR;
}

// Takes the answer for an exception without looking at its namespace: the identifier is read from
// bytes 4 and 5, high byte first. An answer starting 00 D2 5D 1C 46 97 gives 0x4697. Fewer than 6
// bytes hold no identifier.
CK_RV CCardDotNet::AnyException(const uint8_t* answer, uint64_t length, const char* bad)
{
    TraceWrite(bad);
    if (length < 6)
        return CKR_DEVICE_ERROR;
    return MapException(static_cast<uint16_t>(answer[4] << 8 | answer[5]), nullptr);
}

CK_RV CCardDotNet::CallForBytes(uint16_t method, const uint8_t* arguments, uint64_t argumentLength,
                                uint8_t* output, uint64_t* outputLength, uint64_t extra, unsigned form,
                                const char* failed, const char* bad, const char* empty)
{
    // Must be read before *outputLength is set to 0. Without an output buffer the capacity is 0,
    // and just an empty array can be taken.
    const uint64_t capacity = output != nullptr && outputLength != nullptr ? *outputLength : 0;
    if (outputLength != nullptr)
        *outputLength = 0;
    // The extra bytes hold what precedes the data in the answer: a 6-byte type and a 4-byte count
    // make the 10 that most callers pass.
    DotNetRoom room(capacity + extra);
    if (room.Data() == nullptr)
        return OutOfMemory();
    uint64_t length = room.size();
    if (const CK_RV rv = InvokeTraced(method, arguments, argumentLength, room.Data(), &length, failed,
                                      (form & kHidden) != 0))
        return rv;
    // With kOrEmpty an empty answer is a success and *outputLength stays 0. Without the flag it
    // goes on to the byte array check.
    if (length == 0 && (form & kOrEmpty) != 0)
    {
        if (empty != nullptr)
            TraceWrite(empty);
        return CKR_OK;
    }
    const uint8_t* bytes = nullptr;
    uint64_t taken = 0;
    // On success bytes points into room, so the data must be copied out before this function
    // returns. The copy below relies on taken staying within the capacity passed here.
    if (!CardDotNetTakeByteArray(room.Data(), length, capacity, &bytes, &taken, nullptr))
    {
        // With kOrException the card's reason reaches the caller as a mapped code; without it
        // every other answer is a plain device error.
        if ((form & kOrException) != 0)
            return AnyException(room.Data(), length, bad);
        TraceWrite(bad);
        return CKR_DEVICE_ERROR;
    }
    if (taken != 0)
        std::memcpy(output, bytes, taken);
    if (outputLength != nullptr)
        *outputLength = taken;
    return CKR_OK;
}

CK_RV CCardDotNet::CallForIntegers(uint16_t method, uint64_t* values, uint64_t count, uint64_t room,
                                   const char* failed, const char* bad)
{
    // All ones mark a figure the card did not deliver. Setting them first means they also stand
    // after a failed call, which QueryFreeSpace relies on.
    for (uint64_t i = 0; i < count; ++i)
        values[i] = ~0ull;
    uint8_t answer[32];
    // The room is 10 bytes plus 4 for each integer wanted, 32 at most: 3 integers need 22 bytes
    // and 4 need 30.
    uint64_t length = std::min<uint64_t>(room, sizeof answer);
    if (const CK_RV rv = InvokeTraced(method, nullptr, 0, answer, &length, failed))
        return rv;
    CCardTlvReader cursor(answer, length);
    uint32_t elements = 0;
    if (!CardDotNetTakeType(cursor, DOTNET_TYPE_INTEGER_ARRAY) || !CardDotNetTakeNumber(cursor, 4, &elements))
    {
        TraceWrite(bad);
        return CKR_DEVICE_ERROR;
    }
    if (elements > count)
        TraceWrite("CardDotNet - More data available, ignored %d elements", elements - count);
    // A card may send fewer integers than asked for; the remaining values keep all ones and the
    // call still succeeds.
    const uint64_t used = std::min<uint64_t>(elements, count);
    for (uint64_t i = 0; i < used; ++i)
    {
        uint32_t value = 0;
        if (!CardDotNetTakeNumber(cursor, 4, &value))
        {
            // An answer that breaks off must not leave a mix of read and unread figures, so those
            // already stored are taken back.
            for (uint64_t j = 0; j < count; ++j)
                values[j] = ~0ull;
            TraceWrite(bad);
            return CKR_DEVICE_ERROR;
        }
        values[i] = value;
    }
    return CKR_OK;
}

// ---- PINs, roles and the administrator key ------------------------------------------

CK_RV CCardDotNet::GetChallenge(uint8_t* challenge, uint64_t length)
{
    if (challenge == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Room for the 10 bytes before the data and the challenge itself.
    DotNetRoom room(length + 10);
    if (room.Data() == nullptr)
        return OutOfMemory();
    uint64_t got = room.size();
    if (const CK_RV rv =
            InvokeTraced(0xFA3B, nullptr, 0, room.Data(), &got, "CardDotNet - Failed to get challenge"))
        return rv;
    const uint8_t* bytes = nullptr;
    uint64_t taken = 0;
    uint32_t count = 0;
    // The length must fit exactly: a challenge of 8 bytes is accepted just as an answer of 18
    // bytes whose count says 8. A shorter one is an error, so the caller's buffer is either filled
    // completely or not touched.
    if (got != length + 10 || !CardDotNetTakeByteArray(room.Data(), got, length, &bytes, &taken, &count) ||
        count != length)
    {
        TraceWrite("CardDotNet - Bad get challenge response");
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(challenge, bytes, taken);
    return CKR_OK;
}

CK_RV CCardDotNet::ChangeReferenceData(uint8_t mode, uint8_t role, const uint8_t* oldValue,
                                       uint64_t oldLength, const uint8_t* newValue, uint64_t newLength)
{
    Arguments arguments;
    // The order must match the card method's parameters. With an old value of 4 bytes and a new
    // one of 6 this makes 1 + 1 + 8 + 10 + 4 = 24 bytes.
    arguments.Byte(mode).Byte(role).Array(oldValue, oldLength).Array(newValue, newLength).Integer(-1);
    if (!arguments.Ok())
        return OutOfMemory();
    return CallVoid(0xE08A, arguments.Data(), arguments.Size(), true, DOTNET_NAMESPACE_SYSTEM,
                    "CardDotNet - Failed to change reference data",
                    "CardDotNet - Change reference data successful",
                    "CardDotNet - Bad change reference data response");
}

CK_RV CCardDotNet::RemoteVerifyPin(uint8_t role, const uint8_t* pin, uint64_t length)
{
    Arguments arguments;
    arguments.Byte(role).Array(pin, length);
    if (!arguments.Ok())
        return OutOfMemory();
    // Sent hidden because the arguments carry the PIN. An exception of System in the answer
    // becomes the return value through MapException.
    return CallVoid(0x506B, arguments.Data(), arguments.Size(), true, DOTNET_NAMESPACE_SYSTEM,
                    "CardDotNet - Failed to verify pin", "CardDotNet - Verify pin successful",
                    "CardDotNet - Bad verify pin response");
}

CK_RV CCardDotNet::GetRoleChallenge(uint8_t challenge[8])
{
    // The 10 bytes before the data and the 8 bytes of the challenge.
    uint8_t answer[18];
    uint64_t length = sizeof answer;
    const uint8_t role = 2;
    if (const CK_RV rv =
            InvokeTraced(0x8F0B, &role, 1, answer, &length, "CardDotNet - Failed to get challenge"))
        return rv;
    const uint8_t* bytes = nullptr;
    uint64_t taken = 0;
    uint32_t count = 0;
    CCardTlvReader cursor(answer, length);
    // A well-formed byte array of another length has to be caught first. Otherwise the check below
    // would hand it to AnyException, which would read part of its type as an exception identifier.
    if (CardDotNetTakeType(cursor, DOTNET_TYPE_BYTE_ARRAY) && CardDotNetTakeNumber(cursor, 4, &count) &&
        count != 8)
    {
        TraceWrite("CardDotNet - Invalid get challenge response");
        return CKR_FUNCTION_FAILED;
    }
    if (!CardDotNetTakeByteArray(answer, length, 8, &bytes, &taken, &count) || taken != 8)
        return AnyException(answer, length, "CardDotNet - Bad get challenge response");
    std::memcpy(challenge, bytes, 8);
    return CKR_OK;
}

CK_RV CCardDotNet::Authenticate(uint8_t mode, uint8_t role, const uint8_t* data, uint64_t length,
                                uint8_t* output, uint64_t* outputLength)
{
    Arguments arguments;
    // The substitute pointer is there because Array() turns null into the null marker; with it,
    // null data of length 0 is sent as an empty array. Null must come with length 0, as no bytes
    // stand behind it.
    arguments.Byte(mode).Byte(role).Array(data != nullptr ? data : reinterpret_cast<const uint8_t*>(""),
                                          length);
    if (!arguments.Ok())
        return OutOfMemory();
    // The card may answer with bytes, with nothing or with an exception, hence the three flags. If
    // nothing came, *outputLength is 0.
    return CallForBytes(0x5177, arguments.Data(), arguments.Size(), output, outputLength, 10,
                        kHidden | kOrEmpty | kOrException, "CardDotNet - Failed to authenticate",
                        "CardDotNet - Bad authenticate response");
}

CK_RV CCardDotNet::Deauthenticate(uint8_t role)
{
    return CallVoid(0xBD7B, &role, 1, false, DOTNET_NAMESPACE_SYSTEM, "CardDotNet - Failed to deauthenticate",
                    "CardDotNet - Deauthenticate successful", "CardDotNet - Bad deauthenticate response");
}

CK_RV CCardDotNet::ChangeAuthenticator(uint8_t mode, uint8_t role, const uint8_t* oldValue,
                                       uint64_t oldLength, uint8_t targetRole, const uint8_t* newValue,
                                       uint64_t newLength)
{
    Arguments arguments;
    // Like ChangeReferenceData, but the role whose value changes is named separately, between the
    // two arrays.
    arguments.Byte(mode)
        .Byte(role)
        .Array(oldValue, oldLength)
        .Byte(targetRole)
        .Array(newValue, newLength)
        .Integer(-1);
    if (!arguments.Ok())
        return OutOfMemory();
    return CallVoid(0x9967, arguments.Data(), arguments.Size(), true, DOTNET_NAMESPACE_SYSTEM,
                    "CardDotNet - Failed to change authenticator",
                    "CardDotNet - Change authenticator successful",
                    "CardDotNet - Bad change authenticator response");
}

CK_RV CCardDotNet::ExternalAuthenticate(const uint8_t* data, uint64_t length)
{
    Arguments arguments;
    arguments.Array(data, length);
    if (!arguments.Ok())
        return OutOfMemory();
    // The answer is checked here and not by CallVoid, because one particular exception has to
    // become CKR_PIN_INCORRECT.
    uint8_t answer[kVoidRoom];
    uint64_t got = sizeof answer;
    CK_RV rv = InvokeHidden(0x24FE, arguments.Data(), arguments.Size(), answer, &got);
    if (rv != CKR_OK)
        TraceWrite("CardDotNet - Failed to external authenticate");
    else if (got == 0)
        TraceWrite("CardDotNet - External authenticate successful");
    else
    {
        // A refused response is an UnauthorizedAccess of System followed by
        // two zero bytes.  The same 8 bytes with other last bytes say
        // nothing the exception table knows: a device error.
        static const uint8_t kRefused[6] = {0x00, 0xD2, 0x5D, 0x1C, 0x46, 0x97};
        // Byte 5 ends the exception's identifier; bytes 6 and 7 then decide between a wrong
        // response and a device error.
        if (got == 8 && std::memcmp(answer, kRefused, sizeof kRefused) == 0)
            rv = answer[6] == 0 && answer[7] == 0 ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
        else
        {
            TraceWrite("CardDotNet - Bad external authenticate response");
            rv = CKR_DEVICE_ERROR;
        }
    }
    if (rv != CKR_OK)
        TraceWrite("CardDotNet - Failed to external authenticate");
    return rv;
}

CK_RV CCardDotNet::GetTriesRemaining(uint8_t role, uint64_t* tries)
{
    uint8_t answer[kVoidRoom];
    uint64_t length = sizeof answer;
    if (const CK_RV rv =
            InvokeTraced(0x6D08, &role, 1, answer, &length, "CardDotNet - Failed to get tries remaining"))
        return rv;
    CCardTlvReader cursor(answer, length);
    uint32_t value = 0;
    // Exactly 10 bytes: the 6-byte type and the number. The larger room lets a longer answer show
    // itself by its length instead of being cut to fit.
    if (length != 10 || !CardDotNetTakeType(cursor, DOTNET_TYPE_INTEGER) ||
        !CardDotNetTakeNumber(cursor, 4, &value))
    {
        TraceWrite("CardDotNet - Bad tries remaining response");
        return CKR_DEVICE_ERROR;
    }
    TraceWrite("CardDotNet - Tries remaining %d (role %d)", static_cast<int32_t>(value), role);
    // A caller that passes null gets the count in the trace alone. On errors *tries is left as it
    // was.
    if (tries != nullptr)
        *tries = value;
    return CKR_OK;
}

// ---- Key containers ------------------------------------------------------------------

CK_RV CCardDotNet::CreateContainer(uint8_t index, uint8_t keySpec, uint32_t modulusBits, const uint8_t* blob,
                                   uint64_t blobLength)
{
    TraceWrite("CardDotNet - Create CAPI container index %d (%d)", index, keySpec);
    Arguments arguments;
    // The second byte tells the card whether a blob follows. Without one it is 0 and the array is
    // the null marker, 11 argument bytes in all; a blob adds its length to that.
    arguments.Byte(index)
        .Byte(blob != nullptr ? 1 : 0)
        .Byte(keySpec)
        .Integer(static_cast<int32_t>(modulusBits))
        .Array(blob, blobLength);
    if (!arguments.Ok())
        return OutOfMemory();
    // Hidden because the blob can carry key material.
    return CallVoid(0x0234, arguments.Data(), arguments.Size(), true, DOTNET_NAMESPACE_SYSTEM,
                    "CardDotNet - Failed to create CAPI container",
                    "CardDotNet - Create CAPI container successful",
                    "CardDotNet - Bad create CAPI container response");
}

CK_RV CCardDotNet::DeleteContainer(uint8_t index)
{
    TraceWrite("CardDotNet - Delete CAPI container index %d", index);
    return CallVoid(
        0xF152, &index, 1, false, DOTNET_NAMESPACE_SYSTEM, "CardDotNet - Failed to delete CAPI container",
        "CardDotNet - Delete CAPI container successful", "CardDotNet - Bad delete CAPI container response");
}

CK_RV CCardDotNet::GetContainer(uint8_t index, uint8_t* value, uint64_t* length)
{
    // *length gives the room in value on entry and the bytes stored on return. With form 0 an
    // exception is not mapped and counts as a bad response.
    return CallForBytes(0x9B2E, &index, 1, value, length, 10, 0, "CardDotNet - Failed to get CAPI container",
                        "CardDotNet - Bad get CAPI container response");
}

CK_RV CCardDotNet::PrivateKeyDecrypt(uint8_t index, uint8_t keySpec, const uint8_t* input,
                                     uint64_t inputLength, uint8_t* output, uint64_t* outputLength)
{
    Arguments arguments;
    // As in Authenticate, null input is sent as an empty array instead of the null marker, and its
    // length must then be 0.
    arguments.Byte(index).Byte(keySpec).Array(input != nullptr ? input : reinterpret_cast<const uint8_t*>(""),
                                              inputLength);
    if (!arguments.Ok())
        return OutOfMemory();
    // The hidden flag covers the decrypted output too, since it comes back within the same call.
    return CallForBytes(0x6144, arguments.Data(), arguments.Size(), output, outputLength, 10, kHidden,
                        "CardDotNet - Failed to private key decrypt",
                        "CardDotNet - Bad private key decrypt response");
}

CK_RV CCardDotNet::GetContainerProperty(uint8_t index, uint8_t property, uint8_t* value, uint64_t* length)
{
    const uint8_t arguments[3] = {index, property, 0};
    return CallForBytes(0x279C, arguments, sizeof arguments, value, length, 10, 0,
                        "CardDotNet - Failed to get container properties",
                        "CardDotNet - Bad get container properties response");
}

CK_RV CCardDotNet::SetContainerProperty(uint8_t index, uint8_t property, uint8_t* value, uint64_t* length)
{
    if (value == nullptr)
        return CKR_ARGUMENTS_BAD;
    Arguments arguments;
    // One byte of value is sent, as the array 00 00 00 01 and the byte. Arguments copies it, so
    // value can serve as the output buffer of the same call.
    arguments.Byte(index).Byte(property).Array(value, 1).Byte(0);
    if (!arguments.Ok())
        return OutOfMemory();
    // An empty answer is a success that sets *length to 0. If bytes come back they overwrite
    // value, so *length must state its real room beforehand.
    return CallForBytes(0x98D1, arguments.Data(), arguments.Size(), value, length, 10, kOrEmpty,
                        "CardDotNet - Failed to set container properties",
                        "CardDotNet - Bad set container properties response");
}

// ---- The card's figures and properties ------------------------------------------------

CK_RV CCardDotNet::QueryFreeSpace(uint64_t* values, uint64_t count)
{
    if (values == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The card method gives three figures whatever count the caller asks for, so they are read
    // into a local array and then cut or filled up.
    uint64_t three[3];
    const CK_RV rv = CallForIntegers(0x00E5, three, 3, 22, "CardDotNet - Failed to query free space",
                                     "CardDotNet - Bad query free space response");
    // Runs after a failure too: CallForIntegers leaves all ones in the local array then, so the
    // caller does not see uninitialised figures.
    for (uint64_t i = 0; i < count; ++i)
        values[i] = i < 3 ? three[i] : ~0ull;
    return rv;
}

CK_RV CCardDotNet::QueryKeySizes(uint64_t sizes[4])
{
    return CallForIntegers(0x5EE4, sizes, 4, 30, "CardDotNet - Failed to query key sizes",
                           "CardDotNet - Bad query key sizes response");
}

CK_RV CCardDotNet::GetServiceVersion(char* text, uint64_t size)
{
    if (text == nullptr || size == 0)
        return CKR_ARGUMENTS_BAD;
    text[0] = '\0';
    // A 6-byte type, a 2-byte length and up to 15 characters. An answer with 16 would be cut to 23
    // bytes, and the length check below would refuse it.
    uint8_t answer[23];
    uint64_t length = sizeof answer;
    if (const CK_RV rv =
            InvokeTraced(0xDEEC, nullptr, 0, answer, &length, "CardDotNet - Failed to get version"))
        return rv;
    CCardTlvReader cursor(answer, length);
    uint32_t characters = 0;
    const uint8_t* bytes = nullptr;
    // The announced length has to account for the answer exactly. The test against size comes
    // before the copy and keeps one byte free for the terminating zero.
    if (!CardDotNetTakeType(cursor, DOTNET_TYPE_TEXT) || !CardDotNetTakeNumber(cursor, 2, &characters) ||
        length != characters + 8u || !cursor.Take(characters, &bytes) || characters >= size)
    {
        TraceWrite("CardDotNet - Bad version response");
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(text, bytes, characters);
    text[characters] = '\0';
    TraceWrite("CardDotNet - Version %s", text);
    return CKR_OK;
}

CK_RV CCardDotNet::GetCardProperty(uint8_t property, uint8_t* value, uint64_t* length)
{
    const uint8_t arguments[2] = {property, 0};
    return CallForBytes(0x8187, arguments, sizeof arguments, value, length, 10, 0,
                        "CardDotNet - Failed to get card properties",
                        "CardDotNet - Bad get card properties response");
}

CK_RV CCardDotNet::SetCardProperty(uint8_t property, uint8_t* data, uint64_t dataLength, uint8_t flags,
                                   uint64_t* answerLength)
{
    Arguments arguments;
    // Null data is sent as the null marker, and CallForBytes then has no output buffer to fill.
    arguments.Byte(property).Array(data, dataLength).Byte(flags);
    if (!arguments.Ok())
        return OutOfMemory();
    // data is input and output at once: dataLength counts the bytes sent, while *answerLength must
    // hold the buffer's room before the call and gives the bytes received after it.
    return CallForBytes(0xB0E4, arguments.Data(), arguments.Size(), data, answerLength, 16, kOrEmpty,
                        "CardDotNet - Failed to set card properties",
                        "CardDotNet - Bad get card properties response",
                        "CardDotNet - Set property successful");
}

CK_RV CCardDotNet::ForceGarbageCollector()
{
    // Below major version 7 nothing is sent and the call counts as a success, so callers need no
    // version check of their own.
    if (versionMajor < 7)
        return CKR_OK;
    // Without an answer buffer, bytes from the card are just traced and dropped; the result
    // depends on transport and status word alone.
    const CK_RV rv = InvokeMethod(0x3D38, nullptr, 0, nullptr, nullptr);
    TraceWrite(rv == CKR_OK ? "CardDotNet - Garbage collector successfully forced"
                            : "CardDotNet - Failed to force garbage collector");
    return rv;
}

// ---- Files -------------------------------------------------------------------------------

CK_RV CCardDotNet::CreateCardFile(const char* path, const uint8_t access[3], uint32_t initialSize)
{
    TraceWrite("CardDotNet - Create file '%s'", path != nullptr ? path : "");
    Arguments arguments;
    // For a path of 10 characters this makes 12 + 7 + 4 = 23 bytes.
    arguments.Text(path).Array(access, 3).Integer(static_cast<int32_t>(initialSize));
    if (!arguments.Ok())
        return OutOfMemory();
    // File methods raise their exceptions from System.IO, so that namespace is matched here
    // instead of System.
    return CallVoid(0xBEF1, arguments.Data(), arguments.Size(), false, DOTNET_NAMESPACE_SYSTEM_IO,
                    "CardDotNet - Failed to create file", "CardDotNet - Create file successful",
                    "CardDotNet - Bad create file response");
}

CK_RV CCardDotNet::CreateCardDirectory(const char* path, const uint8_t access[3])
{
    TraceWrite("CardDotNet - Create directory '%s'", path != nullptr ? path : "");
    Arguments arguments;
    arguments.Text(path).Array(access, 3);
    if (!arguments.Ok())
        return OutOfMemory();
    return CallVoid(0xACE9, arguments.Data(), arguments.Size(), false, DOTNET_NAMESPACE_SYSTEM_IO,
                    "CardDotNet - Failed to create directory", "CardDotNet - Create directory successful",
                    "CardDotNet - Bad create directory response");
}

CK_RV CCardDotNet::WriteCardFile(const char* path, const uint8_t* data, uint64_t length)
{
    TraceWrite("CardDotNet - Write file '%s'", path != nullptr ? path : "");
    // A compressible file is written compressed when that saves room.
    DotNetRoom copy(length);
    // CompressData works in place, and the caller's data is const, so it gets a copy.
    if (copy.Data() == nullptr)
        return OutOfMemory();
    if (length != 0)
        std::memcpy(copy.Data(), data, length);
    uint64_t written = length;
    // written goes in as the plain length and comes out as the compressed one. If the file does
    // not qualify or CompressData returns false, the copy is sent with whatever length written
    // holds.
    if (CardDotNetIsCompressibleFile(path) && CompressData(copy.Data(), &written, CARD_COMPRESS_ZLIB))
        TraceWrite("CardDotNet - Compressed data (%d bytes)", written);
    Arguments arguments;
    // The copy's pointer is not null at this point, so an empty file is sent with the count 0 and
    // not as a null array, even if data was null.
    arguments.Text(path).Array(copy.Data(), written);
    if (!arguments.Ok())
        return OutOfMemory();
    // CallVoid matches a single namespace; this method can fail with exceptions of System as well
    // as System.IO, so it checks both itself.
    uint8_t answer[kVoidRoom];
    uint64_t got = sizeof answer;
    if (const CK_RV rv = InvokeTraced(0xF20E, arguments.Data(), arguments.Size(), answer, &got,
                                      "CardDotNet - Failed to write file"))
        return rv;
    if (got == 0)
    {
        TraceWrite("CardDotNet - Write file successful");
        return CKR_OK;
    }
    uint16_t id = 0;
    if (CardDotNetIsException(answer, got, DOTNET_NAMESPACE_SYSTEM, true, &id))
    {
        TraceWrite("CardDotNet - Error write file");
        return MapException(id, nullptr);
    }
    if (CardDotNetIsException(answer, got, DOTNET_NAMESPACE_SYSTEM_IO, true, &id))
        return MapException(id, nullptr);
    TraceWrite("CardDotNet - Bad write file response");
    return CKR_DEVICE_ERROR;
}

CK_RV CCardDotNet::ReadCardFile(const char* path, uint8_t* data, uint64_t* length)
{
    TraceWrite("CardDotNet - Read file '%s'", path != nullptr ? path : "");
    if (data == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const uint64_t capacity = *length;
    *length = 0;
    Arguments arguments;
    // The length asked for is limited to 16 bits: a capacity of 4096 is sent as 00 00 10 00.
    arguments.Text(path).Integer(static_cast<int32_t>(capacity & 0xFFFF));
    if (!arguments.Ok())
        return OutOfMemory();
    DotNetRoom room(capacity + 10);
    if (room.Data() == nullptr)
        return OutOfMemory();
    uint64_t got = room.size();
    if (const CK_RV rv = InvokeTraced(0x744C, arguments.Data(), arguments.Size(), room.Data(), &got,
                                      "CardDotNet - Failed to read file"))
        return rv;
    uint16_t id = 0;
    // The exception check comes before the byte array check so that an error such as a missing
    // file gets its own return code instead of a device error.
    if (CardDotNetIsException(room.Data(), got, DOTNET_NAMESPACE_SYSTEM_IO, true, &id))
    {
        const char* name = nullptr;
        const CK_RV mapped = MapException(id, &name);
        TraceWrite("CardDotNet - Failed to read file (%s)", name != nullptr ? name : "");
        return mapped;
    }
    const uint8_t* bytes = nullptr;
    uint64_t taken = 0;
    if (!CardDotNetTakeByteArray(room.Data(), got, capacity, &bytes, &taken, nullptr))
    {
        TraceWrite("CardDotNet - Bad read file response");
        return CKR_DEVICE_ERROR;
    }
    // The bytes are handed over as the card stores them. A file that WriteCardFile compressed
    // comes back compressed, and expanding it is left to the caller.
    if (taken != 0)
        std::memcpy(data, bytes, taken);
    *length = taken;
    return CKR_OK;
}

CK_RV CCardDotNet::DeleteCardFile(const char* path)
{
    TraceWrite("CardDotNet - Delete file '%s'", path != nullptr ? path : "");
    return CallWithPath(0x6E2B, path, "CardDotNet - Failed to delete file",
                        "CardDotNet - Delete file successful", "CardDotNet - Bad delete file response");
}

CK_RV CCardDotNet::DeleteCardDirectory(const char* path)
{
    TraceWrite("CardDotNet - Delete directory '%s'", path != nullptr ? path : "");
    return CallWithPath(0x9135, path, "CardDotNet - Failed to delete directory",
                        "CardDotNet - Delete directory successful",
                        "CardDotNet - Bad delete directory response");
}

// Shared by the two delete methods, whose single argument is the path; a null path is sent as FF
// FF.
CK_RV CCardDotNet::CallWithPath(uint16_t method, const char* path, const char* failed, const char* success,
                                const char* bad)
{
    Arguments arguments;
    arguments.Text(path);
    if (!arguments.Ok())
        return OutOfMemory();
    return CallVoid(method, arguments.Data(), arguments.Size(), false, DOTNET_NAMESPACE_SYSTEM_IO, failed,
                    success, bad);
}

CK_RV CCardDotNet::GetFiles(const char* directory, char* buffer, uint64_t size)
{
    TraceWrite("CardDotNet - Get files in directory '%s'", directory != nullptr ? directory : "");
    if (buffer == nullptr || size == 0)
        return CKR_ARGUMENTS_BAD;
    // Every call past the argument check leaves a valid list, empty if it fails. The copies below
    // also depend on the zeros, because they write the characters without a terminator.
    std::memset(buffer, 0, size);
    Arguments arguments;
    arguments.Text(directory);
    DotNetRoom room(size + 10);
    if (!arguments.Ok() || room.Data() == nullptr)
        return OutOfMemory();
    uint64_t got = room.size();
    if (const CK_RV rv = InvokeTraced(0xE72B, arguments.Data(), arguments.Size(), room.Data(), &got,
                                      "CardDotNet - Failed to get files"))
        return rv;
    CCardTlvReader cursor(room.Data(), got);
    uint32_t count = 0;
    if (!CardDotNetTakeType(cursor, DOTNET_TYPE_TEXT_ARRAY) || !CardDotNetTakeNumber(cursor, 4, &count))
    {
        TraceWrite("CardDotNet - Bad get files response");
        return CKR_DEVICE_ERROR;
    }
    // Each name is copied only when it came whole and leaves room for its
    // zero and the empty name that ends the list.
    uint64_t at = 0;
    // The count FF FF FF FF marks a null array, which is treated as a directory without files.
    for (uint32_t i = 0; i < count && count != 0xFFFFFFFFu; ++i)
    {
        uint32_t characters = 0;
        const uint8_t* name = nullptr;
        // An empty name would read as the end of the list, so it stops the loop. With a buffer of
        // 6 bytes "a" and "bc" both fit, as a, 0, b, c, 0, 0; with 5 bytes "bc" would need 2 + 2 +
        // 2 = 6 and is left out.
        if (!CardDotNetTakeNumber(cursor, 2, &characters) || characters == 0 || characters == 0xFFFF ||
            !cursor.Take(characters, &name) || at + characters + 2 > size)
            break;
        std::memcpy(buffer + at, name, characters);
        // Steps over the name and its zero, which is there from the memset.
        at += characters + 1;
    }
    // Also returned when the loop stopped early, so a list cut for lack of room looks like a
    // complete one to the caller.
    return CKR_OK;
}
