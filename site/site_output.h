#pragma once
// The JSON the site face publishes. Plain C++ but for the times, written as the monitors
// write theirs (local time with its offset).

#include <cstdint>
#include <optional>
#include <string>

#include "site/site_picture.h"

namespace veltora {

// {"v":1,"tag":12,"name":"keys","where":"hall","since":"...","strength":7,"readers":["hall",
// "room 3"]}; "name" left out without one, "where" null while the tag is gone ("since" then:
// when last heard); "readers" those hearing it then, `where` first.
std::string SiteTagJson(const SiteTagView& tag, const std::optional<std::string>& name);

// {"v":1,"tag":12,"from":"hall","to":"room 3","time":"..."} ("name" as above); "from" null when the
// tag was not placed, "to" null when it is gone.
std::string SiteMoveJson(const SiteMove& move, const std::optional<std::string>& name);

// "tag 12: hall → room 3 at 10:42:13", "tag 12: → hall at ...", "tag 12: hall → gone at ...".
std::string SiteMoveLine(const SiteMove& move, const std::optional<std::string>& name);

}  // namespace veltora
