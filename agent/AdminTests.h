// The self-test and file-decryption commands of an installation:
// "-testfind", "-testlist", "-testpkcs11" and "-decrypt".  They report
// through the trace and show no window.
#pragma once

#include "client/Pkcs11ExtendedFunctionList.h"

#include <string>

class CWrapperPkcs11;

// Slot 0: drives the plug-in engine (version, slot list, active slot and
// its token information).  Another slot: traces each certificate of the
// slot's token through the process-wide client.
void AdminTestFind(CK_SLOT_ID slot);

// Writes the slots and tokens of the process-wide client, as trace lines,
// into "list.txt" of the current folder.
void AdminTestList();

// Loads a PKCS#11 library of choice ("-library", default the product's
// module) into a client of its own and runs a certificate search and an
// RSA-1024 key-pair generation (destroyed again) on a slot ("-slotid", else
// the first with a token), logged in with "-pin" or [Test] Pin.  "-winscard"
// loads a PC/SC library first; "-current" changes the current folder.
void AdminTestPkcs11(const char* options);

// Decrypts the enveloped file "-f" with a token key ("-p": its PIN) into the
// file's name without its last extension.  A name without an extension is
// refused; the output replaces no link's target.
void AdminDecryptCommand(const char* commandLine);

// The certificates of the slot's token found through the client.
int AdminTestFindCertificates(CWrapperPkcs11& client, CK_SLOT_ID slot);
// Makes an RSA key pair of that size on the slot's token, logged in as the
// user with the PIN (or none), and destroys it again.  The last destroy's
// result, or the failing step's.
CK_RV AdminTestGenerateKeyPair(CWrapperPkcs11& client, CK_SLOT_ID slot, CK_ULONG bits, const char* pin);

// The name "-decrypt" writes for the input file: the input cut at the last
// '.' of its file-name part; empty when that part has none.
std::string AdminDecryptOutputName(const char* input);
