#pragma once
// The table prefix of the main database and the address placeholders that keep stored texts
// independent of the site's and the object stores' current addresses.
#include <functional>
#include <string>

#include "utils/loose.h"

namespace db {

// The `prefix` of [main] in database.toml, read afresh at every call; "quen_" when the file is
// unreadable, the key is absent or empty, or the value is not a valid prefix
// (^[A-Za-z0-9_]{0,32}$: it is written into SQL as part of table names).
std::string TablePrefix();

// The read map: "{{oss}}" and "{{cos}}" to the current object-store addresses, "{{localhost}}"
// to the site address when one is known.
utils::Map DomainTemp1();
// The store map: configured and default object-store addresses and the known site addresses to
// their placeholders.
utils::Map DomainTemp2();
// Every key of the map replaced by its value (read: placeholders to addresses; store: back).
std::string ApplyDomainMap(std::string_view text, const utils::Map& map);

// The default addresses of the object stores from their bucket settings.
std::string DefaultOssAddress(std::string_view bucket, std::string_view endpoint);
std::string DefaultCosAddress(std::string_view bucket, std::string_view app_id, std::string_view region);

// The site address kept by the cache under "domain"; nothing until a cache source is plugged in
// (the cache layer sits above this one and installs it at start).
utils::Value CachedDomain();
void SetCachedDomainSource(std::function<utils::Value()> source);
// The site address of the latest request, from the shared map `Var` ("domain").
utils::Value SharedDomain();

}  // namespace db
