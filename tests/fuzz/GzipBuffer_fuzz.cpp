// Fuzz target of the buffer expansion: whatever the bytes, an accepted
// buffer expands to 1 to 16 MiB bytes and a refused one stays as it was;
// and the bytes themselves, compressed in either form into the bound's
// room, expand back to themselves.
#include "foundation/helper/Expand.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ExpandCodec codec;
    FUZZ_CHECK(ExpandCodecInit(&codec));
    std::vector<uint8_t> buffer(data, data + size);
    if (ExpandUncompressBuffer(&codec, buffer))
        FUZZ_CHECK(!buffer.empty() && buffer.size() <= kExpandBufferLimit);
    else
        FUZZ_CHECK(buffer.size() == size && (size == 0 || std::memcmp(buffer.data(), data, size) == 0));
    if (size == 0)
        return 0;
    for (int type : {kExpandTypeMarker, kExpandTypeGzip})
    {
        std::vector<uint8_t> packed(data, data + size);
        packed.resize(ExpandCompressBound(size));
        uint64_t length = size;
        FUZZ_CHECK(ExpandCompressBuffer(&codec, packed.data(), &length, packed.size(), type));
        packed.resize(length);
        FUZZ_CHECK(ExpandUncompressBuffer(&codec, packed));
        FUZZ_CHECK(packed.size() == size && std::memcmp(packed.data(), data, size) == 0);
    }
    return 0;
}
