# Cross-compiling for Windows x86-64 with Debian's mingw-w64, the posix-threads variant
# (the win32 one has no std::thread or std::mutex in GCC 12).
#   QARO_OPENSSL_ROOT  the static OpenSSL made by scripts/build-openssl-mingw.sh
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QARO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QARO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QARO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QARO_MINGW}-windres)
set(CMAKE_AR ${QARO_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QARO_MINGW}-ranlib CACHE FILEPATH "")

set(QARO_OPENSSL_ROOT "${CMAKE_BINARY_DIR}/openssl" CACHE PATH "static OpenSSL for mingw-w64")

# Only the cross tree and our OpenSSL are searched for headers and libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${QARO_MINGW} ${QARO_OPENSSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${QARO_OPENSSL_ROOT})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Boost is header-only here. A folder holding nothing but a link to Debian's boost
# headers: adding /usr/include itself would pull glibc's headers into the build.
set(QARO_BOOST_INCLUDE "${CMAKE_BINARY_DIR}/boost-include")
if(NOT EXISTS "${QARO_BOOST_INCLUDE}/boost/version.hpp")
  file(MAKE_DIRECTORY "${QARO_BOOST_INCLUDE}")
  file(CREATE_LINK /usr/include/boost "${QARO_BOOST_INCLUDE}/boost" SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR "${QARO_BOOST_INCLUDE}" CACHE PATH "")
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)

# Windows 10 APIs; one self-contained program: the C++ runtime, libgcc and winpthreads
# linked in, so it needs no DLL that Windows does not ship.
# NOMINMAX: windows.h would otherwise turn std::max into a macro call. The mingw build
# of GCC 12 gives false -Wrestrict warnings on std::string concatenation (GCC bug 105329).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -Wno-restrict")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
