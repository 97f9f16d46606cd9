# The image decoding route under libFuzzer (see image/fuzz_image.cpp).
if(VELNOR_FUZZ_ONLY)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(FUZZ_CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
    find_package(ZLIB REQUIRED)
    set(fuzz_image_libs Qt6::Core Qt6::Gui PkgConfig::FUZZ_CFITSIO ZLIB::ZLIB)
endif()
set(image_src ${CMAKE_SOURCE_DIR}/image)
velnor_fuzzer(fuzz_image
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/image/fuzz_image.cpp
        ${image_src}/BitmapImageRep.cpp ${image_src}/DisplayConversion.cpp ${image_src}/Exif.cpp
        ${image_src}/FITSImageRep.cpp ${image_src}/FITSTable.cpp ${image_src}/FITSTiles.cpp
        ${image_src}/Gzip.cpp ${image_src}/Parallel.cpp
        ${image_src}/RawImageRep.cpp ${image_src}/Statistics.cpp ${image_src}/XISFImageRep.cpp
    INCLUDES ${CMAKE_SOURCE_DIR}
    LIBS ${fuzz_image_libs}
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/image/seeds)
