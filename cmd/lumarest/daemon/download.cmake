# The configuration download and the apply of its reply.
lumarest_component(NAME daemon-download
  SOURCES config-download.cpp config-apply.cpp
  DEPS common logging platform config models netwk services endpoint)
lumarest_test(NAME daemon-download-test
  SOURCES config-apply-test.cpp config-download-test.cpp
  DEPS daemon-download)
