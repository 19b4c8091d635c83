#include "media/h265/poc.h"

#include "media/h265/nalu.h"

namespace h265 {

int64_t PocCounter::Next(const SliceHeader& first, const Sps& sps, uint8_t temporalId) {
  const uint8_t type = first.NalUnitType;
  const int64_t maxLsb = static_cast<int64_t>(sps.MaxPicOrderCntLsb());
  const int64_t lsb = static_cast<int64_t>(first.SlicePicOrderCntLsb);
  int64_t msb = 0;
  // IDR and BLA pictures always have NoRaslOutputFlag 1; a CRA picture when it comes first.
  const bool noRaslOutput = IsIdr(type) || IsBla(type) || (IsIrap(type) && !prevTid0Poc_);
  if (!noRaslOutput && prevTid0Poc_) {
    const int64_t prevLsb = *prevTid0Poc_ & (maxLsb - 1);
    const int64_t prevMsb = *prevTid0Poc_ - prevLsb;
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) {
      msb = prevMsb + maxLsb;
    } else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) {
      msb = prevMsb - maxLsb;
    } else {
      msb = prevMsb;
    }
  }
  const int64_t poc = msb + lsb;
  // prevTid0Pic: TemporalId 0 and neither a leading nor a sub-layer non-reference picture.
  if (temporalId == 0 && !IsLeading(type) && !IsSubLayerNonReference(type)) prevTid0Poc_ = poc;
  return poc;
}

}  // namespace h265
