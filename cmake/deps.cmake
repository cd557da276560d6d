# External libraries, found once, then linked per layer. Each function receives the layer's target.
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(Threads REQUIRED)

function(layer_deps_utils t)
  target_link_libraries(${t} PUBLIC Boost::headers Boost::json Boost::url fmt::fmt
    OpenSSL::Crypto OpenSSL::SSL PkgConfig::RE2 CURL::libcurl LibArchive::LibArchive
    tomlplusplus::tomlplusplus PkgConfig::XCRYPT PkgConfig::UUID PkgConfig::MAGIC Threads::Threads)
endfunction()

function(layer_deps_server t)
  target_link_libraries(${t} PUBLIC PkgConfig::NGHTTP2 protobuf::libprotobuf)
endfunction()

function(layer_deps_db t)
  target_link_libraries(${t} PUBLIC SQLite::SQLite3 PostgreSQL::PostgreSQL PkgConfig::MARIADB)
endfunction()

function(layer_deps_cache t)
  target_link_libraries(${t} PUBLIC PkgConfig::HIREDIS)
endfunction()

function(layer_deps_api t)
  target_link_libraries(${t} PUBLIC PkgConfig::VIPS)
endfunction()
