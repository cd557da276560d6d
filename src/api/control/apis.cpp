#include "api/control/apis.h"

#include "api/control/album.h"
#include "api/control/album_group.h"
#include "api/control/api_keys.h"
#include "api/control/article.h"
#include "api/control/article_comment.h"
#include "api/control/article_group.h"
#include "api/control/article_tags.h"
#include "api/control/auth_group.h"
#include "api/control/auth_rules.h"
#include "api/control/banner.h"
#include "api/control/cache.h"
#include "api/control/chart.h"
#include "api/control/comm.h"
#include "api/control/config.h"
#include "api/control/dashboard.h"
#include "api/control/device.h"
#include "api/control/file.h"
#include "api/control/interact.h"
#include "api/control/ips.h"
#include "api/control/links.h"
#include "api/control/links_group.h"
#include "api/control/message_push.h"
#include "api/control/oauth.h"
#include "api/control/pages.h"
#include "api/control/placard.h"
#include "api/control/post.h"
#include "api/control/post_comment.h"
#include "api/control/post_group.h"
#include "api/control/proxy.h"
#include "api/control/qps_warn.h"
#include "api/control/test.h"
#include "api/control/toml.h"
#include "api/control/users.h"
#include "api/control/users_badge.h"
#include "api/control/users_invite.h"
#include "api/control/users_level.h"
#include "api/control/users_team.h"

namespace control {

const std::vector<const api::API*>& APIS() {
  static const std::vector<const api::API*> list = {
      &AlbumGroup, &Album, &ApiKeys, &ArticleComment, &ArticleGroup, &ArticleTags, &Article, &AuthGroup,
      &AuthRules, &Banner, &Cache, &Chart, &Comm, &Config, &Dashboard, &Device, &File, &Interact, &Ips,
      &LinksGroup, &Links, &MessagePush, &OAuth, &Pages, &Placard, &PostComment, &PostGroup, &Post, &Proxy,
      &QpsWarn, &Test, &Toml, &UsersBadge, &UsersInvite, &UsersLevel, &UsersTeam, &Users,
  };
  return list;
}

}  // namespace control
