// Which node should record a camera: rendezvous (highest random weight) hashing of the camera's
// label over the live nodes. Every node computes the same answer from the same member list, and a
// node joining or leaving moves only the cameras whose top score it wins or held (about 1/N).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace writer::cluster {

// A stable 64-bit score of (node, label); the same on every host and build.
uint64_t Score(std::string_view node, std::string_view label);

// The node of nodes with the highest score for label; "" when nodes is empty. Ties (which need
// equal 64-bit scores) go to the smaller name, so the answer never depends on the list's order.
std::string WantedOwner(std::string_view label, std::span<const std::string> nodes);

}  // namespace writer::cluster
