# Third-party libraries. The Windows build reaches the header-only ones through a folder of
# symlinks so that no other Linux header leaks into the cross compile.
find_package(Threads REQUIRED)

if(LUMAREST_WINDOWS)
  # The runtime's default semaphore (used to remove a std::stop_callback that runs on another thread,
  # as every stop-token wait does) rests on an atomic wait that can miss its wake-up when there is no
  # futex, and the remover then blocks for ever. The POSIX semaphore does not. Set for every target,
  # GoogleTest's too, so that all of them agree on the type.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  set(_hdr ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_hdr})
  foreach(_entry boost nlohmann fmt)
    if(NOT EXISTS ${_hdr}/${_entry})
      file(CREATE_LINK /usr/include/${_entry} ${_hdr}/${_entry} SYMBOLIC)
    endif()
  endforeach()
  add_library(lumarest_thirdparty INTERFACE)
  target_include_directories(lumarest_thirdparty SYSTEM INTERFACE ${_hdr})
  target_compile_definitions(lumarest_thirdparty INTERFACE
    FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
  # The static archive, so that the exe needs only system DLLs.
  set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)
  find_package(ZLIB REQUIRED)
  target_link_libraries(lumarest_thirdparty INTERFACE ZLIB::ZLIB Threads::Threads)
else()
  find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
  # Release: OpenSSL's static archives, so that the agent maps only the code it uses; the shared
  # libcrypto kept about 4 MB resident in every run. The sanitizer builds keep the shared ones.
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT LUMAREST_SANITIZE AND NOT LUMAREST_TSAN)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    # A build folder configured before keeps the shared libraries it found.
    foreach(_v OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
      if(${_v} AND NOT ${_v} MATCHES "\\.a$")
        unset(${_v} CACHE)
      endif()
    endforeach()
  endif()
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  add_library(lumarest_thirdparty INTERFACE)
  target_compile_definitions(lumarest_thirdparty INTERFACE FMT_HEADER_ONLY)
  target_link_libraries(lumarest_thirdparty INTERFACE
    Boost::headers nlohmann_json::nlohmann_json ZLIB::ZLIB Threads::Threads)
endif()

if(LUMAREST_WINDOWS)
  target_link_libraries(lumarest_thirdparty INTERFACE ws2_32 mswsock iphlpapi bcrypt advapi32)
endif()

# GoogleTest from source so that it carries the same sanitizer and runtime flags as our code.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
