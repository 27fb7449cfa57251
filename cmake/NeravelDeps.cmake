# Every library comes from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# BoringSSL: the only TLS and crypto library in any of our processes. OpenSSL's headers are
# installed too, so its include directory must come before the system one.
set(NV_BORINGSSL_INCLUDE /usr/include/android)
set(NV_BORINGSSL_LIBDIR /usr/lib/x86_64-linux-gnu/android)
if(NOT EXISTS ${NV_BORINGSSL_INCLUDE}/openssl/base.h)
  message(FATAL_ERROR "BoringSSL headers missing: run scripts/setup.sh")
endif()
add_library(nv_boringssl INTERFACE)
target_include_directories(nv_boringssl SYSTEM BEFORE INTERFACE ${NV_BORINGSSL_INCLUDE})
target_link_libraries(nv_boringssl INTERFACE ${NV_BORINGSSL_LIBDIR}/libssl.so ${NV_BORINGSSL_LIBDIR}/libcrypto.so)
target_link_options(nv_boringssl INTERFACE "LINKER:-rpath,${NV_BORINGSSL_LIBDIR}")

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
add_library(nv_boost INTERFACE)
target_link_libraries(nv_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(nv_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_EXPERIMENTAL_STRING_VIEW)

find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

# Qt 6.4 for the application (no Qt Network: its TLS plugin would load OpenSSL).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
# rtnetlink through libnl: links, addresses and routes with change notifications.
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-route-3.0)
