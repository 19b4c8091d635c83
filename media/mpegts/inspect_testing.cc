/*
 * Parse walks the stream in 188-byte steps, checks each packet's header and adaptation field, and
 * passes the payload to the PAT, the PMT or the PES packet being gathered for its PID. The PAT
 * supplies the PMT PID and the PMT supplies the PCR PID, so a PMT or PCR ahead of its table is not
 * recognised as one. Most faults are noted in Problems and parsing goes on. TimingProblems works
 * afterwards on the PCRs and PES packets that Parse collected.
 */
#include "media/mpegts/inspect_testing.h"

#include <algorithm>
#include <map>

#include "media/mpegts/crc32.h"
#include "media/mpegts/writer.h"

namespace mpegts::inspect {
namespace {

// The 33 bits are split 3, 15 and 15, each group followed by a marker bit that the masks and the
// last shift drop. Bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second.
int64_t readTimestamp(const uint8_t* p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) |
         (int64_t{p[3]} << 7) | (int64_t{p[4]} >> 1);
}

// On entry Payload holds the whole PES packet, header included; on success only the elementary
// stream bytes remain. A bad prefix or an overlong header drops the packet from the result, while
// a wrong length is reported and the packet kept.
void finishPes(Parsed& out, PesPacket& pes) {
  const std::vector<uint8_t>& b = pes.Payload;
  if (b.size() < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
    out.Problems.push_back("PES without start code prefix on PID " + std::to_string(pes.PID));
    return;
  }
  pes.StreamId = b[3];
  pes.DeclaredLength = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // The length counts what follows the first six bytes, so 20 gathered bytes must declare 14. Zero
  // means the length is left open.
  if (pes.DeclaredLength != 0 && pes.DeclaredLength != b.size() - 6) {
    out.Problems.push_back("PES length " + std::to_string(pes.DeclaredLength) + " but " +
                           std::to_string(b.size() - 6) + " bytes follow");
  }
  const int flags = b[7] >> 6;
  const size_t headerLength = b[8];
  if (9 + headerLength > b.size()) {
    out.Problems.push_back("PES header longer than the packet");
    return;
  }
  if (flags & 2) pes.Pts = readTimestamp(&b[9]);
  // The DTS follows the five PTS bytes, hence 9 + 5 = 14.
  if (flags == 3) pes.Dts = readTimestamp(&b[14]);
  pes.Payload.erase(pes.Payload.begin(),
                    pes.Payload.begin() + 9 + static_cast<ptrdiff_t>(headerLength));
  out.Pes.push_back(std::move(pes));
}

// Returns false only when the section cannot be located or does not fit. A bad CRC or bad stuffing
// is reported, yet the caller still reads the table.
bool checkSection(Parsed& out, std::span<const uint8_t> payload, size_t& sectionLength) {
  if (payload.empty() || payload[0] != 0) {
    out.Problems.push_back("pointer_field is not 0");
    return false;
  }
  std::span<const uint8_t> s = payload.subspan(1);
  sectionLength = ((s[1] & 0x0F) << 8) | s[2];
  if (3 + sectionLength > s.size()) {
    out.Problems.push_back("section longer than its packet");
    return false;
  }
  if (Crc32(s.first(3 + sectionLength)) != 0)
    out.Problems.push_back("bad CRC on table " + std::to_string(s[0]));
  for (size_t i = 3 + sectionLength; i < s.size(); ++i) {
    if (s[i] != 0xFF) {
      out.Problems.push_back("section stuffing is not 0xFF");
      break;
    }
  }
  return true;
}

}  // namespace

Parsed Parse(std::span<const uint8_t> ts) {
  Parsed out;
  if (ts.size() % kPacketSize != 0) out.Problems.push_back("size is not a multiple of 188");
  std::map<uint16_t, int> lastCc;
  // One unfinished PES packet per PID, since packets of different PIDs interleave.
  std::map<uint16_t, PesPacket> open;
  for (size_t i = 0; (i + 1) * kPacketSize <= ts.size(); ++i) {
    std::span<const uint8_t> p = ts.subspan(i * kPacketSize, kPacketSize);
    ++out.Packets;
    if (p[0] != 0x47) {
      out.Problems.push_back("lost sync at packet " + std::to_string(i));
      continue;
    }
    const bool start = (p[1] & 0x40) != 0;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const int afc = (p[3] >> 4) & 3;
    const int cc = p[3] & 0x0F;
    // The counter moves only on packets with payload and wraps from 15 to 0. A repeated value is
    // reported as a jump too.
    if ((afc & 1) && lastCc.contains(pid) && cc != ((lastCc[pid] + 1) & 0x0F)) {
      out.Problems.push_back("continuity jump on PID " + std::to_string(pid) + " at packet " +
                             std::to_string(i));
    }
    if (afc & 1) lastCc[pid] = cc;
    size_t pos = 4;
    bool randomAccess = false;
    std::optional<int64_t> pcr;
    if (afc & 2) {
      const size_t afLength = p[4];
      // The length excludes its own byte, so zero means a one-byte field without flags.
      if (afLength > 0) {
        const uint8_t flags = p[5];
        randomAccess = (flags & 0x40) != 0;
        size_t used = 1;
        if (flags & 0x10) {
          pcr = (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) |
                (int64_t{p[9]} << 1) | (p[10] >> 7);
          used += 6;
        }
        // Only the flags byte and the PCR are counted as used; other optional fields would be
        // checked as if they were stuffing.
        for (size_t k = 5 + used; k < 5 + afLength; ++k) {
          if (p[k] != 0xFF) {
            out.Problems.push_back("adaptation stuffing is not 0xFF");
            break;
          }
        }
      }
      pos += 1 + afLength;
    }
    // Done before packets without payload are skipped, so that their PCRs count as well.
    if (pcr && out.PcrPid && pid == *out.PcrPid) out.Pcrs.push_back({i, *pcr});
    if (!(afc & 1)) {
      if (start || randomAccess)
        out.Problems.push_back("packet without payload marks a start at packet " +
                               std::to_string(i));
      continue;
    }
    std::span<const uint8_t> payload = p.subspan(pos);
    if (pid == kPatPid) {
      out.PatPackets.push_back(i);
      size_t len = 0;
      if (!checkSection(out, payload, len)) continue;
      std::span<const uint8_t> s = payload.subspan(1);
      out.ProgramNumber = static_cast<uint16_t>((s[8] << 8) | s[9]);
      out.PmtPid = static_cast<uint16_t>(((s[10] & 0x1F) << 8) | s[11]);
      continue;
    }
    if (out.PmtPid && pid == *out.PmtPid) {
      out.PmtPackets.push_back(i);
      size_t len = 0;
      if (!checkSection(out, payload, len)) continue;
      std::span<const uint8_t> s = payload.subspan(1);
      out.PcrPid = static_cast<uint16_t>(((s[8] & 0x1F) << 8) | s[9]);
      const size_t infoLength = ((s[10] & 0x0F) << 8) | s[11];
      // A repeated PMT replaces the list instead of adding to it.
      out.Streams.clear();
      // The bound leaves out the four CRC bytes. With no descriptors and len 23, entries start at
      // 12 and 17, and the loop stops at 22, where the CRC begins.
      for (size_t k = 12 + infoLength; k + 5 <= 3 + len - 4;) {
        Stream st{s[k], static_cast<uint16_t>(((s[k + 1] & 0x1F) << 8) | s[k + 2]),
                  static_cast<size_t>(((s[k + 3] & 0x0F) << 8) | s[k + 4])};
        out.Streams.push_back(st);
        k += 5 + st.EsInfoLength;
      }
      continue;
    }
    if (start) {
      // A PES packet may leave its length open, so the next start on the PID is what ends it.
      // finishPes may move from the entry, which is overwritten below.
      if (open.contains(pid)) finishPes(out, open[pid]);
      PesPacket pes;
      pes.PID = pid;
      pes.FirstPacket = i;
      pes.LastPacket = i;
      pes.RandomAccess = randomAccess;
      pes.Pcr = pcr;
      open[pid] = std::move(pes);
    } else if (!open.contains(pid)) {
      out.Problems.push_back("payload before any unit start on PID " + std::to_string(pid));
      continue;
    } else if (pcr || randomAccess) {
      out.Problems.push_back("PCR or random access flag inside a PES packet on PID " +
                             std::to_string(pid));
    }
    open[pid].Payload.insert(open[pid].Payload.end(), payload.begin(), payload.end());
    open[pid].LastPacket = i;
  }
  // The last packet of each PID has no successor to end it.
  for (auto& [pid, pes] : open) finishPes(out, pes);
  // PES packets in stream order.
  std::stable_sort(out.Pes.begin(), out.Pes.end(), [](const PesPacket& a, const PesPacket& b) {
    return a.FirstPacket < b.FirstPacket;
  });
  return out;
}

std::vector<std::string> TimingProblems(const Parsed& ts) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  // a - b read modulo 2^33 into [-2^32, 2^32).
  auto diff = [](int64_t a, int64_t b) {
    // The remainder can be negative, so kWrap is added before the second one. For a = 100 and b =
    // 2^33 - 200 this gives 300, a small step forward across the wrap.
    int64_t d = ((a - b) % kWrap + kWrap) % kWrap;
    return d >= kWrap / 2 ? d - kWrap : d;
  };
  std::vector<std::string> problems;
  const std::vector<PcrSample>& pcrs = ts.Pcrs;
  for (size_t i = 1; i < pcrs.size(); ++i) {
    const int64_t d = diff(pcrs[i].Base, pcrs[i - 1].Base);
    // 9000 ticks are 0.1 s at 90 kHz; an unchanged PCR is reported too.
    if (d <= 0 || d > 9000) {
      problems.push_back("PCR step of " + std::to_string(d) + " ticks at packet " +
                         std::to_string(pcrs[i].Packet));
    }
  }
  // A rate needs two PCRs.
  if (pcrs.size() < 2) return problems;
  // The PCR counts the byte holding the last bit of its base (2.4.2.2): byte 10 of its packet.
  auto position = [](size_t packet) { return static_cast<int64_t>(packet * kPacketSize + 10); };
  for (const PesPacket& pes : ts.Pes) {
    const std::optional<int64_t> due = pes.Dts ? pes.Dts : pes.Pts;
    if (!due) continue;
    const int64_t last = static_cast<int64_t>(pes.LastPacket * kPacketSize + kPacketSize - 1);
    // The two PCRs around the byte, or the last two when it comes after every PCR.
    size_t k = 1;
    while (k + 1 < pcrs.size() && position(pcrs[k].Packet) < last) ++k;
    const PcrSample& a = pcrs[k - 1];
    const PcrSample& b = pcrs[k];
    if (position(a.Packet) > last) continue;  // before the first PCR: no rate known yet
    const int64_t span = position(b.Packet) - position(a.Packet);
    // Linear between the two PCRs, and extended past the last one. If they lie 1880 bytes and 3600
    // ticks apart, a byte 940 after the first arrives at tick 1800; if it is due at 1500, it is
    // 300 late.
    const int64_t arrival = diff(b.Base, a.Base) * (last - position(a.Packet)) / span;
    const int64_t lateBy = arrival - diff(*due, a.Base);
    if (lateBy > 0) {
      problems.push_back("PES at packet " + std::to_string(pes.FirstPacket) + " on PID " +
                         std::to_string(pes.PID) + " arrives " + std::to_string(lateBy) +
                         " ticks after its decoding time");
    }
  }
  return problems;
}

}  // namespace mpegts::inspect
