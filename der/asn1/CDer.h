// Base of the DER coders (certificates, keys, requests, messages).  Decode
// keeps two private copies of the input: the encoding as given and a parse
// copy into which every field of the derived coders refers, so the caller
// may release its bytes right after decoding.  Both copies are wiped when
// they are released, as they may hold private keys.
#pragma once

#include "der/asn1/Der.h"
#include "foundation/util/CBuffer.h"

#include <cstdint>

class CDer
{
public:
    CDer() = default;
    virtual ~CDer();
    CDer(const CDer&) = delete;
    CDer& operator=(const CDer&) = delete;

    // Releases both copies; returns 0.
    virtual int32_t Clear();
    // Replaces both copies by copies of bytes; -2 when memory is short.
    virtual int32_t Decode(const uint8_t* bytes, uint64_t length);
    // Writes the DER form (length: in capacity, out bytes used).  Every
    // derived coder provides it; the base has none (-666).
    virtual int32_t Encode(uint8_t* buffer, uint64_t* length);
    // The encoding copy (null and 0 when none); returns 0.
    virtual int32_t GetEncoding(const uint8_t** data, uint64_t* length);

protected:
    CBuffer m_encoding; // the decoded bytes as given (derived coders may cut it)
    CBuffer m_parse;    // what the fields of derived coders refer into
};
