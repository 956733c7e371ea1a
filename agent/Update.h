// The update checks of an installed system and the publisher's commands
// that write and sign update descriptions, run as "-update ..." commands.
//
// Publisher: "-update create" writes the unsigned content of a description
// for a package file, "-update sign" signs it with the key of a token
// certificate named by its SHA-1 thumbprint (raw PKCS#1 v1.5 through
// CertificateSignExtern) and writes "update_key.cfg" with the public key,
// "-update verify" checks a description and its package as a client would.
//
// Client: a check downloads [Install Update] LinkCheck into the update
// folder as "~" + product prefix + "update.xml", verifies it
// (client/update/UpdateDescription.h) and runs the [Links Action] entry that
// [Install Update] Action names through EntryAdmin.  Results are counted in
// [Install Update] Result (four counters: 0 an action ran, 1 no download,
// 2 invalid or not newer, 3 the action or dialog failed).  The monitor waits
// for [Install Update] TimeNext of the local configuration.
//
// Trace lines use the component word "Update".
#pragma once

#include "client/update/UpdateDescription.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// ---- Publisher ---------------------------------------------------------

// The digest name ("sha1", "sha256", "sha512", any case) into the record's
// DigestName, DigestLength and DigestMechanism; false for another name.
bool UpdateSetDigestAlgorithm(const char* name, UpdateInfo* info);
// Base64 of the digest of the data into out (128 bytes); false when the
// mechanism is unknown or the text would exceed 127 characters.
bool UpdateDigestBase64(const void* data, size_t length, uint64_t mechanism, char* out);
// The description path of a package path: its file name (after the last
// "/" or "\") cut after its first "." and followed by "xml".  False when
// the file name holds no "." (the package itself would be overwritten).
bool UpdateDerivePath(const char* packagePath, std::string& xmlPath);
// "-update create" options; true when the file was written.
bool UpdateCreate(const char* options);
// "-update sign" options; true when the signed description was written.
bool UpdateSign(const char* options);
// What signs the SignedInfo text: UpdateSignWithCertificate's form.
typedef std::function<bool(const char* thumbprint, uint64_t mechanism, const std::string& data,
                           std::string& signature, std::string& keyInfo)>
    UpdateSigner;
// UpdateSign with another signer.
bool UpdateSignWith(const char* options, const UpdateSigner& signer);
// "-update verify" options; true when the description is valid and newer and
// the package matches it.
bool UpdateVerifyCommand(const char* options);
// The signature of the data with the key of the token certificate whose
// SHA-1 thumbprint is the 40 hexadecimal digits, and that certificate's
// SubjectPublicKeyInfo.  False for another length, no such certificate or a
// failed signature.
bool UpdateSignWithCertificate(const char* thumbprint, uint64_t mechanism, const std::string& data,
                               std::string& signature, std::string& keyInfo);

// Every occurrence of what replaced by with (not scanned again).
void UpdateReplaceAll(std::string& text, const char* what, const std::string& with);

// ---- Checks ------------------------------------------------------------

// The value of the installed configuration with the link placeholders
// replaced ("<version>", "<package>" percent-encoded, "<language>",
// "<nonce>"); true when it exists.
bool UpdateGetLink(const char* section, const char* key, char* buffer, size_t size);
// The check URL ([Install Update] LinkCheck expanded), traced.
bool UpdateGetPackageUrl(char* buffer, size_t size);
// The path of the downloaded description.
bool UpdateGetXmlPath(char* buffer, size_t size);
// Counts a result code 0 to 3 in [Install Update] Result; traced.
void UpdateCountResult(uint32_t code);
// [section] TimeNext of the local configuration = now + minutes.
bool UpdateSetTimeNext(const char* section, uint32_t minutes);
// TimeNext from the mode's field a; nothing without a mode that parses.
void UpdateSetTimeNextDefault();
// TimeLast = now, then UpdateSetTimeNextDefault.
void UpdateMarkChecked();
// TimeNext parsed; true when a schedule exists.
bool UpdateGetTimeNext(time_t* value);
// The check; true when an update action ran.
bool UpdateCheckNow(bool showMessage);
// The configured action for the verified record (or the dialog); true on
// success.
bool UpdateRunAction(UpdateInfo* info);
// The update dialog on the downloaded description ("file:///" + its path)
// or, with search or without it, the check URL; false without a URL.
bool UpdateShowDialog(bool search);
// True when a required update is pending.
bool UpdateIsRequired();
// TimeLast, PackageLast (16 bytes each) and Mode (32); always true.
bool UpdateGetState(char* timeLast, char* packageLast, char* mode);
// Waits for TimeNext; true when it has come, false when stopped or without
// a schedule.
bool UpdateWaitNext();
// The SIGTERM handler of the monitor: sets the stop flag.
void UpdateOnTerminate(int signal);
// "-update ..." as EntryAdmin passes it: always 0.
int UpdateCommand(const char* commandLine);

// The minutes the monitor waits at least after a check that left no later
// TimeNext (no usable mode), so a broken description or setting never
// makes every installation poll the server in a loop.
constexpr uint32_t kUpdateMinimumRetryMinutes = 60;

// What the checks take from outside, replaceable by tests: the clock, a
// sleep of some milliseconds, and the update dialog (true for OK).
struct UpdateHooks
{
    std::function<time_t()> now;
    std::function<void(uint32_t milliseconds)> sleep;
    std::function<bool(const char* url)> dialog;
};
// Installs hooks (empty members keep the defaults); null restores all.
void UpdateSetHooks(const UpdateHooks* hooks);
// Clears the stop flag of the monitor's wait.
void UpdateResetStop();
