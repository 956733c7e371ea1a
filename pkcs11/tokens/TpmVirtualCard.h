// Deleting and creating TPM virtual smart cards for the virtual-card token
// (CTokenCNG): through the system's TPM virtual smart card manager, reached
// with administrator rights (CreateElevatedInstance), or by handing the
// same work as a command text to the trace server, which may run as a
// service.  The command text:
//   -tpm [-delete "<instance id>"] [-name "<friendly name>"]
//        [-sokey <Base64>] [-pin <Base64>] [-policy <Base64>]
// It carries the administrator key and the PIN: it is never traced or
// logged; traces name only the options present.  The answer to a command is
// the new card's instance id; "OK" and "FAILED" are answers without one.
#pragma once

#include "foundation/util/HResult.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The manager's interface as this system calls it: CreateElevatedInstance
// hands out one (Release ends it).  Instance ids come back in a block the
// caller frees with std::free.
class ITpmVirtualSmartCardManager2
{
public:
    virtual HRESULT CreateVirtualSmartCard(const char16_t* name, uint8_t adminAlgorithm,
                                           const uint8_t* adminKey, uint32_t adminKeyLength,
                                           const uint8_t* keyCheck, uint32_t keyCheckLength,
                                           const uint8_t* puk, uint32_t pukLength, const uint8_t* pin,
                                           uint32_t pinLength, int32_t generate, void* status,
                                           char16_t** instanceId, int32_t* reboot) = 0;
    virtual HRESULT DestroyVirtualSmartCard(const char16_t* instanceId, void* status, int32_t* reboot) = 0;
    virtual HRESULT CreateVirtualSmartCardWithPinPolicy(
        const char16_t* name, uint8_t adminAlgorithm, const uint8_t* adminKey, uint32_t adminKeyLength,
        const uint8_t* keyCheck, uint32_t keyCheckLength, const uint8_t* puk, uint32_t pukLength,
        const uint8_t* pin, uint32_t pinLength, const uint8_t* policy, uint32_t policyLength,
        int32_t generate, void* status, char16_t** instanceId, int32_t* reboot) = 0;
    virtual void Release() = 0;

protected:
    virtual ~ITpmVirtualSmartCardManager2() = default;
};

// The administrator key algorithm (triple DES) and the PIN policy size.
constexpr uint8_t kTpmAdminAlgorithm = 0x82;
constexpr size_t kTpmPinPolicySize = 32;

// The command text; false when an encoding fails.  Lengths of 0 (and null
// texts) mean absent.
bool TpmVirtualCardCommandText(const char* deleteId, const char* name, const uint8_t* adminKey,
                               size_t adminKeyLength, const uint8_t* pin, size_t pinLength,
                               const uint8_t* policy, size_t policyLength, std::string& text);

// Builds the command and carries it out: through the trace server when
// service is set and its library is present, else (or when sending fails)
// in this process.  A new text (std::free) with the answer, or null for
// "OK", "FAILED" or a failed encoding; the answer may be empty.
char* TpmVirtualCardCommand(bool service, const char* deleteId, const char* name, const uint8_t* adminKey,
                            size_t adminKeyLength, const uint8_t* pin, size_t pinLength,
                            const uint8_t* policy, size_t policyLength);

// Reads a command text and carries it out in this process; true when the
// answer buffer received an instance id.
bool TpmVirtualCardExecute(const char* command, char* answer, size_t size);

// The manager's calls (texts UTF-8): destroys deleteId when given, creates
// a card named name when given (with the PIN policy when it has exactly 32
// bytes).  A new UTF-8 text (std::free) with the created card's instance
// id, or null when no card was created.
char* TpmVirtualCardManage(const char* deleteId, const char* name, const uint8_t* adminKey,
                           size_t adminKeyLength, const uint8_t* pin, size_t pinLength, const uint8_t* policy,
                           size_t policyLength);
