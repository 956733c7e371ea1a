// What the reader layer asks of the module core: a fresh reader detection
// after a reader vanished, and the logoff of a reader's slots after a card
// reset.
#pragma once

// Asks the Supervisor for a reader detection at its next poll tick.
void Pkcs11VerifyReaders();
// Logs off every slot of the reader with that name (under the CryptoKi lock).
void Pkcs11SmartCardReset(const char* readerName);
