# Helpers shared by every folder of the project.

# Warnings on our own code only (never on generated or system headers).
function(velnor_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# Project headers are included by their path from the source root ("bus/Device.h"), generated
# ones by their path from the build root ("platform/Version.h"): every target of the project has
# both roots, and no folder of its own, on its include path.
function(velnor_source_root target scope)
    target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
endfunction()

# velnor_library(NAME [SHARED|STATIC] SOURCES ... LIBS ... [PRIVATE_LIBS ...])
# One library target per folder; static unless SHARED is given. LIBS are what its headers need
# (passed on to whoever links it); PRIVATE_LIBS only its sources (third-party libraries whose
# headers never appear in ours).
function(velnor_library name)
    cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
    if(ARG_SHARED)
        add_library(${name} SHARED ${ARG_SOURCES})
    else()
        add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    velnor_source_root(${name} PUBLIC)
    velnor_warnings(${name})
endfunction()

# Qt's moc and uic only for a target whose sources need them. The tests' folders switch both off
# (tests/CMakeLists.txt): almost no test declares a QObject, and each generator costs every target a
# step and an object of its own. A source or its same-named header with Q_OBJECT, Q_GADGET or an
# included "*.moc" turns moc on; an included "ui_*.h" turns uic on.
function(velnor_qt_generators target)
    foreach(source IN LISTS ARGN)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        get_filename_component(header ${path} NAME_WLE)
        get_filename_component(folder ${path} DIRECTORY)
        foreach(file IN ITEMS ${path} ${folder}/${header}.h)
            if(EXISTS ${file} AND NOT IS_DIRECTORY ${file})
                file(STRINGS ${file} moc_lines REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|#include \"[^\"]*\\.moc\"")
                file(STRINGS ${file} uic_lines REGEX "#include [\"<]ui_[^\">]*\\.h[\">]")
                if(moc_lines)
                    set_target_properties(${target} PROPERTIES AUTOMOC ON)
                endif()
                if(uic_lines)
                    set_target_properties(${target} PROPERTIES AUTOUIC ON)
                endif()
            endif()
        endforeach()
    endforeach()
endfunction()

# velnor_test(NAME SOURCES ... LIBS ... [LABELS ...] [ENV ...] [TIMEOUT s] [SERIAL] [STORY] [WHOLE] [FILTER f]
#             [PATHS])
# A GoogleTest executable whose cases CTest runs and reports one by one (listed when the tests
# run, so a build never runs a test program). Cases of one program never run at the same time,
# as they did when the program ran whole; programs do. STORY: the cases are the steps of one
# session, each starting where the one before ended; the program runs whole, as one test. WHOLE:
# cases that pass as well one after another in one process; the program runs whole too, as one
# test, since a process per case (sanitizer and Qt start-up, 0.3-1 s of CPU, and a fixture's own)
# costs more than most cases do: test_image's 66 cases took 54 s of CPU one by one, 16 s whole.
# GoogleTest still names each failed case in the program's output.
# FILTER: a --gtest_filter pattern of the cases to register (the others are left out). Every test
# finds the bundle of the build tree through VELNOR_BUNDLE_ROOT. LABELS: "network" (opens sockets),
# "display" (needs Xvfb), "dbus" (needs the system bus and avahi-daemon; the others are kept from
# both). TIMEOUT is per case (of a STORY or WHOLE program, the program's; 900 s for WHOLE unless
# given). PATHS: the sources name files of the checkout or the build tree through VELNOR_SOURCE_DIR
# and VELNOR_BUILD_DIR. Only such programs get the two absolute paths on their command line: every
# other one compiles the same in any checkout, so that the compiler cache serves a fresh clone in
# another folder.
function(velnor_test name)
    cmake_parse_arguments(ARG "SERIAL;STORY;WHOLE;PATHS" "TIMEOUT;FILTER" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
    set_property(GLOBAL APPEND PROPERTY VELNOR_TEST_PROGRAMS ${name})
    # A tree that runs only some programs (VELNOR_TEST_ONLY, the ThreadSanitizer tree's agent
    # tests) builds and registers those alone; the others stay defined but unbuilt, so that what
    # names them (dependencies, definitions) still configures. An entry "program=filter" registers
    # only the cases of that --gtest_filter pattern.
    if(DEFINED VELNOR_TEST_ONLY)
        set(listed OFF)
        foreach(entry IN LISTS VELNOR_TEST_ONLY)
            if(entry MATCHES "^([^=]+)(=(.*))?$" AND CMAKE_MATCH_1 STREQUAL name)
                set(listed ON)
                if(CMAKE_MATCH_3)
                    set(ARG_FILTER "${CMAKE_MATCH_3}")
                endif()
            endif()
        endforeach()
        if(NOT listed)
            set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
            return()
        endif()
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL OFF)
    endif()
    velnor_qt_generators(${name} ${ARG_SOURCES})
    if(VELNOR_PRODUCT_SOURCE_OPTIONS)
        foreach(source IN LISTS ARG_SOURCES)
            get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
            string(FIND "${path}" "${CMAKE_SOURCE_DIR}/tests/" in_tests)
            string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
            if(NOT in_tests EQUAL 0 AND NOT in_build EQUAL 0 AND path MATCHES "\\.(c|cpp)$")
                set_source_files_properties(${path} PROPERTIES COMPILE_OPTIONS "${VELNOR_PRODUCT_SOURCE_OPTIONS}")
            endif()
        endforeach()
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
    velnor_source_root(${name} PRIVATE)
    if(ARG_PATHS)
        target_compile_definitions(${name} PRIVATE
            VELNOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELNOR_BUILD_DIR="${CMAKE_BINARY_DIR}")
    endif()
    velnor_warnings(${name})
    if(NOT ARG_TIMEOUT AND ARG_WHOLE)
        set(ARG_TIMEOUT 900) # all the cases, one after another, on a loaded machine of two cores
    elseif(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    # A watchdog prints every thread's stack of a test still running 30 s before CTest's
    # time-out, and ends it: a hang says where it is instead of ending in silence.
    math(EXPR watchdog_seconds "${ARG_TIMEOUT} - 30")
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "bash;${CMAKE_SOURCE_DIR}/scripts/test-watchdog.sh;${watchdog_seconds}")
    set(env VELNOR_BUNDLE_ROOT=${CMAKE_BINARY_DIR} ${ARG_ENV})
    # Only the programs labelled "dbus" reach the runner's system bus and so its one avahi-daemon. The
    # others see no daemon: a plate-solving panel that finds another test's local solving service
    # swaps its solver agents, and one that sees it go unloads the astrometry agent in mid-solve.
    if(NOT "dbus" IN_LIST ARG_LABELS)
        list(APPEND env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/none-for-this-test)
    endif()
    # Tests on the run's one Xvfb take turns with it: under load, clients connecting while another
    # test's windows are being mapped and grabbed have waited past their connect time-out.
    set(locks ${name})
    if("display" IN_LIST ARG_LABELS)
        list(APPEND locks xvfb)
    endif()
    if(ARG_STORY OR ARG_WHOLE)
        set(filter)
        if(ARG_FILTER)
            set(filter "--gtest_filter=${ARG_FILTER}")
        endif()
        add_test(NAME ${name} COMMAND ${name} --gtest_color=no ${filter})
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${ARG_TIMEOUT}
            LABELS "${ARG_LABELS}" RESOURCE_LOCK "${locks}")
        if(ARG_SERIAL)
            set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
        endif()
        return()
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    if(ARG_SERIAL)
        list(APPEND properties RUN_SERIAL TRUE)
    endif()
    if(NOT ARG_FILTER)
        set(ARG_FILTER "*")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "${name}." NO_PRETTY_VALUES
        TEST_FILTER "${ARG_FILTER}" EXTRA_ARGS --gtest_color=no PROPERTIES ${properties})
    # List-valued properties do not survive the discovery's arguments: they are set on the
    # listed cases by a file of our own, read after the discovery's.
    set(lists_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_lists.cmake)
    file(WRITE ${lists_file} "set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
        "    ENVIRONMENT [==[${env}]==] LABELS [==[${ARG_LABELS}]==] RESOURCE_LOCK [==[${locks}]==])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lists_file})
endfunction()

# velnor_module(NAME SOURCES ... LIBS ... [OUTPUT_DIR dir])
# A driver or agent module: a shared library "<NAME>.so" (no "lib" prefix) that the bus loads by
# name with velnor_load_driver. Modules of the product go into the bundle's lib/velnor-y2/, in
# the build tree and when installed; test modules name another OUTPUT_DIR and are found through
# VELNOR_MODULE_PATH.
function(velnor_module name)
    cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    if(ARG_OUTPUT_DIR)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
    else()
        install(TARGETS ${name} LIBRARY DESTINATION lib/velnor-y2)
    endif()
    target_link_libraries(${name} PRIVATE velnor ${ARG_LIBS})
    velnor_source_root(${name} PRIVATE)
    velnor_warnings(${name})
endfunction()

# velnor_add_subdirectories([FOLDER ...])
# Adds every immediate subfolder of the current source folder, or of each FOLDER named (relative
# to it), that has a CMakeLists.txt.
function(velnor_add_subdirectories)
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*)
    if(ARGN)
        list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE patterns)
        list(TRANSFORM patterns APPEND /*)
    endif()
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${patterns})
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# velnor_add_folders(FOLDER ...)
# Adds the folders named, in their order, each as soon as it has a CMakeLists.txt, and says
# which it skipped. A macro, so that what a folder sets in its parent's scope reaches the caller.
macro(velnor_add_folders)
    set(velnor_skipped_folders)
    foreach(velnor_folder IN ITEMS ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${velnor_folder}/CMakeLists.txt)
            add_subdirectory(${velnor_folder})
        else()
            file(RELATIVE_PATH velnor_skipped ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${velnor_folder})
            list(APPEND velnor_skipped_folders ${velnor_skipped})
        endif()
    endforeach()
    if(velnor_skipped_folders)
        list(JOIN velnor_skipped_folders ", " velnor_skipped_folders)
        message(STATUS "Not built yet (no CMakeLists.txt): ${velnor_skipped_folders}")
    endif()
endmacro()

# Whether `target` links Qt, directly or through the libraries it links.
function(velnor_links_qt target result)
    set(queue ${target})
    set(seen)
    set(found OFF)
    while(queue)
        list(POP_FRONT queue item)
        if(item MATCHES "^Qt6::")
            set(found ON)
            break()
        endif()
        if(NOT TARGET ${item} OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        get_target_property(type ${item} TYPE)
        set(links)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(links ${item} LINK_LIBRARIES)
        endif()
        get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links interface)
            if(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
                set(link ${CMAKE_MATCH_1})
            endif()
            if(link AND NOT link MATCHES "-NOTFOUND$")
                list(APPEND queue ${link})
            endif()
        endforeach()
    endwhile()
    set(${result} ${found} PARENT_SCOPE)
endfunction()

# Under clang, every test program takes the precompiled headers of tests/support that fit it.
function(velnor_test_precompiled_headers programs)
    if(NOT TARGET velnor_test_pch)
        return()
    endif()
    foreach(program IN LISTS programs)
        get_target_property(excluded ${program} EXCLUDE_FROM_ALL)
        if(excluded)
            continue()
        endif()
        velnor_links_qt(${program} qt)
        if(qt)
            target_precompile_headers(${program} REUSE_FROM velnor_test_pch_qt)
        else()
            target_precompile_headers(${program} REUSE_FROM velnor_test_pch)
        endif()
    endforeach()
endfunction()

# velnor_test_runtime(): after every folder is added. Writes the test programs' names to
# <build>/test-programs.txt and defines the target velnor_test_runtime: every target of the tree
# but the test programs (the application, velnor-host, the modules and test modules, resources),
# which is what any test may load or start. scripts/test.sh builds it and only the test programs
# its ctest arguments select.
function(velnor_test_runtime)
    get_property(programs GLOBAL PROPERTY VELNOR_TEST_PROGRAMS)
    velnor_test_precompiled_headers("${programs}")
    list(JOIN programs "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/test-programs.txt "${text}\n")
    set(runtime)
    set(folders ${CMAKE_SOURCE_DIR})
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
            if(type STREQUAL "INTERFACE_LIBRARY" OR excluded OR target IN_LIST programs)
                continue()
            endif()
            list(APPEND runtime ${target})
        endforeach()
    endwhile()
    add_custom_target(velnor_test_runtime)
    add_dependencies(velnor_test_runtime ${runtime})
endfunction()
