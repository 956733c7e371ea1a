/*
 * Keeps one process-wide atomic pointer to the installed function table; the table itself is not
 * copied, so it must outlive its use.
 */
#include "client/CertificateStores.h"

#include <atomic>

namespace
{

const CertificateStoreAccess kNoStores = {nullptr, nullptr, nullptr, nullptr};
std::atomic<const CertificateStoreAccess*> g_access{&kNoStores};

} // namespace

void CertificateSetStoreAccess(const CertificateStoreAccess* access)
{
    g_access.store(access ? access : &kNoStores, std::memory_order_release);
}

const CertificateStoreAccess& CertificateStores()
{
    return *g_access.load(std::memory_order_acquire);
}
