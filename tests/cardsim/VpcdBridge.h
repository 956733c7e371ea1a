// Serves a simulated card to pcscd through vsmartcard's vpcd driver.  vpcd
// listens on a TCP port per reader slot; the bridge connects to it on
// 127.0.0.1 as a virtual card would, and the slot then holds a card.  Every
// frame on the connection is a 2-byte big-endian length and the data; a
// frame of one byte from vpcd is a control (0 power off, 1 power on, 2 reset,
// 4 send the ATR), every longer one a command APDU, answered by a frame with
// the response APDU.  Closing the connection removes the card.
#pragma once

#include "cardsim/Card.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace cardsim
{

class VpcdBridge
{
public:
    VpcdBridge(Card& card, uint16_t port) : m_card(card), m_port(port) {}
    ~VpcdBridge() { Remove(); }
    VpcdBridge(const VpcdBridge&) = delete;
    VpcdBridge& operator=(const VpcdBridge&) = delete;

    // Connects to vpcd and serves the card on a thread of its own; tries
    // again while vpcd does not listen yet (pcscd still starting), until the
    // time is over.  False when no connection was made.
    bool Insert(std::chrono::milliseconds patience = std::chrono::seconds(5));
    // Closes the connection (the card leaves the reader) and ends the thread.
    void Remove();
    bool Inserted() const { return m_socket >= 0; }
    // The controls vpcd sent so far, oldest first.
    std::vector<uint8_t> Controls() const;

private:
    void Serve(int socket);

    Card& m_card;
    const uint16_t m_port;
    int m_socket = -1;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<uint8_t> m_controls;
};

} // namespace cardsim
