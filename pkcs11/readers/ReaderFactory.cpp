// The reader factory functions: the joined list of reader names and the
// reader for a listed name.
#include "foundation/trace/Trace.h"
#include "pkcs11/readers/CReader.h"
#include "pkcs11/readers/CReaderPCSC.h"
#include "pkcs11/readers/PcscService.h"

#include <atomic>
#include <cstring>

namespace
{

std::atomic<ReaderFactory> g_factory{nullptr};

// A name of the CT-API configuration form: terminal number, port number
// and library path, separated by two commas.
bool IsCtapiName(const char* name)
{
    const char* first = std::strchr(name, ',');
    return first && std::strchr(first + 1, ',');
}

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
    const uint64_t names = pcscSize ? pcscSize - 1 : 0;
    // The configured CT-API terminals follow here once this build has them.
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
    if (IsCtapiName(name))
    {
        TraceWrite("Reader - No CT-API reader for '%s'", name);
        return nullptr;
    }
    return new CReaderPCSC(name);
}
