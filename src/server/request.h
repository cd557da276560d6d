#pragma once
// One request as the connection layers hand it to the engine: whole, with its body read.
#include <memory>
#include <string>
#include <string_view>

#include "server/headers.h"

namespace server {

struct Request {
  std::string method;        // upper case as sent
  std::string target;        // path and query as sent
  std::string path;          // decoded path
  std::string raw_query;     // after '?', undecoded, without a fragment
  int version = 11;          // 10, 11 or 20
  std::string host;          // Host header or :authority
  std::string scheme = "http";
  Headers headers;
  std::string body;
  std::string remote_addr;   // "ip:port" of the connection
  std::string remote_ip;     // ip of the connection
  // the body's share of the process budget for bodies in memory, given back when the last copy
  // of the request goes
  std::shared_ptr<const void> body_hold;

  // Sets `target` and splits it into `path` and `raw_query`. An absolute-form target keeps
  // only its path. False when the path is not valid (not absolute, or decoding to a NUL).
  bool SetTarget(std::string_view target);
};

}  // namespace server
