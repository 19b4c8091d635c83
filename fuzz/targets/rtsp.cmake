orv_fuzz(NAME rtsp_message SOURCES fuzz/rtsp_message_fuzz.cc media/rtsp/message.cc)
orv_fuzz(NAME rtsp_sdp SOURCES fuzz/rtsp_sdp_fuzz.cc media/rtsp/sdp.cc media/rtsp/format.cc
  media/rtsp/description.cc media/rtsp/url.cc media/rtsp/base64.cc support/io.cc)
orv_fuzz(NAME rtsp_url SOURCES fuzz/rtsp_url_fuzz.cc media/rtsp/url.cc support/io.cc)
orv_fuzz(NAME rtcp SOURCES fuzz/rtcp_fuzz.cc media/rtsp/rtcp.cc)
orv_fuzz(NAME rtsp_transport SOURCES fuzz/rtsp_transport_fuzz.cc media/rtsp/message.cc)
