#include "der/asn1/CDer.h"

#include "foundation/trace/Trace.h"

#include <utility>

CDer::~CDer()
{
    CDer::Clear();
}

int32_t CDer::Clear()
{
    m_encoding.Free();
    m_parse.Free();
    return kDerOk;
}

int32_t CDer::Decode(const uint8_t* bytes, uint64_t length)
{
    if (!bytes && length)
        return kDerBadEncoding;
    // Both copies are made before the old ones go, so bytes may even point
    // into the copies held so far.
    CBuffer encoding;
    CBuffer parse;
    if (encoding.Assign(bytes, length) != CKR_OK || parse.Assign(bytes, length) != CKR_OK)
    {
        TraceWrite("Der - Out of memory");
        return kDerNoMemory;
    }
    m_encoding = std::move(encoding);
    m_parse = std::move(parse);
    return kDerOk;
}

int32_t CDer::Encode(uint8_t*, uint64_t*)
{
    return kDerNotImplemented;
}

int32_t CDer::GetEncoding(const uint8_t** data, uint64_t* length)
{
    if (data)
        *data = m_encoding.data;
    if (length)
        *length = m_encoding.length;
    return kDerOk;
}
