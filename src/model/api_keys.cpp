/*
 * Builds the field description of the API key record once, on first use, with a unique value
 * column.
 */
#include "model/api_keys.h"

namespace model {

const utils::Record& ApiKeys::Describe() {
  static const auto r = utils::Record::Make<ApiKeys>("ApiKeys",
      MODEL_ID(ApiKeys),
      UTILS_FIELD(ApiKeys, Value_).Db("column:value;size:32;unique").Comment("值"),
      MODEL_UID(ApiKeys),
      MODEL_RJT(ApiKeys),
      MODEL_RESULT(ApiKeys),
      MODEL_TIMES(ApiKeys));
  return r;
}

}  // namespace model
