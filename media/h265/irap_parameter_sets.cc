#include "media/h265/irap_parameter_sets.h"

#include <utility>

#include "media/h265/nalu.h"

namespace h265 {
namespace {

bool isParameterSet(uint8_t type) {
  return type >= static_cast<uint8_t>(NaluType::kVps) &&
         type <= static_cast<uint8_t>(NaluType::kPps);
}

}  // namespace

void IrapParameterSets::Preset(std::span<const Nalu> sets) {
  for (const Nalu& nalu : sets) {
    switch (TypeOf(nalu)) {
      case static_cast<uint8_t>(NaluType::kVps):
        vps_ = nalu;
        break;
      case static_cast<uint8_t>(NaluType::kSps):
        sps_ = nalu;
        break;
      case static_cast<uint8_t>(NaluType::kPps):
        pps_ = nalu;
        break;
      default:
        break;
    }
  }
}

namespace {

struct Kinds {
  bool Vps = false, Sps = false, Pps = false;
};

Kinds kindsOf(std::span<const IrapParameterSets::Nalu> au) {
  Kinds k;
  for (const auto& nalu : au) {
    const uint8_t type = TypeOf(nalu);
    k.Vps |= type == static_cast<uint8_t>(NaluType::kVps);
    k.Sps |= type == static_cast<uint8_t>(NaluType::kSps);
    k.Pps |= type == static_cast<uint8_t>(NaluType::kPps);
  }
  return k;
}

}  // namespace

bool IrapParameterSets::Learn(std::span<const Nalu> au) {
  const Kinds k = kindsOf(au);
  Preset(au);
  return !(k.Vps && k.Sps && k.Pps) && !vps_.empty() && !sps_.empty() && !pps_.empty() &&
         HoldsIrap(au);
}

void IrapParameterSets::Apply(std::vector<Nalu>& au) {
  const Kinds k = kindsOf(au);
  if (!Learn(au)) return;
  const bool hasVps = k.Vps, hasSps = k.Sps, hasPps = k.Pps;
  // A decoder reads a PPS under its SPS and an SPS under its VPS: the sets go first, in that
  // order, the access unit's own where it has them.
  std::vector<Nalu> out;
  out.reserve(au.size() + 3);
  size_t i = 0;
  if (!au.empty() && IsType(au.front(), NaluType::kAccessUnitDelimiter)) {
    out.push_back(std::move(au[i++]));
  }
  const std::pair<NaluType, const Nalu*> kinds[] = {{NaluType::kVps, hasVps ? nullptr : &vps_},
                                                    {NaluType::kSps, hasSps ? nullptr : &sps_},
                                                    {NaluType::kPps, hasPps ? nullptr : &pps_}};
  for (auto [type, known] : kinds) {
    if (known) {
      out.push_back(*known);
      continue;
    }
    for (size_t j = i; j < au.size(); ++j) {
      if (IsType(au[j], type)) out.push_back(std::move(au[j]));
    }
  }
  for (; i < au.size(); ++i) {
    if (!au[i].empty() && !isParameterSet(TypeOf(au[i]))) out.push_back(std::move(au[i]));
  }
  au = std::move(out);
}

}  // namespace h265
