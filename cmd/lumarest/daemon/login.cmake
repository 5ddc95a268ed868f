# Account and identity in the agent core: login and enrolment, the device identity, the server's
# commands and the pending field updates (included after service.cmake).
target_sources(daemon PRIVATE
  account-deps.cpp account-download.cpp login.cpp identity.cpp server-commands.cpp pending-fields.cpp)
if(LUMAREST_WINDOWS)
  target_sources(daemon PRIVATE data-folder-windows.cpp)
else()
  target_sources(daemon PRIVATE data-folder-linux.cpp)
endif()
target_link_libraries(daemon PUBLIC registry uuid atomic)
lumarest_test(NAME daemon-login-test
  SOURCES login-test.cpp identity-test.cpp server-commands-test.cpp pending-fields-test.cpp
  DEPS daemon rpctypes)
