/*
 * Builds the one list of controllers that the API is made of, mixing the controller objects from
 * the included headers with placeholders defined inside the function. Everything is a
 * function-local static, set up on the first call and shared by later ones, so callers get the
 * same pointers in the same order each time.
 */
#include "api/control/apis.h"

#include "api/control/article.h"
#include "api/control/article_comment.h"
#include "api/control/article_group.h"
#include "api/control/article_tags.h"
#include "api/control/cache.h"
#include "api/control/comm.h"
#include "api/control/chart.h"
#include "api/control/config.h"
#include "api/control/dashboard.h"
#include "api/control/device.h"
#include "api/control/file.h"
#include "api/control/interact.h"
#include "api/control/message_push.h"
#include "api/control/pages.h"
#include "api/control/post.h"
#include "api/control/post_comment.h"
#include "api/control/post_group.h"
#include "api/control/proxy.h"
#include "api/control/test.h"
#include "api/control/toml.h"

namespace control {

const std::vector<const api::API*>& APIS() {
  // Static because the list keeps their addresses: as plain locals they would be gone once the
  // function returned, leaving dangling pointers.
  static const api::Pending album_group{"album-group", "相册分组 API"};
  static const api::Pending album{"album", "相册 API"};
  static const api::Pending api_keys{"api-keys", "接口密钥 API"};
  static const api::Pending auth_group{"auth-group", "权限分组 API"};
  static const api::Pending auth_rules{"auth-rules", "权限规则 API"};
  static const api::Pending banner{"banner", "轮播 API"};
  static const api::Pending ips{"ips", "IP访问控制 API"};
  static const api::Pending links_group{"links-group", "友链分组 API"};
  static const api::Pending links{"links", "友链 API"};
  static const api::Pending oauth{"oauth", "三方授权 API"};
  static const api::Pending placard{"placard", "公告 API"};
  static const api::Pending qps_warn{"qps-warn", "QPS预警 API"};
  static const api::Pending users_badge{"users-badge", "用户徽章 API"};
  static const api::Pending users_invite{"users-invite", "用户分销 API"};
  static const api::Pending users_level{"users-level", "用户等级 API"};
  static const api::Pending users_team{"users-team", "用户团队 API"};
  static const api::Pending users{"users", "用户 API"};

  // A compound name stands before its bare form: album_group before album, users_team before
  // users. A plain string sort would put the shorter name first, so place new entries by hand. The
  // entries are not owned, and nothing here checks for a duplicate or a forgotten one.
  static const std::vector<const api::API*> list = {
      &album_group, &album, &api_keys, &ArticleComment, &ArticleGroup, &ArticleTags, &Article, &auth_group,
      &auth_rules, &banner, &Cache, &Chart, &Comm, &Config, &Dashboard, &Device, &File, &Interact, &ips,
      &links_group, &links, &MessagePush, &oauth, &Pages, &placard, &PostComment, &PostGroup, &Post, &Proxy,
      &qps_warn, &Test, &Toml, &users_badge, &users_invite, &users_level, &users_team, &users,
  };
  return list;
}

}  // namespace control
