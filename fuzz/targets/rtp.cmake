orv_fuzz(NAME rtp_packet SOURCES fuzz/rtp_packet_fuzz.cc media/rtp/packet.cc)
orv_fuzz(NAME rtp_depacketizer
  SOURCES fuzz/rtp_depacketizer_fuzz.cc
    media/rtp/packet.cc media/rtp/depacketizer.cc media/rtp/assembly.cc media/rtp/factory.cc
    media/rtp/depacketizer_h264.cc media/rtp/depacketizer_h265.cc media/rtp/depacketizer_vp8.cc
    media/rtp/depacketizer_vp9.cc media/rtp/depacketizer_av1.cc media/rtp/depacketizer_mjpeg.cc
    media/rtp/depacketizer_mpeg4audio.cc media/rtp/depacketizer_lpcm.cc media/rtp/h264_slice.cc
    media/h264/sps.cc media/h264/rbsp_reader.cc media/av1/obu.cc media/h265/parameter_sets.cc
    media/h265/slice.cc)
