// Fixture of the language tests: fresh language state, a local and a
// global configuration file, and the trace lines the language writes.
#pragma once

#include "foundation/config/ConfigTestFiles.h"
#include "foundation/language/Language.h"
#include "foundation/language/LanguageApi.h"
#include "foundation/language/StringTable.h"
#include "foundation/trace/Trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace languagetest
{

// One list for the whole program, as an inline function has a single static; SetUp empties it for
// each test.
inline std::vector<std::string>& Lines()
{
    static std::vector<std::string> lines;
    return lines;
}

// Takes the text by its length and strips the line end, so that Traced can compare whole lines.
inline void Record(const char* line, int32_t length)
{
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    Lines().push_back(text);
}

inline bool Traced(const std::string& line)
{
    for (const std::string& l : Lines())
        if (l == line)
            return true;
    return false;
}

// A wide text as UTF-8, for messages.
inline std::string WideToAnsiForTest(const char16_t* text)
{
    // A null text gives an empty string, and "Türkçe" becomes "T?rk?e".
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

class LanguageTest : public ::testing::Test
{
protected:
    ConfigFiles files;

    void SetUp() override
    {
        // Language state is global, so it is cleared before and after each test.
        LanguageRelease();
        LanguageTableReset();
        StringTableSetModule(nullptr);
        Lines().clear();
        TraceSetCallback(Record);
        files.Global("");
        files.Local("");
    }

    void TearDown() override
    {
        // Detached first, so that nothing the cleanup traces is recorded.
        TraceSetCallback(nullptr);
        LanguageRelease();
        LanguageTableReset();
        StringTableSetModule(nullptr);
    }

    // The '#' fill exposes a missing terminator. The size must be at least 1, because a lookup
    // with size 0 writes nothing and the returned string would have no end.
    static std::u16string IdW(uintptr_t id, size_t size = 1024)
    {
        std::vector<char16_t> buffer(size + 1, u'#');
        GetStringByIdW(id, buffer.data(), size);
        return buffer.data();
    }

    static std::string IdA(uintptr_t id, size_t size = 1024)
    {
        std::vector<char> buffer(size + 1, '#');
        GetStringByIdA(id, buffer.data(), size);
        return buffer.data();
    }
};

} // namespace languagetest
