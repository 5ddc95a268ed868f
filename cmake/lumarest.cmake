# Project-wide flags and the helpers that declare components and their tests.
add_library(lumarest_flags INTERFACE)
# Designated initializers leave the rest at their defaults on purpose.
target_compile_options(lumarest_flags INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
# GCC 12 at -O3 reports overlapping copies inside std::string concatenation that cannot happen (a known
# false positive of that release); it would fail every optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(lumarest_flags INTERFACE -Wno-restrict)
endif()
target_include_directories(lumarest_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(lumarest_flags INTERFACE
  LUMAREST_BUILD_VERSION="${PROJECT_VERSION}"
  LUMAREST_BUILD_NUMBER="${LUMAREST_BUILD_NUMBER}"
  LUMAREST_DEFAULT_CONFIG_SERVER="${LUMAREST_DEFAULT_CONFIG_SERVER}"
  LUMAREST_PORTAL_CHECK_HOST="${LUMAREST_PORTAL_CHECK_HOST}")
target_link_libraries(lumarest_flags INTERFACE lumarest_thirdparty)

if(LUMAREST_WINDOWS)
  # Big objects: Asio/Beast TUs overflow the default COFF section count.
  target_compile_options(lumarest_flags INTERFACE -Wa,-mbig-obj)
  target_link_options(lumarest_flags INTERFACE -static)
endif()

if(LUMAREST_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Sanitized programs were up to 600 MB each, three quarters of it the source locations and type
  # descriptors of UBSan's alignment, null, vptr and pointer-overflow checks, copied into every object
  # that instantiates a template. AddressSanitizer still reports every null dereference and every
  # access out of bounds, and x86-64 reads misaligned data, so those checks go; the rest stay.
  # Position-dependent code drops the dynamic relocations of the sanitizers' metadata, and compressed
  # line tables read the same.
  add_compile_options(-fno-sanitize=alignment,null,vptr,pointer-overflow)
  add_link_options(-no-pie -Wl,--compress-debug-sections=zlib)
endif()
if(LUMAREST_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# lumarest_component(NAME <target> [SOURCES ...] [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...])
# One static library per component; platform files are picked at build time.
function(lumarest_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(_src ${C_SOURCES})
  if(LUMAREST_WINDOWS)
    list(APPEND _src ${C_WINDOWS_SOURCES})
  else()
    list(APPEND _src ${C_LINUX_SOURCES})
  endif()
  if(_src)
    add_library(${C_NAME} STATIC ${_src})
    target_link_libraries(${C_NAME} PUBLIC lumarest_flags ${C_DEPS})
  else()
    add_library(${C_NAME} INTERFACE)
    target_link_libraries(${C_NAME} INTERFACE lumarest_flags ${C_DEPS})
  endif()
endfunction()

# lumarest_test(NAME <exe> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] DEPS ... [LABELS ...])
# One GoogleTest executable per component, registered with ctest (run under Wine in the Windows build).
function(lumarest_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;LABELS" ${ARGN})
  set(_src ${T_SOURCES})
  if(LUMAREST_WINDOWS)
    list(APPEND _src ${T_WINDOWS_SOURCES})
  else()
    list(APPEND _src ${T_LINUX_SOURCES})
  endif()
  add_executable(${T_NAME} ${_src})
  target_link_libraries(${T_NAME} PRIVATE lumarest_flags ${T_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300 LABELS "unit;${T_LABELS}")
endfunction()
