#pragma once
// Connection tests of the settings the managers write: each builds its own client, speaks the
// service's protocol and answers the service's own error text. The mail and SMS tests send to
// `to`, an address the manager chose: never to one built in, which would belong to a stranger.
#include <string>

#include "core/settings.h"
#include "utils/error.h"

namespace service {

utils::Error TestSMSEmail(const core::types::EmailSMS& s, const std::string& to);
utils::Error TestSMSAliyun(const core::types::AliYunSMS& s, const std::string& to);
utils::Error TestSMSTencent(const core::types::TencentSMS& s, const std::string& to);
utils::Error TestSMSBao(const core::types::SmsBaoSMS& s, const std::string& to);
utils::Error TestRedis(const core::types::Redis& s);
utils::Error TestOSS(const core::types::OSS& s);
utils::Error TestCOS(const core::types::COS& s);

// Where COS bucket queries go instead of the bucket's address (tests; empty: the bucket's).
void SetCosEndpoint(std::string url);

}  // namespace service
