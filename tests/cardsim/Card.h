// A simulated smart card: a personality (Personality.h) over a file system,
// PIN objects with retry counters and keys, with the security state of the
// session (verified PINs, the security environment set by MSE), the data
// left for GET RESPONSE, the data of a command chain, and a log of every
// exchange.  Transmit takes one command APDU and gives the response APDU;
// the transports (the in-process reader, the vpcd bridge) call it and the
// power controls.  Every public call is safe from any thread.
#pragma once

#include "cardsim/Apdu.h"
#include "cardsim/FileSystem.h"
#include "cardsim/Key.h"
#include "cardsim/Personality.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cardsim
{

// A PIN object.  value is the reference data as the card compares it: a
// padded PIN is stored padded, and a VERIFY must send the same block.
struct Pin
{
    uint8_t reference = 0;
    Bytes value;
    size_t minLength = 4;
    size_t maxLength = 8;
    size_t padLength = 0; // 0: unpadded; else every block has this size
    uint8_t padByte = 0xFF;
    int maxTries = 3;
    int tries = 3;
    bool verified = false;
    uint8_t unblockReference = 0; // the PIN (a PUK) that may reset this one; 0 none

    // A block the card accepts as reference data: padded to padLength when
    // the PIN is padded, else within the length bounds.
    bool Acceptable(const Bytes& block) const;
    Bytes Pad(const std::string& digits) const;
};

// One exchange of the log.  A command the card never saw (power off) has an
// empty response.
struct Exchange
{
    Bytes command;
    Bytes response;
};

// The security environment of the session: per template (DST B6, CT B8,
// AT A4, KAT A6) the key reference and the algorithm reference of MSE SET.
struct SecurityTemplate
{
    bool set = false;
    uint8_t key = 0;
    bool hasAlgorithm = false;
    uint8_t algorithm = 0;
};

class Card
{
public:
    explicit Card(Personality personality);

    // Setup, before the card is served.
    FileSystem& Files() { return m_files; }
    Pin& AddPin(uint8_t reference, const std::string& digits, int tries = 3, size_t padLength = 0,
                uint8_t padByte = 0xFF);
    Key& AddKey(std::unique_ptr<Key> key);

    // Transport.
    Bytes Atr() const { return m_personality.atr; }
    int Protocol() const { return m_personality.protocol; }
    const std::string& Name() const { return m_personality.name; }
    void PowerOn();
    void PowerOff();
    void Reset();
    bool Powered() const;
    // One command APDU; the response APDU (data and status word), or nothing
    // while the card has no power.
    Bytes Transmit(const Bytes& command);

    // The log, oldest first, and a fresh start of it.
    std::vector<Exchange> Log() const;
    void ClearLog();
    // The log as a recorded session (RecordedSession.h).
    std::string Recording() const;

    // For handlers (called with the card's lock held, through Transmit).
    const Personality& Traits() const { return m_personality; }
    const StatusWords& Sw() const { return m_personality.sw; }
    Pin* FindPin(uint8_t reference);
    Key* FindKey(uint8_t reference);
    // A key the card makes or takes in (generation, import), replacing the
    // key of its reference.
    Key& StoreKey(std::unique_ptr<Key> key);
    // The key of the reference taken out (a card's key deletion).
    void RemoveKey(uint8_t reference) { m_keys.erase(reference); }
    // A PIN object the card makes (personalisation), replacing the PIN of
    // its reference; and the removal of every PIN and key (erase).
    Pin& StorePin(const Pin& pin);
    void ClearObjects();
    // True when an access rule is met: always, or its PIN verified.
    bool Allowed(uint8_t access);
    SecurityTemplate& Template(uint8_t crt) { return m_environment[crt]; }
    void ClearEnvironment() { m_environment.clear(); }
    // Test access to the PINs' state (under the card's lock).
    Pin PinState(uint8_t reference);

private:
    ResponseApdu Execute(const Bytes& command, CommandApdu& apdu);
    ResponseApdu GetResponse(const CommandApdu& apdu);
    ResponseApdu Deliver(const CommandApdu& apdu, ResponseApdu response);
    // Runs a handler; a secured command is unwrapped first and its answer
    // protected by the personality.
    ResponseApdu Run(bool secured, CommandApdu& apdu, const Handler& handler);
    void ClearSession();

    mutable std::mutex m_lock;
    Personality m_personality;
    FileSystem m_files;
    std::map<uint8_t, Pin> m_pins;
    std::map<uint8_t, std::unique_ptr<Key>> m_keys;
    std::map<uint8_t, SecurityTemplate> m_environment;
    bool m_powered = false;
    // Data still to be fetched by GET RESPONSE and the status word that ends it.
    Bytes m_pending;
    uint16_t m_pendingSw = 0x9000;
    // The header and data of a command chain so far.
    bool m_chaining = false;
    uint8_t m_chainHeader[3] = {};
    Bytes m_chainData;
    std::vector<Exchange> m_log;
};

} // namespace cardsim
