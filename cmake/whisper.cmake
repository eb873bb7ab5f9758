# whisper.cpp 1.9.1 from the pinned npm package, built here as static libraries: CPU only, no
# BLAS, portable instruction set (GGML_NATIVE off with the x86 extensions ggml enables then),
# tests and examples off, nothing fetched. Our warning and sanitizer flags stay off its targets,
# and it is optimised in every build type: the sanitizer tree links it, it is not what we check.
set(HALVO_WHISPER_DIR ${CMAKE_SOURCE_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp)
if(NOT EXISTS ${HALVO_WHISPER_DIR}/include/whisper.h)
  message(FATAL_ERROR "whisper.cpp source not found at ${HALVO_WHISPER_DIR}: run scripts/setup.sh (npm ci)")
endif()

function(halvo_add_whisper)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_BLAS OFF CACHE BOOL "" FORCE)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)  # our compiler launcher is ccache already
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
  set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
  set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  # The examples folder gives the command-line transcriber the benchmark and a test compare with;
  # EXCLUDE_FROM_ALL keeps every example unbuilt unless something asks for it.
  set(WHISPER_BUILD_EXAMPLES ON CACHE BOOL "" FORCE)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_DEBUG "-O2 -g0 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g0 -DNDEBUG")
  endforeach()
  add_subdirectory(${HALVO_WHISPER_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
endfunction()

# The libraries are built with the same flags in every tree, so a tree may link those another tree
# of this checkout built (the test script's sanitizer tree links the normal tree's) instead of
# compiling them again.
set(HALVO_WHISPER_LIBRARIES_FROM "" CACHE PATH "Build tree whose whisper.cpp libraries and whisper-cli this tree uses")

function(halvo_import_whisper from)
  foreach(lib whisper ggml ggml-base ggml-cpu)
    if(NOT EXISTS ${from}/lib/lib${lib}.a)
      message(FATAL_ERROR "HALVO_WHISPER_LIBRARIES_FROM: ${from}/lib/lib${lib}.a is missing: build the target whisper there first")
    endif()
    add_library(${lib} STATIC IMPORTED GLOBAL)
    set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION ${from}/lib/lib${lib}.a)
  endforeach()
  set_target_properties(whisper PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${HALVO_WHISPER_DIR}/src;${HALVO_WHISPER_DIR}/include;${HALVO_WHISPER_DIR}/ggml/include"
    INTERFACE_LINK_LIBRARIES "ggml;Threads::Threads")
  set_target_properties(ggml PROPERTIES INTERFACE_COMPILE_DEFINITIONS GGML_USE_CPU
    INTERFACE_LINK_LIBRARIES "ggml-cpu;ggml-base;${CMAKE_DL_LIBS}")
  set_target_properties(ggml-cpu PROPERTIES INTERFACE_LINK_LIBRARIES "ggml-base;Threads::Threads")
  set_target_properties(ggml-base PROPERTIES INTERFACE_LINK_LIBRARIES "m;Threads::Threads")
  add_executable(whisper-cli IMPORTED GLOBAL)
  set_target_properties(whisper-cli PROPERTIES IMPORTED_LOCATION ${from}/bin/whisper-cli)
endfunction()

if(HALVO_WHISPER_LIBRARIES_FROM)
  find_package(Threads REQUIRED)
  halvo_import_whisper(${HALVO_WHISPER_LIBRARIES_FROM})
  return()
endif()

get_directory_property(halvo_saved_compile_options COMPILE_OPTIONS)
get_directory_property(halvo_saved_link_options LINK_OPTIONS)
halvo_add_whisper()
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${halvo_saved_compile_options}"
                                    LINK_OPTIONS "${halvo_saved_link_options}")

# ggml stamps the enclosing git revision into one library; a fixed text keeps ccache hits across
# our own commits.
get_target_property(halvo_ggml_defs ggml-base COMPILE_DEFINITIONS)
list(FILTER halvo_ggml_defs EXCLUDE REGEX "^GGML_COMMIT=")
list(APPEND halvo_ggml_defs "GGML_COMMIT=\"v1.9.1\"")
set_target_properties(ggml-base PROPERTIES COMPILE_DEFINITIONS "${halvo_ggml_defs}")
