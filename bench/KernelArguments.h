// The command line of the benchmarks of the big-number arithmetic: a number
// of seconds per comparison (into g_seconds) and "--kernel NAME", which
// forces one of the multiplication kernels.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "der/crypto/BigNumberCpu.h"

#include "bench/PairedRate.h"

// False (after a message) when the kernel named is unknown or not available
// on this processor; then prints the kernel in use.
inline bool TakeKernelArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (!strcmp(argv[i], "--kernel") && i + 1 < argc)
        {
            const char* name = argv[++i];
            bool known = false;
            for (BigKernel k : {BigKernel::Portable, BigKernel::Adx, BigKernel::Ifma})
                if (!strcmp(name, BigKernelName(k)))
                    known = BigKernelForce(k);
            if (!known)
            {
                printf("kernel %s unknown or not available on this processor\n", name);
                return false;
            }
        }
        else if (atof(argv[i]) > 0)
        {
            g_seconds = atof(argv[i]);
        }
    }
    printf("big-number kernel: %s\n", BigKernelName(BigKernelActive()));
    return true;
}
