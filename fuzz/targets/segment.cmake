orv_fuzz(NAME segment SOURCES fuzz/segment_fuzz.cc reader/internal/unpacker/unpack.cc)
orv_fuzz(NAME segment_convert
  SOURCES fuzz/segment_convert_fuzz.cc
    reader/internal/unpacker/convert.cc reader/internal/unpacker/unpack.cc
    reader/internal/processor/h264-aac_muxer.cc reader/internal/processor/buffered_writer.cc
    reader/internal/processor/aac_stream.cc reader/internal/processor/aac_encoder.cc
    media/mpegts/crc32.cc media/mpegts/writer.cc media/mpegts/duration.cc
    media/h264/rbsp_reader.cc media/h264/sps.cc media/h264/dts_extractor.cc
    media/h264/random_access.cc media/h264/annexb.cc
    support/io.cc
  LIBS vo-aacenc)
