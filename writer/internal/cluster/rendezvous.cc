#include "writer/internal/cluster/rendezvous.h"

namespace writer::cluster {

namespace {

// FNV-1a spreads badly in its high bits for short inputs; the splitmix64 finaliser mixes them.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t Fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

uint64_t Score(std::string_view node, std::string_view label) {
  // The node's mixed hash seeds the label's, so ("ab", "c") and ("a", "bc") score apart.
  return Mix(Fnv1a(Mix(Fnv1a(0xcbf29ce484222325ULL, node)), label));
}

std::string WantedOwner(std::string_view label, std::span<const std::string> nodes) {
  const std::string* best = nullptr;
  uint64_t bestScore = 0;
  for (const auto& node : nodes) {
    uint64_t s = Score(node, label);
    if (best == nullptr || s > bestScore || (s == bestScore && node < *best)) {
      best = &node;
      bestScore = s;
    }
  }
  return best ? *best : std::string();
}

}  // namespace writer::cluster
