/*
 * Chooses which SHA-1 and SHA-256 block function runs on this processor. CPUID is read once and
 * cached; DigestActivePath then returns the forced path if one is set, otherwise the best one
 * available. The two selector functions at the end turn that path into a function pointer. Without
 * UVN_DIGEST_X86 no feature is detected and only the portable functions are compiled in.
 */
#include "der/crypto/DigestCpu.h"

#include "der/crypto/ShaKernels.h"

#include <atomic>

#ifdef UVN_DIGEST_X86
#include <cpuid.h>
#endif

namespace
{
struct CpuSupport
{
    bool ssse3 = false;
    bool avx2 = false;  // AVX2 and BMI1/BMI2, with the YMM state enabled by the system
    bool shaNi = false; // SHA, SSE4.1 and SSSE3
};

CpuSupport DetectCpu()
{
    CpuSupport cpu;
#ifdef UVN_DIGEST_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // When CPUID lacks this leaf, every flag stays false and the portable path is used.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return cpu;
    // The leaf 1 bits are saved now because the leaf 7 query below reuses ecx.
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    bool ymmEnabled = false;
    // xgetbv raises an invalid-opcode fault unless the system has enabled XSAVE, so the OSXSAVE
    // bit is tested first.
    if (osxsave && avx)
    {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymmEnabled = (lo & 6) == 6; // XMM and YMM state saved by the system
    }
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx7, &ecx, &edx))
    {
        const bool avx2 = ebx7 & (1u << 5);
        const bool bmi1 = ebx7 & (1u << 3);
        const bool bmi2 = ebx7 & (1u << 8);
        const bool sha = ebx7 & (1u << 29);
        cpu.avx2 = avx2 && bmi1 && bmi2 && ymmEnabled;
        cpu.shaNi = sha && sse41 && ssse3;
    }
    cpu.ssse3 = ssse3;
#endif
    return cpu;
}

const CpuSupport& Cpu()
{
    // Detection runs on first use; C++ makes this initialisation thread-safe.
    static const CpuSupport cpu = DetectCpu();
    return cpu;
}

// -1 = automatic; else a forced DigestPath.
std::atomic<int> g_forced{-1};
} // namespace

bool DigestPathAvailable(DigestPath path)
{
    switch (path)
    {
    case DigestPath::Portable:
        return true;
    case DigestPath::Ssse3:
        return Cpu().ssse3;
    case DigestPath::Avx2:
        return Cpu().avx2;
    case DigestPath::ShaNi:
        return Cpu().shaNi;
    }
    return false;
}

DigestPath DigestBestPath()
{
    if (Cpu().shaNi)
        return DigestPath::ShaNi;
    if (Cpu().avx2)
        return DigestPath::Avx2;
    if (Cpu().ssse3)
        return DigestPath::Ssse3;
    return DigestPath::Portable;
}

bool DigestForcePath(DigestPath path)
{
    // A refused path leaves the earlier choice in force, so g_forced never holds a path this
    // processor cannot run.
    if (!DigestPathAvailable(path))
        return false;
    // Relaxed order is enough, as the value stands alone and publishes no other data.
    g_forced.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

void DigestAutoPath()
{
    g_forced.store(-1, std::memory_order_relaxed);
}

DigestPath DigestActivePath()
{
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced < 0 ? DigestBestPath() : static_cast<DigestPath>(forced);
}

const char* DigestPathName(DigestPath path)
{
    switch (path)
    {
    case DigestPath::Portable:
        return "portable";
    case DigestPath::Ssse3:
        return "ssse3";
    case DigestPath::Avx2:
        return "avx2";
    case DigestPath::ShaNi:
        return "sha-ni";
    }
    return "?";
}

Sha1BlocksFunction DigestSha1Blocks()
{
    switch (DigestActivePath())
    {
#ifdef UVN_DIGEST_X86
    case DigestPath::ShaNi:
        return Sha1BlocksShaNi;
    case DigestPath::Avx2:
        return Sha1BlocksAvx2;
    case DigestPath::Ssse3:
        return Sha1BlocksSsse3;
#endif
    // Covers the portable path, and every path when the x86 cases are compiled out.
    default:
        return Sha1BlocksPortable;
    }
}

Sha256BlocksFunction DigestSha256Blocks()
{
    switch (DigestActivePath())
    {
#ifdef UVN_DIGEST_X86
    case DigestPath::ShaNi:
        return Sha256BlocksShaNi;
    case DigestPath::Avx2:
        return Sha256BlocksAvx2;
    case DigestPath::Ssse3:
        return Sha256BlocksSsse3;
#endif
    default:
        return Sha256BlocksPortable;
    }
}
