// Conditional reads: the entity tag of a read's answer and the If-None-Match test. The tag is a
// digest of everything the answer says but the request id, so it changes whenever the answer
// would, and a client that holds the answer can revalidate it for a 304 without a body.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace response {

// A strong tag: "\"" + 16 hex digits of a 64-bit FNV-1a digest of `parts` + "\"".
std::string EntityTag(std::initializer_list<std::string_view> parts);

// The same, with every occurrence of `left_out` (not empty) in the first part digested as one
// mark instead of its bytes: a text that differs from read to read without the answer changing
// (the read time stamped on live records) does not change the tag, while where it stands does.
std::string EntityTagLeavingOut(std::string_view left_out,
                                std::initializer_list<std::string_view> parts);

// Whether an If-None-Match header value ("*", or tags apart by commas, weak or strong) names
// `tag`; the comparison is the weak one, as for GET.
bool NoneMatchHits(std::string_view if_none_match, std::string_view tag);

}  // namespace response
