# Build pieces of the trend graph beyond its module line: the floating window's
# menu runs through modal_runner, the stand-alone run, and the dark theme.
#
# The dark theme is the style sheet of Debian's python3-qdarkstyle with its resource
# file, images and licence notice, unpacked by scripts/install-deps.sh; they are copied
# into the build tree and compiled into trendCanvas as Qt resources (nothing of it is
# kept in the sources).
target_link_libraries(peekPanel PUBLIC modal_runner)
selvane_standalone(trendCanvas trendCanvas_run)

if(DEFINED ENV{SELVANE_DEPS_CACHE})
  set(_qds_default "$ENV{SELVANE_DEPS_CACHE}/qdarkstyle")
else()
  set(_qds_default "/var/cache/selvane/qdarkstyle")
endif()
set(SELVANE_QDARKSTYLE_DIR "${_qds_default}" CACHE PATH "Unpacked python3-qdarkstyle files")
if(NOT EXISTS "${SELVANE_QDARKSTYLE_DIR}/dark/darkstyle.qss" OR NOT EXISTS "${SELVANE_QDARKSTYLE_DIR}/copyright")
  message(FATAL_ERROR "The dark style sheet is missing from ${SELVANE_QDARKSTYLE_DIR}: run scripts/install-deps.sh")
endif()
set(_qds_build "${CMAKE_BINARY_DIR}/src/selvane/qdarkstyle")
file(COPY "${SELVANE_QDARKSTYLE_DIR}/dark" DESTINATION "${_qds_build}")
configure_file("${SELVANE_QDARKSTYLE_DIR}/copyright" "${_qds_build}/dark/LICENSE" COPYONLY)
file(WRITE "${_qds_build}/dark/selvane_darkstyle.qrc.in"
     "<RCC>\n  <qresource prefix=\"qdarkstyle/dark\">\n    <file>darkstyle.qss</file>\n    <file>LICENSE</file>\n  </qresource>\n</RCC>\n")
configure_file("${_qds_build}/dark/selvane_darkstyle.qrc.in" "${_qds_build}/dark/selvane_darkstyle.qrc" COPYONLY)
target_sources(trendCanvas PRIVATE "${_qds_build}/dark/darkstyle.qrc" "${_qds_build}/dark/selvane_darkstyle.qrc")
