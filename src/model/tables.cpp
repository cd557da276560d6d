/*
 * Names the model types that get a table and passes the function that lists them to the migration
 * layer. Result shapes without a table, such as PostResult or UsersBriefly, do not belong in the
 * list.
 */
#include "model/tables.h"

#include "model/api_keys.h"
#include "model/article.h"
#include "model/auth.h"
#include "model/comment.h"
#include "model/config.h"
#include "model/exp.h"
#include "model/interact.h"
#include "model/ips.h"
#include "model/links.h"
#include "model/message_push.h"
#include "model/oauth.h"
#include "model/post.h"
#include "model/qps_warn.h"
#include "model/site.h"
#include "model/users.h"
#include "model/users_invite.h"

namespace model {

// The order of the template arguments is the migration order, so place a new type with care.
db::ModelList Tables() {
  return db::MakeModels<Users, UsersBadge, UsersLevel, UsersInvite, UsersDisplay, AuthGroup, AuthRules, Links,
                        LinksGroup, LinksJoinGroup, Album, AlbumGroup, AlbumJoinTags, AlbumJoinGroup, ApiKeys,
                        Article, ArticleTags, ArticleJoinTags, ArticleGroup, ArticleJoinGroup, ArticleComment,
                        ArticleLike, ArticleFavorite, Banner, Config, Ips, Oauth, OauthApply, Pages, Placard,
                        QpsWarn, Interact, MessagePush, MessagePushBroadcast, MessagePushMulticast,
                        MessagePushUnicast, Post, PostGroup, PostComment, PostLike, Exp>();
}

// Passes the function itself, not its result, so a list is built when the other side calls it.
void RegisterTables() { db::SetTables(Tables); }

}  // namespace model
