/*
 * Keeps a process-wide millisecond total in one atomic value, so adds from several threads are not
 * lost.
 */
#include "pkcs11/cards/CardCommandTime.h"

#include <atomic>

namespace
{

std::atomic<uint64_t> g_cardCommandTime{0};

} // namespace

void CardCommandTimeReset()
{
    g_cardCommandTime.store(0);
}

void CardCommandTimeAdd(uint64_t milliseconds)
{
    g_cardCommandTime.fetch_add(milliseconds);
}

uint64_t CardCommandTimeGet()
{
    return g_cardCommandTime.load();
}
