// The CMC full PKI request writer: each level is written at the start of
// the room it is given and wrapped in its head there, so every writer checks
// its capacity before it writes a byte.
#include "der/cms/CDerCMC.h"

#include "der/asn1/Der.h"
#include "foundation/trace/Trace.h"

#include <cstring>
#include <utility>

namespace
{

constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagIa5String = 0x16;

// Writes an OBJECT IDENTIFIER element at buffer + *used.
int32_t AppendOid(const char* oidText, uint8_t* buffer, uint64_t* used, uint64_t capacity)
{
    uint64_t piece = capacity - *used;
    const int32_t rc = DerOidFromText(oidText, buffer + *used, &piece);
    if (rc == kDerOk)
        *used += piece;
    return rc;
}

// Writes the two bytes of an empty element at buffer + *used.
int32_t AppendEmpty(uint8_t tag, uint8_t* buffer, uint64_t* used, uint64_t capacity)
{
    if (capacity - *used < 2)
        return kDerBufferTooSmall;
    buffer[(*used)++] = tag;
    buffer[(*used)++] = 0;
    return kDerOk;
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
    if (!request && length)
        return kDerFailed;
    CBuffer copy;
    if (copy.Assign(request, length) != CKR_OK)
        return kDerNoMemory;
    try
    {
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
    if (!password && length)
        return kDerFailed;
    CBuffer copy;
    if (copy.Assign(password, length) != CKR_OK)
        return kDerNoMemory;
    m_password = std::move(copy);
    return kDerOk;
}

int32_t CDerCMC::Encode(uint8_t* buffer, uint64_t* length)
{
    if (!buffer || !length)
        return kDerFailed;
    const uint64_t capacity = *length;
    uint64_t used = 0;
    int32_t rc = AppendOid(kOidSignedData, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode oid");
        return rc;
    }
    uint64_t piece = capacity - used;
    rc = EncodeSignedData(buffer + used, &piece);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode info");
        return rc;
    }
    used += piece;
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode content top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodeSignedData(uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    m_version = {1, 1};
    uint64_t used = capacity;
    int32_t rc = DerEncodeInteger64(kDerTagInteger, m_version.value, buffer, &used);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode version");
        return rc;
    }
    // No digest algorithms: the message carries no signer.
    if ((rc = AppendEmpty(kDerTagSet, buffer, &used, capacity)) != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode empty set");
        return rc;
    }
    uint64_t piece = capacity - used;
    rc = EncodeEncapsulatedContent(buffer + used, &piece);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode data");
        return rc;
    }
    used += piece;
    // No signer infos.
    if ((rc = AppendEmpty(kDerTagSet, buffer, &used, capacity)) != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode empty set");
        return rc;
    }
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode info top sequence");
        return rc;
    }
    rc = DerWrapHead(kTagContext0, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode info top");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodeEncapsulatedContent(uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    uint64_t used = 0;
    int32_t rc = AppendOid(kOidCmcPkiData, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode oid");
        return rc;
    }
    uint64_t piece = 0;
    rc = EncodePkiData(buffer + used, &piece, capacity - used);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode data");
        return rc;
    }
    used += piece;
    rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode content top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodePkiData(uint8_t* buffer, uint64_t* length, uint64_t capacity)
{
    const char* failures[4] = {"DerCMC - Failed to encode control sequence",
                               "DerCMC - Failed to encode request sequence", "DerCMC - Failed to encode CMS sequence",
                               "DerCMC - Failed to encode other sequence"};
    uint64_t used = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        uint64_t piece = capacity - used;
        uint8_t* at = buffer + used;
        // controlSequence, reqSequence, cmsSequence, otherMsgSequence.
        const int32_t rc = i == 1   ? EncodeRequests(at, &piece)
                           : i == 3 ? EncodeOtherMessages(at, &piece)
                                    : EncodeEmptySequence(at, &piece);
        if (rc != kDerOk)
        {
            TraceWrite(failures[i]);
            return rc;
        }
        used += piece;
    }
    int32_t rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode data top sequence");
        return rc;
    }
    rc = DerWrapHead(kTagContext0, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode data top");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodeEmptySequence(uint8_t* buffer, uint64_t* length)
{
    uint64_t used = 0;
    const int32_t rc = AppendEmpty(kDerTagSequence, buffer, &used, *length);
    if (rc == kDerOk)
        *length = used;
    return rc;
}

int32_t CDerCMC::EncodeRequests(uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    uint64_t used = 0;
    for (uint64_t i = 0; i < m_requests.size(); ++i)
    {
        uint64_t piece = capacity - used;
        const int32_t rc = EncodeRequest(i, buffer + used, &piece);
        if (rc != kDerOk)
        {
            TraceWrite("DerCMC - Failed to encode request");
            return rc;
        }
        used += piece;
    }
    const int32_t rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode attribute top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodeRequest(uint64_t index, uint8_t* buffer, uint64_t* length)
{
    if (index >= m_requests.size())
    {
        *length = 0;
        return kDerOk;
    }
    const CBuffer& request = m_requests[index];
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = EncodeBodyPartId(kCmcFirstRequestPartId + index, buffer, &used);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode pkcs10 part id");
        return rc;
    }
    if (request.length > capacity - used)
    {
        TraceWrite("DerCMC - Buffer too small");
        return kDerBufferTooSmall;
    }
    if (request.length)
        std::memcpy(buffer + used, request.data, request.length);
    used += request.length;
    // TaggedRequest's [0] stands in for the SEQUENCE tag of the
    // TaggedCertificationRequest (implicit tagging).
    rc = DerWrapHead(kTagContext0, buffer, &used, capacity);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode pkcs10 top sequence");
        return rc;
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodeOtherMessages(uint8_t* buffer, uint64_t* length)
{
    const uint64_t capacity = *length;
    uint64_t used = capacity;
    int32_t rc = EncodeBodyPartId(kCmcPasswordPartId, buffer, &used);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode part id");
        return rc;
    }
    if ((rc = AppendOid(kOidCmcOneTimePassword, buffer, &used, capacity)) != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode oid");
        return rc;
    }
    uint64_t piece = capacity - used;
    if (m_password.length + 2 > piece)
        rc = kDerBufferTooSmall;
    else
        rc = DerEncodeValue(kTagIa5String, m_password.data, m_password.length, buffer + used, &piece);
    if (rc != kDerOk)
    {
        TraceWrite("DerCMC - Failed to encode one time password");
        return rc;
    }
    used += piece;
    // OtherMsg SEQUENCE, then the otherMsgSequence around it.
    for (int level = 0; level < 2; ++level)
    {
        rc = DerWrapHead(kDerTagSequence, buffer, &used, capacity);
        if (rc != kDerOk)
        {
            TraceWrite("DerCMC - Failed to encode attribute top sequence");
            return rc;
        }
    }
    *length = used;
    return kDerOk;
}

int32_t CDerCMC::EncodeBodyPartId(uint64_t id, uint8_t* buffer, uint64_t* length)
{
    const int32_t rc = DerEncodeInteger64(kDerTagInteger, id, buffer, length);
    if (rc != kDerOk)
        TraceWrite("DerCMC - Failed to encode part id");
    return rc;
}
