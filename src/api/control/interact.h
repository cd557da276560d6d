#pragma once
// Interactions: signed-in users like, collect and share pages, articles and article comments and
// take that back; the first interaction of a user with a target earns experience. The daily
// check-in lives here too and only awards experience. The rows are read through the standard
// reads and managed through the standard trash verbs; nothing creates or edits them directly.
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/interact.h"

namespace control {

// Body of like, collect and share.
struct InteractAction {
  int64_t State = 1;
  int64_t BindId = 0;
  std::string BindType;
  std::string Content;  // the text of the experience award
  static const utils::Record& Describe();
};

// Query of find and rows. The filter columns bind as they came, so that the reads filter by
// what the request sent; type, describe and remark filter nothing.
struct InteractFind {
  API_LIST_HEAD_MEMBERS;
  std::string Type;
  std::string Describe_;
  std::string Remark;
  utils::Value Uid;
  utils::Value Scene;
  utils::Value BindId;
  utils::Value BindType;
  utils::Value State;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

class InteractClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the standard verbs know of the table.
  static const api::Policy<model::Interact>& Policy();

  // like, collect and share: `scene` with the label of state 1 and of state 0. The look-up of
  // the user's row, the award and the row's insert run in one transaction that holds the
  // user's award lock, so two first requests arriving together store one row and earn once.
  api::Answer action(server::Context& ctx, const db::DB& db, const std::string& scene, const std::string& active,
                     const std::string& inactive) const;
  // The daily check-in award: 200 with the points, 202 with the refusal.
  api::Answer checkIn(server::Context& ctx, const db::DB& db) const;
};
inline const InteractClass Interact;

}  // namespace control
