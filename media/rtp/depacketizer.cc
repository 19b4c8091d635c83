/*
 * Keeps one error object per benign outcome, made on first use and returned by reference, so that
 * converting an outcome builds no new error.
 */
#include "media/rtp/depacketizer.h"

namespace rtp {

const support::Error& ErrNeedMorePackets() {
  static const support::Error e("need more packets");
  return e;
}

const support::Error& ErrNonStartingFragment() {
  static const support::Error e(
      "received a non-starting fragment without any previous starting fragment");
  return e;
}

const support::Error& ErrorOf(NoUnit why) {
  return why == NoUnit::kNonStartingFragment ? ErrNonStartingFragment() : ErrNeedMorePackets();
}

}  // namespace rtp
