orv_fuzz(NAME segment SOURCES fuzz/segment_fuzz.cc reader/internal/unpacker/unpack.cc)
