// Modular exponentiation on AVX-512 IFMA: 52-bit limbs in 512-bit registers,
// Montgomery products with vpmadd52luq/vpmadd52huq, for moduli of 16, 24 and
// 32 words (the CRT halves of RSA-2048, RSA-3072 and RSA-4096) and of 48 and
// 64 words (the public operations of RSA-3072 and RSA-4096).  Two exponentiations of the same size run side
// by side in one instruction stream, which hides the latency of each product's serial part.  Chosen at run
// time by cpuid; everything here is constant time: the exponent is worked through in fixed windows over its
// full word length and each table entry is gathered by reading the whole table with masks.  Only a job marked
// public with an exponent of one word (such as 65537) runs by square-and-multiply, with branches on the
// exponent's bits.
#pragma once

#include <cstddef>

#include "der/crypto/BigNumber.h"

// True when the processor has AVX-512F and IFMA and the system saves the
// 512-bit registers.
bool IfmaDetect();

// Whether the IFMA kernel is used: detected once; tests and benchmarks may
// switch it off (through BigKernelForce) to run the other kernels.
bool& IfmaEnabled();

// The kernel handles odd moduli of n significant words.
bool IfmaSizeSupported(size_t n);

// One exponentiation of a job: out = base^e mod m, with base < m, m odd with
// n significant words (a supported size), e of ew words (every bit worked
// through, leading zeros included).
struct IfmaJob
{
    BigWord* out; // n words
    const BigWord* base;
    const BigWord* e;
    size_t ew;
    const BigWord* m;
    bool secret; // exponent or modulus secret: fixed windows, no division
};

// Runs count (1 or 2) jobs of the same modulus size n, side by side; the
// exponents are padded to the longest; two jobs run as secret ones.  Only when IfmaEnabled() and
// IfmaSizeSupported(n).
void IfmaModExp(const IfmaJob* jobs, size_t count, size_t n);
