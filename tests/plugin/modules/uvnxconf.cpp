// The configuration component of the engine tests (prefix + "xconf"): its
// ConfigProc reads "<section>.<key>" for every key (a key "throw" throws,
// as a faulty component may), and records each write, apply and restore as
// a line of the file named by UVN_CONF_RECORD.  Apply gives 0, restore 5.
#include "pkcs11/types/Export.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{

void Record(const std::string& line)
{
    const char* path = std::getenv("UVN_CONF_RECORD");
    if (FILE* file = path ? std::fopen(path, "a") : nullptr)
    {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

} // namespace

extern "C" UVN_EXPORT int ConfigProc(int command, const char* section, const char* key, char* value,
                                     size_t* size)
{
    switch (command)
    {
    case 1:
    {
        if (std::strcmp(key, "throw") == 0)
            throw std::runtime_error("configuration component failure");
        const std::string text = std::string(section) + "." + key;
        if (!value)
        {
            *size = text.size() + 1;
            return 0;
        }
        if (*size < text.size() + 1)
            return 0x150;
        std::memcpy(value, text.c_str(), text.size() + 1);
        return 0;
    }
    case 2:
        Record(std::string("write ") + section + " " + key + " " + value);
        return 0;
    case 17:
        Record("apply");
        return 0;
    case 18:
        Record("restore");
        return 5;
    default:
        return 7;
    }
}
