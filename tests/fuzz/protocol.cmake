# The bus library's protocol reader (expat stream, INDI messages, base64) and writer.
set(velnor_protocol_src ${CMAKE_SOURCE_DIR}/libvelnor/src)
include(VelnorExpat)
velnor_fuzzer(velnor_fuzz_protocol
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol/fuzz_protocol.cpp
            ${velnor_protocol_src}/protocol/XmlReader.cpp
            ${velnor_protocol_src}/protocol/IndiXml.cpp
            ${velnor_protocol_src}/protocol/Base64.cpp
            ${velnor_protocol_src}/protocol/Bytes.cpp
            ${velnor_protocol_src}/core/Snapshot.cpp
    INCLUDES ${velnor_protocol_src} ${CMAKE_SOURCE_DIR}/libvelnor/include
    LIBS velnor_expat
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/protocol/seeds)
