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

# Protobuf and gRPC code from .proto files: generated into ${CMAKE_BINARY_DIR}/gen (on every
# layer's include path) and compiled into a static library named `target`.
function(server_proto_library target dir)
  file(GLOB _protos CONFIGURE_DEPENDS ${dir}/*.proto)
  if(NOT _protos)
    return()
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/gen)
  add_library(${target} STATIC ${_protos})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  # generated code is not ours: no warnings from it
  target_compile_options(${target} PRIVATE -w)
  protobuf_generate(TARGET ${target} LANGUAGE cpp IMPORT_DIRS ${dir}
    PROTOC_OUT_DIR ${CMAKE_BINARY_DIR}/gen)
  protobuf_generate(TARGET ${target} LANGUAGE grpc IMPORT_DIRS ${dir}
    PROTOC_OUT_DIR ${CMAKE_BINARY_DIR}/gen
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
    PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>")
endfunction()

# The project's messages and services (proto/), for the rpc layer.
server_proto_library(proto ${CMAKE_SOURCE_DIR}/proto)
# The tiny service the server tests call with a real grpc++ client.
server_proto_library(server_test_proto ${CMAKE_SOURCE_DIR}/tests/server)

function(layer_deps_rpc t)
  if(TARGET proto)
    target_link_libraries(${t} PUBLIC proto)
  endif()
endfunction()
