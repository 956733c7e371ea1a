// Values that clients pass into the module's process environment through
// C_SetVariable (the module reads "DeleteSoftToken", "NewSoftToken" and the
// configuration-file variables itself).
#pragma once

// Adds value to the ";"-list held by the variable: nothing changes when one
// of its items equals value; otherwise the variable becomes value + ";" +
// the old text (only value when either is empty).  An empty (or null) value
// clears the variable unless the old text holds an empty item.  False when
// the environment could not be changed.
bool Pkcs11AddEnvironmentValue(const char* name, const char* value);
