#pragma once
// The controller list of the API, in its fixed order (the alphabetical order of the route
// names). A controller that exists holds its own place; the others keep theirs as pending
// entries with their route name and title, mounting nothing.
#include <vector>

#include "api/entry.h"

namespace control {

const std::vector<const api::API*>& APIS();

}  // namespace control
