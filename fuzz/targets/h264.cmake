orv_fuzz(NAME h264_sps SOURCES fuzz/h264_sps_fuzz.cc media/h264/sps.cc media/h264/rbsp_reader.cc)
orv_fuzz(NAME h264_dts SOURCES fuzz/h264_dts_fuzz.cc media/h264/dts_extractor.cc media/h264/sps.cc media/h264/rbsp_reader.cc media/h264/annexb.cc)
orv_fuzz(NAME h264_random_access SOURCES fuzz/h264_random_access_fuzz.cc media/h264/random_access.cc media/h264/rbsp_reader.cc media/h264/annexb.cc)
