// Run-time choice of the multi-precision kernels.  The fastest kernel the
// processor can run is picked at first use from cpuid; tests and benchmarks
// may force another one to run or compare the paths on the same processor.
#pragma once

enum class BigKernel
{
    Portable, // plain C++ with 128-bit products, any processor
    Adx,      // x86-64 rows on BMI2 (mulx) and ADX (adcx, adox)
    Ifma,     // Adx, and the exponentiations at RSA CRT sizes on AVX-512 IFMA
};

// True when this processor can run the kernel.
bool BigKernelAvailable(BigKernel kernel);
// The kernel chosen for this processor when nothing is forced.
BigKernel BigKernelBest();
// Uses the kernel from now on; false, and no change, when this processor
// cannot run it.  Not for use while other threads compute.
bool BigKernelForce(BigKernel kernel);
// Returns to the automatic choice.
void BigKernelAuto();
// The kernel in use now.
BigKernel BigKernelActive();
// Name of a kernel for reports ("portable", "adx", "avx512ifma").
const char* BigKernelName(BigKernel kernel);
