orv_fuzz(NAME archive_index SOURCES fuzz/archive_index_fuzz.cc camcore/core/gen/archive_index.cc
  LIBS z)
orv_fuzz(NAME archive_names SOURCES fuzz/archive_names_fuzz.cc camcore/core/gen/archive_index.cc
  camcore/core/gen/archive_days.cc LIBS z)
