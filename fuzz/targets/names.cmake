orv_fuzz(NAME camera_name SOURCES fuzz/camera_name_fuzz.cc
  writer/internal/ingest/session/names.cc media/rtsp/url.cc support/log/mask.cc support/log/utf8.cc
  support/io.cc)
orv_fuzz(NAME digest_challenge SOURCES fuzz/digest_challenge_fuzz.cc media/rtsp/auth.cc
  media/rtsp/message.cc media/rtsp/base64.cc LIBS crypto)
