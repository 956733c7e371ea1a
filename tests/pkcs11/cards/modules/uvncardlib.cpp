// An external card library for the tests of the card layer's start: its
// GetFunctions table holds GetAtrList, which gives two masks; the variable
// UVNCARDLIB_FAIL makes GetFunctions ("table") or GetAtrList ("list") fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

bool Fails(const char* step)
{
    const char* fail = std::getenv("UVNCARDLIB_FAIL");
    return fail && std::strcmp(fail, step) == 0;
}

unsigned long GetAtrList(char* buffer, uint64_t* length)
{
    static const char kList[] = "3B8C800150D1;3BDD18008131FE45;";
    if (Fails("list") || *length < sizeof kList)
        return 5;
    std::memcpy(buffer, kList, sizeof kList);
    *length = sizeof kList - 1;
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) unsigned long GetFunctions(void** table)
{
    if (Fails("table"))
        return 5;
    table[1] = reinterpret_cast<void*>(&GetAtrList);
    return 0;
}
