// The client tests' view of the PKCS#11 libraries they bind: the paths of
// the recording library (tests/client/modules/recordingp11.cpp) and its
// variants, the record of its last call, and a client configured to bind a
// given library through [Pkcs11] Library.
#pragma once

#include "client/CWrapperPkcs11.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

inline std::string RecordingLibrary()
{
    return std::string(CLIENT_MODULES_DIR) + "/recordingp11.so";
}
inline std::string PlainRecordingLibrary()
{
    return std::string(CLIENT_MODULES_DIR) + "/recordingp11_plain.so";
}

// The last call a loaded recording library saw.
struct RecordedCall
{
    uint64_t index = ~0ull;
    uint64_t words[4] = {};
    uint64_t count = 0;
    uint64_t calls = 0;
};

// Reads the record of a library that is loaded now (without loading it);
// false when it is not loaded.
inline bool ReadRecord(const std::string& path, RecordedCall& call, uint64_t* functionListCalls = nullptr)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    using Last = void (*)(uint64_t*, uint64_t*, uint64_t*, uint64_t*);
    using Calls = uint64_t (*)();
    auto last = reinterpret_cast<Last>(dlsym(handle, "RecordingLast"));
    auto calls = reinterpret_cast<Calls>(dlsym(handle, "RecordingFunctionListCalls"));
    if (last)
        last(&call.index, call.words, &call.count, &call.calls);
    if (functionListCalls && calls)
        *functionListCalls = calls();
    dlclose(handle);
    return last != nullptr;
}

inline bool IsLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// A client of its own whose global configuration names the library.
class ClientFixture : public ::testing::Test
{
protected:
    void Configure(const std::string& library)
    {
        m_settings.Install();
        m_settings["Pkcs11/Library"] = library;
    }
    CWrapperPkcs11& Client()
    {
        if (!m_client)
            m_client = std::make_unique<CWrapperPkcs11>();
        return *m_client;
    }
    void DropClient() { m_client.reset(); }
    void TearDown() override { DropClient(); }

    GlobalSettings m_settings;
    TraceCapture m_trace;
    std::unique_ptr<CWrapperPkcs11> m_client;
};

// Occurrences of a text in the captured trace.
inline size_t CountInTrace(const TraceCapture& trace, const std::string& text)
{
    const std::string all = trace.All();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

// Makes a loaded recording library keep the history of the calls that
// carry texts; false when it is not loaded.
inline bool KeepHistory(const std::string& path, bool keep)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    auto set = reinterpret_cast<void (*)(int)>(dlsym(handle, "RecordingKeepHistory"));
    if (set)
        set(keep ? 1 : 0);
    dlclose(handle);
    return set != nullptr;
}

// The history of the calls a loaded recording library saw that carry texts
// (one line each), emptied by the read; empty when it is not loaded.
inline std::string ReadHistory(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return "";
    using History = void (*)(char*, uint64_t);
    auto history = reinterpret_cast<History>(dlsym(handle, "RecordingHistory"));
    std::string text(1 << 16, '\0');
    if (history)
        history(text.data(), text.size());
    dlclose(handle);
    text.resize(std::strlen(text.c_str()));
    return text;
}
