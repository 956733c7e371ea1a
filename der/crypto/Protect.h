// Protection of data that one process of the installation hands to another
// (a PIN typed in a helper process, a cached card item, a protected
// configuration file): triple DES in CBC mode under a key and IV that every
// process of the installation derives in the same way from a name chosen by
// the caller, the product prefix and an installation value.  The ciphers and
// digests live here, so the protection lives here too; the configuration
// files of the foundation get it through their ".edb" protector seam
// (HelperProtectInstall).
#pragma once

#include "pkcs11/types/Pkcs11Base.h"

#include <cstddef>
#include <cstdint>

// Enciphers or deciphers length bytes in place with DES (8-byte key), two-key
// triple DES (16 bytes, K3 = K1) or three-key triple DES (24 bytes).  In CBC
// mode the chaining starts from the 8 bytes at iv, or from zero bytes when iv
// is null; iv is updated to the last chaining value, so a long stream can be
// processed in several calls.  0, or CKR_DEVICE_ERROR (0x30) with a trace
// when the length is not a multiple of 8 or the key length is not 8, 16 or
// 24 bytes.
CK_RV HelperTripleDesCbc(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                         uint8_t* iv);
// The same with the chaining chosen: without chain every block is enciphered
// on its own (ECB) and iv is ignored.
CK_RV HelperTripleDesCbc(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                         bool chain, uint8_t* iv);

// Fills out with length bytes of key material derived from the name bytes,
// the product prefix and a salt text: the installation value when
// useInstallationValue is set and the installation offers one, else the
// configured salt text.  Always true.
bool HelperProtectDeriveKey(const void* name, size_t nameLength, uint8_t* out, size_t length,
                            bool useInstallationValue);

// Protects (encrypt) or recovers a buffer in place under the key of the name
// bytes.  True on success; a size of 0 is accepted as it is, a size below 8
// or not a multiple of 8 gives false.
bool HelperProtectBuffer(bool encrypt, const void* name, size_t nameLength, uint8_t* data, size_t size,
                         bool useInstallationValue);

// Protects the text in buffer into Base64 text, or recovers the text from
// that Base64 text, in place; the name (null: empty) chooses the key, and the
// installation value is always used.  The result replaces the buffer's
// content only when it is not empty and shorter than size; otherwise false
// and the buffer is unchanged.
bool HelperProtectString(bool encrypt, const char* name, char* buffer, size_t size);

// The source of the installation value: asked once per process for the
// module variable of the given name (prefix + "guid"); writes the value as
// text into buffer (size bytes) and returns true, or returns false when the
// value cannot be had (the client works through the single-sign-on server,
// no module is bound, the module lacks the entry, the call failed).  The
// PKCS#11 client installs it; until then there is no installation value.
// Installing a source (or null) makes the next derivation ask again.
typedef bool (*HelperInstallationValueSource)(const char* name, char* buffer, size_t size);
void HelperProtectSetInstallationSource(HelperInstallationValueSource source);

// Settings of the global configuration that replace the built-in texts; the
// defaults keep data protected with them readable:
//   [Install] ProtectSalt   - salt text used when there is no installation
//                             value (default "Vx");
//   [Install] ProtectIvName - name whose key material gives the IV of
//                             HelperProtectBuffer (default "Iv").
// An empty value, or one longer than 63 characters, keeps the default.  The
// settings and the installation value are read once per process; this
// forgets them so the next derivation reads them again.
void HelperProtectReload();

// Installs the ".edb" protection of configuration files (HelperProtectString
// with the name ".edb"); each deliverable calls it at its start.
void HelperProtectInstall();
