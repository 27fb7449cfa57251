# QUIC varints, structured-field items and HTTP/3 frames: pure codecs with their fuzz targets.
nv_test(nv_net_codec_test LABEL connect-ip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/varint_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sfv_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h3frame_test.cpp
  LIBS nv_net)
nv_fuzz(nv_sfv_fuzz LABEL connect-ip SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfv_fuzz.cpp LIBS nv_net
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/sfv)
nv_fuzz(nv_h3frame_fuzz LABEL connect-ip SOURCES ${CMAKE_CURRENT_LIST_DIR}/h3frame_fuzz.cpp LIBS nv_net
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/h3frame)
