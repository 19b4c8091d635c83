// H.264 FU-A depacketising throughput on one core, and the allocations it makes.
//
//   bench_rtp_fua [passes=40] [threads=8]
//
// Synthesises one minute of 1080p H.264 at 25 fps and 4 Mbit/s as a camera's encoder shapes it
// (one slice per picture, an IDR picture five times the size of a P picture every 50 pictures,
// sizes varied by +-20%, SPS and PPS before each IDR), and packetises it as RFC 6184 mode 1
// senders do: NAL units up to 1400 bytes as single NAL unit packets, larger ones as FU-A
// packets of 1400 bytes of payload, the marker bit on the last packet of each access unit.
// Each pass gives every packet to a fresh H.264 depacketiser made by rtp::CreateDepacketizer;
// the best pass and the mean count. Then as many threads as asked each run their own
// depacketiser over the sequence at once, as a writer receiving many cameras does: their
// aggregate rate shows what the threads share per packet (a reference count touched by all
// of them would make it fall short of threads x the one-thread rate). A separate pass counts,
// through the replaced operator new of this binary, the allocations made inside each Decode call,
// beside those that plain vector appends of the same fragments make: equal counts mean nothing is
// allocated beyond the growth of the unit in progress.
//
// Last, the recording path after the depacketiser: every unit laid out as a segment record
// (writer::storage::WriteInterleavedPacket) into a sink that collects records in memory, as the
// segment file does between its large writes (its buffer emptied every 1 MiB, keeping its
// room). Side by side, passes alternating: a sink that takes a record body only whole (the
// body is joined first, then copied in: two copies of every payload byte after the
// depacketiser's), and one that takes the body's pieces where they are (one copy), with the
// time per pass and the allocations per access unit of the whole path.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "media/rtp/depacketizer.h"
#include "media/rtp/factory.h"
#include "media/rtp/packet.h"
#include "writer/pkg/storage/file.h"

namespace {

// Plain counters: the benchmark is single-threaded.
bool counting = false;
uint64_t allocations = 0;

void* allocate(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t n, std::align_val_t al) {
  if (counting) ++allocations;
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 25;
constexpr int kSeconds = 60;
constexpr int kGop = 50;
constexpr double kBitrate = 4e6;
constexpr size_t kMaxPayload = 1400;
constexpr uint8_t kFuA = 28;

// Deterministic, so every run measures the same stream.
struct Lcg {
  uint64_t S = 0x9e3779b97f4a7c15;
  uint32_t Next() {
    S = S * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(S >> 33);
  }
};

Bytes nalUnit(uint8_t header, size_t size, Lcg& rng) {
  Bytes n(size);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(rng.Next());
  return n;
}

// The access units of the minute: each a list of bare NAL units.
std::vector<std::vector<Bytes>> makeStream() {
  // Per group: 49 P pictures of size p and an IDR of 5p fill kGop frames' worth of bits.
  const double groupBytes = kBitrate / 8 * kGop / kFps;
  const double p = groupBytes / (kGop - 1 + 5);
  Lcg rng;
  std::vector<std::vector<Bytes>> aus;
  for (int i = 0; i < kFps * kSeconds; ++i) {
    const double vary = 0.8 + 0.4 * (rng.Next() % 1000) / 1000.0;
    std::vector<Bytes> au;
    if (i % kGop == 0) {
      au.push_back(nalUnit(0x67, 25, rng));  // SPS
      au.push_back(nalUnit(0x68, 5, rng));   // PPS
      au.push_back(nalUnit(0x65, static_cast<size_t>(5 * p * vary), rng));
    } else {
      au.push_back(nalUnit(0x41, static_cast<size_t>(p * vary), rng));
    }
    aus.push_back(std::move(au));
  }
  return aus;
}

struct Sequence {
  std::vector<Bytes> Payloads;
  std::vector<rtp::Packet> Packets;  // Payload points into payloads
  size_t PayloadBytes = 0;
  size_t FuaPackets = 0;
};

Sequence packetise(const std::vector<std::vector<Bytes>>& aus) {
  Sequence s;
  std::vector<bool> marker;
  std::vector<uint32_t> stamp;
  for (size_t a = 0; a < aus.size(); ++a) {
    const uint32_t ts = static_cast<uint32_t>(a * 3600);
    for (size_t k = 0; k < aus[a].size(); ++k) {
      const Bytes& nal = aus[a][k];
      const bool lastNal = k + 1 == aus[a].size();
      if (nal.size() <= kMaxPayload) {
        s.Payloads.push_back(nal);
        marker.push_back(lastNal);
        stamp.push_back(ts);
        continue;
      }
      const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | kFuA);
      const size_t chunk = kMaxPayload - 2;
      for (size_t off = 1; off < nal.size(); off += chunk) {
        const size_t len = std::min(chunk, nal.size() - off);
        const bool start = off == 1, end = off + len == nal.size();
        Bytes pl;
        pl.reserve(2 + len);
        pl.push_back(indicator);
        pl.push_back(static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f)));
        pl.insert(pl.end(), nal.begin() + static_cast<ptrdiff_t>(off),
                  nal.begin() + static_cast<ptrdiff_t>(off + len));
        s.Payloads.push_back(std::move(pl));
        marker.push_back(lastNal && end);
        stamp.push_back(ts);
        ++s.FuaPackets;
      }
    }
  }
  for (size_t i = 0; i < s.Payloads.size(); ++i) {
    rtp::Packet p;
    p.PayloadType = 96;
    p.SequenceNumber = static_cast<uint16_t>(i);
    p.Timestamp = stamp[i];
    p.SSRC = 0x11223344;
    p.Marker = marker[i];
    p.Payload = s.Payloads[i];
    s.Packets.push_back(p);
    s.PayloadBytes += s.Payloads[i].size();
  }
  return s;
}

std::unique_ptr<rtp::Depacketizer> makeDepacketizer() {
  rtp::DepacketizerConfig config;
  config.Kind = rtp::CodecKind::kH264;
  auto d = rtp::CreateDepacketizer(config);
  if (!d) {
    std::fprintf(stderr, "CreateDepacketizer: %s\n", d.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*d);
}

// One pass over the sequence; returns the units completed and their bytes (kept so the work
// cannot be dropped).
struct PassResult {
  size_t Units = 0;
  size_t Bytes = 0;
  size_t Errors = 0;
};

PassResult pass(rtp::Depacketizer& d, const Sequence& s) {
  PassResult r;
  for (const rtp::Packet& p : s.Packets) {
    auto got = d.Decode(p);
    if (!got || (!got->HasUnit() && got->Why() != rtp::NoUnit::kNeedMorePackets)) {
      ++r.Errors;
    } else if (got->HasUnit()) {
      ++r.Units;
      for (const auto& nal : got->Value()) r.Bytes += nal.size();
    }
  }
  return r;
}

// Collects records as a buffered segment file does; Write only, so record bodies come joined.
class JoiningSink : public writer::storage::ByteSink {
 public:
  support::Status Write(std::span<const uint8_t> data) override {
    constexpr size_t kBatch = 1 << 20;
    if (buffer_.size() + data.size() > kBatch) buffer_.clear();
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

 private:
  std::vector<uint8_t> buffer_;
};

// The same, taking a body's pieces as they are.
class PiecesSink : public JoiningSink {
 public:
  support::Status WritePieces(std::span<const std::span<const uint8_t>> pieces) override {
    for (auto piece : pieces) {
      if (auto st = Write(piece); !st) return st;
    }
    return {};
  }
};

// One pass from packets to records; the records written.
size_t recordPass(const Sequence& s, writer::storage::ByteSink& sink) {
  auto d = makeDepacketizer();
  writer::storage::Segment seg;
  seg.Packet.Type = writer::storage::kH264AccessUnit;
  size_t records = 0;
  for (const rtp::Packet& p : s.Packets) {
    auto got = d->Decode(p);
    if (!got || !got->HasUnit()) continue;
    seg.Packet.Pts = p.Timestamp;
    seg.Packet.H264AUs = std::move(*got).Value();
    if (!writer::storage::WriteInterleavedPacket(sink, seg)) std::abort();
    ++records;
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 40;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  if (passes < 1 || passes > 100000 || threads < 1 || threads > 256) {
    std::fprintf(stderr, "usage: bench_rtp_fua [passes=40] [threads=8]\n");
    return 2;
  }
  const auto aus = makeStream();
  size_t nalBytes = 0;
  for (const auto& au : aus) {
    for (const auto& nal : au) nalBytes += nal.size();
  }
  const Sequence seq = packetise(aus);

  // Warm-up, and a check that every access unit comes out whole.
  {
    auto d = makeDepacketizer();
    PassResult r = pass(*d, seq);
    // Each FU-A start drops the FU indicator and keeps a rebuilt NAL header: sizes match.
    if (r.Units != aus.size() || r.Bytes != nalBytes || r.Errors != 0) {
      std::fprintf(stderr,
                   "depacketiser gave %zu units, %zu bytes, %zu errors; expected %zu, %zu\n",
                   r.Units, r.Bytes, r.Errors, aus.size(), nalBytes);
      return 1;
    }
  }

  double best = 1e9, total = 0;
  for (int i = 0; i < passes; ++i) {
    auto d = makeDepacketizer();
    auto t = Clock::now();
    PassResult r = pass(*d, seq);
    const double sec = std::chrono::duration<double>(Clock::now() - t).count();
    if (r.Units != aus.size()) return 1;
    best = std::min(best, sec);
    total += sec;
  }

  // The passes on every thread at once; the slowest thread's time counts.
  double together = 0;
  {
    std::vector<double> took(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        auto start = Clock::now();
        for (int i = 0; i < passes; ++i) {
          auto d = makeDepacketizer();
          if (pass(*d, seq).Units != aus.size()) std::abort();
        }
        took[static_cast<size_t>(t)] = std::chrono::duration<double>(Clock::now() - start).count();
      });
    }
    for (auto& th : running) th.join();
    together = *std::max_element(took.begin(), took.end());
  }

  // Allocations inside each Decode call, the destruction of completed units included.
  uint64_t allocPackets = 0, maxPerPacket = 0;
  {
    auto d = makeDepacketizer();
    for (const rtp::Packet& p : seq.Packets) {
      const uint64_t before = allocations;
      counting = true;
      { auto got = d->Decode(p); }
      counting = false;
      const uint64_t n = allocations - before;
      allocPackets += n > 0;
      maxPerPacket = std::max(maxPerPacket, n);
    }
  }

  // The same units grown by plain appends, part by part and fragment by fragment: the growth
  // that any buffer of the unit in progress pays with std::vector's doubling.
  uint64_t growth = 0;
  {
    const uint64_t before = allocations;
    counting = true;
    for (const auto& au : aus) {
      std::vector<Bytes> unit;
      for (const auto& nal : au) {
        Bytes& part = unit.emplace_back();
        const size_t first = std::min(nal.size(), kMaxPayload - 1);
        part.reserve(first);
        part.insert(part.end(), nal.begin(), nal.begin() + static_cast<ptrdiff_t>(first));
        for (size_t off = first; off < nal.size(); off += kMaxPayload - 2) {
          const size_t len = std::min(kMaxPayload - 2, nal.size() - off);
          part.insert(part.end(), nal.begin() + static_cast<ptrdiff_t>(off),
                      nal.begin() + static_cast<ptrdiff_t>(off + len));
        }
      }
    }
    counting = false;
    growth = allocations - before;
  }
  const uint64_t decodeAllocations = allocations - growth;

  // The recording path, joined bodies against pieces.
  double bestJoined = 1e9, bestPieces = 1e9;
  uint64_t allocJoined = 0, allocPieces = 0;
  {
    JoiningSink joined;
    PiecesSink pieces;
    const std::pair<writer::storage::ByteSink*, double*> timed[] = {{&joined, &bestJoined},
                                                                    {&pieces, &bestPieces}};
    for (int i = 0; i < passes; ++i) {
      for (auto [sink, best] : timed) {
        auto t = Clock::now();
        if (recordPass(seq, *sink) != aus.size()) return 1;
        *best = std::min(*best, std::chrono::duration<double>(Clock::now() - t).count());
      }
    }
    const std::pair<writer::storage::ByteSink*, uint64_t*> counted[] = {{&joined, &allocJoined},
                                                                        {&pieces, &allocPieces}};
    for (auto [sink, count] : counted) {
      const uint64_t before = allocations;
      counting = true;
      recordPass(seq, *sink);
      counting = false;
      *count = allocations - before;
    }
  }

  const double gb = static_cast<double>(seq.PayloadBytes) / 1e9;
  const double n = static_cast<double>(seq.Packets.size());
  std::printf(
      "sequence: %zu access units, %zu packets (%zu FU-A), %.1f MB of payload, %.1f MB of NAL "
      "units\n",
      aus.size(), seq.Packets.size(), seq.FuaPackets, gb * 1e3,
      static_cast<double>(nalBytes) / 1e6);
  std::printf(
      "Decode: best pass %.2f ms = %.2f GB/s of payload, mean of %d passes %.2f GB/s (%.1f ns per "
      "packet)\n",
      best * 1e3, gb / best, passes, gb * passes / total, best * 1e9 / n);
  const double alone = passes * n / total, all = threads * passes * n / together;
  std::printf("%d threads at once: %.1f M packets/s in all, %.2f x one thread's %.1f M packets/s\n",
              threads, all / 1e6, all / alone, alone / 1e6);
  std::printf(
      "allocations: %llu in one pass = %.3f per packet, %.2f per access unit; %llu packets "
      "allocated at all "
      "(%.1f%%), at most %llu in one packet\n",
      static_cast<unsigned long long>(decodeAllocations),
      static_cast<double>(decodeAllocations) / n,
      static_cast<double>(decodeAllocations) / static_cast<double>(aus.size()),
      static_cast<unsigned long long>(allocPackets), 100.0 * static_cast<double>(allocPackets) / n,
      static_cast<unsigned long long>(maxPerPacket));
  std::printf(
      "growth of the units alone (plain vector appends of the same fragments): %llu allocations\n",
      static_cast<unsigned long long>(growth));
  const double units = static_cast<double>(aus.size());
  std::printf(
      "record path (Decode + record into a buffered sink), best pass: bodies joined %.2f ms, "
      "%.2f allocations per access unit; in pieces %.2f ms (%.2f x), %.2f allocations per access "
      "unit\n",
      bestJoined * 1e3, static_cast<double>(allocJoined) / units, bestPieces * 1e3,
      bestJoined / bestPieces, static_cast<double>(allocPieces) / units);
  std::printf(
      "target: at least 1 GB/s, no allocation per packet beyond the growth of the unit in "
      "progress\n");
  return 0;
}
