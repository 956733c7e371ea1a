// The reader factory functions: the joined list of reader names and the
// reader for a listed name.
#include "pkcs11/readers/CReader.h"
#include "pkcs11/readers/CReaderCTAPI.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PcscService.h"

#include <atomic>
#include <cstring>

namespace
{

std::atomic<ReaderFactory> g_factory{nullptr};

} // namespace

void ReaderSetFactory(ReaderFactory factory)
{
    g_factory = factory;
}

CK_RV ReaderListNames(char* buffer, uint64_t* size)
{
    if (!size)
        return CKR_ARGUMENTS_BAD;
    // The PC/SC multi-string ends with its own extra NUL, which becomes the
    // final NUL of the joined list.
    uint64_t pcscSize = buffer ? *size : 0;
    if (PcscListReaders(buffer, &pcscSize, true) != CKR_OK || pcscSize < 2)
        pcscSize = 0;
    uint64_t names = pcscSize ? pcscSize - 1 : 0;
    // The configured CT-API terminals follow, when they fit into what is
    // left of the buffer.
    const std::string entries = CtapiReaderEntries();
    const uint64_t entriesSize = entries.size();
    if (!buffer)
        names += entriesSize;
    else if (names + entriesSize + 1 <= *size)
    {
        std::memcpy(buffer + names, entries.data(), entries.size());
        names += entriesSize;
    }
    const uint64_t needed = names + 1;
    if (buffer)
    {
        if (*size < needed)
        {
            *size = 0;
            return CKR_FUNCTION_FAILED;
        }
        buffer[names] = 0;
    }
    *size = needed;
    return names ? CKR_OK : CKR_FUNCTION_FAILED;
}

CReader* ReaderCreate(const char* name)
{
    if (!name || !*name)
        return nullptr;
    if (ReaderFactory factory = g_factory.load())
        if (CReader* reader = factory(name))
            return reader;
    if (CtapiParseReaderEntry(name, nullptr, 0, nullptr, nullptr))
        return new CReaderCTAPI(name);
    return new CReaderPCSC(name);
}
