// The named-curve table behind the curve lookups (EccCurves.cpp), shared
// with the key object and the cached arithmetic contexts of the curve code.
#pragma once

#include <cstddef>
#include <cstdint>

struct EccCurve;

struct EccCurveRow
{
    uint64_t bits;
    uint64_t bytes;
    const char* name;
    const char* oid; // dotted text; empty for the test curve
    // Domain parameters as upper-case hexadecimal text of 2 x bytes digits;
    // the order may take one byte more (secp160r1).
    const char* p;
    const char* a;
    const char* b;
    const char* gx;
    const char* gy;
    const char* n;
};

// The rows in table order, the test curve first; the end is marked by a row
// whose bit size is zero.
extern const EccCurveRow kEccCurveRows[];
// Number of rows before the end mark.
size_t EccCurveRowCount();
// The row named by its name (any case) or dotted identifier; null when none.
const EccCurveRow* EccFindCurveRow(const char* nameOrOid);
// Index of the row that the curve record's name names; -1 for none.  The
// record's numbers are not compared.
int EccCurveRowIndex(const EccCurve* curve);
