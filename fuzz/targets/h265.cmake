orv_fuzz(NAME h265_parameter_sets
  SOURCES fuzz/h265_parameter_sets_fuzz.cc media/h265/parameter_sets.cc media/h265/codecs.cc
    media/h264/rbsp_reader.cc)
orv_fuzz(NAME h265_stream
  SOURCES fuzz/h265_stream_fuzz.cc media/h265/parameter_sets.cc media/h265/slice.cc
    media/h265/poc.cc media/h265/dts_extractor.cc media/h264/rbsp_reader.cc media/h264/annexb.cc)
