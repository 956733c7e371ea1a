// Test helpers of the card simulator: a sample card and scripts of
// exchanges, each step a command in hex and the response expected.
#pragma once

#include "cardsim/Card.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cardsim::test
{

// A generic ISO card with this layout:
//   3F00 MF
//     2F00 transparent, 16 bytes 00..0F
//     5000 DF "A0 00 00 00 01 02 03"
//       5001 transparent, 300 bytes (i mod 256), SFI 1; updating needs PIN 81
//       5002 linear fixed, 3 records of 4 bytes (11.., 22.., 33..), SFI 2
//       5003 transparent "secret", reading needs PIN 81
//       5004 linear variable, records "A" and "BBB", up to 8 bytes, SFI 4
// PIN 81 "1234" (3 tries, unblocked by 82), PUK 82 "12345678" (3 tries),
// PIN 83 "1234" padded with FF to 8 bytes.
std::unique_ptr<Card> SampleCard(int protocol = 1);

struct Step
{
    std::string command;
    std::string response; // data and status word in hex
};

// Sends every step and checks each response; a failure names the step.
void RunScript(Card& card, const std::vector<Step>& steps);

// Sends a command given in hex.
Bytes Send(Card& card, const std::string& hex);

} // namespace cardsim::test
