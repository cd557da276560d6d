#pragma once
// The frames of the WebSocket endpoints: what a client sends, what the server sends, and the
// payload of a private message.
#include <cstdint>
#include <string>

#include "utils/record.h"

namespace ws::types {

// A frame from a client: {type, data}.
struct Request {
  std::string Type;
  utils::Value Data;
  static const utils::Record& Describe();
};

// A frame to a client, keys in this order: code, msg, data, type.
struct Response {
  int64_t Code = 0;
  std::string Msg;
  utils::Value Data;
  std::string Type;
  static const utils::Record& Describe();
};

// The data of a private message on im.
struct PrivateData {
  std::string Text;
  int64_t ToUid = 0;
  static const utils::Record& Describe();
};

// The JSON text of a frame to a client.
std::string Frame(int64_t code, std::string msg, utils::Value data, std::string type);

// A message from a client read as a Request. What does not decode stays empty: text that is not
// JSON gives the empty frame, a member of the wrong type leaves that member empty.
Request DecodeRequest(std::string_view text);

}  // namespace ws::types
