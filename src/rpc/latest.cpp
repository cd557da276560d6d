/*
 * Makes one blocking Latest call: opens a channel, copies the query into the request message and
 * copies the reply back only when the call succeeded, so `out` stays untouched on an error.
 */
#include "rpc/latest.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "rpc/client.h"
#include "server/temp/version/version.grpc.pb.h"

namespace rpc {

utils::Error CallLatest(const control::LatestQuery& q, control::LatestReply& out) {
  auto [ch, err] = GrpcClient.Conn();
  if (!err.ok()) return err;
  auto stub = ThemeVersionServer::Control::NewStub(ch);
  ThemeVersionServer::LatestParams in;
  in.set_islatest(q.IsLatest);
  in.set_tempno(q.TempNo);
  in.set_tempversion(q.TempVersion);
  in.set_adminno(q.AdminNo);
  in.set_adminversion(q.AdminVersion);
  in.set_systemversion(q.SystemVersion);
  grpc::ClientContext ctx;
  // A point in time, not a span; it covers connecting too, as the channel connects on its first
  // call.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ThemeVersionServer::Response res;
  grpc::Status st = stub->Latest(&ctx, in, &res);
  if (!st.ok()) return utils::Error("rpc error: code = " + std::to_string(st.error_code()) + " desc = " + st.error_message());
  out.Msg = res.msg();
  out.Code = res.code();
  out.Data = res.data();
  return {};
}

}  // namespace rpc
