// The process's binding to the PC/SC library (pcsc-lite's libpcsclite.so.1,
// loaded by name at run time, so that the module loads on machines without
// pcsc-lite) and the question whether the smart-card service answers.
//
// The library is loaded by its first user (PcscLoad) and, with
// [SmartCardReader PCSC] Unload on, unloaded when its last user leaves
// (PcscUnload).  A library that cannot be loaded or lacks a required entry
// point switches PC/SC off for the rest of the process.  Every bound entry
// point is called through a wrapper named after it; a wrapper whose entry
// point is not bound answers SCARD_F_INTERNAL_ERROR.
//
// Settings read by PcscLoadConfiguration, section "SmartCardReader PCSC":
//   Enable   flag, default 1: PC/SC is used at all
//   Unload   flag, default 1: unload the library with its last user
//   Library  text, default "libpcsclite.so.1": the library's file name
//
// Trace lines begin "PCSC - ".
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#if __has_include(<pcsclite.h>)
#include <PCSC/winscard.h>
#else
// pcsc-lite's headers include each other by bare name, so winscard.h needs
// pcsc-lite's include folder (pkg-config --cflags libpcsclite).  Until the
// build passes it, the types and results used here come from wintypes.h,
// the one header of pcsc-lite that includes nothing of its own, plus these
// values of pcsclite.h.
#include <PCSC/wintypes.h>
typedef LONG SCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
#define SCARD_S_SUCCESS ((LONG)0x00000000)
#define SCARD_F_INTERNAL_ERROR ((LONG)0x80100001)
#define SCARD_E_INVALID_HANDLE ((LONG)0x80100003)
#define SCARD_E_INVALID_PARAMETER ((LONG)0x80100004)
#define SCARD_E_NO_SERVICE ((LONG)0x8010001D)
#define SCARD_E_SERVICE_STOPPED ((LONG)0x8010001E)
#define SCARD_SCOPE_SYSTEM 0x0002
#endif

class CConfig;

// Reads the settings above from the view.
void PcscLoadConfiguration(CConfig* config);

// Adds a user of the library, loading and binding it for the first one.
// 0, or CKR_DEVICE_ERROR (0x30) when PC/SC is disabled or cannot be loaded.
CK_RV PcscLoad();
// Removes a user (nothing when there is none); the last one releases the
// kept contexts and, with Unload on, unloads the library.
void PcscUnload();

// SCardEstablishContext and SCardReleaseContext of the bound library.  The
// force flag releases a context that is kept as the shared one.
LONG PcscCardEstablishContext(DWORD scope, SCARDCONTEXT* context);
LONG PcscCardReleaseContext(SCARDCONTEXT context, bool force);

// Keeps a context as the list context (the one the reader listing reuses);
// a list context kept before is released first.  0 keeps none.
void PcscKeepListContext(SCARDCONTEXT context);

// True unless establishing a PC/SC context fails with SCARD_E_NO_SERVICE or
// SCARD_E_SERVICE_STOPPED: also true when PC/SC is disabled or its library
// cannot be loaded, since then there is no service to wait for.  With a
// configuration view the settings are read from it first.  The context is
// released again at once.
bool PcscIsServiceRunning(CConfig* config);

// The multi-string of PC/SC reader names; size in/out in bytes.  0, or
// CKR_DEVICE_ERROR when the listing fails.
CK_RV PcscListReaders(char* buffer, uint64_t* size, bool retry);

// Releases the contexts kept between calls (the list context and the shared
// context), before the readers are detected again.
void PcscReleaseContext();

// Tests only: releases everything, unloads the library and restores the
// default settings, also after a failed load.
void PcscResetForTests();
