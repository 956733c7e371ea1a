// The COM result codes (HRESULT) that helpers shaped after COM and GDI calls
// return: 0 for success, the failure codes with the high bit set.
#pragma once

#include <cstdint>

typedef int32_t HRESULT;

#define HRESULT_CODE_OF(value) static_cast<HRESULT>(static_cast<uint32_t>(value))

#ifndef S_OK
#define S_OK HRESULT_CODE_OF(0x00000000u)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED HRESULT_CODE_OF(0x8000FFFFu)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY HRESULT_CODE_OF(0x8007000Eu)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG HRESULT_CODE_OF(0x80070057u)
#endif
// The safe-string functions' code for a text cut to fit its buffer.
#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER HRESULT_CODE_OF(0x8007007Au)
#endif
// The class of a COM object is not registered on this machine.
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG HRESULT_CODE_OF(0x80040154u)
#endif
