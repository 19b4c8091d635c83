orv_fuzz(NAME av1 SOURCES fuzz/av1_fuzz.cc media/av1/obu.cc media/av1/bitstream.cc)
