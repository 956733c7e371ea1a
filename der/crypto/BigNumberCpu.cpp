/*
 * Maps the choice of kernel onto two shared switches, one for the ADX rows and one for IFMA, and
 * reads the active kernel back from them. Forced and automatic choices take the same path, which
 * checks availability before either switch changes.
 */
#include "der/crypto/BigNumberCpu.h"

#include "der/crypto/BigNumberKernel.h"
#include "der/crypto/MontIfma.h"

namespace
{

bool HasAdx()
{
#if defined(__x86_64__)
    // Detection runs once, on the first call; later calls reuse the answer.
    static const bool adx = KernelDetectAdx();
    return adx;
#else
    return false;
#endif
}

void SetAdx(bool on)
{
#if defined(__x86_64__)
    KernelAdxEnabled() = on;
#else
    (void)on;
#endif
}

} // namespace

bool BigKernelAvailable(BigKernel kernel)
{
    switch (kernel)
    {
    case BigKernel::Portable:
        return true;
    case BigKernel::Adx:
        return HasAdx();
    case BigKernel::Ifma:
        // Needs ADX too, because choosing Ifma also switches the ADX rows on.
        return HasAdx() && IfmaDetect();
    }
    return false;
}

BigKernel BigKernelBest()
{
    if (BigKernelAvailable(BigKernel::Ifma))
        return BigKernel::Ifma;
    if (BigKernelAvailable(BigKernel::Adx))
        return BigKernel::Adx;
    return BigKernel::Portable;
}

bool BigKernelForce(BigKernel kernel)
{
    if (!BigKernelAvailable(kernel))
        return false;
    // Ifma sets both switches, Adx only this one, Portable neither.
    SetAdx(kernel != BigKernel::Portable);
    IfmaEnabled() = kernel == BigKernel::Ifma;
    return true;
}

void BigKernelAuto()
{
    BigKernelForce(BigKernelBest());
}

BigKernel BigKernelActive()
{
    // Tested first: under Ifma the ADX switch is on as well, so the reverse order would report
    // Adx.
    if (IfmaEnabled())
        return BigKernel::Ifma;
    return KernelHasAdx() ? BigKernel::Adx : BigKernel::Portable;
}

const char* BigKernelName(BigKernel kernel)
{
    switch (kernel)
    {
    case BigKernel::Portable:
        return "portable";
    case BigKernel::Adx:
        return "adx";
    case BigKernel::Ifma:
        return "avx512ifma";
    }
    return "?";
}
