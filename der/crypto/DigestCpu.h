// Run-time choice of the SHA-1 and SHA-256 compression code.  The fastest
// code the processor can run is picked at first use from cpuid; tests and
// benchmarks may force another one to compare the paths.
#pragma once

enum class DigestPath
{
    Portable, // plain C++, any processor
    Ssse3,    // SSSE3 message schedule, one block at a time
    Avx2,     // AVX2 message schedule of two blocks at once, BMI2 rotations
    ShaNi,    // the processor's SHA instructions
};

// True when this processor can run the path.
bool DigestPathAvailable(DigestPath path);
// The path chosen for this processor when nothing is forced.
DigestPath DigestBestPath();
// Makes SHA-1 and SHA-256 use the path from now on; false, and no change,
// when this processor cannot run it.
bool DigestForcePath(DigestPath path);
// Returns to the automatic choice.
void DigestAutoPath();
// The path SHA-1 and SHA-256 use now.
DigestPath DigestActivePath();
// Name of a path for reports ("portable", "ssse3", "avx2", "sha-ni").
const char* DigestPathName(DigestPath path);
