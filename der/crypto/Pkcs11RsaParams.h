// Encoded parameters of the RSA mechanisms that take them, for the message
// coders and the signature helpers of the PKCS#11 client.
#pragma once

#include <cstdint>

// RSASSA-PSS-params (RFC 4055) for a hash given by its dotted OID:
// SEQUENCE { [0] hash AlgorithmIdentifier (NULL parameters), [1] MGF1
// AlgorithmIdentifier whose parameters are the same hash AlgorithmIdentifier,
// [2] INTEGER salt length = hash length }; for SHA-1 the empty SEQUENCE
// 30 00 (every field at its default).  length: in capacity, out bytes
// written.  -1 when the OID names no digest the system knows, a DER writer
// code (-5) when the buffer is too small.
int32_t HelperPkcs11EncodeRsaParams(const char* hashOid, uint8_t* buffer, uint64_t* length);
