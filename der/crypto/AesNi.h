// AES-NI versions of the AES block and chaining calls.  Callers must have
// checked AesNiSupported() and the context's key first.
#pragma once

#include <cstddef>
#include <cstdint>

struct AesContext;

bool AesNiSupported();
void AesNiEncryptBlocks(const AesContext& context, uint8_t* out, const uint8_t* in, size_t blocks);
void AesNiDecryptBlocks(const AesContext& context, uint8_t* out, const uint8_t* in, size_t blocks);
void AesNiCbcEncrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in,
                     size_t blocks);
void AesNiCbcDecrypt(const AesContext& context, uint8_t iv[16], uint8_t* out, const uint8_t* in,
                     size_t blocks);
