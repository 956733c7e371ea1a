// The main library's process-wide administration settings: one record that
// the dialogs, the provider code, the tray agent and the plug-in engine
// read, refreshed from the global configuration at the start of every
// administration command and of every ShowDialogEx call (AdminInitialize).
//
// The record is zero until the first refresh that finds the global
// configuration; a refresh that does not find it keeps the record as it
// was.  Readers take a copy under the record's lock, so a refresh on
// another thread never shows them half-written texts.
#pragma once

#include <cstdint>

struct AdminSettings
{
    uint8_t InitChangePin;
    uint8_t DisableNonRep;
    uint8_t DisableSilent;
    uint8_t InstallCaCert;
    uint32_t TaskbarMenuMode;
    uint32_t TaskbarAccessMode;
    uint8_t OverwriteCertificate;
    uint8_t UseSimpleKeySpec;
    uint8_t UseCache;
    uint8_t TaskbarIcon;
    uint32_t TaskbarMoveColor;
    char Help[256];
    char Support[256];
    char Update[256];
    uint8_t NetControlEnable;
    uint8_t NetControlAsk;
    uint8_t Advanced;
    char CheckCardExpire[1024];
    char CheckSoftExpire[1024];
    char CheckCaExpire[1024];
    char CheckEnroll[1024];
    char AcceptIssuers[1024];
    char DenyIssuers[1024];
    uint8_t VerifyCertificate;
    char AllowedDuplicateUsage[256];
    char FriendlyName[256];
    char Name[256];
    char NameRemove[256];
    uint8_t PublishMachineStore;
    uint8_t StoreContainerName;
    char EventList[100];
    uint64_t ClearUserPinCache;
    uint64_t CompareTokenDigits;
};

// Starts the product identity and the "Admin" trace, reloads the language
// module, and reads the record from the global configuration (through the
// language-aware view).  With [General] LoadMyself set, the main library
// loads its own file once more, so that it is never unloaded.
void AdminInitialize();

// A copy of the current record.
AdminSettings AdminGetSettings();

// Forgets the record (all zero again), for tests.
void AdminResetSettings();
