orv_fuzz(NAME frames SOURCES fuzz/frames_fuzz.cc reader/internal/frames/frames.cc media/h264/annexb.cc support/files.cc)
