# Zig's clang as the C and C++ compiler, archiver and ranlib, for the target
# that the wrappers in RUNDLE_ZIG_TOOLS were written for (an architecture
# and the oldest glibc, such as x86_64-linux-gnu.2.17; scripts/zig_tools.sh
# writes them). Zig brings the headers and stubs of that glibc and LLVM's
# C++ library, which it links into each module statically, so the modules
# need nothing newer than that glibc. The unwinder is not Zig's: each
# module links the system's libgcc_s named in the wrappers' folder
# (scripts/zig_tools.sh says why), which the linker then takes every
# _Unwind_ function from. A target of another architecture than this
# machine's is a cross build.
set(RUNDLE_ZIG_TOOLS "$ENV{RUNDLE_ZIG_TOOLS}")
if(NOT EXISTS "${RUNDLE_ZIG_TOOLS}/c++")
  message(FATAL_ERROR "RUNDLE_ZIG_TOOLS must name the folder of the zig wrappers (scripts/zig_tools.sh)")
endif()
file(READ "${RUNDLE_ZIG_TOOLS}/target" RUNDLE_ZIG_TARGET)
string(STRIP "${RUNDLE_ZIG_TARGET}" RUNDLE_ZIG_TARGET)
string(REGEX MATCH "^[^-]+" RUNDLE_ZIG_ARCH "${RUNDLE_ZIG_TARGET}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${RUNDLE_ZIG_ARCH}")
set(CMAKE_C_COMPILER "${RUNDLE_ZIG_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${RUNDLE_ZIG_TOOLS}/c++")
set(CMAKE_AR "${RUNDLE_ZIG_TOOLS}/ar" CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB "${RUNDLE_ZIG_TOOLS}/ranlib" CACHE FILEPATH "zig ranlib")

file(READ "${RUNDLE_ZIG_TOOLS}/unwinder" RUNDLE_ZIG_UNWINDER)
string(STRIP "${RUNDLE_ZIG_UNWINDER}" RUNDLE_ZIG_UNWINDER)
if(NOT EXISTS "${RUNDLE_ZIG_UNWINDER}")
  message(FATAL_ERROR "no libgcc_s named in ${RUNDLE_ZIG_TOOLS}/unwinder (scripts/zig_tools.sh)")
endif()
# Libraries only: an executable would have to resolve the system libgcc_s's
# own references too, which may need a newer glibc than the target's.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${RUNDLE_ZIG_UNWINDER}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${RUNDLE_ZIG_UNWINDER}")
