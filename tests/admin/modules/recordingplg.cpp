// An engine library of the binding tests: it exports the nine plug-in entry
// points ("Plg" + word, or "P_" + word when built with RECORDING_LEGACY, as a
// library of older installations names them) and records every call as one
// line: the export's name, the engine number and the arguments, values
// included.  Each engine keeps the properties written to it; reads give the
// stored value, enumerations "<name>#<index>", and every method 77.  The
// record is read with RecordingLog; RecordingClear empties it and numbers the
// engines from 1 again.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define RECORDING_EXPORT extern "C" __attribute__((visibility("default")))
#ifdef RECORDING_LEGACY
#define RECORDING_NAME(word) P_##word
#define RECORDING_TEXT "P_"
#else
#define RECORDING_NAME(word) Plg##word
#define RECORDING_TEXT "Plg"
#endif

namespace
{

struct Engine
{
    unsigned number;
    std::map<std::string, std::string> properties;
    std::string answer;
};

std::mutex g_lock;
std::string g_log;
unsigned g_engines = 0;

std::string Text(const char* text)
{
    return text ? text : "(null)";
}

std::string Flag(const void* pointer)
{
    return pointer ? "1" : "0";
}

std::string Name(const void* engine)
{
    return engine ? "e" + std::to_string(static_cast<const Engine*>(engine)->number) : "e-";
}

void Note(const char* word, const std::string& line)
{
    g_log += std::string(RECORDING_TEXT) + word + " " + line + "\n";
}

Engine* Create()
{
    return new Engine{++g_engines, {}, {}};
}

} // namespace

#ifdef RECORDING_LEGACY
RECORDING_EXPORT void* P_Initialize(void* a, void* b, void* c, void* d)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Engine* engine = Create();
    Note("Initialize", Flag(a) + Flag(b) + Flag(c) + Flag(d) + " " + Name(engine));
    return engine;
}
#else
RECORDING_EXPORT int PlgInitialize(void* download, void* downloadData, void* post, void* postData, void** out)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!out)
        return 0;
    Engine* engine = Create();
    Note("Initialize",
         Flag(download) + Flag(downloadData) + Flag(post) + Flag(postData) + " " + Name(engine));
    *out = engine;
    return 1;
}
#endif

RECORDING_EXPORT void RECORDING_NAME(Finalize)(void* engine)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("Finalize", Name(engine));
    delete static_cast<Engine*>(engine);
}

RECORDING_EXPORT void RECORDING_NAME(Clear)(void* engine)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("Clear", Name(engine));
}

RECORDING_EXPORT void RECORDING_NAME(SetParentWnd)(void* engine, void* window)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("SetParentWnd", Name(engine) + " " + Flag(window));
}

RECORDING_EXPORT void RECORDING_NAME(SetTraceCallback)(void (*callback)(const char*, unsigned))
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("SetTraceCallback", Flag(reinterpret_cast<void*>(callback)));
}

RECORDING_EXPORT void RECORDING_NAME(SetProperty)(void* engine, const char* name, const char* value)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("SetProperty", Name(engine) + " " + Text(name) + "=" + Text(value));
    if (engine && name && value)
        static_cast<Engine*>(engine)->properties[name] = value;
}

RECORDING_EXPORT const char* RECORDING_NAME(GetProperty)(void* engine, const char* name)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("GetProperty", Name(engine) + " " + Text(name));
    if (!engine || !name)
        return "";
    auto* self = static_cast<Engine*>(engine);
    self->answer = self->properties[name];
    return self->answer.c_str();
}

RECORDING_EXPORT const char* RECORDING_NAME(EnumProperty)(void* engine, const char* name, const char* index)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("EnumProperty", Name(engine) + " " + Text(name) + " " + Text(index));
    if (!engine)
        return "";
    auto* self = static_cast<Engine*>(engine);
    self->answer = Text(name) + "#" + Text(index);
    return self->answer.c_str();
}

RECORDING_EXPORT int RECORDING_NAME(Invoke)(void* engine, const char* method)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Note("Invoke", Name(engine) + " " + Text(method));
    return 77;
}

RECORDING_EXPORT const char* RecordingLog()
{
    std::lock_guard<std::mutex> hold(g_lock);
    static std::string copy;
    copy = g_log;
    return copy.c_str();
}

RECORDING_EXPORT void RecordingClear()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_log.clear();
    g_engines = 0;
}
