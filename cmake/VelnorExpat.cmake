# expat, and whether it has XML_SetReparseDeferralEnabled: expat 2.6 added it, Debian 12 backported
# it in a 2.5.0 security update, so the oldest Debian 12 header lacks it.
# Gives velnor_expat (INTERFACE): EXPAT::EXPAT plus VELNOR_HAVE_XML_REPARSE_DEFERRAL=0|1.
include_guard(GLOBAL)
find_package(EXPAT REQUIRED)
include(CheckSymbolExists)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_INCLUDES ${EXPAT_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES ${EXPAT_LIBRARIES})
check_symbol_exists(XML_SetReparseDeferralEnabled expat.h VELNOR_HAVE_XML_REPARSE_DEFERRAL)
cmake_pop_check_state()
add_library(velnor_expat INTERFACE)
target_link_libraries(velnor_expat INTERFACE EXPAT::EXPAT)
if(VELNOR_HAVE_XML_REPARSE_DEFERRAL)
    target_compile_definitions(velnor_expat INTERFACE VELNOR_HAVE_XML_REPARSE_DEFERRAL=1)
else()
    target_compile_definitions(velnor_expat INTERFACE VELNOR_HAVE_XML_REPARSE_DEFERRAL=0)
endif()
