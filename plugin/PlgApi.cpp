// The nine Plg* exports: the limits of the boundary, then the engine.  No
// export takes a lock of its own, and none lets an exception out.
#include "plugin/PlgApi.h"

#include "foundation/helper/PathText.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "plugin/CPlg.h"

#include <atomic>
#include <cstring>
#include <new>

namespace
{

// What the host gets when there is nothing to give; it must not write to
// them.
const char kNoProperty[] = "";
const char kNoItem[] = "";

// The host's trace callback, reached from the trace library's own.
std::atomic<PlgTraceCallback> g_hostTrace{nullptr};

void ForwardTrace(const char* line, int32_t length)
{
    if (PlgTraceCallback callback = g_hostTrace.load(std::memory_order_acquire))
        callback(line, static_cast<unsigned>(length));
}

CPlg* Engine(void* handle)
{
    return static_cast<CPlg*>(handle);
}

bool LongerThan(const char* text, size_t most)
{
    return strnlen(text, most + 1) > most;
}

void TraceException()
{
    try
    {
        TraceWrite("Plugin - Exception");
    }
    catch (...)
    {
    }
}

} // namespace

extern "C" int PlgInitialize(PlgDownloadCallback download, void* downloadData, PlgPostCallback post,
                             void* postData, void** handle)
{
    try
    {
        ProductIdentityInit();
        TraceStart("Admin");
        // The path of the program that loaded the library, as the version
        // trace finds it: a buffer of this call, since hosts may create
        // engines on several threads at once.
        char callerPath[kHelperMaxPath] = {};
        HelperLogVersion(callerPath, sizeof callerPath);
        if (!handle)
        {
            TraceWrite("Plugin - Bad argument");
            return 0;
        }
        CPlg* engine = new (std::nothrow) CPlg;
        if (!engine)
        {
            TraceWrite("Plugin - Out of memory");
            return 0;
        }
        const int result = engine->Initialize(download, downloadData, post, postData);
        if (!result)
        {
            delete engine;
            TraceWrite("Plugin - Initialize failed");
            return 0;
        }
        TraceWrite("Plugin - Created");
        *handle = static_cast<void*>(engine);
        return result;
    }
    catch (...)
    {
        TraceException();
        return 0;
    }
}

extern "C" void PlgFinalize(void* handle)
{
    if (!handle)
        return;
    try
    {
        Engine(handle)->Finalize();
    }
    catch (...)
    {
        TraceException();
    }
    try
    {
        TraceWrite("Plugin - Deleted");
        delete Engine(handle);
    }
    catch (...)
    {
        TraceException();
    }
}

extern "C" void PlgClear(void* handle)
{
    if (!handle)
        return;
    try
    {
        Engine(handle)->Clear();
    }
    catch (...)
    {
        TraceException();
    }
}

extern "C" void PlgSetTraceCallback(PlgTraceCallback callback)
{
    try
    {
        g_hostTrace.store(callback, std::memory_order_release);
        // The trace library makes its lock with the first callback and
        // keeps it for the process.
        TraceSetCallback(callback ? &ForwardTrace : nullptr);
    }
    catch (...)
    {
        TraceException();
    }
}

extern "C" void PlgSetParentWnd(void* handle, UiWindow window)
{
    if (!handle)
        return;
    try
    {
        Engine(handle)->SetParentWnd(window);
    }
    catch (...)
    {
        TraceException();
    }
}

extern "C" void PlgSetProperty(void* handle, const char* name, const char* value)
{
    if (!handle || !name || !value || LongerThan(name, kPlgMaxName) || LongerThan(value, kPlgMaxValue))
        return;
    try
    {
        Engine(handle)->SetProperty(name, value);
    }
    catch (...)
    {
        TraceException();
    }
}

extern "C" const char* PlgGetProperty(void* handle, const char* name)
{
    if (!handle || !name || LongerThan(name, kPlgMaxName))
        return kNoProperty;
    try
    {
        const char* text = Engine(handle)->GetProperty(name);
        return text ? text : kNoProperty;
    }
    catch (...)
    {
        TraceException();
        return kNoProperty;
    }
}

extern "C" const char* PlgEnumProperty(void* handle, const char* name, const char* index)
{
    if (!handle || !name || !index || LongerThan(name, kPlgMaxName) || LongerThan(index, kPlgMaxIndex))
        return kNoItem;
    try
    {
        const char* item = Engine(handle)->EnumProperty(name, index);
        return item ? item : kNoItem;
    }
    catch (...)
    {
        TraceException();
        return kNoItem;
    }
}

extern "C" int PlgInvoke(void* handle, const char* method)
{
    if (!handle || !method || LongerThan(method, kPlgMaxName))
        return 19;
    try
    {
        return Engine(handle)->Invoke(method);
    }
    catch (...)
    {
        TraceException();
        return 1;
    }
}
