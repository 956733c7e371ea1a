#include "pkcs11/cards/CardCommandTime.h"

#include <atomic>

namespace
{

std::atomic<uint32_t> g_cardCommandTime{0};

} // namespace

void CardCommandTimeReset()
{
    g_cardCommandTime.store(0);
}

void CardCommandTimeAdd(uint32_t milliseconds)
{
    g_cardCommandTime.fetch_add(milliseconds);
}

uint32_t CardCommandTimeGet()
{
    return g_cardCommandTime.load();
}
