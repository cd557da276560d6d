#pragma once
// The query of the flat lists ({value, label} options of every row) that several controllers
// serve: their order and the trash rules of lists.
#include <string>

#include "api/resource.h"

namespace control::params {

// Query of flat.
struct Flat {
  std::string Order;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Flat>("Flat", UTILS_FIELD(Flat, Order).Default("id asc"),
                                                    API_LIST_TAIL(Flat));
    return r;
  }
};

}  // namespace control::params
