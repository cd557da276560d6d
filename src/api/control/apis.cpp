#include "api/control/apis.h"

#include "api/control/album.h"
#include "api/control/album_group.h"
#include "api/control/article.h"
#include "api/control/article_comment.h"
#include "api/control/article_group.h"
#include "api/control/article_tags.h"
#include "api/control/banner.h"
#include "api/control/cache.h"
#include "api/control/comm.h"
#include "api/control/chart.h"
#include "api/control/config.h"
#include "api/control/dashboard.h"
#include "api/control/file.h"
#include "api/control/interact.h"
#include "api/control/links.h"
#include "api/control/links_group.h"
#include "api/control/message_push.h"
#include "api/control/pages.h"
#include "api/control/placard.h"
#include "api/control/post.h"
#include "api/control/post_comment.h"
#include "api/control/post_group.h"
#include "api/control/proxy.h"
#include "api/control/test.h"
#include "api/control/toml.h"
#include "api/control/users.h"
#include "api/control/users_badge.h"
#include "api/control/users_invite.h"
#include "api/control/users_level.h"
#include "api/control/users_team.h"

namespace control {

const std::vector<const api::API*>& APIS() {
  static const api::Pending api_keys{"api-keys", "接口密钥 API"};
  static const api::Pending auth_group{"auth-group", "权限分组 API"};
  static const api::Pending auth_rules{"auth-rules", "权限规则 API"};
  static const api::Pending device{"device", "设备 API"};
  static const api::Pending ips{"ips", "IP访问控制 API"};
  static const api::Pending oauth{"oauth", "三方授权 API"};
  static const api::Pending qps_warn{"qps-warn", "QPS预警 API"};

  static const std::vector<const api::API*> list = {
      &AlbumGroup, &Album, &api_keys, &ArticleComment, &ArticleGroup, &ArticleTags, &Article, &auth_group,
      &auth_rules, &Banner, &Cache, &Chart, &Comm, &Config, &Dashboard, &device, &File, &Interact, &ips,
      &LinksGroup, &Links, &MessagePush, &oauth, &Pages, &Placard, &PostComment, &PostGroup, &Post, &Proxy,
      &qps_warn, &Test, &Toml, &UsersBadge, &UsersInvite, &UsersLevel, &UsersTeam, &Users,
  };
  return list;
}

}  // namespace control
