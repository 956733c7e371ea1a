// A logon function that throws, as a faulty logon library may.
#include <cstdint>
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) uint32_t Notify(const void*, uint32_t, uint32_t, uint32_t)
{
    throw std::runtime_error("logon library fault");
}
