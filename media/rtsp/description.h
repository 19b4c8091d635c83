// A session description as the client uses it: the base address and the media, each with its
// format descriptions in the order of its m= line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/rtsp/format.h"
#include "media/rtsp/sdp.h"
#include "media/rtsp/url.h"
#include "support/error.h"

namespace rtsp {

enum class MediaDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct Media {
  std::string Type;     // "video", "audio", "application", ...
  std::string Control;  // a=control value, as written
  MediaDirection Direction = MediaDirection::SendRecv;
  std::vector<std::unique_ptr<Format>> Formats;

  // The first format of kind F in this media's order, or nullptr.
  template <typename F>
  const F* FindFormat() const {
    for (const auto& f : Formats) {
      if (f->Kind == F::kKind) return static_cast<const F*>(f.get());
    }
    return nullptr;
  }
  const Format* FormatByPayloadType(uint8_t pt) const;
};

// Media are held in a vector that is never resized after parsing: handlers and set-up state
// refer to a Media by address, so a Description must outlive the client that uses it.
struct Description {
  URL BaseURL;
  std::string Title;
  std::vector<Media> Medias;
  SDPSession SDP;
};

// Builds the description from SDP text. Payload types that are not numbers 0..127 and media
// without formats are errors.
[[nodiscard]] support::Result<Description> ParseDescription(std::string_view sdp, const URL& base,
                                                            const SDPLimits& limits = {});

}  // namespace rtsp
