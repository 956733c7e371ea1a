// The single-sign-on senders: one per command, each building its argument
// block from the forwarder's arguments, sending it and unpacking the answer
// on CKR_OK.
#include "client/CWrapperPkcs11.h"
#include "client/SsoState.h"

#include "foundation/config/ConfigLocations.h"
#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace
{

// A block of its own for one exchange, zero-filled; wiped on release when it
// carried a PIN.
class SsoBlock
{
public:
    // A size of 0 still allocates one byte, because calloc may return null for an empty request. A
    // null m_data therefore means a failed allocation and nothing else, which is what Ok()
    // reports.
    explicit SsoBlock(size_t size, bool secret = false)
        : m_data(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1))), m_size(size), m_secret(secret)
    {
    }
    ~SsoBlock()
    {
        if (m_data && m_secret)
        {
            // The writes go through a volatile pointer because the compiler could otherwise drop
            // them as dead stores just ahead of free.
            volatile uint8_t* bytes = m_data;
            for (size_t i = 0; i < m_size; ++i)
                bytes[i] = 0;
        }
        std::free(m_data);
    }
    // The destructor frees m_data, so a copy would free the same memory twice.
    SsoBlock(const SsoBlock&) = delete;
    SsoBlock& operator=(const SsoBlock&) = delete;
    bool Ok() const { return m_data != nullptr; }
    // None of the accessors compares an offset with m_size: the caller has to size the block for
    // its whole layout first. Offsets need not be multiples of eight, as texts and byte strings
    // shift the words behind them.
    uint8_t* At(size_t offset) { return m_data + offset; }
    void Put(size_t offset, uint64_t value) { SsoPutWord(m_data + offset, value); }
    uint64_t Get(size_t offset) const { return SsoGetWord(m_data + offset); }
    void Bytes(size_t offset, const void* data, size_t length)
    {
        // memcpy must not get a null pointer even for zero bytes, and an empty PIN or a missing
        // path arrives here as null with length 0.
        if (length)
            std::memcpy(m_data + offset, data, length);
    }
    size_t Size() const { return m_size; }

private:
    uint8_t* m_data;
    size_t m_size;
    bool m_secret;
};

// The process id in a request tells the server which client it serves; the server's event maps,
// configuration paths and soft-token registrations are all keyed by a process id.
uint64_t OwnId()
{
    return static_cast<uint64_t>(getpid());
}

// The len word of an output: the caller's capacity (at most what the area
// leaves behind the fixed fields), or no buffer.
uint64_t LengthWord(const void* out, const CK_ULONG* length, size_t fixed)
{
    // Without a buffer, or without a length to say how big it is, the word is the flag alone, and
    // the callers then reserve no output room in the block.
    if (!out || !length)
        return kSsoNoBuffer;
    // With 24 fixed bytes and a capacity of 100 the word is 100; a capacity above kSsoBlockMost -
    // 24 is cut to that. The comparison comes before the subtraction because fixed may exceed
    // kSsoBlockMost and the unsigned result would wrap to a huge room.
    return std::min<uint64_t>(*length, fixed < kSsoBlockMost ? kSsoBlockMost - fixed : 0);
}

// After CKR_OK: the caller's length receives the answer's length, and the
// output is copied when the caller gave a buffer.
void TakeOutput(const SsoBlock& block, size_t lengthAt, const uint8_t* room, uint64_t sent, CK_BYTE_PTR out,
                CK_ULONG_PTR length)
{
    // The word may carry the flag bit beside the length, so it is masked before it is used as a
    // number.
    const uint64_t answer = block.Get(lengthAt) & kSsoLengthMask;
    // The smaller of the two lengths is copied: sent bounds both the caller's buffer and the room
    // in the block. The length handed back is the answer's own, so with sent 128 and an answer of
    // 256, 128 bytes are copied and *length becomes 256.
    if (out && !(sent & kSsoNoBuffer))
        std::memcpy(out, room, std::min<uint64_t>(answer, sent));
    if (length)
        *length = answer;
}

// Sends a block of words only (at most four), nothing read back.
CK_RV SendWords(CWrapperPkcs11& wrapper, uint64_t command, std::initializer_list<uint64_t> words)
{
    uint8_t block[32];
    size_t size = 0;
    for (const uint64_t word : words)
    {
        // The test comes before the write: a fifth word ends the call with CKR_GENERAL_ERROR, with
        // nothing written past the 32 bytes and nothing sent.
        if (size == sizeof block)
            return CKR_GENERAL_ERROR;
        SsoPutWord(block + size, word);
        size += 8;
    }
    return wrapper.SsoSend(command, block, size);
}

// Sends a word, the own process id and the path of the client's own
// configuration (empty when it has none), as a text.
CK_RV SendWithOwnConfig(CWrapperPkcs11& wrapper, uint64_t command, uint64_t first)
{
    char path[260];
    // A configuration that cannot be located is no error here; the request goes out with an empty
    // path instead.
    if (ConfigGetLocalPath(path, sizeof path) != CKR_OK)
        path[0] = 0;
    // The terminating zero is part of the text, so the empty path still takes one byte and the
    // block is then 17 bytes long.
    const size_t length = std::strlen(path) + 1;
    SsoBlock block(16 + length);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, first);
    block.Put(8, OwnId());
    block.Bytes(16, path, length);
    return wrapper.SsoSend(command, block.At(0), block.Size());
}

// The object and search requests: the words, the template's length and the
// template, then trailer bytes of room for the answer.  On CKR_OK of the
// send, *at is the template's offset and *length its length in the block.
CK_RV SendTemplate(CWrapperPkcs11& wrapper, uint64_t command, std::initializer_list<uint64_t> words,
                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, size_t trailer, SsoBlock& block, size_t* at,
                   size_t* length)
{
    // The callers hand over their block untested; this check covers them, since they read from the
    // block only after CKR_OK.
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t offset = 0;
    for (const uint64_t word : words)
    {
        block.Put(offset, word);
        offset += 8;
    }
    *at = offset + 8;
    *length = 0;
    // The words come first, then the length word, then the template: with one word the length is
    // at 8 and the template at 16, with two words at 16 and 24. The trailer is taken off the room
    // in advance so that the answer still fits behind the longest template.
    if (CWrapperPkcs11::SsoTemplateToBlock(pTemplate, ulCount, block.At(*at), kSsoBlockMost - *at - trailer,
                                           length) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The length word stands in front of the template but is written after it, because the encoded
    // length is known only now.
    block.Put(offset, *length);
    // Only the used part of the block is sent. The trailer counts as part of it, as the server
    // writes its answer there.
    return wrapper.SsoSend(command, block.At(0), *at + *length + trailer);
}

// A fixed-structure answer: the request's words, and the structure the
// server writes behind them copied to the caller's on CKR_OK.
template <typename Info>
CK_RV AskInfo(CWrapperPkcs11& wrapper, uint64_t command, std::initializer_list<uint64_t> words, Info* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // The structure follows the words directly: at 0 for a request without words, at 16 for one
    // with a slot and a mechanism type.
    const size_t at = words.size() * 8;
    SsoBlock block(at + sizeof(Info));
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t offset = 0;
    for (const uint64_t word : words)
    {
        block.Put(offset, word);
        offset += 8;
    }
    const CK_RV rv = wrapper.SsoSend(command, block.At(0), block.Size());
    // The structure travels as raw bytes, so client and server must agree on the layout of Info.
    // On any other result the caller's structure stays untouched.
    if (rv == CKR_OK)
        std::memcpy(info, block.At(at), sizeof *info);
    return rv;
}

// Copies count item words from `at` on into the caller's items.
template <typename Item> void CopyWords(const SsoBlock& block, size_t at, uint64_t count, Item* items)
{
    // The caller must already have limited count to what both the block and the items can hold.
    for (uint64_t i = 0; i < count; ++i)
        items[i] = block.Get(at + i * 8);
}

// A list answer: the fields before countAt written by fill, the count word at
// countAt (the room on the way out, the number of items on the way back,
// never more than kSsoListRoom) and the items behind it.  Without a list the
// caller learns the count only; a list shorter than the count gets the count
// and CKR_BUFFER_TOO_SMALL.
template <typename Item, typename Fill>
CK_RV AskList(CWrapperPkcs11& wrapper, uint64_t command, size_t countAt, Fill fill, Item* list,
              CK_ULONG_PTR pulCount)
{
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    // The block always has the full room, whatever the size of the caller's list, because the true
    // count must come back even for a short list or none.
    SsoBlock block(countAt + 8 + kSsoListRoom * 8);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    // fill writes only the fields in front of countAt; the count word and the items belong to this
    // function.
    fill(block);
    block.Put(countAt, kSsoListRoom);
    const CK_RV rv = wrapper.SsoSend(command, block.At(0), block.Size());
    if (rv != CKR_OK)
        return rv;
    // The returned count is limited to the room that was allocated, so that CopyWords cannot read
    // past the end of the block.
    const uint64_t count = std::min<uint64_t>(block.Get(countAt), kSsoListRoom);
    // The caller's capacity has to be read before the same variable receives the count.
    const CK_ULONG room = *pulCount;
    *pulCount = count;
    if (!list)
        return CKR_OK;
    // For example, a list of 2 with 5 items available gets *pulCount = 5 and CKR_BUFFER_TOO_SMALL,
    // and no item is copied.
    if (room < count)
        return CKR_BUFFER_TOO_SMALL;
    CopyWords(block, countAt + 8, count, list);
    return CKR_OK;
}

} // namespace

// The protocol version takes the first word, ahead of the process id and the configuration path,
// so the server sees it before anything else of the request.
CK_RV CWrapperPkcs11::RemoteInitialize()
{
    return SendWithOwnConfig(*this, kSsoInitialize, kSsoProtocolVersion);
}

// The process id is the whole request: it names the client that is leaving.
CK_RV CWrapperPkcs11::RemoteFinalize()
{
    return SendWords(*this, kSsoFinalize, {OwnId()});
}

// The same layout as RemoteInitialize, with the slot id in the place of the protocol version.
CK_RV CWrapperPkcs11::RemoteReinitialize(CK_ULONG slotId)
{
    return SendWithOwnConfig(*this, kSsoReinitialize, slotId);
}

CK_RV CWrapperPkcs11::RemoteGetInfo(CK_INFO_PTR pInfo)
{
    return AskInfo(*this, kSsoGetInfo, {}, pInfo);
}

CK_RV CWrapperPkcs11::RemoteGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                        CK_ULONG_PTR pulCount)
{
    // The token flag is a single byte at 8, not a word. The count word therefore starts at 9 and
    // the slot ids at 17; countAt in the call below has to match this.
    auto fill = [&](SsoBlock& block)
    {
        block.Put(0, OwnId());
        *block.At(8) = tokenPresent;
    };
    return AskList(*this, kSsoGetSlotList, 9, fill, pSlotList, pulCount);
}

CK_RV CWrapperPkcs11::RemoteGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return AskInfo(*this, kSsoGetSlotInfo, {slotID}, pInfo);
}

CK_RV CWrapperPkcs11::RemoteGetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return AskInfo(*this, kSsoGetTokenInfo, {slotID}, pInfo);
}

CK_RV CWrapperPkcs11::RemoteGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList,
                                             CK_ULONG_PTR pulCount)
{
    // One word in front, so the count word is at 8 and the mechanism types start at 16.
    auto fill = [&](SsoBlock& block) { block.Put(0, slotID); };
    return AskList(*this, kSsoGetMechanismList, 8, fill, pList, pulCount);
}

CK_RV CWrapperPkcs11::RemoteGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                             CK_MECHANISM_INFO_PTR pInfo)
{
    return AskInfo(*this, kSsoGetMechanismInfo, {slotID, type}, pInfo);
}

CK_RV CWrapperPkcs11::RemoteInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                      CK_UTF8CHAR_PTR pLabel)
{
    // A length without a PIN is refused, while a null PIN of length 0 passes. The upper limit is
    // tested before the length enters the size sum below, so that the sum cannot wrap.
    if ((ulPinLen && !pPin) || ulPinLen > kSsoBlockMost)
        return CKR_ARGUMENTS_BAD;
    // The label travels as a text: its 32 characters without the padding.
    char label[33] = {};
    // A PKCS#11 label is 32 characters padded with blanks and has no terminator. The 33rd byte of
    // the array stays zero and ends the text for strlen.
    if (pLabel)
        std::memcpy(label, pLabel, 32);
    size_t labelLength = std::strlen(label);
    // "Card" followed by 28 blanks shrinks to length 4, and a label of blanks only to the empty
    // text. Blanks inside the label stay.
    while (labelLength && label[labelLength - 1] == ' ')
        label[--labelLength] = 0;
    // With a 4-byte PIN and the label "Card" this is 16 + 4 + 5 + 8 = 33 bytes: the PIN is at 16,
    // the label with its zero at 20 and the process id at 25. The block is marked secret because
    // of the PIN.
    SsoBlock block(16 + ulPinLen + labelLength + 1 + 8, true);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, slotID);
    block.Put(8, ulPinLen);
    block.Bytes(16, pPin, ulPinLen);
    block.Bytes(16 + ulPinLen, label, labelLength + 1);
    block.Put(16 + ulPinLen + labelLength + 1, OwnId());
    return SsoSend(kSsoInitToken, block.At(0), block.Size());
}

CK_RV CWrapperPkcs11::RemoteResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    if ((ulPinLen && !pPin) || ulPinLen > kSsoBlockMost)
        return CKR_ARGUMENTS_BAD;
    // The layout is that of RemoteInitToken without the label, so the process id follows the PIN
    // directly.
    SsoBlock block(16 + ulPinLen + 8, true);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, slotID);
    block.Put(8, ulPinLen);
    block.Bytes(16, pPin, ulPinLen);
    block.Put(16 + ulPinLen, OwnId());
    return SsoSend(kSsoResetToken, block.At(0), block.Size());
}

// The command is the caller's choice, so different PIN commands can share this layout of two
// length-prefixed PINs.
CK_RV CWrapperPkcs11::RemoteSetPIN(uint64_t command, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                                   CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    // Each length is checked by itself before the two are added; this keeps the size sum from
    // wrapping.
    if ((ulOldLen && !pOldPin) || (ulNewLen && !pNewPin) || ulOldLen > kSsoBlockMost ||
        ulNewLen > kSsoBlockMost)
        return CKR_ARGUMENTS_BAD;
    // With an old PIN of 4 and a new one of 6 bytes the block has 34 bytes: the old PIN is at 16,
    // the new length at 20 and the new PIN at 28.
    SsoBlock block(24 + ulOldLen + ulNewLen, true);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, hSession);
    block.Put(8, ulOldLen);
    block.Bytes(16, pOldPin, ulOldLen);
    block.Put(16 + ulOldLen, ulNewLen);
    block.Bytes(24 + ulOldLen, pNewPin, ulNewLen);
    return SsoSend(command, block.At(0), block.Size());
}

CK_RV CWrapperPkcs11::RemoteOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession)
{
    if (!phSession)
        return CKR_ARGUMENTS_BAD;
    SsoBlock block(24);
    block.Put(0, slotID);
    block.Put(8, flags);
    const CK_RV rv = SsoSend(kSsoOpenSession, block.At(0), block.Size());
    if (rv == CKR_OK)
    {
        *phSession = block.Get(16);
        // The handle is remembered with its slot so that RemoteCloseAllSessions can later find the
        // sessions of one slot. The lock is taken after the exchange, so other threads do not wait
        // for the server's answer.
        std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
        m_sso->remoteSessions[*phSession] = slotID;
    }
    return rv;
}

CK_RV CWrapperPkcs11::RemoteCloseSession(CK_SESSION_HANDLE hSession)
{
    const CK_RV rv = RemoteSessionOnly(kSsoCloseSession, hSession);
    // A handle the server does not know is forgotten as well, since keeping its record would serve
    // nothing. After other errors the session may still be open, and the record stays.
    if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID)
    {
        std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
        m_sso->remoteSessions.erase(hSession);
    }
    return rv;
}

CK_RV CWrapperPkcs11::RemoteCloseAllSessions(CK_SLOT_ID slotID)
{
    // The request is a single word in either case, so the slot id travels where RemoteSessionOnly
    // otherwise carries a session handle.
    const CK_RV rv = RemoteSessionOnly(kSsoCloseAllSessions, slotID);
    if (rv == CKR_OK)
    {
        std::lock_guard<std::mutex> sessions(m_sso->sessionsLock);
        // erase returns the iterator behind the removed entry, so the loop has no increment of its
        // own: stepping on after an erase would skip an entry or use an invalid iterator.
        for (auto it = m_sso->remoteSessions.begin(); it != m_sso->remoteSessions.end();)
            it = it->second == slotID ? m_sso->remoteSessions.erase(it) : std::next(it);
    }
    return rv;
}

CK_RV CWrapperPkcs11::RemoteGetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return AskInfo(*this, kSsoGetSessionInfo, {hSession}, pInfo);
}

CK_RV CWrapperPkcs11::RemoteLogin(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                  CK_ULONG ulPinLen)
{
    if ((ulPinLen && !pPin) || ulPinLen > kSsoBlockMost)
        return CKR_ARGUMENTS_BAD;
    // The user type sits between the session and the PIN length, which puts the PIN at 24. The
    // block is wiped on release whether or not the login succeeds.
    SsoBlock block(24 + ulPinLen, true);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, hSession);
    block.Put(8, userType);
    block.Put(16, ulPinLen);
    block.Bytes(24, pPin, ulPinLen);
    return SsoSend(kSsoLogin, block.At(0), block.Size());
}

// Serves the commands whose whole argument is one word; the closing of a single session and of all
// sessions of a slot both go through it.
CK_RV CWrapperPkcs11::RemoteSessionOnly(uint64_t command, CK_SESSION_HANDLE hSession)
{
    return SendWords(*this, command, {hSession});
}

CK_RV CWrapperPkcs11::RemoteSessionObject(uint64_t command, CK_SESSION_HANDLE hSession,
                                          CK_OBJECT_HANDLE hObject)
{
    return SendWords(*this, command, {hSession, hObject});
}

CK_RV CWrapperPkcs11::RemoteCreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                         CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    // The encoded size of the template is not known in advance, so the block takes the largest
    // size allowed and SendTemplate sends just the used part.
    SsoBlock block(kSsoBlockMost);
    size_t at = 0, s = 0;
    // The trailer of 8 is the room for the new handle, directly behind the template. With an
    // encoded template of 40 bytes at 16, the handle is read from 56.
    const CK_RV rv = SendTemplate(*this, kSsoCreateObject, {hSession}, pTemplate, ulCount, 8, block, &at, &s);
    // A null phObject is accepted: the object is created all the same and its handle is dropped.
    if (rv == CKR_OK && phObject)
        *phObject = block.Get(at + s);
    return rv;
}

CK_RV CWrapperPkcs11::RemoteCopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                       CK_OBJECT_HANDLE_PTR phNewObject)
{
    SsoBlock block(kSsoBlockMost);
    size_t at = 0, s = 0;
    // The source object makes a second word, so the template starts at 24; the new handle again
    // follows the template.
    const CK_RV rv =
        SendTemplate(*this, kSsoCopyObject, {hSession, hObject}, pTemplate, ulCount, 8, block, &at, &s);
    if (rv == CKR_OK && phNewObject)
        *phNewObject = block.Get(at + s);
    return rv;
}

// The template goes out with its types and sizes, and the answer comes back over the same bytes.
// The walk below goes through the answer and the caller's attributes in step: one type word, one
// length word and, unless the length word is flagged, the value's bytes.
CK_RV CWrapperPkcs11::RemoteGetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    SsoBlock block(kSsoBlockMost);
    size_t start = 0, s = 0;
    const CK_RV rv = SendTemplate(*this, kSsoGetAttributeValue, {hSession, hObject}, pTemplate, ulCount, 0,
                                  block, &start, &s);
    if (rv != CKR_OK)
        return rv;
    // The server writes the answer's length over the template's.
    const size_t answerEnd = start + std::min<uint64_t>(block.Get(start - 8), s);
    // at is the read position in the answer. An attribute whose value takes 4 bytes moves it by 16
    // + 4 = 20, without padding.
    size_t at = start;
    // An entry is read only if its 16 header bytes lie inside the answer; a short answer ends the
    // walk, and the attributes behind it keep their old values.
    for (CK_ULONG i = 0; i < ulCount && at + 16 <= answerEnd; ++i)
    {
        CK_ATTRIBUTE& attribute = pTemplate[i];
        // The types must come in the order they were sent. A mismatch means that the answer and
        // the template are out of step, and no later length could be relied on.
        if (block.Get(at) != attribute.type)
            return CKR_GENERAL_ERROR;
        const uint64_t word = block.Get(at + 8);
        at += 16;
        const bool hasBytes = !(word & kSsoNoBuffer);
        // The word of all ones is tested before the mask is applied; masking it would turn
        // "unavailable" into an ordinary huge length.
        const CK_ULONG length = word == ~0ull ? CK_UNAVAILABLE_INFORMATION : (word & kSsoLengthMask);
        // Length only: the caller gave no buffer, or the server sent no bytes. A caller with a
        // buffer that is too small still learns the needed length before the error is returned.
        if (!attribute.pValue || !hasBytes)
        {
            const CK_ULONG room = attribute.ulValueLen;
            attribute.ulValueLen = length;
            if (attribute.pValue && length != CK_UNAVAILABLE_INFORMATION && length > room)
                return CKR_BUFFER_TOO_SMALL;
        }
        else
        {
            // The value has to end inside the answer, otherwise the copy would read bytes that are
            // not part of it.
            if (at + length > answerEnd)
                return CKR_GENERAL_ERROR;
            // ulValueLen is both capacity and result, so the capacity is saved before the length
            // replaces it.
            const CK_ULONG room = attribute.ulValueLen;
            attribute.ulValueLen = length;
            if (room < length)
                return CKR_BUFFER_TOO_SMALL;
            std::memcpy(attribute.pValue, block.At(at), length);
        }
        // The bytes are skipped even when the caller had no buffer for them, as the next header
        // starts behind them.
        if (hasBytes)
            at += length;
    }
    return CKR_OK;
}

CK_RV CWrapperPkcs11::RemoteSetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    SsoBlock block(kSsoBlockMost);
    size_t at = 0, s = 0;
    // No trailer is reserved, since the result code is the whole answer.
    return SendTemplate(*this, kSsoSetAttributeValue, {hSession, hObject}, pTemplate, ulCount, 0, block, &at,
                        &s);
}

CK_RV CWrapperPkcs11::RemoteFindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                            CK_ULONG ulCount)
{
    SsoBlock block(kSsoBlockMost);
    size_t at = 0, s = 0;
    // Starts the search with the session and the template only; the handles are fetched by
    // RemoteFindObjects.
    return SendTemplate(*this, kSsoFindObjectsInit, {hSession}, pTemplate, ulCount, 0, block, &at, &s);
}

CK_RV CWrapperPkcs11::RemoteFindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                        CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    if (!phObject || !pulObjectCount)
        return CKR_ARGUMENTS_BAD;
    // The request is cut to what one block holds behind its two words. Getting fewer handles than
    // asked for is ordinary in PKCS#11, where the caller repeats the call until no more are found.
    const uint64_t most = std::min<uint64_t>(ulMaxObjectCount, (kSsoBlockMost - 16) / 8);
    SsoBlock block(16 + most * 8);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, hSession);
    block.Put(8, most);
    const CK_RV rv = SsoSend(kSsoFindObjects, block.At(0), block.Size());
    if (rv != CKR_OK)
        return rv;
    // The word at 8 carried the requested number out and brings the found number back. It is
    // limited to most, which is what the block and the caller's array have room for.
    const uint64_t found = std::min<uint64_t>(block.Get(8), most);
    CopyWords(block, 16, found, phObject);
    *pulObjectCount = found;
    return CKR_OK;
}

CK_RV CWrapperPkcs11::RemoteOperationInit(uint64_t command, CK_SESSION_HANDLE hSession,
                                          CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    // A mechanism without a parameter pointer counts as having no parameter, whatever its length
    // field says.
    const size_t parameter = pMechanism->pParameter ? pMechanism->ulParameterLen : 0;
    // The 48 bytes are 8 for the session, 24 for the mechanism's fixed part and 16 behind it.
    // Testing by subtraction avoids a sum that a huge parameter length could wrap.
    if (parameter > kSsoBlockMost - 48)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    SsoBlock block(8 + 24 + parameter + 16);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t written = 0;
    if (SsoMechanismToBlock(pMechanism, block.At(8), block.Size() - 8, &written) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    block.Put(0, hSession);
    // The key follows the mechanism at the length actually written, so the mechanism has to be
    // converted first. Of the 16 bytes at the end the key fills 8, and the rest stay zero.
    block.Put(8 + written, hKey);
    return SsoSend(command, block.At(0), 8 + written + 16);
}

CK_RV CWrapperPkcs11::RemoteDigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    const size_t parameter = pMechanism->pParameter ? pMechanism->ulParameterLen : 0;
    // Only 32 bytes are fixed here, 8 for the session and 24 for the mechanism, as no key follows.
    if (parameter > kSsoBlockMost - 32)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    SsoBlock block(8 + 24 + parameter);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t written = 0;
    if (SsoMechanismToBlock(pMechanism, block.At(8), block.Size() - 8, &written) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    block.Put(0, hSession);
    return SsoSend(kSsoDigestInit, block.At(0), 8 + written);
}

CK_RV CWrapperPkcs11::RemoteInOut(uint64_t command, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn,
                                  CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    if ((ulInLen && !pIn) || !pulOutLen)
        return CKR_ARGUMENTS_BAD;
    // An input the area cannot take makes the block too large for it, which
    // the exchange refuses.
    const size_t fixed = 24 + std::min<uint64_t>(ulInLen, kSsoAreaSize);
    // With 10 input bytes and a capacity of 256, fixed is 34: the capacity word is at 26, the
    // output starts at 34 and the block has 290 bytes.
    const uint64_t sent = LengthWord(pOut, pulOutLen, fixed);
    const size_t room = sent & kSsoNoBuffer ? 0 : sent;
    SsoBlock block(fixed + room);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    // The block holds zeros only at this point and is at least 24 + kSsoAreaSize long, so that
    // many bytes can be taken from it without copying the input.
    if (ulInLen > kSsoAreaSize)
        return SsoSend(command, block.At(0), kSsoAreaSize);
    block.Put(0, hSession);
    block.Put(8, ulInLen);
    block.Bytes(16, pIn, ulInLen);
    block.Put(16 + ulInLen, sent);
    const CK_RV rv = SsoSend(command, block.At(0), block.Size());
    if (rv == CKR_OK)
        TakeOutput(block, 16 + ulInLen, block.At(24 + ulInLen), sent, pOut, pulOutLen);
    return rv;
}

CK_RV CWrapperPkcs11::RemoteVerify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                   CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    if ((ulDataLen && !pData) || (ulSignatureLen && !pSignature))
        return CKR_ARGUMENTS_BAD;
    // Each length is compared alone before they are added, so two huge lengths cannot wrap to a
    // small block. The zero-filled block of the full area size then takes the same refused path as
    // an oversized input in RemoteInOut.
    if (ulDataLen > kSsoAreaSize || ulSignatureLen > kSsoAreaSize)
    {
        SsoBlock big(kSsoAreaSize);
        return big.Ok() ? SsoSend(kSsoVerify, big.At(0), big.Size()) : CKR_HOST_MEMORY;
    }
    SsoBlock block(24 + ulDataLen + ulSignatureLen);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, hSession);
    block.Put(8, ulDataLen);
    block.Bytes(16, pData, ulDataLen);
    block.Put(16 + ulDataLen, ulSignatureLen);
    block.Bytes(24 + ulDataLen, pSignature, ulSignatureLen);
    return SsoSend(kSsoVerify, block.At(0), block.Size());
}

CK_RV CWrapperPkcs11::RemoteGenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                        CK_OBJECT_HANDLE_PTR phKey)
{
    SsoBlock block(kSsoBlockMost);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t m = 0, s = 0;
    if (SsoMechanismToBlock(pMechanism, block.At(8), kSsoBlockMost - 8, &m) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // m + 24 is tested first because kSsoBlockMost - 24 - m would otherwise wrap. The 24 bytes are
    // the session, the template's length word and the new handle.
    if (m + 24 > kSsoBlockMost ||
        SsoTemplateToBlock(pTemplate, ulCount, block.At(16 + m), kSsoBlockMost - 24 - m, &s) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    block.Put(0, hSession);
    block.Put(8 + m, s);
    // With m = 24 and s = 40 the template starts at 40, the handle is read from 80 and 88 bytes
    // are sent.
    const CK_RV rv = SsoSend(kSsoGenerateKey, block.At(0), 24 + m + s);
    if (rv == CKR_OK && phKey)
        *phKey = block.Get(16 + m + s);
    return rv;
}

CK_RV CWrapperPkcs11::RemoteGenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_ATTRIBUTE_PTR pPublicTemplate, CK_ULONG ulPublicCount,
                                            CK_ATTRIBUTE_PTR pPrivateTemplate, CK_ULONG ulPrivateCount,
                                            CK_OBJECT_HANDLE_PTR phPublicKey,
                                            CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    SsoBlock block(kSsoBlockMost);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t m = 0, s1 = 0, s2 = 0;
    // The 40 bytes beside the variable parts are the session, two template lengths and two
    // handles. They are set aside before the first template is written, so both handles still fit.
    if (SsoMechanismToBlock(pMechanism, block.At(8), kSsoBlockMost - 8, &m) != CKR_OK ||
        m + 40 > kSsoBlockMost)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (SsoTemplateToBlock(pPublicTemplate, ulPublicCount, block.At(16 + m), kSsoBlockMost - 40 - m, &s1) !=
        CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The second template gets the room the first left.
    if (SsoTemplateToBlock(pPrivateTemplate, ulPrivateCount, block.At(24 + m + s1),
                           kSsoBlockMost - 40 - m - s1, &s2) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // With m = 24, s1 = 30 and s2 = 50 the lengths are at 32 and 70, the templates at 40 and 78
    // and the handles at 128 and 136; 144 bytes are sent.
    block.Put(0, hSession);
    block.Put(8 + m, s1);
    block.Put(16 + m + s1, s2);
    const CK_RV rv = SsoSend(kSsoGenerateKeyPair, block.At(0), 40 + m + s1 + s2);
    if (rv == CKR_OK)
    {
        if (phPublicKey)
            *phPublicKey = block.Get(24 + m + s1 + s2);
        if (phPrivateKey)
            *phPrivateKey = block.Get(32 + m + s1 + s2);
    }
    return rv;
}

CK_RV CWrapperPkcs11::RemoteWrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                    CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    if (!pulWrappedKeyLen)
        return CKR_ARGUMENTS_BAD;
    SsoBlock block(kSsoBlockMost);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t m = 0;
    if (SsoMechanismToBlock(pMechanism, block.At(8), kSsoBlockMost - 8, &m) != CKR_OK ||
        m + 32 > kSsoBlockMost)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const size_t lengthAt = 24 + m;
    // The fixed part is the session, the mechanism, two key handles and the capacity word, 32 + m
    // in all; what the area leaves behind it bounds the wrapped key.
    const uint64_t sent = LengthWord(pWrappedKey, pulWrappedKeyLen, lengthAt + 8);
    block.Put(0, hSession);
    block.Put(8 + m, hWrappingKey);
    block.Put(16 + m, hKey);
    block.Put(lengthAt, sent);
    // The output room is sent along only when the caller gave a buffer; a pure length query ends
    // behind the capacity word.
    const CK_RV rv = SsoSend(kSsoWrapKey, block.At(0), lengthAt + 8 + (sent & kSsoNoBuffer ? 0 : sent));
    if (rv == CKR_OK)
        TakeOutput(block, lengthAt, block.At(lengthAt + 8), sent, pWrappedKey, pulWrappedKeyLen);
    return rv;
}

CK_RV CWrapperPkcs11::RemoteUnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                      CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    if (ulWrappedKeyLen && !pWrappedKey)
        return CKR_ARGUMENTS_BAD;
    SsoBlock block(kSsoBlockMost);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    size_t m = 0, s = 0;
    // The mechanism is converted before the rest is laid out, since its written length m shifts
    // what follows. The sum is formed in 64 bits.
    if (SsoMechanismToBlock(pMechanism, block.At(8), kSsoBlockMost - 8, &m) != CKR_OK ||
        m + 48 + static_cast<uint64_t>(ulWrappedKeyLen) > kSsoBlockMost)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const size_t w = ulWrappedKeyLen;
    if (SsoTemplateToBlock(pTemplate, ulAttributeCount, block.At(40 + m + w), kSsoBlockMost - 48 - m - w,
                           &s) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    block.Put(0, hSession);
    block.Put(8 + m, hUnwrappingKey);
    block.Put(16 + m, w);
    block.Bytes(24 + m, pWrappedKey, w);
    block.Put(24 + m + w, s);
    const CK_RV rv = SsoSend(kSsoUnwrapKey, block.At(0), 48 + m + w + s);
    if (rv == CKR_OK && phKey)
        *phKey = block.Get(32 + m + w + s);
    return rv;
}

// One layout for both directions: with output set, the bytes behind the length are room for the
// server to fill; otherwise they are the caller's data.
CK_RV CWrapperPkcs11::RemoteBytes(uint64_t command, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                  CK_ULONG ulLen, bool output)
{
    if (ulLen && !pData)
        return CKR_ARGUMENTS_BAD;
    SsoBlock block(16 + std::min<uint64_t>(ulLen, kSsoAreaSize));
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, hSession);
    block.Put(8, ulLen);
    // Data longer than the area is not copied, because the block was cut to the area size plus 16.
    if (!output && ulLen <= kSsoAreaSize)
        block.Bytes(16, pData, ulLen);
    const CK_RV rv = SsoSend(command, block.At(0), block.Size());
    if (rv == CKR_OK && output)
        std::memcpy(pData, block.At(16), ulLen);
    return rv;
}

CK_RV CWrapperPkcs11::RemoteGenerateChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge,
                                              CK_ULONG_PTR pulLen)
{
    if (!pulLen)
        return CKR_ARGUMENTS_BAD;
    // Here the capacity word is at 8 and the output at 16, so 16 is the fixed part.
    const uint64_t sent = LengthWord(pChallenge, pulLen, 16);
    SsoBlock block(16 + (sent & kSsoNoBuffer ? 0 : sent));
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, hSession);
    block.Put(8, sent);
    const CK_RV rv = SsoSend(kSsoGenerateChallenge, block.At(0), block.Size());
    if (rv == CKR_OK)
        TakeOutput(block, 8, block.At(16), sent, pChallenge, pulLen);
    return rv;
}

CK_RV CWrapperPkcs11::RemoteSetTraceFile(const char* path)
{
    // A null path sends length 0 and no text, while an empty path sends length 1 and a single zero
    // byte; the server can tell the two apart.
    const size_t length = path ? std::strlen(path) + 1 : 0;
    SsoBlock block(8 + length);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Put(0, length);
    block.Bytes(8, path, length);
    return SsoSend(kSsoSetTraceFile, block.At(0), block.Size());
}

CK_RV CWrapperPkcs11::RemoteSetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulSeconds)
{
    return SendWords(*this, kSsoSetTokenTimeout, {slotID, ulSeconds});
}

CK_RV CWrapperPkcs11::RemoteSetVariable(const char* name, const char* value)
{
    if (!name)
        return CKR_ARGUMENTS_BAD;
    // Both texts carry their terminating zeros, which is how the end of the name is found. A null
    // value counts one byte, already zero in the fresh block, and so looks the same as an empty
    // value.
    const size_t nameLength = std::strlen(name) + 1, valueLength = value ? std::strlen(value) + 1 : 1;
    SsoBlock block(nameLength + valueLength);
    if (!block.Ok())
        return CKR_HOST_MEMORY;
    block.Bytes(0, name, nameLength);
    if (value)
        block.Bytes(nameLength, value, valueLength);
    return SsoSend(kSsoSetVariable, block.At(0), block.Size());
}
