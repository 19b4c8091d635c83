// Lookups of the codecs that the writer handles in a session description. Each returns the
// first format of its kind in the first media that has one, with that media; both point into
// the description and live as long as it does.
#pragma once

#include "media/rtsp/description.h"
#include "media/rtsp/format.h"
#include "support/error.h"

namespace writer::ingest::formats {

template <typename F>
struct Found {
  const F* Format = nullptr;
  const ::rtsp::Media* Media = nullptr;
};

[[nodiscard]] support::Result<Found<::rtsp::FormatMPEG4Audio>> FindAACFormat(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatG711>> FindG711Format(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatH264>> FindH264Format(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatH265>> FindH265Format(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatLPCM>> FindLPCMFormat(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatMJPEG>> FindMJPEGFormat(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatOpus>> FindOPUSFormat(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatVP8>> FindVP8Format(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatVP9>> FindVP9Format(
    const ::rtsp::Description& desc);
[[nodiscard]] support::Result<Found<::rtsp::FormatAV1>> FindAV1Format(
    const ::rtsp::Description& desc);

}  // namespace writer::ingest::formats
