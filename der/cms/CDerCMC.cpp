// The CMC full PKI request writer: each level is written at the start of
// the room it is given and wrapped in its head there, so every writer checks
// its capacity before it writes a byte.
#include "der/cms/CDerCMC.h"

#include "der/asn1/Der.h"
#include "der/cms/DerPkcs7Support.h"
#include "foundation/trace/Trace.h"

#include <utility>

using pkcs7::Cursor;

namespace
{

// Context-specific class with the constructed bit and tag number 0 (0x80 + 0x20 + 0). It serves
// both as an extra layer around a SEQUENCE and, in EncodeRequest, in place of the SEQUENCE tag.
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagIa5String = 0x16;

// Writes the two bytes of an empty element (length: in capacity, out 2).
int32_t WriteEmpty(uint8_t tag, uint8_t* buffer, uint64_t* length)
{
    // The capacity is tested before either byte is stored, so a failure leaves both the buffer and
    // *length as they were.
    if (*length < 2)
        return kDerBufferTooSmall;
    buffer[0] = tag;
    buffer[1] = 0;
    *length = 2;
    return kDerOk;
}

// The empty SET of a message without signers.
int32_t WriteEmptySet(uint8_t* buffer, uint64_t* length)
{
    return WriteEmpty(kDerTagSet, buffer, length);
}

// A copy of the caller's bytes, made before anything of ours changes.
int32_t CopyBytes(const uint8_t* bytes, uint64_t length, CBuffer& copy)
{
    // A null pointer is accepted with length 0 and leads to an empty copy; null with a nonzero
    // length is refused.
    if (!bytes && length)
        return kDerFailed;
    return copy.Assign(bytes, length) == CKR_OK ? kDerOk : kDerNoMemory;
}

} // namespace

CDerCMC::CDerCMC() = default;

CDerCMC::~CDerCMC()
{
    for (CBuffer& request : m_requests)
        request.Free();
    m_requests.clear();
    m_password.Free();
}

int32_t CDerCMC::AddRequest(const uint8_t* request, uint64_t length)
{
    CBuffer copy;
    const int32_t rc = CopyBytes(request, length, copy);
    if (rc != kDerOk)
        return rc;
    try
    {
        // Growing the vector can throw. The catch turns that into kDerNoMemory, so callers only
        // ever have to test the return code.
        m_requests.push_back(std::move(copy));
    }
    catch (...)
    {
        return kDerNoMemory;
    }
    return kDerOk;
}

int32_t CDerCMC::SetOneTimePassword(const uint8_t* password, uint64_t length)
{
    CBuffer copy;
    const int32_t rc = CopyBytes(password, length, copy);
    if (rc != kDerOk)
        return rc;
    // The member changes only after the copy has succeeded, so a failed call leaves the earlier
    // password in use.
    m_password = std::move(copy);
    return kDerOk;
}

int32_t CDerCMC::Encode(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    // On entry *length is the capacity, so it is read here, before Close reports the final size
    // through the same pointer.
    Cursor out{buffer, *length};
    int32_t rc = out.PutOid(kOidSignedData, "DerCMC - Failed to encode oid");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerCMC::EncodeSignedData, "DerCMC - Failed to encode info");
    if (rc != kDerOk)
        return rc;
    // The head can only be added once the contents are complete, because its size depends on
    // theirs: 200 bytes of contents need 30 81 C8 in front, 203 bytes in all, while 100 bytes need
    // just 30 64.
    return out.Close(kDerTagSequence, length, "DerCMC - Failed to encode content top sequence");
}

int32_t CDerCMC::EncodeSignedData(uint8_t* buffer, uint64_t* length)
{
    Cursor out{buffer, *length};
    // Set again on each call, so the output does not depend on earlier calls. The value 1 is
    // encoded as 02 01 01.
    m_version = {1, 1};
    int32_t rc = out.Put([this](uint8_t* at, uint64_t* part)
                         { return DerEncodeInteger64(kDerTagInteger, m_version.value, at, part); },
                         "DerCMC - Failed to encode version");
    // No digest algorithms: the message carries no signer.
    if (rc == kDerOk)
        rc = out.Put(WriteEmptySet, "DerCMC - Failed to encode empty set");
    if (rc == kDerOk)
        rc = out.Put(this, &CDerCMC::EncodeEncapsulatedContent, "DerCMC - Failed to encode data");
    // No signer infos.
    if (rc == kDerOk)
        rc = out.Put(WriteEmptySet, "DerCMC - Failed to encode empty set");
    if (rc != kDerOk)
        return rc;
    // Heads go on from the inside out: first the SEQUENCE over the four fields, then [0] over that
    // SEQUENCE. The tagging is explicit, so both heads stay in the output; swapping the two steps
    // would put [0] inside the SEQUENCE.
    rc = out.Wrap(kDerTagSequence, "DerCMC - Failed to encode info top sequence");
    if (rc == kDerOk)
        rc = out.Close(kTagContext0, length, "DerCMC - Failed to encode info top");
    return rc;
}

int32_t CDerCMC::EncodeEncapsulatedContent(uint8_t* buffer, uint64_t* length)
{
    Cursor out{buffer, *length};
    int32_t rc = out.PutOid(kOidCmcPkiData, "DerCMC - Failed to encode oid");
    if (rc == kDerOk)
        rc = out.Put(
            [this](uint8_t* at, uint64_t* part)
            {
                // EncodePkiData takes its capacity as a separate argument and uses *part for
                // output only. The room must be saved before *part is cleared, or the capacity
                // passed on would be 0.
                const uint64_t room = *part;
                *part = 0;
                return EncodePkiData(at, part, room);
            },
            "DerCMC - Failed to encode data");
    if (rc != kDerOk)
        return rc;
    return out.Close(kDerTagSequence, length, "DerCMC - Failed to encode content top sequence");
}

int32_t CDerCMC::EncodePkiData(uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    // Indexed by the same i as the loop below, so the texts must stay in the order in which the
    // sequences are written.
    const char* failures[4] = {
        "DerCMC - Failed to encode control sequence", "DerCMC - Failed to encode request sequence",
        "DerCMC - Failed to encode CMS sequence", "DerCMC - Failed to encode other sequence"};
    Cursor out{buffer, capacity};
    for (size_t i = 0; i < 4; ++i)
    {
        // controlSequence, reqSequence, cmsSequence, otherMsgSequence.
        const int32_t rc = out.Put(
            [this, i](uint8_t* at, uint64_t* piece)
            {
                // Index 1 writes the requests and index 3 the password message; 0 and 2 give empty
                // sequences. PKIData has no optional fields, so the empty ones must still be
                // present for a reader to tell the four apart by position.
                return i == 1   ? EncodeRequests(at, piece)
                       : i == 3 ? EncodeOtherMessages(at, piece)
                                : EncodeEmptySequence(at, piece);
            },
            failures[i]);
        if (rc != kDerOk)
            return rc;
    }
    int32_t rc = out.Wrap(kDerTagSequence, "DerCMC - Failed to encode data top sequence");
    if (rc == kDerOk)
        rc = out.Close(kTagContext0, length, "DerCMC - Failed to encode data top");
    return rc;
}

int32_t CDerCMC::EncodeEmptySequence(uint8_t* buffer, uint64_t* length)
{
    return WriteEmpty(kDerTagSequence, buffer, length);
}

int32_t CDerCMC::EncodeRequests(uint8_t* buffer, uint64_t* length)
{
    Cursor out{buffer, *length};
    // Each request is appended after the one before it, in the order of the vector. With no
    // requests the loop adds nothing and the SEQUENCE is closed over empty contents.
    for (uint64_t i = 0; i < m_requests.size(); ++i)
    {
        const int32_t rc =
            out.Put([this, i](uint8_t* at, uint64_t* piece) { return EncodeRequest(i, at, piece); },
                    "DerCMC - Failed to encode request");
        if (rc != kDerOk)
            return rc;
    }
    return out.Close(kDerTagSequence, length, "DerCMC - Failed to encode attribute top sequence");
}

int32_t CDerCMC::EncodeRequest(uint64_t index, uint8_t* buffer, uint64_t* length)
{
    // Success with zero bytes, so an index past the end adds nothing to the caller's output. The
    // loop in EncodeRequests stays below the size and does not come here.
    if (index >= m_requests.size())
    {
        *length = 0;
        return kDerOk;
    }
    const CBuffer& request = m_requests[index];
    Cursor out{buffer, *length};
    // Index 0 gets 0x1000002 and index 1 gets 0x1000003. Numbering starts just above the
    // password's 0x1000001, which keeps the body part ids distinct within the message.
    int32_t rc = out.Put([this, index](uint8_t* at, uint64_t* part)
                         { return EncodeBodyPartId(kCmcFirstRequestPartId + index, at, part); },
                         "DerCMC - Failed to encode pkcs10 part id");
    // The stored bytes are not parsed here, so AddRequest must have been given one complete
    // encoded element.
    if (rc == kDerOk)
        rc = out.PutBytes(request.data, request.length, "DerCMC - Buffer too small");
    if (rc != kDerOk)
        return rc;
    // TaggedRequest's [0] stands in for the SEQUENCE tag of the
    // TaggedCertificationRequest (implicit tagging).
    return out.Close(kTagContext0, length, "DerCMC - Failed to encode pkcs10 top sequence");
}

int32_t CDerCMC::EncodeOtherMessages(uint8_t* buffer, uint64_t* length)
{
    Cursor out{buffer, *length};
    int32_t rc = out.Put([this](uint8_t* at, uint64_t* part)
                         { return EncodeBodyPartId(kCmcPasswordPartId, at, part); },
                         "DerCMC - Failed to encode part id");
    if (rc == kDerOk)
        rc = out.PutOid(kOidCmcOneTimePassword, "DerCMC - Failed to encode oid");
    // The bytes go in under the IA5String tag as stored; any conversion to ASCII has to happen
    // before SetOneTimePassword.
    if (rc == kDerOk)
        rc = out.PutValueChecked(kTagIa5String, m_password.data, m_password.length,
                                 "DerCMC - Failed to encode one time password");
    if (rc != kDerOk)
        return rc;
    // OtherMsg SEQUENCE, then the otherMsgSequence around it.
    rc = out.Wrap(kDerTagSequence, "DerCMC - Failed to encode attribute top sequence");
    if (rc == kDerOk)
        rc = out.Close(kDerTagSequence, length, "DerCMC - Failed to encode attribute top sequence");
    return rc;
}

int32_t CDerCMC::EncodeBodyPartId(uint64_t id, uint8_t* buffer, uint64_t* length)
{
    // Leading zero octets are dropped: 0x1000001 becomes 01 00 00 01, and with tag and length 02
    // 04 01 00 00 01, six bytes.
    const int32_t rc = DerEncodeInteger64(kDerTagInteger, id, buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerCMC - Failed to encode part id");
    return rc;
}
