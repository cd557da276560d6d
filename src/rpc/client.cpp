/*
 * Opens gRPC channels to the version service. Conn() passes the configured address to ConnTo(),
 * which splits it into a TLS flag and a target, picks the credentials by that flag and returns
 * either a channel with an empty error or a null channel with the reason.
 */
#include "rpc/client.h"

#include <grpcpp/grpcpp.h>

#include "core/env.h"
#include "utils/loose.h"

namespace rpc {

ConnTarget TargetOf(std::string_view uri) {
  auto hp = utils::Get.HostProtocol(uri);
  return {hp.isTLS, hp.host};
}

std::pair<std::shared_ptr<grpc::Channel>, utils::Error> GrpcClientClass::Conn() const {
  return ConnTo(core::Env.Uri);
}

std::pair<std::shared_ptr<grpc::Channel>, utils::Error> GrpcClientClass::ConnTo(std::string_view uri) const {
  ConnTarget t = TargetOf(uri);
  if (t.target.empty()) return {nullptr, utils::Error("未配置版本服务地址（QUEN_URI）")};
  grpc::ChannelArguments args;
  // gRPC refuses received messages above 4 MB unless told otherwise.
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // A connection of its own: the runtime would otherwise share one with other channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto creds = t.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  auto ch = grpc::CreateCustomChannel(t.target, creds, args);
  if (!ch) return {nullptr, utils::Error("无法创建 gRPC 连接")};
  return {std::move(ch), {}};
}

}  // namespace rpc
