orv_fuzz(NAME error_wrap SOURCES fuzz/error_wrap_fuzz.cc)
