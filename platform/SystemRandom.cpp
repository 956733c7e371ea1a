#include "platform/SystemRandom.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

bool SystemRandomFill(uint8_t* out, size_t length)
{
    while (length)
    {
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}
