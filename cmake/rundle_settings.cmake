# Settings shared by every CMake project of this repository (the package and
# the test-only module): the language level, position-independent code for
# static libraries linked into extension modules, hidden symbols, and the
# sanitizer switch.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Nothing is exported from a shared object unless marked so: an extension
# module exports only its PyInit_ function.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

option(RUNDLE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(RUNDLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The extension modules are built for the interpreter that runs the build,
# any CPython from 3.10 on.
set(RUNDLE_PYTHON_MINIMUM 3.10)
