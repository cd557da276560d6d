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
# libvips is opened when the first image is compressed (dlopen by its soname), not linked: its
# headers are used, and the name of the library they describe
pkg_check_modules(VIPS REQUIRED vips)
find_library(VIPS_LIBRARY NAMES vips HINTS ${VIPS_LIBDIR} REQUIRED)
execute_process(COMMAND objdump -p ${VIPS_LIBRARY} OUTPUT_VARIABLE _vips_dyn)
string(REGEX MATCH "SONAME +([^ \n]+)" _ "${_vips_dyn}")
set(VIPS_SONAME "${CMAKE_MATCH_1}")
if(NOT VIPS_SONAME)
  message(FATAL_ERROR "no soname found in ${VIPS_LIBRARY}")
endif()
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_package(ZLIB REQUIRED)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
find_package(Threads REQUIRED)

function(layer_deps_utils t)
  target_link_libraries(${t} PUBLIC Boost::headers Boost::json Boost::url fmt::fmt
    OpenSSL::Crypto OpenSSL::SSL PkgConfig::RE2 CURL::libcurl LibArchive::LibArchive
    tomlplusplus::tomlplusplus PkgConfig::XCRYPT PkgConfig::UUID PkgConfig::MAGIC Threads::Threads
    PkgConfig::BROTLI ZLIB::ZLIB PkgConfig::SNAPPY)
endfunction()

# The central version service the client side calls when .env names none. Empty by default: such
# a call then fails at once with a clear error instead of reaching a guessed address.
set(QUEN_DEFAULT_URI "" CACHE STRING "Built-in address of the central version service (empty: none)")
function(layer_deps_core t)
  target_compile_definitions(${t} PRIVATE "QUEN_DEFAULT_SERVICE=\"${QUEN_DEFAULT_URI}\"")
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
  target_include_directories(${t} SYSTEM PUBLIC ${VIPS_INCLUDE_DIRS})
  target_compile_options(${t} PUBLIC ${VIPS_CFLAGS_OTHER})
  target_compile_definitions(${t} PUBLIC "VIPS_SONAME=\"${VIPS_SONAME}\"")
  target_link_libraries(${t} PUBLIC ${CMAKE_DL_LIBS})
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

# The project's messages and services: every .proto below proto/, compiled with proto/ as the
# only import root, so each descriptor is named by its path there ("client/test/test.proto").
# Generated into ${CMAKE_BINARY_DIR}/gen/proto; headers are included by that same path.
function(proto_tree_library target dir)
  file(GLOB_RECURSE _protos CONFIGURE_DEPENDS ${dir}/*.proto)
  if(NOT _protos)
    return()
  endif()
  set(_out ${CMAKE_BINARY_DIR}/gen/proto)
  file(MAKE_DIRECTORY ${_out})
  set(_srcs "")
  foreach(_p IN LISTS _protos)
    file(RELATIVE_PATH _rel ${dir} ${_p})
    string(REGEX REPLACE "\\.proto$" "" _base ${_rel})
    set(_gen ${_out}/${_base}.pb.cc ${_out}/${_base}.pb.h ${_out}/${_base}.grpc.pb.cc ${_out}/${_base}.grpc.pb.h)
    add_custom_command(OUTPUT ${_gen}
      COMMAND protobuf::protoc --cpp_out=${_out} --grpc_out=${_out}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> -I ${dir} ${_p}
      DEPENDS ${_p} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "protoc ${_rel}"
      VERBATIM)
    list(APPEND _srcs ${_gen})
  endforeach()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${_out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  # generated code is not ours: no warnings from it
  target_compile_options(${target} PRIVATE -w)
endfunction()
proto_tree_library(proto ${CMAKE_SOURCE_DIR}/proto)
# The tiny service the server tests call with a real grpc++ client.
server_proto_library(server_test_proto ${CMAKE_SOURCE_DIR}/tests/server)

function(layer_deps_rpc t)
  if(TARGET proto)
    target_link_libraries(${t} PUBLIC proto)
  endif()
endfunction()
